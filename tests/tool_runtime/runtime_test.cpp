// The tool runtime as the OCR engine sees it: where the shared OCR folder lies, and the host's
// runtime with its fixed values.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime {
namespace {

// With no plugins folder the result stays relative and `Standalone` makes no difference. With one,
// a standalone tool keeps the models inside that folder, while a hosted one uses the `data` folder
// beside it.
TEST(Runtime, SharedOCRFolder) {
  struct Case {
    std::string plugins;
    bool standalone;
    std::string want;
  };
  // The last case guards the trailing slash: std::filesystem takes the parent of "/root/plugins/"
  // to be "/root/plugins", so a bare parent lookup would end in "/root/plugins/data/ocr_models".
  const Case cases[] = {
      {"", false, "ocr_models"},
      {"", true, "ocr_models"},
      {"/opt/tool/plugins", true, "/opt/tool/plugins/ocr_models"},
      {"/root/plugins", false, "/root/data/ocr_models"},
      {"/root/plugins/", false, "/root/data/ocr_models"},
  };
  for (const Case& c : cases) {
    Runtime rt;
    rt.PluginsDir = c.plugins;
    rt.Standalone = c.standalone;
    EXPECT_EQ(rt.sharedOCRDir(), c.want) << c.plugins << " standalone=" << c.standalone;
  }
}

// A null logger is accepted here, and since `Standalone` is false the shared folder follows the
// host layout, under `data`.
TEST(Runtime, HostRuntimeForOCR) {
  testing::TempDir root;
  auto rt = NewHostOCRRuntime(root.str(), nullptr);
  EXPECT_EQ(rt->InternalID, "vector-doc-ocr");
  EXPECT_EQ(rt->PluginsDir, (root.path() / "plugins").string());
  EXPECT_EQ(rt->sharedOCRDir(), (root.path() / "data/ocr_models").string());
  EXPECT_EQ(rt->pluginDir(), (root.path() / "plugins/screenshot").string());
  EXPECT_FALSE(rt->Standalone);
  rt->Emit("ocr:model-download", "{}");  // no window: nothing happens
}

TEST(Runtime, HostEngineWaitsForItsModels) {
  testing::TempDir root;
  auto engine = NewHostOCREngine(root.str(), foundation::Logger::NewLoggerWithDir((root.path() / "logs").string()));
  EXPECT_EQ(engine->currentTier(), "mobile");
  // The two layouts differ in more than their root: the shared one adds "models/server", the
  // legacy one "model/server" under the screenshot plugin.
  EXPECT_EQ(engine->sharedModelDirForTier("server"), (root.path() / "data/ocr_models/models/server").string());
  EXPECT_EQ(engine->legacyModelDirForTier("server"), (root.path() / "plugins/screenshot/model/server").string());
  // shot.png is never created, yet the error is about the models, so missing models take
  // precedence over a missing image.
  auto got = engine->RecognizeImageLocal((root.path() / "shot.png").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), documents::kOCRModelsNotReady);
}

}  // namespace
}  // namespace pelora::tool_runtime
