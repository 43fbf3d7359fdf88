/*
 * Runs the plugin manager against real child processes made from a scripted test plugin and checks
 * states, error codes, persisted flags and the number of processes started. The fixture puts
 * plugin folders, app_config.json and logs in one temporary directory; Add writes and registers a
 * plugin, and the tests then drive the manager by plugin ID. The manager runs on a manual clock
 * while process handling uses the real one, so cooldowns are stepped by hand but process exits
 * take real time. What a plugin saw is read back from the records its folder keeps.
 */
#include "plugin/manager.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using search::PluginState;
using testing::TestPluginFolder;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    Manager::Options o;
    o.clock = &clock_;
    // Child processes exit in real time, so their waits cannot hang on the manual clock. The short
    // budgets keep a plugin that is slow to stop from holding up the test for long.
    o.process.clock = &RealClock();
    o.process.stop_budget = milliseconds(500);
    o.process.exit_wait = milliseconds(500);
    o.process.exit_poll = milliseconds(5);
    manager_ = std::make_unique<Manager>(root_.string(), logger_, o);
    store_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_);
    (void)store_->Load();
    manager_->GetConfigManager().SetAppConfigManager(store_);
  }
  // The manager goes first, while the clock it points to and the folders its plugins run from
  // still exist.
  ~ManagerTest() override { manager_.reset(); }

  // A copy of the test plugin with its plugin.json (disabled), registered.
  TestPluginFolder& Add(const std::string& id, json script = json::object(), const std::string& internal_id = "") {
    folders_.push_back(std::make_unique<TestPluginFolder>(root_, id, std::move(script)));
    PluginConfigFile rec;
    rec.ID = id;
    rec.InternalID = internal_id;
    rec.Name = id;
    rec.Config = json::object();
    EXPECT_TRUE(manager_->GetConfigManager().Save(rec));
    EXPECT_TRUE(manager_->RegisterRemotePlugin(rec));
    return *folders_.back();
  }
  // Dereferences the entry unchecked, so the ID must already be registered.
  PluginState State(const std::string& id) { return manager_->GetPluginEntry(id)->State; }
  // The flag in plugin.json and in app_config.json, read back from the files.
  std::pair<bool, bool> Flags(const std::string& id) {
    auto j = json::parse(testing::ReadFile(root_ / id / "plugin.json"));
    // A fresh store loads the file again; asking store_ would show what is in memory and miss a
    // flag that was not written.
    auto store = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), nullptr);
    (void)store->Load();
    return {j.value("enabled", false), store->IsPluginEnabled(id)};
  }
  int Starts(const TestPluginFolder& f) {
    // A record with "argv" marks one launch of the process, so this counts launches over the
    // folder's whole life, not live processes.
    int n = 0;
    for (const auto& r : f.Records()) n += r.contains("argv");
    return n;
  }
  int Stops(const TestPluginFolder& f) {
    int n = 0;
    for (const auto& r : f.Requests()) n += r["method"] == "stop";
    return n;
  }
  std::string Logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += testing::ReadFile(e.path());
    return out;
  }

  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "plugins";
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> store_;
  std::vector<std::unique_ptr<TestPluginFolder>> folders_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, LifecyclePersistsTheEnabledFlagAsTheTableSays) {
  auto& f = Add("echo");
  ASSERT_TRUE(manager_->LoadPlugin("echo"));
  EXPECT_EQ(State("echo"), PluginState::kLoaded);
  // Loading alone writes neither flag; both turn true with the start below.
  EXPECT_EQ(Flags("echo"), std::make_pair(false, false));
  // Stop of a loaded plugin calls no Stop.
  ASSERT_TRUE(manager_->StopLoadedPlugin("echo"));
  EXPECT_EQ(Stops(f), 0);

  ASSERT_TRUE(manager_->StartLoadedPlugin("echo"));
  EXPECT_EQ(State("echo"), PluginState::kRunning);
  EXPECT_EQ(Flags("echo"), std::make_pair(true, true));
  EXPECT_TRUE(manager_->GetPluginEntry("echo")->Info->Get().Enabled);
  EXPECT_TRUE(manager_->LastHeartbeat("echo"));

  ASSERT_TRUE(manager_->StopLoadedPlugin("echo"));
  EXPECT_EQ(State("echo"), PluginState::kLoaded);
  EXPECT_EQ(Stops(f), 1);
  // A stop leaves both flags set, although the state falls back to loaded: stopping is not
  // disabling.
  EXPECT_EQ(Flags("echo"), std::make_pair(true, true));
  // Loaded without a connection: reloaded (a new process) before the start.
  ASSERT_TRUE(manager_->StartLoadedPlugin("echo"));
  EXPECT_EQ(Starts(f), 2);

  ASSERT_TRUE(manager_->DisablePlugin("echo"));
  EXPECT_EQ(State("echo"), PluginState::kUnloaded);
  EXPECT_EQ(Flags("echo"), std::make_pair(false, false));
  EXPECT_FALSE(manager_->GetPluginEntry("echo")->Info->Get().Enabled);

  ASSERT_TRUE(manager_->EnablePlugin("echo"));
  EXPECT_EQ(State("echo"), PluginState::kRunning);
  EXPECT_EQ(Flags("echo"), std::make_pair(true, true));
  ASSERT_TRUE(manager_->UnloadPlugin("echo"));
  // Unloading leaves the flags true as well. Of the calls made here, DisablePlugin is the one that
  // clears them.
  EXPECT_EQ(Flags("echo"), std::make_pair(true, true));
}

TEST_F(ManagerTest, UnknownKeysInternalIdsAndCodedFailures) {
  // The six operations share one signature, so a single loop can check that an unknown key gives
  // each the same code and user text.
  for (auto op : {&Manager::LoadPlugin, &Manager::StartLoadedPlugin, &Manager::StopLoadedPlugin,
                  &Manager::UnloadPlugin, &Manager::EnablePlugin, &Manager::DisablePlugin}) {
    auto st = (manager_.get()->*op)("ghost");
    ASSERT_FALSE(st);
    EXPECT_EQ(foundation::GetCode(st.error()), 10105);
    EXPECT_EQ(st.error().Text(), "插件未安装，请先安装插件");
  }
  EXPECT_NE(Logs().find("[警告] [Plugin] Plugin not found in registry: ghost"), std::string::npos);

  // The folder is "kb" and the internal ID "knowledge". Either key finds the same entry, and the
  // plugin still reports "kb" as its ID.
  Add("kb", json::object(), "knowledge");
  ASSERT_TRUE(manager_->EnablePlugin("knowledge"));
  EXPECT_EQ(State("kb"), PluginState::kRunning);
  EXPECT_EQ(manager_->GetPluginEntry("knowledge")->Plugin->ID(), "kb");

  // The script makes init answer with an error. The caller gets a coded failure, the log keeps the
  // technical cause, and the plugin ends in the error state.
  Add("broken", {{"methods", {{"init", {{{"error", "model missing"}}}}}}});
  auto st = manager_->LoadPlugin("broken");
  ASSERT_FALSE(st);
  EXPECT_EQ(foundation::GetCode(st.error()), 10111);
  EXPECT_EQ(State("broken"), PluginState::kError);
  EXPECT_NE(Logs().find("[Plugin] LoadPlugin broken failed (technical detail): init plugin broken: rpc error: model missing"),
            std::string::npos);

  auto& f = Add("nostart", {{"methods", {{"start", {{{"error", "port busy"}}}}}}});
  // Enabling launches the process once, but its start method fails. The file must then be
  // unchanged byte for byte and the plugin unloaded, so a failed enable leaves no flag behind.
  const std::string before = testing::ReadFile(root_ / "nostart" / "plugin.json");
  st = manager_->EnablePlugin("nostart");
  ASSERT_FALSE(st);
  EXPECT_EQ(foundation::GetCode(st.error()), 10112);
  EXPECT_EQ(State("nostart"), PluginState::kUnloaded);
  EXPECT_EQ(testing::ReadFile(root_ / "nostart" / "plugin.json"), before);
  EXPECT_FALSE(manager_->GetPluginEntry("nostart")->Info->Get().Enabled);
  EXPECT_EQ(Starts(f), 1);
}

TEST_F(ManagerTest, AnErrorPluginReloadsOnStart) {
  auto& f = Add("crashy", {{"methods", {{"get_vector_status", {{{"exit", 1}}}}}}});
  ASSERT_TRUE(manager_->EnablePlugin("crashy"));
  auto entry = manager_->GetPlugin("crashy");
  ASSERT_TRUE(entry && entry->Vector);
  (void)entry->Vector->GetVectorStatus();
  // The scripted exit kills the process during the call above, and the manager notices this in its
  // own time, so the state is polled. The start that follows must launch a second process.
  ASSERT_TRUE(testing::Eventually([&] { return State("crashy") == PluginState::kError; }));
  EXPECT_FALSE(manager_->IsPluginQuickAlive("crashy"));
  ASSERT_TRUE(manager_->StartLoadedPlugin("crashy"));
  EXPECT_EQ(State("crashy"), PluginState::kRunning);
  EXPECT_EQ(Starts(f), 2);
}

TEST_F(ManagerTest, ABreakerCooldownRefusesEnableUntilForced) {
  auto& f = Add("vector");
  manager_->TripCircuit("vector");
  // The remaining time fits a cooldown of 300 s: 300 less 10.5 leaves 289.5 s, shown as 4m49s with
  // the half second dropped.
  clock_.Advance(milliseconds(10500));
  auto st = manager_->EnablePlugin("vector");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "插件处于熔断冷却期，剩余 4m49s 后可手动启动");
  EXPECT_TRUE(foundation::IsUserFacing(st.error()));
  EXPECT_EQ(State("vector"), PluginState::kError);
  // The refusal comes before any launch. A forced enable goes through at the same clock time and
  // clears the circuit status.
  EXPECT_EQ(Starts(f), 0);
  ASSERT_TRUE(manager_->ForceEnablePlugin("vector"));
  EXPECT_EQ(State("vector"), PluginState::kRunning);
  EXPECT_FALSE(manager_->GetCircuitStatus("vector"));
  // The search service's switch reaches the running "vector" plugin.
  manager_->SetSearching(true);
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& r : f.Requests()) {
      if (r["method"] == "set_searching") return true;
    }
    return false;
  }));
}

TEST_F(ManagerTest, RacingStartsAndEnablesStartOneProcess) {
  // The 50 ms delay in init keeps the first start in progress long enough for other threads to
  // arrive during it. They must succeed too, but without launching a second process.
  auto& f = Add("race", {{"methods", {{"init", {{{"delay_ms", 50}}}}}}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2) {
        EXPECT_TRUE(manager_->EnablePlugin("race"));
      } else {
        EXPECT_TRUE(manager_->StartLoadedPlugin("race"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(State("race"), PluginState::kRunning);
  EXPECT_EQ(Starts(f), 1);
}

TEST_F(ManagerTest, ShutdownLeavesNoPluginAndRefusesNewStarts) {
  auto& a = Add("a");
  Add("b");
  ASSERT_TRUE(manager_->EnablePlugin("a"));
  ASSERT_TRUE(manager_->EnablePlugin("b"));
  // Taken while the plugin runs, so that after the shutdown the test can check with the system
  // that this very process is gone and not rely on the manager's state alone. The /proc lookup
  // ties the check to Linux.
  const int pid = a.Records().at(0)["pid"].get<int>();
  manager_->Shutdown();
  EXPECT_EQ(State("a"), PluginState::kUnloaded);
  EXPECT_EQ(State("b"), PluginState::kUnloaded);
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  // Shutdown is final for this manager: a later start fails with the code of a failed start, and
  // the launch count stays at 1.
  auto st = manager_->StartLoadedPlugin("a");
  ASSERT_FALSE(st);
  EXPECT_EQ(foundation::GetCode(st.error()), 10112);
  EXPECT_EQ(Starts(a), 1);
}

TEST_F(ManagerTest, HostServicesWithAndWithoutProviders) {
  // Without providers, the calls that must deliver something fail with a message, while the
  // history and hot-file queries return empty lists.
  EXPECT_EQ(manager_->IterateAllFiles([](auto&, auto&) { return Ok(); }).error().Text(), "file iterator not configured");
  EXPECT_EQ(manager_->IterateAllFileInfo([](auto&) { return Ok(); }).error().Text(), "file iterator not configured");
  EXPECT_TRUE(manager_->GetSearchHistory(5)->empty());
  EXPECT_TRUE(manager_->GetHotFiles(5, 0.5).empty());
  EXPECT_FALSE(manager_->RequestMainUIAction("show", ""));
  EXPECT_EQ(manager_->PublishFileChunks("f", "/p", {}).error().Text(), "主程序切片索引不可用");
  EXPECT_EQ(manager_->PublishIndexProgress({}).error().Text(), "主程序索引进度通道不可用");
  EXPECT_EQ(manager_->ExportIndexSnapshot("/tmp/x").error().Text(), "主程序索引快照导出端不可用");
  manager_->SetSearching(true);  // no "vector": nothing

  manager_->SetFileIterator([](const Manager::FileVisit& visit) -> Status {
    // TRY hands a visitor's failure straight back, which ends the walk. The visitor below fails on
    // its third file, so seen stops at 3 out of 5 and its own error text reaches the caller.
    for (int i = 0; i < 5; ++i) TRY(visit("/d/f" + std::to_string(i), "f" + std::to_string(i)));
    return Ok();
  });
  int seen = 0;
  auto st = manager_->IterateAllFiles([&](auto&, auto&) -> Status {
    if (++seen == 3) return Fail("stop here");
    return Ok();
  });
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_EQ(seen, 3);
  std::vector<foundation::FileInfo> infos;
  ASSERT_TRUE(manager_->IterateAllFileInfo([&](const foundation::FileInfo& i) {
    infos.push_back(i);
    return Ok();
  }));
  ASSERT_EQ(infos.size(), 5u);
  EXPECT_EQ(infos[1].Path, "/d/f1");
  EXPECT_EQ(infos[1].Name, "f1");
  // The iterator passes a path and a name but no size, and the test creates no file at that path,
  // so the size comes back as -1.
  EXPECT_EQ(infos[1].Size, -1);
}

}  // namespace
}  // namespace pelora::plugin
