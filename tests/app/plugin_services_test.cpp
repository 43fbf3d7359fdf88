/*
 * Exercises the plugin, install and config services over a real plugin manager rooted in a
 * temporary folder. The fixture wraps the manager in a port, so a call passes from service to port
 * to manager and, for hooks, on to a running test plugin. AddRunning must come before any call
 * that expects a live plugin, as it writes the folder, saves the record, registers it and enables
 * it. Other cases use a null port, or call through the binding tables, where arguments and results
 * are JSON text.
 */
#include "app/plugin_services.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/bindings.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "plugin/manager.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestPluginFolder;

class PluginServicesTest : public ::testing::Test {
 protected:
  PluginServicesTest() {
    plugin::Manager::Options o;
    o.process.stop_budget = milliseconds(500);
    o.process.exit_wait = milliseconds(500);
    manager_ = std::make_shared<plugin::Manager>(root_.string(), nullptr, o);
    port_ = plugin::NewManagerPort(manager_);
  }
  // Shuts the manager down in the destructor body, while the plugin folders and the temporary root
  // still exist; the members are destroyed after it.
  ~PluginServicesTest() override { manager_->Shutdown(); }
  // (The test plugin's init reply names itself "test".)

  // A running process plugin with these hooks and hook answers.
  void AddRunning(const std::string& id, const json& hooks, const json& methods = json::object()) {
    // The folder has to be in place before the plugin is enabled. It stays in folders_ so that a
    // test can read the requests its plugin received. Scripted answers are keyed as trigger_hook:
    // plus the event name.
    folders_.push_back(std::make_unique<TestPluginFolder>(root_, id, json{{"hooks", hooks}, {"methods", methods}}));
    plugin::PluginConfigFile rec;
    rec.ID = id;
    // Differs from the id, so that a lookup by internal id can be told from one by id.
    rec.InternalID = id + "_internal";
    rec.Name = id;
    rec.Version = "2.0.0";
    rec.Config = json::object();
    ASSERT_TRUE(manager_->GetConfigManager().Save(rec));
    ASSERT_TRUE(manager_->RegisterRemotePlugin(rec));
    ASSERT_TRUE(manager_->EnablePlugin(id));
  }

  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "plugins";
  std::shared_ptr<plugin::Manager> manager_;
  std::shared_ptr<plugin::PluginManagerPort> port_;
  std::vector<std::unique_ptr<TestPluginFolder>> folders_;
};

TEST_F(PluginServicesTest, TriggerHookFollowsTheWhitelistOrARegisteredHook) {
  PluginService s(nullptr, port_);
  // Allowed by prefix or suffix whatever the plugin id; with nobody listening the bus answers inside
  // the reply.
  for (const std::string event : {"vector.llm_health", "anyone.get_config", "x.config_schema"}) {
    auto r = s.TriggerHook("ignored", event, "{}");
    ASSERT_TRUE(r) << event;
    EXPECT_NE(r->find("hook not found"), std::string::npos) << *r;
  }
  // This name fits no allowed prefix or suffix and no plugin has registered it yet. Once
  // AddRunning registers the hook below, the same event goes through, even with an empty plugin
  // id.
  auto refused = s.TriggerHook("echo", "echo.custom", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), R"(hook event "echo.custom" is not in the whitelist)");

  AddRunning("echo", json::array({"echo.custom"}));
  auto forwarded = s.TriggerHook("", "echo.custom", R"({"a":1})");
  ASSERT_TRUE(forwarded);
  EXPECT_NE(forwarded->find(R"({"a":1})"), std::string::npos) << *forwarded;
}

TEST_F(PluginServicesTest, SettingsRepliesAreReadAsThePartSays) {
  // The get hook answers with JSON inside a string, which the service must parse into a map; the
  // set hook answers with hook_error, which must become the error of the call.
  AddRunning("cfg", json::array({"cfg.get_config", "cfg.set_config"}),
             {{"trigger_hook:cfg.get_config", {{{"result", R"({"mode":"fast","n":2})"}}}},
              {"trigger_hook:cfg.set_config", {{{"hook_error", "disk full"}}}}});
  PluginConfigService s(nullptr, port_);
  auto got = s.GetPluginConfigValues("cfg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, nlohmann::ordered_json::parse(R"({"mode":"fast","n":2})"));
  // No such hook: no map and no error.
  auto absent = s.GetPluginConfigValues("ghost");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->value.is_null());
  auto failed = s.SetPluginConfigValues("cfg", JSONMap{{{"mode", "slow"}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "plugin config hook error: disk full");
  // The values reached the plugin as a JSON object.
  bool sent = false;
  // The inner params field is itself JSON text, so it is compared as a string and not as an
  // object.
  for (const auto& r : folders_.back()->Requests()) {
    sent |= r["method"] == "trigger_hook" && r["params"]["params"] == R"({"mode":"slow"})";
  }
  EXPECT_TRUE(sent);
}

TEST_F(PluginServicesTest, StatusListingAndFixedAnswers) {
  AddRunning("echo", json::array());
  PluginInstallService install(nullptr, port_);
  auto status = install.GetPluginStatus("echo_internal");
  ASSERT_TRUE(status);
  // Parsing the dump back into json makes the comparison independent of key order. The name is
  // "test", from the init reply, although the saved record says "echo".
  EXPECT_EQ(json::parse(status->value.dump()),
            json({{"enabled", true}, {"id", "echo"}, {"internal_id", "echo_internal"}, {"name", "test"},
                  {"state", "running"}, {"version", "2.0.0"}}));
  EXPECT_EQ(install.GetPluginStatus("ghost").error().Text(), "plugin not found: ghost");
  EXPECT_EQ(install.ListPlugins().size(), 1u);
  ASSERT_TRUE(install.StopLoadedPlugin("echo"));
  // A stopped plugin is still known to the manager: its state goes from running to loaded.
  EXPECT_EQ(install.GetPluginStatus("echo")->value["state"], "loaded");
  EXPECT_FALSE(install.IsLocalImportSupported());
  auto import = install.ImportPluginFromLocalZip();
  EXPECT_EQ(import.error().Text(), "当前为正式版，本地导入插件功能未开放");
  EXPECT_TRUE(foundation::IsUserFacing(import.error()));

  PluginService plugins(nullptr, port_);
  // The path is derived from the manager's root; no notes plugin is installed here.
  EXPECT_EQ(plugins.NotesMediaDir(), (root_ / "notes" / "runtime_cache" / "notes" / "media").string());
  EXPECT_EQ(plugins.GetVectorPluginHealthPort(), 0);
  // Before the window exists the dialogs answer nothing.
  EXPECT_TRUE(plugins.SelectMultipleFiles("t")->empty());
}

TEST_F(PluginServicesTest, WithoutAManagerEveryCallSaysSo) {
  PluginService plugins(nullptr, nullptr);
  PluginInstallService install(nullptr, nullptr);
  PluginConfigService config(nullptr, nullptr);
  // The vector. prefix is on the whitelist, so this error comes from the absent manager and not
  // from a refused event.
  EXPECT_EQ(plugins.TriggerHook("", "vector.x", "{}").error().Text(), "插件管理器未初始化");
  EXPECT_EQ(plugins.LaunchAppPlugin("a").error().Text(), "插件管理器未初始化");
  EXPECT_EQ(install.StartLoadedPlugin("a").error().Text(), "插件管理器未初始化");
  EXPECT_EQ(config.GetPluginConfigValues("a").error().Text(), "插件管理器未初始化");
  EXPECT_TRUE(install.ListPlugins().empty());
  EXPECT_TRUE(plugins.ListAppPlugins().empty());
  EXPECT_EQ(plugins.NotesMediaDir(), "");
  EXPECT_EQ(plugins.GetVectorPluginHealthPort(), 0);
}

TEST_F(PluginServicesTest, BoundMethodsDecodeAndAnswerJSON) {
  AddRunning("echo", json::array());
  auto bound = BindPluginInstallService(std::make_shared<PluginInstallService>(nullptr, port_));
  // A bound method takes its arguments as one JSON array in text form. The reply is compared as
  // exact text, so here the key order counts.
  auto r = bound.Methods.at("GetPluginStatus")(R"(["echo"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"enabled":true,"id":"echo","internal_id":"echo_internal","name":"test","state":"running","version":"2.0.0"})");
  auto app = BindPluginService(std::make_shared<PluginService>(nullptr, port_));
  EXPECT_EQ(*app.Methods.at("ListAppPlugins")("[]"), "[]");
  // The plugin is running but is not an app plugin, which is why the list above is empty and this
  // call is refused.
  EXPECT_EQ(app.Methods.at("SetAppPluginResident")(R"(["echo",true])").error().Text(),
            "该插件不是应用型插件，无法设置常驻后台");
}

}  // namespace
}  // namespace pelora::app
