// Local OCR out of the box: the build lays the models out beside the program, and a kernel on a fresh
// data root, started from that program's folder, reads a picture a plugin asks for over the plugin
// RPC server with nothing placed by hand.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "kernel_fixture.h"
#include "ocr_render.h"
#include "plugin/manager.h"
#include "support/test_plugin_folder.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace pelora::documents::ocrtest;

TEST_F(KernelTest, PluginReadsAPictureWithTheModelsThatCameWithTheProgram) {
  ASSERT_TRUE(fs::exists(fs::path(PELORA_PROGRAM_DIR) / "data/ocr_models/models/mobile/rec.onnx"))
      << "the build lays the models out beside the program";
  ASSERT_TRUE(fs::exists(fs::path(PELORA_PROGRAM_DIR) / "data/ocr_models/ocr.json"));
  TextRenderer r;
  ASSERT_TRUE(r.ok()) << "fonts-dejavu-core and fonts-wqy-microhei";
  Picture pic = r.Paragraphs("mixed", kFontHei, 28, 760, {"本地识别开箱即用", "Local recognition works offline"});
  const fs::path image = tmp_.path() / "picture.png";
  ASSERT_TRUE(WritePNG(pic.canvas, image.string()));

  StoreConsent();
  EXPECT_FALSE(fs::exists(dataDir() / "ocr_models"));  // a fresh data root
  const nlohmann::json script = {
      {"methods",
       {{"list_hooks", nlohmann::json::array({{{"result", {{{"event", "echo.read_picture"}, {"priority", 0}}}}}})},
        {"trigger_hook:echo.read_picture",
         nlohmann::json::array({{{"parent_rpc",
                                  {{"method", "ParentRPC.AIOCRImage"},
                                   {"token_key", "token"},
                                   {"params", {{"image_path", image.string()}, {"prefer_local", true}}}}}}})}}}};
  pelora::testing::TestPluginFolder folder(root() / "plugins", "echo", script);
  pelora::testing::WriteFile(root() / "plugins" / "echo" / "plugin.json",
                             R"({"id":"echo","name":"Echo","enabled":true,"config":{}})");
  {
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled("echo", true);
    ASSERT_TRUE(store->Save());
  }
  KernelOptions opts = Options();
  opts.executable_dir = PELORA_PROGRAM_DIR;  // as main started from the build's program folder
  auto k = Start(opts);
  auto pm = k->GetPluginManager();
  ASSERT_NE(pm, nullptr);
  ASSERT_TRUE(Eventually([&] { return pm->HasHooks("echo.read_picture") && pm->GetAIPublicHandler() != nullptr; }))
      << Log();
  (void)pm->TriggerHook("echo.read_picture", "{}");
  nlohmann::json outcome;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& rec : folder.Records())
          if (rec.contains("parent_rpc")) outcome = rec["parent_rpc"];
        return !outcome.is_null();
      },
      std::chrono::milliseconds(120000)))
      << Log();
  ASSERT_TRUE(outcome["error"].is_null()) << outcome.dump();
  const std::string text = outcome["result"].value("text", "");
  EXPECT_NE(text.find("本地识别开箱即用"), std::string::npos) << text;
  EXPECT_NE(text.find("Local recognition works offline"), std::string::npos) << text;
  // The shared folder of the data root now holds the models, where an import or a tool plugin sees them.
  for (const char* f : {"det.onnx", "rec.onnx", "ppocr_keys_v1.txt"})
    EXPECT_TRUE(fs::is_regular_file(dataDir() / "ocr_models/models/mobile" / f)) << f;
  EXPECT_NE(Log().find("[OCR] Models copied from the program's folder"), std::string::npos);
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
