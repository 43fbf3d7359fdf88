// Upkeep of a real app.db: snapshots and their pruning, scheduling and applying a restore (also after a
// writer was killed with its rows only in the log), the projection audit, the legacy sources and the
// projection rebuild.
#include "plugin_services/data/maintenance.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/sqlite.h"
#include "plugin_services/data/search_projection.h"
#include "plugin_services/data/service.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

namespace fs = std::filesystem;

Record Rec(std::string id, std::string title = "t", std::string meta = "") {
  Record r;
  r.LocalID = std::move(id);
  r.Title = std::move(title);
  r.Meta = std::move(meta);
  r.UpdatedAt = "2024-01-01T00:00:00Z";
  return r;
}

Record Link(std::string id, std::string url) { return Rec(std::move(id), "site", url.empty() ? "{}" : R"({"url":")" + url + R"("})"); }

int64_t Count(const std::string& db, const std::string& sql) {
  sqlite::OpenOptions o;
  o.read_only = true;
  auto c = sqlite::Connection::Open(db, o);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  if (!c) return -1;
  return (*c)->QueryInt64(sql).value().value_or(-1);
}

void MakeDB(const fs::path& path, const std::vector<std::string>& statements) {
  fs::create_directories(path.parent_path());
  auto c = sqlite::Connection::Open(path.string(), sqlite::OpenOptions{.wal = false});
  ASSERT_TRUE(c);
  for (const auto& s : statements) ASSERT_TRUE((*c)->Exec(s)) << s;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWall(WallTime(std::chrono::seconds(1'700'000'000)));
    Open();
  }
  void Open() {
    auto repo = Repository::Open(db_path(), RepositoryOptions{.clock = &clock_});
    ASSERT_TRUE(repo) << repo.error().Text();
    svc_ = std::make_shared<Service>(std::shared_ptr<Repository>(std::move(*repo)), nullptr,
                                     ServiceOptions{.clock = &clock_});
    m_ = std::make_unique<Maintenance>(svc_, db_path(), tmp_.str(), nullptr, &clock_);
  }
  std::string data_dir() const { return (tmp_ / "data").string(); }
  std::string db_path() const { return (tmp_ / "data" / "app.db").string(); }
  fs::path backups() const { return tmp_ / "data" / "backups"; }
  void Push(const std::string& plugin, const std::string& entity, std::vector<Record> recs) {
    clock_.Advance(seconds(1));  // a fresh limiter token
    auto r = svc_->Push({plugin, entity, "k" + std::to_string(++key_), std::move(recs)},
                        {"notes", "links", "todos", "history"});
    ASSERT_TRUE(r) << r.error().Text();
  }

  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<Maintenance> m_;
  int key_ = 0;
};

TEST_F(MaintenanceTest, SnapshotsKeepTheFiveNewestAndNeverTouchOtherFiles) {
  auto empty = m_->ListSnapshots();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());  // no folder yet

  Push("notes", "note", {Rec("n1")});
  fs::create_directories(backups());
  testing::WriteFile(backups() / "app-pre-migrate-00000000-000000.txt", "x");
  testing::WriteFile(backups() / "readme.db", "x");
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) {
    auto s = m_->CreateSnapshot();
    ASSERT_TRUE(s) << s.error().Text();
    made.push_back(s->Name);
    EXPECT_EQ(s->Path, (backups() / s->Name).string());
    EXPECT_GT(s->Size, 0);
    clock_.Advance(seconds(1));
  }
  auto list = m_->ListSnapshots().value();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.front().Name, made.back());
  EXPECT_EQ(list.back().Name, made[1]);  // the oldest by name is gone
  EXPECT_FALSE(fs::exists(backups() / made[0]));
  EXPECT_TRUE(fs::exists(backups() / "app-pre-migrate-00000000-000000.txt"));
  EXPECT_TRUE(fs::exists(backups() / "readme.db"));
  EXPECT_EQ(Count(list.front().Path, "SELECT COUNT(*) FROM plugin_notes"), 1);

  // A second snapshot in the same second fails and leaves nothing behind.
  auto first = m_->CreateSnapshot();
  ASSERT_TRUE(first);
  const auto before = Names(backups());
  auto second = m_->CreateSnapshot();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("vacuum into snapshot: ")) << second.error().Text();
  EXPECT_EQ(Names(backups()), before);
}

TEST_F(MaintenanceTest, SnapshotHoldsRowsStillInTheLogAndIsWholeWhilePushesRun) {
  Push("notes", "note", {Rec("n1"), Rec("n2")});
  ASSERT_GT(fs::file_size(db_path() + "-wal"), 0u);  // the rows are in the log, not yet in app.db
  auto s = m_->CreateSnapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(Count(s->Path, "SELECT COUNT(*) FROM plugin_notes"), 2);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Straight through the repository: the limiter is not what this test is about.
      std::vector<Record> batch;
      for (int j = 0; j < 20; ++j) batch.push_back(Rec("w" + std::to_string(i) + "_" + std::to_string(j)));
      ASSERT_TRUE(svc_->repository()->Push({"notes", "note", "w" + std::to_string(i), batch}));
    }
  });
  clock_.Advance(seconds(1));
  auto during = m_->CreateSnapshot();
  stop = true;
  writer.join();
  ASSERT_TRUE(during) << during.error().Text();
  EXPECT_EQ(Count(during->Path, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
  const int64_t notes = Count(during->Path, "SELECT COUNT(*) FROM plugin_notes");
  EXPECT_EQ((notes - 2) % 20, 0) << notes;  // whole pushes only
  EXPECT_EQ(Count(during->Path, "SELECT COUNT(*) FROM plugin_items_fts"), notes);
}

TEST_F(MaintenanceTest, SchedulingChecksTheNameAndTheSnapshot) {
  fs::create_directories(backups());
  testing::WriteFile(backups() / "text.db", "this is no database, only some text that is long enough");
  MakeDB(backups() / "other.db", {"CREATE TABLE t(x)"});
  MakeDB(backups() / "noversion.db", {"CREATE TABLE plugin_notes(x)"});
  MakeDB(backups() / "nometa.db", {"CREATE TABLE plugin_notes(x)", "CREATE TABLE data_meta(key, value)"});
  struct Case {
    std::string name, text;
    bool prefix;
  };
  const Case cases[] = {
      {"a/b.db", "非法快照名: a/b.db", false},
      {"..\\b.db", "非法快照名: ..\\b.db", false},
      {"   ", "非法快照名: ", false},
      {"C:/x.db", "非法快照名: C:/x.db", false},
      {"..", "打开快照失败: ", true},  // a bare name, but the folder above is no database
      {"gone.db", "快照不存在: ", true},
      {"text.db", "校验快照失败: ", true},
      {"other.db", "快照不是有效的插件数据主库（缺少业务表）", false},
      {"noversion.db", "快照缺少结构版本: ", true},
      {"nometa.db", "快照缺少结构版本: ", true},
  };
  for (const auto& c : cases) {
    auto st = m_->ScheduleRestore(c.name);
    ASSERT_FALSE(st) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(st.error().Text().starts_with(c.text)) << c.name << ": " << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.text) << c.name;
    }
  }
  EXPECT_FALSE(m_->GetPendingRestore().value().has_value());
  EXPECT_TRUE(m_->CancelPendingRestore());  // nothing scheduled: no error

  auto snap = m_->CreateSnapshot().value();
  ASSERT_TRUE(m_->ScheduleRestore("  " + snap.Name + " "));
  auto pending = m_->GetPendingRestore().value();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Snapshot, snap.Path);
  EXPECT_FALSE(pending->ScheduledAt.empty());
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "app-restore-pending.json.tmp"));
  ASSERT_TRUE(m_->CancelPendingRestore());
  EXPECT_FALSE(m_->GetPendingRestore().value().has_value());

  testing::WriteFile(tmp_ / "data" / "app-restore-pending.json", "{not json");
  auto broken = m_->GetPendingRestore();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("解析回滚标记失败: ")) << broken.error().Text();
}

TEST_F(MaintenanceTest, RestoreAtStartKeepsEveryRowOfTheOldStoreEvenFromAKilledWriter) {
  Push("notes", "note", {Rec("before")});
  auto snap = m_->CreateSnapshot().value();
  ASSERT_TRUE(m_->ScheduleRestore(snap.Name));
  ASSERT_TRUE(svc_->Close());
  svc_.reset();

  // A writer that dies with its last rows only in the log.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto repo = Repository::Open(db_path());
    if (!repo) ::_exit(3);
    for (int i = 0; i < 5; ++i) {
      if (!(*repo)->Push({"notes", "note", "c" + std::to_string(i), {Rec("killed" + std::to_string(i))}})) ::_exit(4);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GT(fs::file_size(db_path() + "-wal"), 0u);

  auto applied = ApplyPendingRestore(data_dir(), nullptr, &clock_);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(testing::ReadFile(db_path()), testing::ReadFile(snap.Path));
  EXPECT_FALSE(fs::exists(db_path() + "-wal"));
  EXPECT_FALSE(fs::exists(db_path() + "-shm"));
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "app-restore-pending.json"));
  std::string retired;
  for (const auto& name : Names(tmp_ / "data")) {
    if (name.starts_with("app.db.retired-")) retired = (tmp_ / "data" / name).string();
  }
  ASSERT_FALSE(retired.empty());
  EXPECT_EQ(Count(retired, "SELECT COUNT(*) FROM plugin_notes"), 6);  // "before" and the five killed rows
  EXPECT_EQ(Count(db_path(), "SELECT COUNT(*) FROM plugin_notes"), 1);

  // Nothing scheduled any more: the next start does nothing.
  EXPECT_FALSE(ApplyPendingRestore(data_dir(), nullptr, &clock_).value());
}

TEST_F(MaintenanceTest, RestoreAtStartFailuresKeepTheStore) {
  Push("notes", "note", {Rec("n1")});
  auto snap = m_->CreateSnapshot().value();
  ASSERT_TRUE(svc_->Close());
  const std::string marker = (tmp_ / "data" / "app-restore-pending.json").string();
  const std::string store = testing::ReadFile(db_path());

  // A marker that does not parse goes; the store stays.
  testing::WriteFile(marker, "{");
  auto broken = ApplyPendingRestore(data_dir(), nullptr, &clock_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("解析回滚标记失败（已丢弃）: ")) << broken.error().Text();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(testing::ReadFile(db_path()), store);

  // A marker naming a snapshot that is gone goes too.
  testing::WriteFile(marker, R"({"snapshot":")" + (backups() / "gone.db").string() + R"(","scheduled_at":""})");
  auto gone = ApplyPendingRestore(data_dir(), nullptr, &clock_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("快照不存在: ")) << gone.error().Text();
  EXPECT_FALSE(fs::exists(marker));

  // A copy that cannot be written keeps the old store and the marker, for the next start.
  ASSERT_TRUE(m_->ScheduleRestore(snap.Name));
  fs::create_directories(db_path() + ".restore.tmp");
  auto failed = ApplyPendingRestore(data_dir(), nullptr, &clock_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("回滚拷贝失败（已恢复原库）: ")) << failed.error().Text();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(Count(db_path(), "SELECT COUNT(*) FROM plugin_notes"), 1);
  for (const auto& name : Names(tmp_ / "data")) EXPECT_FALSE(name.starts_with("app.db.retired-")) << name;
  fs::remove(db_path() + ".restore.tmp");

  // No store at all: the snapshot is simply copied in.
  fs::remove(db_path());
  fs::remove(db_path() + "-wal");
  fs::remove(db_path() + "-shm");
  EXPECT_TRUE(ApplyPendingRestore(data_dir(), nullptr, &clock_).value());
  EXPECT_EQ(testing::ReadFile(db_path()), testing::ReadFile(snap.Path));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MaintenanceTest, AuditFindsProjectionGapsAndRebuildClosesThem) {
  Push("notes", "note", {Rec("n1"), Rec("n2")});
  Push("nav", "link", {Link("l1", "https://a.example"), Link("l2", "https://b.example"), Link("l3", "")});
  // Items pushed straight into the projection have no record behind them.
  ASSERT_TRUE(svc_->SyncPluginSearchItems("nav", {foundation::SearchItem{.Title = "x", .Payload = "https://c.example"}}));
  // A projection row lost.
  ASSERT_TRUE(svc_->repository()->WithReadConnection([](sqlite::Connection& db) -> Status {
    return db.Exec("DELETE FROM plugin_items_fts WHERE source = 'notes' AND local_id = 'n2'");
  }));

  auto r = m_->Audit();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->DBPath, db_path());
  ASSERT_EQ(r->Health.size(), 2u);
  EXPECT_EQ(r->Health[0].PluginID, "nav");  // byte order
  // l3 has no URL: neither expected nor indexed. A link's keys are its id and URL.
  EXPECT_EQ(r->Health[0].Expected, 4);
  EXPECT_EQ(r->Health[0].Indexed, 5);
  EXPECT_EQ(r->Health[0].Missing, 0);
  EXPECT_EQ(r->Health[0].Extra, 1);
  EXPECT_EQ(r->Health[1].PluginID, "notes");
  EXPECT_EQ(r->Health[1].Expected, 2);  // a note's key is its local id alone
  EXPECT_EQ(r->Health[1].Indexed, 1);
  EXPECT_EQ(r->Health[1].Missing, 1);
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"插件 nav 搜索投影偏差：缺失 0 条、多余 1 条，可执行重建",
                                                    "插件 notes 搜索投影偏差：缺失 1 条、多余 0 条，可执行重建"}));

  auto rebuilt = m_->RebuildSearchProjection();
  ASSERT_TRUE(rebuilt) << rebuilt.error().Text();
  EXPECT_EQ(*rebuilt, 4);
  auto after = m_->Audit().value();
  EXPECT_TRUE(after.Warnings.empty());
  for (const auto& h : after.Health) EXPECT_EQ(h.Missing + h.Extra, 0) << h.PluginID;
  EXPECT_EQ(Count(db_path(), "SELECT COUNT(*) FROM plugin_items_fts WHERE payload = 'https://c.example'"), 0);
}

TEST_F(MaintenanceTest, LegacySourcesReportTheirStates) {
  std::vector<Record> links;
  for (int i = 0; i < 7; ++i) links.push_back(Link("l" + std::to_string(i), "https://x" + std::to_string(i)));
  Push("nav", "link", links);
  const fs::path plugins = tmp_ / "plugins";
  std::vector<std::string> sites = {"CREATE TABLE sites(x)"};
  for (int i = 0; i < 10; ++i) sites.push_back("INSERT INTO sites VALUES (1)");
  MakeDB(plugins / "nav" / "nav.db", sites);
  fs::create_directories(plugins / "notes");  // listed although it has no notes.db
  MakeDB(plugins / "clip" / "runtime_cache" / "history.db", {"CREATE TABLE history(x)", "INSERT INTO history VALUES (1)"});
  testing::WriteFile(plugins / "clip" / "runtime_cache" / "history.db.migrated", "");
  MakeDB(plugins / "bad" / "runtime_cache" / "history.db", {"CREATE TABLE other(x)"});
  MakeDB(plugins / "held" / "runtime_cache" / "history.db", {"CREATE TABLE history(x)"});
  fs::create_directories(plugins / "plain");  // no history: not listed
  testing::WriteFile(plugins / "file.txt", "");

  // A plugin holding its database exclusively.
  auto holder = sqlite::Connection::Open((plugins / "held" / "runtime_cache" / "history.db").string(),
                                         sqlite::OpenOptions{.wal = false});
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Exec("PRAGMA locking_mode=EXCLUSIVE"));
  ASSERT_TRUE((*holder)->Exec("BEGIN EXCLUSIVE"));

  auto r = m_->Audit();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Sources.size(), 5u);
  const auto& s = r->Sources;
  EXPECT_EQ(s[0].PluginID, "bad");
  EXPECT_EQ(s[0].State, "corrupt");
  EXPECT_TRUE(s[0].Note.starts_with("读取 history 失败: ")) << s[0].Note;
  EXPECT_EQ(s[1].PluginID, "clip");
  EXPECT_EQ(s[1].Label, "剪切历史");
  EXPECT_EQ(s[1].State, "migrated");
  EXPECT_EQ(s[1].LegacyRows, 1);
  EXPECT_EQ(s[1].Missing, 1);  // counted even when migrated
  EXPECT_EQ(s[2].PluginID, "held");
  EXPECT_EQ(s[2].State, "locked");
  EXPECT_EQ(s[2].Note, "本地库被占用，关闭插件后重试");
  EXPECT_EQ(s[3].PluginID, "nav");
  EXPECT_EQ(s[3].Label, "网址导航");
  EXPECT_EQ(s[3].State, "ok");
  EXPECT_EQ(s[3].LegacyRows, 10);
  EXPECT_EQ(s[3].MainRows, 7);
  EXPECT_EQ(s[3].Missing, 3);
  EXPECT_EQ(s[4].PluginID, "notes");
  EXPECT_EQ(s[4].State, "missing");
  EXPECT_EQ(s[4].Note, "本地库不存在（可能已随升级迁移或插件未安装）");
  EXPECT_EQ(s[4].Path, (plugins / "notes" / "notes.db").string());
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"插件 clip 仍有 1 条本地数据未进入主库",
                                                    "插件 nav 仍有 3 条本地数据未进入主库"}));
  holder->reset();  // an exclusive locking mode keeps the lock until the connection closes

  fs::remove(plugins / "nav" / "nav.db");
  MakeDB(plugins / "nav" / "nav.db", {"CREATE TABLE categories(x)"});
  auto again = m_->Audit().value();
  EXPECT_EQ(again.Sources[3].State, "corrupt");
  EXPECT_TRUE(again.Sources[3].Note.starts_with("读取 sites 失败: ")) << again.Sources[3].Note;
}

// Comparing the legacy rows against a store that can no longer be read (closed between the projection
// audit and the legacy one, or by a restore) must not report every legacy row as missing.
TEST_F(MaintenanceTest, AClosedStoreCountsNoLegacyRowAsMissing) {
  std::vector<Record> links;
  for (int i = 0; i < 4; ++i) links.push_back(Link("l" + std::to_string(i), "https://x" + std::to_string(i)));
  Push("nav", "link", links);
  const fs::path plugins = tmp_ / "plugins";
  std::vector<std::string> sites = {"CREATE TABLE sites(x)"};
  for (int i = 0; i < 6; ++i) sites.push_back("INSERT INTO sites VALUES (1)");
  MakeDB(plugins / "nav" / "nav.db", sites);
  MakeDB(plugins / "clip" / "runtime_cache" / "history.db", {"CREATE TABLE history(x)", "INSERT INTO history VALUES (1)"});

  struct Case {
    std::string name;
    bool close;
    int64_t nav_main, nav_missing, clip_missing;
  };
  for (const Case& c : {Case{"open store", false, 4, 2, 1}, Case{"closed store", true, 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    if (c.close) {
      ASSERT_TRUE(svc_->repository()->Close());
    }
    auto s = AuditLegacySources(svc_->repository().get(), plugins.string());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(s->size(), 2u);
    EXPECT_EQ((*s)[0].PluginID, "clip");
    EXPECT_EQ((*s)[0].LegacyRows, 1);
    EXPECT_EQ((*s)[0].Missing, c.clip_missing);
    EXPECT_EQ((*s)[1].PluginID, "nav");
    EXPECT_EQ((*s)[1].State, "ok");
    EXPECT_EQ((*s)[1].LegacyRows, 6);
    EXPECT_EQ((*s)[1].MainRows, c.nav_main);
    EXPECT_EQ((*s)[1].Missing, c.nav_missing);
  }
}

// The rebuild works the projection out in memory and writes it in rowid order; writing each row in
// order through the push path into an empty table must leave exactly the same rows. The rows collide
// on purpose: notes and to-dos sharing local ids, links sharing URLs, URLs equal to other records' ids.
TEST(ProjectionPlanTest, PlannedRebuildEqualsWritingEachRowInOrder) {
  testing::TempDir tmp;
  auto db = sqlite::Connection::Open((tmp / "plain.db").string()).value();
  ASSERT_TRUE(db->Exec(kProjectionTableDDL));
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string entities[] = {"note", "todo", "link"};
  std::vector<IndexableRow> rows;
  for (int i = 0; i < 3000; ++i) {
    IndexableRow r;
    r.PluginID = pick(2) ? "p" : "q";
    r.Entity = entities[pick(3)];
    r.Rec.Op = "upsert";
    r.Rec.LocalID = "id" + std::to_string(pick(200));
    r.Rec.Title = pick(4) ? "标题 " + std::to_string(i) : "";
    r.Rec.Body = pick(2) ? "body " + std::to_string(i) : "";
    r.Rec.Content = pick(3) ? "" : "content " + std::to_string(i);
    const int url = pick(6);
    r.Rec.Meta = url == 0 ? "{}" : url == 1 ? R"({"url":"id)" + std::to_string(pick(200)) + R"("})"
                                            : R"({"url":"https://site)" + std::to_string(pick(50)) + R"("})";
    rows.push_back(std::move(r));
  }
  ProjectionWriter writer(*db, /*hold_back=*/false);
  int64_t plain_items = 0;
  for (const auto& r : rows) plain_items += writer.Upsert(r.PluginID, r.Entity, r.Rec).value() ? 1 : 0;
  ASSERT_TRUE(writer.Flush());
  std::map<int64_t, ProjectedRow> plain;
  auto q = db->Prepare("SELECT rowid, title, subtitle, source, local_id, payload, type, icon, action FROM plugin_items_fts").value();
  while (q.Step().value()) {
    plain[q.ColumnInt64(0)] = ProjectedRow{q.ColumnText(1), q.ColumnText(2), q.ColumnText(3), q.ColumnText(4),
                                           q.ColumnText(5), q.ColumnText(6), q.ColumnText(7), q.ColumnText(8)};
  }
  int64_t planned_items = 0;
  auto planned = PlanProjection(rows, &planned_items);
  EXPECT_EQ(planned_items, plain_items);
  EXPECT_GT(plain.size(), 100u);
  EXPECT_LT(plain.size(), rows.size());  // the collisions did collide
  EXPECT_TRUE(planned == plain);
}

// A push holds back the rows that touch only their own rowid and writes them in rowid order at the
// end; the table must end as writing every record's row at once, in record order, leaves it. Random
// batches mix notes, to-dos and links (links sharing URLs and URLs equal to other records' ids),
// upserts and removals, the same local id twice in a batch, and records without an item.
TEST(ProjectionPlanTest, HeldBackBatchesEndAsWritingInOrder) {
  testing::TempDir tmp;
  auto held = sqlite::Connection::Open((tmp / "held.db").string()).value();
  auto plain = sqlite::Connection::Open((tmp / "plain.db").string()).value();
  ASSERT_TRUE(held->Exec(kProjectionTableDDL));
  ASSERT_TRUE(plain->Exec(kProjectionTableDDL));
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string entities[] = {"note", "todo", "link"};
  auto rows = [](sqlite::Connection& db) {
    std::map<int64_t, ProjectedRow> out;
    auto q = db.Prepare("SELECT rowid, title, subtitle, source, local_id, payload, type, icon, action FROM plugin_items_fts")
                 .value();
    while (q.Step().value()) {
      out[q.ColumnInt64(0)] = ProjectedRow{q.ColumnText(1), q.ColumnText(2), q.ColumnText(3), q.ColumnText(4),
                                           q.ColumnText(5), q.ColumnText(6), q.ColumnText(7), q.ColumnText(8)};
    }
    return out;
  };
  for (int batch = 0; batch < 60; ++batch) {
    auto held_tx = sqlite::Transaction::Begin(*held).value();
    auto plain_tx = sqlite::Transaction::Begin(*plain).value();
    ProjectionWriter held_writer(*held);
    ProjectionWriter plain_writer(*plain, /*hold_back=*/false);
    // Mostly notes and to-dos, as a notes plugin pushes them; one batch in four carries links.
    const bool links = batch % 4 == 0;
    for (int i = 0; i < 100; ++i) {
      const std::string plugin = pick(3) ? "p" : "q";
      const std::string entity = entities[pick(links ? 3 : 2)];
      const std::string local = "id" + std::to_string(pick(150));
      if (pick(5) == 0) {
        ASSERT_TRUE(held_writer.Delete(plugin, local));
        ASSERT_TRUE(plain_writer.Delete(plugin, local));
        continue;
      }
      Record r;
      r.Op = "upsert";
      r.LocalID = pick(30) ? local : " ";
      r.Title = "标题 " + std::to_string(batch) + "-" + std::to_string(i);
      r.Body = pick(2) ? "body" : "";
      r.Content = pick(3) ? "" : "content " + std::to_string(i);
      const int url = pick(5);
      r.Meta = url == 0 ? "{}" : url == 1 ? R"({"url":"id)" + std::to_string(pick(150)) + R"("})"
                                          : R"({"url":"https://site)" + std::to_string(pick(20)) + R"("})";
      EXPECT_EQ(held_writer.Upsert(plugin, entity, r).value(), plain_writer.Upsert(plugin, entity, r).value());
    }
    ASSERT_TRUE(held_writer.Flush());
    ASSERT_TRUE(plain_writer.Flush());
    ASSERT_TRUE(held_tx.Commit());
    ASSERT_TRUE(plain_tx.Commit());
    ASSERT_TRUE(rows(*held) == rows(*plain)) << "batch " << batch;
  }
  EXPECT_GT(rows(*held).size(), 100u);
}

// The restore marker reads back what scheduling wrote; a field of the wrong type fails, and the
// marker is then discarded at start (above).
TEST(RestoreMarkerTest, ReadsItsTwoTextsAndNothingElse) {
  struct Case {
    const char* json;
    bool ok;
    const char* snapshot;
  };
  const Case cases[] = {
      {R"({"snapshot":"/d/backups/app-1.db","scheduled_at":"2024-05-01T10:00:00+08:00"})", true, "/d/backups/app-1.db"},
      {R"({"snapshot":null,"other":[1]})", true, ""},
      {R"({})", true, ""},
      {R"({"snapshot":5})", false, ""},
      {R"({"snapshot":"/a","scheduled_at":{}})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    PendingRestore p;
    const Status st = FromJson(json::Parse(c.json).value(), &p);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(p.Snapshot, c.snapshot);
    }
  }
  PendingRestore back;
  ASSERT_TRUE(FromJson(json::Parse(json::Dump(ToJson(PendingRestore{"/d/快照.db", "2024-05-01T10:00:00+08:00"}))).value(), &back));
  EXPECT_EQ(back.Snapshot, "/d/快照.db");
  EXPECT_EQ(back.ScheduledAt, "2024-05-01T10:00:00+08:00");
}

TEST(MaintenanceNoStoreTest, OperationsNeedingTheStoreFailAndFileOperationsWork) {
  testing::TempDir tmp;
  Maintenance m(nullptr, (tmp / "data" / "app.db").string(), tmp.str(), nullptr);
  for (auto err : {m.Audit().error(), Error(m.CreateSnapshot().error()), Error(m.RebuildSearchProjection().error())}) {
    EXPECT_EQ(err.Text(), "插件数据服务未初始化");
  }
  EXPECT_TRUE(m.ListSnapshots().value().empty());
  EXPECT_FALSE(m.GetPendingRestore().value().has_value());
  EXPECT_TRUE(m.CancelPendingRestore());
}

}  // namespace
}  // namespace pelora::plugin_services
