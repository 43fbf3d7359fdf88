// A start over damaged stores: pebble.db keeps what its files still hold (the consent, the settings
// document and the file records) and catches the watched roots up at once; a table damaged in a way
// the open does not notice is told to the user when a read meets it and salvaged at the next start;
// a damaged app.db is moved aside and replaced by the newest sound snapshot, or by an empty store.
// Each time the user is told in the notification center.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "indexing/index_service/index_service.h"
#include "kernel/kernel.h"
#include "kernel/notification/service.h"
#include "plugin_services/data/maintenance.h"
#include "plugin_services/data/service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"
#include "storage/service/settings_service.h"
#include "kernel_fixture.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using pelora::testing::ReadFile;
using pelora::testing::WriteFile;

class DamagedStoreTest : public KernelTest {
 protected:
  std::shared_ptr<Kernel> Boot() {
    auto k = Kernel::NewKernel(Options());
    auto st = k->InitializeMinimal();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return k;
  }
  fs::path Pebble() const { return dataDir() / "pebble.db"; }
  fs::path AppDb() const { return dataDir() / "app.db"; }

  static std::vector<std::string> Titles(Kernel& k) {
    std::vector<std::string> out;
    if (auto svc = k.GetNotificationService())
      for (const auto& n : svc->List()) out.push_back(n.Title);
    return out;
  }
  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  std::vector<fs::path> Aside(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dataDir()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
  static std::vector<std::string> PluginTitles(Kernel& k, const std::string& query) {
    std::vector<std::string> out;
    auto svc = k.GetPluginDataService();
    if (!svc) return out;
    auto items = svc->SearchPluginItems(query, 50);
    if (!items) return out;
    for (const auto& it : *items) out.push_back(it.Title);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Consent, the watched folder and records of its files, as a user who indexed it leaves them.
  void SeedIndex(int files) {
    fs::create_directories(tmp_ / "docs");
    for (int i = 0; i < files; ++i) WriteFile(tmp_ / "docs" / fmt::format("note{:03d}.txt", i), "content " + std::to_string(i));
    auto k = Boot();
    auto cfg = k->GetCoreConfigService();
    ASSERT_TRUE(cfg->ConsentGlobalPrivacy("1.0"));
    ASSERT_TRUE(cfg->Set("watcher_paths", std::vector<std::string>{(tmp_ / "docs").string()}));
    foundation::IndexRequest req;
    req.Scope = "path";
    req.Path = (tmp_ / "docs").string();
    req.Strategy = "sequential";
    req.Timeout = 60;
    auto res = k->GetCoreIndexService()->ExecuteIndex(req);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_GE(res->IndexedFiles, files);
    ASSERT_TRUE(k->Shutdown());
  }

  // app.db holding 200 plugin items at its snapshot and one more after it, damaged by `damage` while
  // the program is down: the next start brings back the snapshot's items, keeps the damaged file
  // aside and tells the user.
  void CheckSnapshotRestore(void (*damage)(const fs::path&)) {
    {
      auto k = Boot();
      auto svc = k->GetPluginDataService();
      ASSERT_NE(svc, nullptr);
      std::vector<foundation::SearchItem> early;
      for (int i = 0; i < 200; ++i)
        early.push_back(
            foundation::SearchItem{.Title = fmt::format("kept{:03d}", i), .Payload = fmt::format("item {} {}", i, std::string(400, 'p'))});
      ASSERT_TRUE(svc->SyncPluginSearchItems("notes", early));
      auto snap = k->GetPluginDataMaintenance()->CreateSnapshot();
      ASSERT_TRUE(snap) << snap.error().Text();
      // The newest snapshot is itself damaged: the one before it is used.
      WriteFile(dataDir() / "backups" / "app-pre-migrate-29991231-235959.db", "not a database");
      std::vector<foundation::SearchItem> late = early;
      late.push_back(foundation::SearchItem{.Title = "lost", .Payload = "after the snapshot"});
      ASSERT_TRUE(svc->SyncPluginSearchItems("notes", late));
      ASSERT_TRUE(k->Shutdown());
    }
    damage(AppDb());
    const std::string damaged = ReadFile(AppDb());

    auto k = Boot();
    ASSERT_NE(k->GetPluginDataService(), nullptr) << Log();
    EXPECT_EQ(PluginTitles(*k, "kept000"), std::vector<std::string>{"kept000"});
    EXPECT_EQ(PluginTitles(*k, "kept199"), std::vector<std::string>{"kept199"});
    EXPECT_TRUE(PluginTitles(*k, "lost").empty());
    const auto aside = Aside("app.db.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), damaged) << "the damaged store is kept as it was";
    EXPECT_TRUE(Has(Titles(*k), "插件数据库已损坏")) << Log();
    EXPECT_NE(Log().find("[Kernel] 插件数据主库已损坏，已从快照 app-pre-migrate-"), std::string::npos) << Log();
    ASSERT_TRUE(k->Shutdown());

    // The next start opens the restored store as it is.
    auto again = Boot();
    ASSERT_NE(again->GetPluginDataService(), nullptr);
    EXPECT_EQ(Aside("app.db.corrupt-").size(), 1u);
    ASSERT_TRUE(again->Shutdown());
  }
  int RecordsOf(Kernel& k, int files) {
    int n = 0;
    for (int i = 0; i < files; ++i) {
      auto rec = k.GetIndexRepo()->Get((tmp_ / "docs" / fmt::format("note{:03d}.txt", i)).string());
      if (rec && rec->has_value() && !(*rec)->Deleted) ++n;
    }
    return n;
  }
};

std::string manifestOf(const fs::path& store) {
  std::string current = ReadFile(store / "CURRENT");
  if (!current.empty() && current.back() == '\n') current.pop_back();
  return (store / current).string();
}

TEST_F(DamagedStoreTest, DamagedManifestKeepsConsentSettingsAndRecordsAndTellsTheUser) {
  constexpr int kFiles = 40;
  SeedIndex(kFiles);
  WriteFile(manifestOf(Pebble()), "garbage garbage garbage");

  auto k = Boot();
  ASSERT_TRUE(k->GetDB());
  EXPECT_FALSE(k->GetDB()->GetCorruptBackupPath().empty());
  EXPECT_TRUE(k->GetDB()->GetSalvageReport().settings_kept);
  auto cfg = k->GetCoreConfigService();
  EXPECT_EQ(cfg->GetPrivacyPolicyVersion(), "1.0") << "the consent survives";
  auto watched = cfg->Get("watcher_paths");
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->dump(), nlohmann::json::array({(tmp_ / "docs").string()}).dump());
  EXPECT_EQ(RecordsOf(*k, kFiles), kFiles);
  EXPECT_TRUE(Has(Titles(*k), "数据库已损坏并已修复")) << Log();
  EXPECT_NE(Log().find("salvaged "), std::string::npos);
  ASSERT_TRUE(k->Shutdown());
}

TEST_F(DamagedStoreTest, GarbageBlockMetWhileReadingIsToldAndSalvagedAtTheNextStart) {
  constexpr int kFiles = 300;
  SeedIndex(kFiles);
  std::vector<fs::path> tables;
  for (const auto& e : fs::directory_iterator(Pebble()))
    if (e.path().extension() == ".sst") tables.push_back(e.path());
  ASSERT_FALSE(tables.empty());
  // The largest table holds the records.
  std::sort(tables.begin(), tables.end(), [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  {
    std::fstream f(tables[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(tables[0]) / 4));
    const std::string garbage(300, '\xab');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  {
    auto k = Boot();
    EXPECT_TRUE(k->GetDB()->GetCorruptBackupPath().empty()) << "the open reads no data block";
    // A walk over every record meets the damage.
    (void)k->GetIndexRepo()->IterateAll([](const foundation::FileIndexRecord&) { return Ok(); });
    EXPECT_NE(k->GetDB()->Damage(), "");
    EXPECT_TRUE(Has(Titles(*k), "数据库读取时发现损坏")) << Log();
    EXPECT_NE(Log().find("[Kernel] 数据库读取时发现损坏，下次启动时将自动修复"), std::string::npos);
    ASSERT_TRUE(k->Shutdown());
  }
  auto k = Boot();
  EXPECT_FALSE(k->GetDB()->GetCorruptBackupPath().empty());
  EXPECT_EQ(k->GetDB()->Damage(), "");
  EXPECT_EQ(k->GetCoreConfigService()->GetPrivacyPolicyVersion(), "1.0");
  // A 16 KiB block holds about 80 of these records; the damage reaches at most two blocks.
  EXPECT_GE(RecordsOf(*k, kFiles), kFiles - 160);
  EXPECT_TRUE(Has(Titles(*k), "数据库已损坏并已修复"));
  ASSERT_TRUE(k->Shutdown());
}

// app.db holding 200 plugin items at its snapshot and one more after it, damaged by `damage` while
// the program is down: the next start brings back the snapshot's items, keeps the damaged file
// aside and tells the user.

TEST_F(DamagedStoreTest, AppDbWithAGarbageHeaderIsReplacedByTheNewestSoundSnapshot) {
  CheckSnapshotRestore([](const fs::path& db) {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.write(std::string(100, '\x5a').data(), 100);
  });
}

TEST_F(DamagedStoreTest, AppDbCutShortIsReplacedByTheNewestSoundSnapshot) {
  CheckSnapshotRestore([](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 3); });
}

TEST_F(DamagedStoreTest, DamagedAppDbWithoutSnapshotStartsEmpty) {
  WriteFile(AppDb(), "not a database: the user's app.db bytes are kept aside " + std::string(300, 'x'));
  auto k = Boot();
  ASSERT_NE(k->GetPluginDataService(), nullptr);
  EXPECT_TRUE(k->GetPluginDataService()->SyncPluginSearchItems("notes", {foundation::SearchItem{.Title = "new", .Payload = "p"}}));
  const auto aside = Aside("app.db.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(ReadFile(aside[0]).starts_with("not a database"));
  EXPECT_TRUE(Has(Titles(*k), "插件数据库已损坏"));
  EXPECT_NE(Log().find("没有可用的快照"), std::string::npos);
  ASSERT_TRUE(k->Shutdown());
}

// fts_index.db with pages damaged while the program was down opens (the open reads no data page);
// the first read that meets the damage is told to the user and marks the file, and the next start
// moves it aside and makes a new index instead of failing on it again and again.
TEST_F(DamagedStoreTest, FullTextIndexDamagedPageMetWhileRunningIsToldAndReplacedAtTheNextStart) {
  const fs::path fts = dataDir() / "fts_index.db";
  {
    auto k = Boot();
    ASSERT_NE(k->GetFTSIndex(), nullptr);
    std::vector<storage::FileRecord> rows;
    for (int i = 0; i < 5000; ++i) {
      const std::string path = fmt::format("/docs/folder{}/report_{}.txt", i % 50, i);
      rows.push_back({path, fmt::format("report_{}.txt", i), path, ".txt"});
    }
    ASSERT_TRUE(k->GetFTSIndex()->BatchIndexFiles(rows));
    ASSERT_TRUE(k->Shutdown());
  }
  {
    const auto size = fs::file_size(fts);
    ASSERT_GT(size, 64u * 8192u);
    std::fstream f(fts, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(8192, '\xa5');
    for (auto at = size / 4 / 8192 * 8192; at < size * 3 / 4; at += 2 * 8192) {
      f.seekp(static_cast<std::streamoff>(at));
      f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
  }
  {
    auto k = Boot();
    ASSERT_NE(k->GetFTSIndex(), nullptr) << "the open reads no damaged page";
    EXPECT_TRUE(Aside("fts_index.db.corrupt-").empty());
    bool failed = false;
    for (const char* q : {"report", "folder7", "report_4999"}) failed |= !k->GetFTSIndex()->Search(q, 10000);
    failed |= !k->GetFTSIndex()->GetCount();
    ASSERT_TRUE(failed) << "a read met the damage";
    EXPECT_TRUE(fs::exists(fts.string() + ".damaged"));
    EXPECT_TRUE(Has(Titles(*k), "全文索引读取时发现损坏")) << Log();
    EXPECT_NE(Log().find("fts_index.db 读取时发现损坏，下次启动时将自动恢复"), std::string::npos);
    ASSERT_TRUE(k->Shutdown());
  }
  auto k = Boot();
  ASSERT_NE(k->GetFTSIndex(), nullptr);
  EXPECT_EQ(Aside("fts_index.db.corrupt-").size(), 1u);
  EXPECT_FALSE(fs::exists(fts.string() + ".damaged"));
  auto count = k->GetFTSIndex()->GetCount();
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(k->GetFTSIndex()->BatchIndexFiles({{"/docs/new.txt", "new.txt", "/docs/new.txt", ".txt"}}));
  auto found = k->GetFTSIndex()->Search("new", 10);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
