// The plugin context on real folders and the real plugin.json and app_config.json stores: the model
// folder's move out of the legacy place (also when renaming fails and a copy fails half-way), the
// settings save that keeps API keys out of plugin.json, and which logger a context may close.
#include "plugin_services/context/plugin_context.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "plugin/plugin_config.h"
#include "plugin_services/rpc_test_support.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Host final : public PluginContextHost {
 public:
  explicit Host(std::shared_ptr<plugin::PluginConfigManager> store) : store_(std::move(store)) {}
  plugin::PluginConfigManager* PluginConfigs() override { return store_.get(); }
  Status PublishFileChunks(const std::string&, const std::string&, std::vector<foundation::ChunkRecord> c) override {
    published += c.size();
    return Ok();
  }
  Status PublishIndexProgress(const foundation::IndexProgressEvent&) override { return Ok(); }
  Result<plugin::IndexSnapshot> ExportIndexSnapshot(const std::string&) override { return plugin::IndexSnapshot{}; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view body) override {
    return std::string(body);
  }
  size_t published = 0;

 private:
  std::shared_ptr<plugin::PluginConfigManager> store_;
};

class PluginContextTest : public ::testing::Test {
 protected:
  // Options with the data root already set, for a test that adds its own rename hook before
  // calling New.
  PluginContextOptions Options() {
    PluginContextOptions o;
    o.data_root = root_.string();
    return o;
  }
  // Makes a context for the plugin id "vector", which is why legacy_ and fresh_ both contain that
  // name. Options without a data_root get the test's root, so model folders land under the temp
  // folder.
  std::shared_ptr<PluginContext> New(std::shared_ptr<PluginContextHost> host = nullptr,
                                     PluginContextOptions o = {}) {
    if (o.data_root.empty()) o.data_root = root_.string();
    return PluginContext::NewPluginContext(plugins_.string(), "vector", std::move(host), std::move(o));
  }

  // These members are initialised in the order they are declared, and each path is built from the
  // ones above it. Moving one up would read a path that is not constructed yet.
  testing::TempDir tmp_;
  fs::path root_ = tmp_.path() / "root";
  fs::path plugins_ = root_ / "plugins";
  fs::path legacy_ = plugins_ / "vector" / "model";
  fs::path fresh_ = root_ / "models" / "vector";
};

TEST_F(PluginContextTest, LegacyModelFilesMoveToTheDataRoot) {
  testing::WriteFile(legacy_ / "onnx" / "m.onnx", "weights");
  // The "_clip" folder is a sibling of the model folder, not a child, so the suffix is added to
  // the path's string; operator/ would make a subfolder.
  testing::WriteFile(fs::path(legacy_.string() + "_clip") / "c.bin", "clip");
  auto ctx = New();
  EXPECT_EQ(ctx->GetModelDir(), fresh_.string());
  EXPECT_EQ(testing::ReadFile(fresh_ / "onnx" / "m.onnx"), "weights");
  EXPECT_EQ(testing::ReadFile(fs::path(fresh_.string() + "_clip") / "c.bin"), "clip");
  // The old folder must be gone, which tells a move from a copy.
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_TRUE(fs::is_directory(ctx->GetConfigDir()));
  EXPECT_TRUE(fs::is_directory(ctx->GetLogDir()));
  const json dto = json::parse(ToJson(ctx->ToDTO()).dump());
  EXPECT_EQ(dto["model_dir"], fresh_.string());
  EXPECT_EQ(dto["log_dir"], (plugins_ / "vector" / "runtime_cache" / "logs").string());
  ctx->Close();
}

// Two starts: first both folders hold files, then neither exists. In the first the new folder is
// used and nothing is merged or deleted; in the second, with nothing to migrate, the context
// creates the new folder empty.
TEST_F(PluginContextTest, ANonEmptyNewFolderWinsAndNothingCreatesAnEmptyOne) {
  testing::WriteFile(legacy_ / "old.bin", "old");
  testing::WriteFile(fresh_ / "new.bin", "new");
  auto ctx = New();
  EXPECT_EQ(ctx->GetModelDir(), fresh_.string());
  EXPECT_EQ(testing::ReadFile(legacy_ / "old.bin"), "old");  // left as it is
  // Closed before the tree goes, because the context's log folder lies under root_.
  ctx->Close();

  fs::remove_all(root_);
  auto empty = New();
  EXPECT_EQ(empty->GetModelDir(), fresh_.string());
  EXPECT_TRUE(fs::is_directory(fresh_));
  EXPECT_TRUE(fs::is_empty(fresh_));
  empty->Close();
}

TEST_F(PluginContextTest, ACopyInPlaceOfARenameIsAllOrNothing) {
  PluginContextOptions o = Options();
  // Renaming a model folder fails (another device); the staged copy may still be renamed.
  o.rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
    // The hook tells the two renames apart by the source name. Moving ".../vector/model" reports
    // another device and so forces a copy, while moving the finished "vector.partial" to "vector"
    // is done for real.
    if (from.filename().string().ends_with(".partial")) {
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    }
    return std::make_error_code(std::errc::cross_device_link);
  };
  testing::WriteFile(legacy_ / "a.bin", "a");
  // A nested file makes sure that the copy goes into subfolders.
  testing::WriteFile(legacy_ / "sub" / "b.bin", "b");
  auto copied = New(nullptr, o);
  EXPECT_EQ(copied->GetModelDir(), fresh_.string());
  EXPECT_EQ(testing::ReadFile(fresh_ / "sub" / "b.bin"), "b");
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_FALSE(fs::exists(root_ / "models" / "vector.partial"));
  copied->Close();

  // A copy that fails half-way (a file that cannot be copied) leaves the legacy folder in use and no
  // new folder that a later start would take for the model folder.
  fs::remove_all(root_);
  testing::WriteFile(legacy_ / "a.bin", "a");
  testing::WriteFile(legacy_ / "z" / "b.bin", "b");
  // A named pipe is neither a regular file nor a folder, so it stops the copy among files that
  // would copy well. ASSERT is used because without the pipe the copy would succeed and the checks
  // below would mean nothing.
  ASSERT_EQ(::mkfifo((legacy_ / "m.pipe").c_str(), 0600), 0);
  auto failed = New(nullptr, o);
  EXPECT_EQ(failed->GetModelDir(), legacy_.string());
  // A partly filled new folder would be dangerous: it is not empty, so the next start would prefer
  // it over the complete legacy one.
  EXPECT_FALSE(fs::exists(fresh_));
  EXPECT_FALSE(fs::exists(root_ / "models" / "vector.partial"));
  EXPECT_EQ(testing::ReadFile(legacy_ / "z" / "b.bin"), "b");
  bool warned = false;
  for (const auto& line : testing::LogLines(failed->GetLogDir())) {
    // Both phrases must stand on the same log line; one such line is enough.
    warned |= line.find("[PluginContext] Model dir migration") != std::string::npos && line.find("keep legacy path") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  failed->Close();
}

class PluginContextSaveTest : public PluginContextTest {
 protected:
  // The order matters: plugin.json has to exist before LoadConfig reads it, the store gets its app
  // config before loading, and the context comes last over a host that returns this same store.
  void SetUp() override {
    testing::WriteFile(plugins_ / "vector" / "plugin.json", R"({"id":"vector","config":{"model":"old","top_k":5}})");
    fs::create_directories(root_ / "data");
    app_ = foundation::AppConfigManager::NewAppConfigManager((root_ / "data" / "app_config.json").string(), nullptr);
    ASSERT_TRUE(app_->Load());
    store_ = std::make_shared<plugin::PluginConfigManager>(plugins_.string(), nullptr);
    store_->SetAppConfigManager(app_);
    ASSERT_TRUE(store_->LoadConfig("vector"));
    ctx_ = New(std::make_shared<Host>(store_));
  }
  void TearDown() override { ctx_->Close(); }
  // Reads the file anew on each call, so the checks see what was saved and not the store's copy in
  // memory.
  json PluginJSON() { return json::parse(testing::ReadFile(plugins_ / "vector" / "plugin.json")); }

  std::shared_ptr<foundation::AppConfigManager> app_;
  std::shared_ptr<plugin::PluginConfigManager> store_;
  std::shared_ptr<PluginContext> ctx_;
};

TEST_F(PluginContextSaveTest, APIKeysGoProtectedToAppConfigAndNeverToPluginJSON) {
  // top_k is not in the call and must stay 5, since a save merges into the stored config; model
  // goes from "old" to "m2".
  auto saved = ctx_->SavePluginConfig({{"api_key", "sk-secret-1"}, {"model", "m2"}});
  ASSERT_TRUE(saved) << saved.error().Text();
  const json cfg = PluginJSON()["config"];
  EXPECT_EQ(cfg["model"], "m2");
  EXPECT_EQ(cfg["top_k"], 5);
  EXPECT_FALSE(cfg.contains("api_key"));
  EXPECT_FALSE(store_->GetConfig("vector")->Config->contains("api_key"));
  const std::string app_file = testing::ReadFile(root_ / "data" / "app_config.json");
  // Searches the raw text, so a plain key would be found under any field name or nesting.
  EXPECT_EQ(app_file.find("sk-secret-1"), std::string::npos);
  EXPECT_TRUE(ctx_->GetEncryptedAPIKey("api_key").starts_with("dpapi:"));
  EXPECT_EQ(ctx_->GetAPIKey("api_key"), "sk-secret-1");

  // An empty key removes the field and keeps the stored key.
  ASSERT_TRUE(ctx_->SavePluginConfig({{"api_key", ""}, {"model", "m3"}}));
  EXPECT_FALSE(PluginJSON()["config"].contains("api_key"));
  EXPECT_EQ(PluginJSON()["config"]["model"], "m3");
  EXPECT_EQ(ctx_->GetAPIKey("api_key"), "sk-secret-1");
}

TEST_F(PluginContextSaveTest, AFailedAppConfigSaveFailsTheCallAndLeavesPluginJSON) {
  const std::string before = testing::ReadFile(plugins_ / "vector" / "plugin.json");
  // app_config.json cannot be replaced: a folder with content stands at its path.
  fs::remove(root_ / "data" / "app_config.json");
  // Writing a file below this path turns app_config.json into a non-empty folder, which a file
  // cannot replace.
  testing::WriteFile(root_ / "data" / "app_config.json" / "blocker", "x");
  auto st = ctx_->SavePluginConfig({{"api_key", "sk-2"}, {"model", "m9"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("save app config: ")) << st.error().Text();
  // The whole file is compared, so a half-done save, with model already "m9" but the key not
  // stored, would show.
  EXPECT_EQ(testing::ReadFile(plugins_ / "vector" / "plugin.json"), before);
}

TEST_F(PluginContextTest, WithoutAHostKeysAreWrittenProtected) {
  // The file starts with the UTF-8 byte order mark. That "a" is still 1 after the save shows that
  // the old config was read past the mark and merged.
  testing::WriteFile(plugins_ / "vector" / "plugin.json", "\xEF\xBB\xBF{\"id\":\"vector\",\"config\":{\"a\":1}}");
  auto ctx = New();
  ASSERT_TRUE(ctx->SavePluginConfig({{"llm_api_key", "sk-3"}, {"b", 2}}));
  const json cfg = json::parse(testing::ReadFile(plugins_ / "vector" / "plugin.json"))["config"];
  EXPECT_EQ(cfg["a"], 1);
  EXPECT_EQ(cfg["b"], 2);
  // Without a host there is no app config store to take the key, so it stays in plugin.json, in
  // protected form.
  EXPECT_TRUE(cfg["llm_api_key"].get<std::string>().starts_with("dpapi:"));
  EXPECT_EQ(ctx->PushFileChunks("f", "/p", {foundation::ChunkRecord{}}).error().Text(), "chunk sink unavailable");
  // An empty batch succeeds even without a host, while one chunk is enough to need it.
  EXPECT_TRUE(ctx->PushFileChunks("f", "/p", {}));
  ctx->Close();
}

TEST_F(PluginContextTest, ACloseNeverClosesALoggerTheContextDoesNotOwn) {
  auto ctx = New();
  const std::string own_dir = ctx->GetLogDir();
  // Kept beyond SetLogger and Close so that the test can try to write through the closed logger.
  auto own = ctx->Logger();
  const fs::path given_dir = tmp_.path() / "given";
  auto given = foundation::Logger::NewLoggerWithDir(given_dir.string());
  ctx->SetLogger(given);  // closes the owned one
  ctx->Close();
  // A second Close must do no harm and must still leave the given logger open.
  ctx->Close();
  own->Info("own after close");
  given->Info("given after close");
  auto contains = [](const std::vector<std::string>& lines, std::string_view text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(contains(testing::LogLines(own_dir), "own after close"));
  EXPECT_TRUE(contains(testing::LogLines(given_dir.string()), "given after close"));
  // The given logger belongs to the test, so the test closes it.
  given->Close();
}

}  // namespace
}  // namespace pelora::plugin_services
