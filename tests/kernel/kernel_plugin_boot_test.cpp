// What the kernel's boot hands the plugin host, seen through a kernel booted as the program boots it
// and a real copy of the test plugin: the crash reporter, the plugin data store, the index service's
// plugin port and the plugins' context.
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "indexing/index_service/index_service.h"
#include "kernel/notification/service.h"
#include "kernel_fixture.h"
#include "plugin/manager.h"
#include "plugin_services/data/service.h"
#include "search/service/search_service.h"
#include "support/test_plugin_folder.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

class KernelPluginBootTest : public KernelTest {
 protected:
  // Installs the test plugin as an enabled process plugin; `record` is merged into its plugin.json.
  pelora::testing::TestPluginFolder& Install(const std::string& id, nlohmann::json script,
                                            nlohmann::json record = nlohmann::json::object()) {
    folders_.push_back(std::make_unique<pelora::testing::TestPluginFolder>(root() / "plugins", id, std::move(script)));
    nlohmann::json rec = {{"id", id}, {"name", id}, {"enabled", true}, {"config", nlohmann::json::object()}};
    rec.update(record);
    pelora::testing::WriteFile(root() / "plugins" / id / "plugin.json", rec.dump());
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled(id, true);
    EXPECT_TRUE(store->Save());
    return *folders_.back();
  }
  static bool Running(plugin::Manager& pm, const std::string& id) {
    auto e = pm.GetPluginEntry(id);
    return e && e->State == search::PluginState::kRunning;
  }
  static KernelOptions Quick(KernelOptions o) {
    o.plugin_host = [](plugin::HostOptions& h) {
      h.crash_delays = {milliseconds(50), milliseconds(100), milliseconds(150)};
      h.watchdog.RestartDelay = milliseconds(10);
      h.wait_slice = milliseconds(20);
    };
    return o;
  }
  std::set<std::string> PluginItems(Kernel& k, const std::string& query) {
    foundation::SearchRequest req;
    req.Query = query;
    req.Limit = 20;
    req.TraceID = "plugin-boot";
    std::set<std::string> items;
    for (const auto& it : k.GetSearchService()->Search(req).Items) items.insert(it.Type + ":" + it.Title);
    return items;
  }

  std::vector<std::unique_ptr<pelora::testing::TestPluginFolder>> folders_;
};

// Every hand-over the boot makes to the plugin host, so that the next one left out fails here.
TEST_F(KernelPluginBootTest, BootHandsThePluginHostEveryCollaborator) {
  StoreConsent();
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  ASSERT_NE(pm, nullptr);
  EXPECT_TRUE(pm->Services().HasCrashReporter());
  EXPECT_NE(pm->Services().GetPluginDataService(), nullptr);
  EXPECT_NE(pm->GetParentRPCServer(), nullptr);
  EXPECT_TRUE(pm->HasContextFactory());
  auto index = std::dynamic_pointer_cast<indexing::IndexService>(k->GetIndexService());
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->HasPluginManager());
  // The privacy-sensitive phase's part.
  EXPECT_NE(pm->Services().GetPluginSearchSink(), nullptr);
  EXPECT_NE(pm->GetAIPublicHandler(), nullptr);
  EXPECT_TRUE(pm->HasSearchHistoryProvider());
  EXPECT_TRUE(pm->HasHotFilesProvider());
  EXPECT_TRUE(pm->HasMainUIActionHandler());
  ASSERT_TRUE(k->Shutdown());
}

// A plugin that crashes at every start is restarted three times, then stays down, and the user finds
// one notice of it in the notification center.
TEST_F(KernelPluginBootTest, ACrashLoopEndsInOneNotice) {
  StoreConsent();
  Install("crashy", {{"exit_after_ms", 300}, {"exit_code", 2}});
  auto k = Start(Quick(Options()));
  auto pm = k->GetPluginManager();
  auto notices = k->GetNotificationService();
  ASSERT_NE(notices, nullptr);
  const auto crashNotices = [&] {
    std::vector<foundation::Notification> out;
    for (auto& n : notices->List())
      if (n.EventKey == "system.plugin.crash_loop") out.push_back(n);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !crashNotices().empty(); }, seconds(20))) << Log();
  ASSERT_TRUE(Eventually([&] { return !pm->IsRestarting("crashy"); }));
  const auto got = crashNotices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "插件连续崩溃已停止自动重启");
  EXPECT_EQ(got[0].Content, "插件 crashy 连续多次致命崩溃，自动重启已耗尽，请在插件管理中手动处理。");
  EXPECT_EQ(got[0].Source, "plugin:crashy");
  EXPECT_EQ(got[0].Link, "settings.plugins");
  EXPECT_EQ(pm->GetPluginEntry("crashy")->State, search::PluginState::kError);
  EXPECT_EQ(CountOf(Log(), "[CrashRecovery] crashy fatal crash (exit code 2), restart"), 3u);
  ASSERT_TRUE(k->Shutdown());
}

// The items a plugin pushed into app.db stay across a restart of the program (whose shutdown unloads
// every plugin) and leave search when the user disables the plugin.
TEST_F(KernelPluginBootTest, PushedItemsSurviveARestartAndLeaveWithADisable) {
  StoreConsent();
  Install("notes", nlohmann::json::object(), {{"internal_id", "notes-plugin"}});
  plugin_services::Record note;
  note.LocalID = "n1";
  note.Title = "budget review";
  note.Body = "quarterly budget";
  note.UpdatedAt = "2024-01-01T00:00:00Z";
  {
    auto k = Start(Options());
    ASSERT_TRUE(Eventually([&] { return Running(*k->GetPluginManager(), "notes"); })) << Log();
    ASSERT_TRUE(k->GetPluginDataService()->Push({"notes-plugin", "note", "k1", {note}}, {"notes"}));
    ASSERT_TRUE(Eventually([&] { return PluginItems(*k, "budget").contains("note:budget review"); }));
    ASSERT_TRUE(k->Shutdown());
  }
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  ASSERT_TRUE(Eventually([&] { return Running(*pm, "notes"); })) << Log();
  ASSERT_TRUE(Eventually([&] { return PluginItems(*k, "budget").contains("note:budget review"); }))
      << fmt::format("{}", fmt::join(PluginItems(*k, "budget"), ", "));
  ASSERT_TRUE(pm->DisablePlugin("notes"));
  EXPECT_TRUE(Eventually([&] { return !PluginItems(*k, "budget").contains("note:budget review"); }));
  ASSERT_TRUE(k->Shutdown());
}

// A plugin's model folder lies under the data root; a legacy one inside the plugin's folder is moved
// there at the first load, and the plugin is told the new place.
TEST_F(KernelPluginBootTest, APluginGetsItsModelFolderUnderTheDataRootMovedOnce) {
  StoreConsent();
  auto& f = Install("vision", nlohmann::json::object());
  pelora::testing::WriteFile(f.dir() / "model" / "weights.bin", "w");
  pelora::testing::WriteFile(f.dir() / "model_clip" / "clip.bin", "c");
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  ASSERT_TRUE(Eventually([&] { return Running(*pm, "vision"); })) << Log();
  const fs::path models = root() / "models" / "vision";
  EXPECT_EQ(pelora::testing::ReadFile(models / "weights.bin"), "w");
  EXPECT_EQ(pelora::testing::ReadFile(fs::path(models.string() + "_clip") / "clip.bin"), "c");
  EXPECT_FALSE(fs::exists(f.dir() / "model" / "weights.bin"));
  EXPECT_EQ(pm->GetPluginEntry("vision")->Ctx->ModelDir, models.string());
  nlohmann::json init;
  for (const auto& r : f.Requests())
    if (r["method"] == "init") init = r;
  EXPECT_EQ(init["params"]["context"]["model_dir"], models.string()) << init.dump();
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
