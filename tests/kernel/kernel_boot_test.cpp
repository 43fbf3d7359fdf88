// The synchronous boot: every component is built over a fresh data root; a damaged or unusable
// full-text index, an unusable notification store and an unwritable data root are survived or
// refused cleanly; the "plugins" and "themes" folders move into the data root only from the
// program's own folder.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "indexing/watcher_service/watcher_service.h"
#include "foundation/model/file_index_record.h"
#include "foundation/model/search.h"
#include "indexing/index_service/index_service.h"
#include "kernel/notification/service.h"
#include "assistant/wiki_sink.h"
#include "kernel_fixture.h"
#include "plugin_services/data/maintenance.h"
#include "plugin_services/data/service.h"
#include "support/permissions_bind.h"
#include "search/service/search_service.h"
#include "storage/fts/fts_index.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Gives the boot tests a kernel over root() that stops after the minimal boot, so no background
// work interferes, and a helper that leaves an indexed, closed data root behind for a test to
// damage.
class KernelBootTest : public KernelTest {
 protected:
  std::shared_ptr<Kernel> NewBooted() {
    auto k = Kernel::NewKernel(TestOptions(root(), tmp_.path()));
    auto st = k->InitializeMinimal();
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT; a failed
    // boot is reported and the kernel still goes back to the caller. error() is read only when the
    // status has failed.
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return k;
  }
  // Indexes a folder of real files through the kernel's index service and closes the kernel.
  void IndexFiles(const std::vector<std::string>& names) {
    for (const auto& n : names) WriteFile(tmp_ / "docs" / n, "content of " + n);
    auto k = NewBooted();
    foundation::IndexRequest req;
    req.Scope = "path";
    req.Path = (tmp_ / "docs").string();
    req.Strategy = "sequential";
    req.Timeout = 60;
    auto res = k->GetCoreIndexService()->ExecuteIndex(req);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_TRUE(res->Success) << res->ErrorMessage;
    ASSERT_GE(res->IndexedFiles, static_cast<int64_t>(names.size()));
    // Closing releases the stores, so the caller can then change or delete their files. A failed
    // ASSERT in this helper leaves the helper only; the calling test goes on.
    ASSERT_TRUE(k->Shutdown());
  }
  // Keeps the order of the search. A result with no file list gives an empty vector, so a caller
  // cannot tell it from a search without matches.
  std::vector<std::string> SearchNames(Kernel& k, const std::string& query) {
    foundation::SearchRequest req;
    req.Query = query;
    req.Limit = 20;
    req.TraceID = "boot-test";
    auto result = k.GetSearchService()->Search(req);
    std::vector<std::string> names;
    if (result.Files)
      for (const auto& f : *result.Files) names.push_back(f.Name);
    return names;
  }
};

TEST_F(KernelBootTest, FreshDataRootBuildsEveryComponentAndStartsNothing) {
  auto k = NewBooted();
  EXPECT_EQ(k->GetDataRoot(), root().string());
  EXPECT_EQ(k->GetDataDirectory(), dataDir().string());
  EXPECT_TRUE(fs::is_directory(dataDir() / "pebble.db"));
  EXPECT_TRUE(fs::exists(dataDir() / "fts_index.db"));
  EXPECT_NE(k->GetIndexService(), nullptr);
  EXPECT_NE(k->GetSearchService(), nullptr);
  EXPECT_NE(k->GetConfigService(), nullptr);
  EXPECT_NE(k->GetWatcherService(), nullptr);
  EXPECT_NE(k->GetChunkStore(), nullptr);
  EXPECT_NE(k->GetChunkIngestService(), nullptr);
  EXPECT_NE(k->GetNavSiteStore(), nullptr);
  EXPECT_NE(k->GetNotificationService(), nullptr);
  EXPECT_NE(k->GetBriefingService(), nullptr);
  EXPECT_NE(k->GetAppConfigManager(), nullptr);
  EXPECT_NE(k->GetLogger(), nullptr);
  EXPECT_NE(k->EventBus(), nullptr);
  EXPECT_EQ(k->GetShellContext(), nullptr);
  EXPECT_FALSE(k->GetContext().Done());
  EXPECT_FALSE(k->IsInitialScanning());
  EXPECT_FALSE(k->IsInitialScanDone());
  // Nothing was started by the boot.
  EXPECT_FALSE(k->GetWatcherService()->IsRunning());
  EXPECT_FALSE(k->GetSearchService()->IsIndexBuilding());
  const std::string log = ReadLogs(root());
  EXPECT_NE(log.find("Initializing kernel (v2 lifecycle)..."), std::string::npos);
  EXPECT_NE(log.find("[Kernel] FTS5 full-text search index initialized: " + (dataDir() / "fts_index.db").string()),
            std::string::npos);
  EXPECT_NE(log.find("Kernel minimal initialization completed (v2 lifecycle)"), std::string::npos);
  // Stopping works although no background was ever started; the context changes from live to done.
  EXPECT_TRUE(k->Shutdown());
  EXPECT_TRUE(k->GetContext().Done());
}

TEST_F(KernelBootTest, DamagedFullTextIndexIsMovedAsideAndSearchStillFindsFiles) {
  IndexFiles({"quarterly_report.txt", "holiday_photo.txt"});
  // The whole file is replaced, header included: 8192 filler bytes and 14 of text, so SQLite
  // cannot take it for a database.
  WriteFile(dataDir() / "fts_index.db", std::string(8192, '\x5a') + "not a database");
  // A log left beside the file would belong to the old index, so it goes as well. fs::remove just
  // returns false when there is none.
  fs::remove(dataDir() / "fts_index.db-wal");
  fs::remove(dataDir() / "fts_index.db-shm");

  auto k = NewBooted();
  bool moved_aside = false;
  for (const auto& e : fs::directory_iterator(dataDir()))
    if (e.path().filename().string().rfind("fts_index.db.corrupt-", 0) == 0) moved_aside = true;
  EXPECT_TRUE(moved_aside);
  ASSERT_NE(k->GetFTSIndex(), nullptr);
  auto count = k->GetFTSIndex()->GetCount();
  ASSERT_TRUE(count);
  // The new index is empty, so the name found next can only come from the record store.
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(SearchNames(*k, "quarterly"), std::vector<std::string>{"quarterly_report.txt"});
  EXPECT_TRUE(k->Shutdown());
}

TEST_F(KernelBootTest, UnusableFullTextIndexLeavesNoChunkStoreAndSearchUsesTheStore) {
  IndexFiles({"quarterly_report.txt"});
  fs::remove_all(dataDir() / "fts_index.db");
  fs::remove(dataDir() / "fts_index.db-wal");
  fs::remove(dataDir() / "fts_index.db-shm");
  // SQLite cannot open a folder as a database, and the entry inside keeps a plain remove from
  // clearing it out of the way.
  fs::create_directories(dataDir() / "fts_index.db" / "in-the-way");

  auto k = NewBooted();
  // The chunk store and the ingest rest on this index and are missing with it, while the other
  // services are built as usual.
  EXPECT_EQ(k->GetChunkStore(), nullptr);
  EXPECT_EQ(k->GetFTSIndex(), nullptr);
  EXPECT_EQ(k->GetChunkIngestService(), nullptr);
  EXPECT_NE(k->GetSearchService(), nullptr);
  EXPECT_NE(k->GetBriefingService(), nullptr);
  EXPECT_NE(k->GetNotificationService(), nullptr);
  EXPECT_NE(ReadLogs(root()).find("[Kernel] FTS5 full-text search index initialization failed"), std::string::npos);
  EXPECT_EQ(SearchNames(*k, "quarterly"), std::vector<std::string>{"quarterly_report.txt"});
  EXPECT_TRUE(k->Shutdown());
}

TEST_F(KernelBootTest, PluginDataStoreThatIsNoDatabaseIsKeptAsideWithItsBytesAndAFreshOneServes) {
  const std::string junk = "not a database: the user's app.db bytes stay as they are " + std::string(300, 'x');
  WriteFile(dataDir() / "app.db", junk);
  auto k = NewBooted();
  EXPECT_NE(k->GetPluginDataService(), nullptr);
  // A replaced store counts as a working one, so the line for a failed initialisation must not be
  // in the log.
  EXPECT_EQ(ReadLogs(root()).find("[Kernel] 插件数据权威库初始化失败（data.* 通道不可用）: "), std::string::npos);
  EXPECT_TRUE(k->Shutdown());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dataDir()))
    if (e.path().filename().string().starts_with("app.db.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(pelora::testing::ReadFile(aside[0]), junk);
}

// Three starts over one data root: the first takes a snapshot and asks for the restore, the second
// applies it, the third meets an unreadable request and goes on with the store it has.
TEST_F(KernelBootTest, ScheduledStoreRestoreIsAppliedAtTheNextStartAndABrokenOneIsLogged) {
  std::string snapshot;
  {
    auto k = NewBooted();
    auto m = k->GetPluginDataMaintenance();
    ASSERT_NE(m, nullptr);
    auto made = m->CreateSnapshot();
    ASSERT_TRUE(made) << made.error().Text();
    // Kept outside the block because the second start is checked against the snapshot's file name.
    snapshot = made->Path;
    ASSERT_TRUE(m->ScheduleRestore(made->Name));
    EXPECT_TRUE(k->Shutdown());
  }
  {
    auto k = NewBooted();
    EXPECT_NE(k->GetPluginDataService(), nullptr);
    const std::string logs = ReadLogs(root());
    EXPECT_NE(logs.find("[PluginData] 已按快照回滚 app.db: " + fs::path(snapshot).filename().string() + "（原库留底 app.db.retired-"),
              std::string::npos);
    EXPECT_NE(logs.find("[Kernel] 插件数据主库已按请求回滚到快照"), std::string::npos);
    // The request is used up by the restore; if it stayed, a later start would roll the store back
    // again.
    EXPECT_FALSE(k->GetPluginDataMaintenance()->GetPendingRestore().value().has_value());
    EXPECT_TRUE(k->Shutdown());
  }
  // A lone brace is cut-off JSON, so parsing the request fails.
  WriteFile(dataDir() / "app-restore-pending.json", "{");
  auto k = NewBooted();
  EXPECT_NE(k->GetPluginDataService(), nullptr);
  EXPECT_NE(ReadLogs(root()).find("[Kernel] 插件数据主库回滚失败（继续使用当前库）: 解析回滚标记失败（已丢弃）: "),
            std::string::npos);
  EXPECT_TRUE(k->Shutdown());
}

TEST_F(KernelBootTest, ShutdownHooksRunOnceAfterTheCancelAndBeforeTheStoresClose) {
  auto k = NewBooted();
  std::vector<std::string> seen;
  k->OnShutdown([&] {
    // Err() gives a status that is true while the context is live, so the expected "cancelled"
    // means the cancel came before the hooks.
    seen.push_back(k->GetContext().Err() ? "running" : "cancelled");
    // The stores are still open: the plugin data store takes a push.
    auto r = k->GetPluginDataService()->SyncPluginSearchItems("notes", {foundation::SearchItem{.Title = "t", .Payload = "p"}});
    seen.push_back(r ? "store open" : r.error().Text());
  });
  k->OnShutdown([&] { seen.push_back("second"); });
  EXPECT_TRUE(k->Shutdown());
  // A second shutdown succeeds and runs no hook again: seen stays at three entries, two from the
  // first hook and one from the second.
  EXPECT_TRUE(k->Shutdown());
  EXPECT_EQ(seen, (std::vector<std::string>{"cancelled", "store open", "second"}));
}

// The sink exists without the plugin; the lack of it shows only as an error when Sink is called,
// with text for the user.
TEST_F(KernelBootTest, WikiSinkIsMadeAtBootAndNeedsTheSemanticPlugin) {
  auto k = NewBooted();
  auto sink = k->GetWikiSinkService();
  ASSERT_NE(sink, nullptr);
  auto r = sink->Sink(Context::Background(), "标题", "回答", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "墨渊阁未运行，暂时无法写入知识库");
  EXPECT_TRUE(k->Shutdown());
}

TEST_F(KernelBootTest, NotificationStoreThatIsAFolderLeavesNoNotificationCenter) {
  fs::create_directories(dataDir() / "notifications.db" / "in-the-way");
  auto k = NewBooted();
  EXPECT_EQ(k->GetNotificationService(), nullptr);
  EXPECT_NE(ReadLogs(root()).find("[Notification] 通知库初始化失败（通知中心不可用）"), std::string::npos);
  // The index notifications have nowhere to go and nothing breaks.
  k->EventBus()->Publish(foundation::kTopicIndexCompleted, foundation::IndexCompletedEvent{5, 10, ""});
  EXPECT_TRUE(k->Shutdown());
}

TEST_F(KernelBootTest, DamagedNotificationStoreIsMovedAsideAndAnEmptyOneStarts) {
  // A store of this program cut short, and one that is garbage from its first byte.
  {
    auto k = NewBooted();
    ASSERT_NE(k->GetNotificationService(), nullptr);
    ASSERT_TRUE(k->Shutdown());
  }
  const std::string whole = pelora::testing::ReadFile(dataDir() / "notifications.db");
  // Makes sure that 1000 bytes is a real cut. The shortened copy still starts with the SQLite
  // header, which is 100 bytes long, so unlike the garbage it looks like a database at first.
  ASSERT_GT(whole.size(), 1000u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut short", whole.substr(0, 1000)},
      {"garbage", std::string(8192, '\x5a') + "not a database"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Logs of the previous start must not be applied to the content written here.
    fs::remove(dataDir() / "notifications.db-wal");
    fs::remove(dataDir() / "notifications.db-shm");
    WriteFile(dataDir() / "notifications.db", content);

    auto k = NewBooted();
    ASSERT_NE(k->GetNotificationService(), nullptr) << ReadLogs(root());
    // The old notices are gone; the only one is the news of the damage.
    const auto listed = k->GetNotificationService()->List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Title, "通知数据库已损坏");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dataDir()))
      if (e.path().filename().string().starts_with("notifications.db.corrupt-")) aside.push_back(e.path());
    // Holds in the second case as well, because the end of each round removes the copy it made.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(pelora::testing::ReadFile(aside[0]), content);  // the old content stays for the user
    EXPECT_NE(ReadLogs(root()).find("[Notification] damaged store kept as " + aside[0].string()), std::string::npos);
    EXPECT_TRUE(k->Shutdown());
    fs::remove(aside[0]);
    fs::remove(aside[0].string() + "-wal");
  }
}

TEST_F(KernelBootTest, CleanStopFoldsTheFullTextLogIntoTheIndex) {
  const fs::path wal = dataDir() / "fts_index.db-wal";
  {
    auto k = NewBooted();
    std::vector<storage::FileRecord> rows;
    for (int i = 0; i < 5000; ++i) {
      const std::string path = fmt::format("/docs/folder{}/report_{}.txt", i % 50, i);
      rows.push_back({path, fmt::format("report_{}.txt", i), path, ".txt"});
    }
    ASSERT_TRUE(k->GetFTSIndex()->BatchIndexFiles(rows));
    ASSERT_TRUE(fs::exists(wal));
    // There must be something in the log now, or an empty log after the shutdown would prove
    // nothing.
    ASSERT_GT(fs::file_size(wal), 0u);
    // The kernel (and so the index) is still held while it stops.
    ASSERT_TRUE(k->Shutdown());
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal) << " bytes left in the log";
  }
  auto k = NewBooted();
  auto count = k->GetFTSIndex()->GetCount();
  ASSERT_TRUE(count);
  // All 5000 rows are counted after the log was emptied, so the shutdown moved them into the index
  // and did not just drop them.
  EXPECT_EQ(*count, 5000);
  EXPECT_TRUE(k->Shutdown());
}

TEST_F(KernelBootTest, UnwritableDataRootFailsInitializeCleanly) {
  fs::create_directories(root());
  ASSERT_EQ(::chmod(root().c_str(), 0555), 0);
  auto k = Kernel::NewKernel(TestOptions(root(), tmp_.path()));
  bool bound = true;
  auto st = [&] {
    // A superuser may write in spite of mode 0555, so that right is taken away for this thread.
    // The lambda ends the binding before the mode is set back and hands out whether it worked.
    pelora::testing::PermissionsBindThisThread bind;
    bound = bind.Binding();
    return k->Initialize();
  }();
  ::chmod(root().c_str(), 0755);
  // The mode is already back at 0755 here, so an early return leaves a folder that can be cleaned
  // up. Without the binding a superuser's Initialize could have written, and its result would say
  // nothing.
  ASSERT_TRUE(bound) << "could not take the permission override away from the superuser";
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("create data directory"), std::string::npos) << st.error().Text();
  // No component was built; the shutdown still runs its steps and ends.
  EXPECT_EQ(k->GetIndexService(), nullptr);
  EXPECT_TRUE(k->Shutdown());
  EXPECT_TRUE(k->GetContext().Done());
}

// A file in the folder's place blocks every user alike, the superuser included, so this case needs
// no change of rights.
TEST_F(KernelBootTest, DataRootThatIsAFileFailsInitializeCleanly) {
  WriteFile(root(), "not a folder");
  auto k = Kernel::NewKernel(TestOptions(root(), tmp_.path()));
  auto st = k->Initialize();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("create data directory"), std::string::npos) << st.error().Text();
  EXPECT_EQ(k->GetIndexService(), nullptr);
  EXPECT_EQ(k->GetConfigService(), nullptr);
  // There is no configuration service to ask, and the answer is then no.
  EXPECT_FALSE(k->IsGlobalPrivacyConsented());
  EXPECT_TRUE(k->Shutdown());
  EXPECT_TRUE(k->GetContext().Done());
}

TEST_F(KernelBootTest, WorkingFolderMovesOnlyFromTheProgramsOwnFolder) {
  struct Case {
    std::string name;
    bool wd_is_exe;
    bool wd_has_folder;
    bool root_has_folder;
    bool wd_is_root;
    bool moved;
  };
  // A move needs all of these: the working folder is the program's own, it has the folder, the
  // data root has none yet, and the two are not the same place. Each row after the first breaks
  // one of them.
  const std::vector<Case> cases = {
      {"program folder start moves", true, true, false, false, true},
      {"home folder start keeps the user's folder", false, true, false, false, false},
      {"data root folder kept", true, true, true, false, false},
      {"nothing to move", true, false, false, false, false},
      {"working folder is the data root", true, true, false, true, false},
  };
  auto logger = foundation::Logger::NewLoggerWithDir((tmp_ / "mlogs").string());
  int i = 0;
  for (const auto& c : cases) {
    for (const std::string name : {"plugins", "themes"}) {
      // Counting up for each name as well gives ten separate trees, case0 to case9, so no move can
      // affect the next.
      const fs::path base = tmp_ / ("case" + std::to_string(i++));
      const fs::path data_root = base / "dataroot";
      const fs::path wd = c.wd_is_root ? data_root : base / "app";
      const fs::path exe = c.wd_is_exe ? wd : base / "bin";
      fs::create_directories(wd);
      fs::create_directories(data_root);
      if (c.wd_has_folder) WriteFile(wd / name / "x" / "manifest.json", "{}");
      if (c.root_has_folder) WriteFile(data_root / name / "keep.txt", "keep");
      const bool moved = migrateWorkingFolder(name, wd.string(), exe.string(), data_root.string(), *logger);
      EXPECT_EQ(moved, c.moved) << c.name << " / " << name;
      if (c.moved) {
        EXPECT_TRUE(fs::exists(data_root / name / "x" / "manifest.json")) << c.name;
        // Moved, not copied: the source folder must be gone.
        EXPECT_FALSE(fs::exists(wd / name)) << c.name;
      } else if (c.wd_has_folder) {
        // A refused move leaves the source whole. Where the working folder is the data root, this
        // is the same folder and it must survive.
        EXPECT_TRUE(fs::exists(wd / name / "x" / "manifest.json")) << c.name;
      }
      if (c.root_has_folder) {
        EXPECT_TRUE(fs::exists(data_root / name / "keep.txt")) << c.name;
      }
    }
  }
}

TEST_F(KernelBootTest, BootFromTheProgramsFolderMovesPluginsAndThemes) {
  const fs::path app = tmp_ / "app";
  WriteFile(app / "plugins" / "vector" / "plugin.json", "{}");
  WriteFile(app / "themes" / "dark" / "theme.json", "{}");
  auto opts = TestOptions(root(), tmp_.path());
  // Both are set to the same folder, which is the condition for a move; if they differed, the
  // folders would stay where they are.
  opts.working_dir = app.string();
  opts.executable_dir = app.string();
  auto k = Kernel::NewKernel(opts);
  ASSERT_TRUE(k->InitializeMinimal());
  EXPECT_TRUE(fs::exists(root() / "plugins" / "vector" / "plugin.json"));
  EXPECT_TRUE(fs::exists(root() / "themes" / "dark" / "theme.json"));
  const std::string log = ReadLogs(root());
  EXPECT_NE(log.find("[Kernel] Migrating plugins from " + (app / "plugins").string()), std::string::npos);
  EXPECT_NE(log.find("[Kernel] Migrating themes from " + (app / "themes").string()), std::string::npos);
  EXPECT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
