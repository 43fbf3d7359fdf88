// The runtime of the host's own OCR engine: its folders under the data root, the cloud settings read
// from the data root's app_config.json (the host has no parent to ask), and what the engine's model
// status makes of them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "documents/ocr/ocr_service.h"
#include "foundation/log/logger.h"
#include "kernel/ai_public_wiring.h"
#include "support/temp_dir.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(HostOCRRuntime, FoldersAndCloudSettingsFromTheDataRoot) {
  testing::TempDir root;
  auto logger = foundation::Logger::NewLoggerWithDir((root.path() / "logs").string());
  auto rt = NewHostOCRRuntime(root.str(), logger);
  EXPECT_EQ(rt->sharedOCRDir(), (root.path() / "data/ocr_models").string());
  EXPECT_EQ(rt->pluginDir(), (root.path() / "plugins/screenshot").string());
  rt->Emit("ocr:model-download", R"({"stage":"start"})");  // no window: nothing happens

  documents::OCRService engine(rt);
  ASSERT_TRUE(engine.SetEngine("cloud"));
  const auto doc = [](const std::string& key) {
    return json{{"ocr_model", {{"provider", "p"}, {"api_key", key}, {"base_url", "https://h/v1"}, {"model", "vision"}}}}
        .dump();
  };
  struct Case {
    std::optional<std::string> file;  // nullopt: no app_config.json
    bool ready;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"\xEF\xBB\xBF" + doc("sk-plain"), true},  // a byte-order mark is skipped
      {doc("   "), false},                        // a blank key is no settings
      {"not json", false},
  };
  for (const auto& c : cases) {
    fs::remove(root.path() / "data/app_config.json");
    if (c.file) {
      fs::create_directories(root.path() / "data");
      std::ofstream(root.path() / "data/app_config.json", std::ios::binary) << *c.file;
    }
    auto got = rt->ResolveGlobalOCR();
    EXPECT_EQ(got.has_value(), c.ready) << c.file.value_or("(none)");
    if (got) {
      EXPECT_EQ(got->APIKey, "sk-plain");
      EXPECT_EQ(got->BaseURL, "https://h/v1");
      EXPECT_EQ(got->Model, "vision");
    }
    const json status = engine.Status();
    EXPECT_EQ(status["engine"], "cloud");
    EXPECT_EQ(status["cloud_ready"], c.ready);
    EXPECT_EQ(status.contains("cloud_model"), c.ready);
    if (c.ready) {
      EXPECT_EQ(status["cloud_model"], "vision");
    }
  }
}

}  // namespace
}  // namespace pelora::kernel
