// appdb_upkeep_bench: the upkeep of a real app.db. A store of about 50 MB (notes with 2 KB texts) is
// snapshotted while open (median of 5), beside two floors in the same run: `cp` of the same file plus
// its fsync, and the sqlite3 shell's ".backup". Then the snapshot is restored at start (median of 5).
// Last, the search projection is rebuilt over 100,000 records.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin_services/data/maintenance.h"
#include "runtime/sqlite.h"
#include "plugin_services/data/service.h"

namespace {

using namespace pelora;
using namespace pelora::plugin_services;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Fills a store with generated notes, then in five rounds times a snapshot and two shell copies of
// the same database. The name of the latest snapshot is carried into a second loop that schedules
// and applies a restore five times, which starts only after the service over that store has been
// closed. A second, larger store with titles only is used for the projection rebuild, whose floor
// inserts equal titles and ids directly into a bare table. The manual clock is shared by all
// maintenance work and moves only where main advances it.
template <class F>
double Ms(F&& f) {
  const auto t0 = Steady::now();
  f();
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Sorts a copy and takes the element at half the count: index 2 of 5 samples, and the upper of the
// two middle ones for an even count. No samples give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The text depends on nothing but i and n, so the floor insert can recreate the titles that Fill
// stored. The first word also depends on the length so far, which varies it along the text: i = 12
// starts with word 2, word 5 and a 0. n counts bytes.
std::string Text(int i, size_t n) {
  static const char* kWords[] = {"项目", "预算", "会议", "报告", "plan", "budget", "meeting", "notes", "季度", "review"};
  std::string s;
  while (s.size() < n) s += fmt::format("{} {} 第{}段 ", kWords[(i + s.size()) % 10], kWords[i % 7], s.size());
  return s.substr(0, n);
}

// Pushes `count` notes of `content_bytes` straight through the repository, 500 to a transaction.
bool Fill(Repository& repo, int count, size_t content_bytes) {
  // The last batch may be short: 5,200 notes make eleven batches, the eleventh holding records
  // 5000 to 5199.
  for (int b = 0; b * 500 < count; ++b) {
    PushRequest req{"notes", "note", fmt::format("b{}", b), {}};
    for (int i = b * 500; i < std::min(count, (b + 1) * 500); ++i) {
      Record r;
      r.LocalID = fmt::format("n{}", i);
      r.Op = "upsert";
      r.Title = Text(i, 40);
      // Zero means no content at all, which leaves the rebuild store with titles only.
      r.Content = content_bytes ? Text(i, content_bytes) : "";
      r.UpdatedAt = "2024-05-01T10:00:00+08:00";
      req.Records.push_back(std::move(r));
    }
    if (auto res = repo.Push(req); !res) {
      fmt::print(stderr, "push: {}\n", res.error().Text());
      return false;
    }
  }
  return true;
}

// Callers ignore the status, so a missing sqlite3 shell does not end the run.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("appdb_upkeep_bench_{}", ::getpid());
  const fs::path data = root / "data";
  fs::create_directories(data);
  const std::string db = (data / "app.db").string();
  ManualClock clock;

  // Release hands the pointer from Open over to shared ownership, since the service created below
  // holds the repository too.
  auto repo = std::shared_ptr<Repository>(Repository::Open(db).value().release());
  if (!Fill(*repo, 5200, 2048)) return 1;
  (void)repo->WithReadConnection([](sqlite::Connection& c) { return c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  // Measured after the checkpoint above has moved the write-ahead log into the main file.
  // Otherwise this size, and the plain cp of app.db, could miss pages still in the log.
  const double mb = static_cast<double>(fs::file_size(db)) / (1 << 20);
  auto svc = std::make_shared<Service>(repo, nullptr);
  Maintenance m(svc, db, root.string(), nullptr, &clock);

  std::vector<double> snap, cp, backup;
  // Keeps the name of the latest snapshot that succeeded, which the restore loop needs. It stays
  // empty if none did.
  std::string last;
  for (int i = 0; i < 5; ++i) {
    // Time stands still unless advanced, so this gives every snapshot a later time than the one
    // before.
    clock.Advance(std::chrono::seconds(1));
    snap.push_back(Ms([&] {
      auto s = m.CreateSnapshot();
      if (!s) fmt::print(stderr, "snapshot: {}\n", s.error().Text());
      else last = s->Name;
    }));
    const std::string copy = (root / fmt::format("copy{}.db", i)).string();
    // With a file operand, sync flushes that file, so the floor includes reaching the disk.
    // Removing the copy afterwards is not timed.
    cp.push_back(Ms([&] { (void)Shell(fmt::format("cp '{}' '{}' && sync '{}'", db, copy, copy)); }));
    fs::remove(copy);
    const std::string bk = (root / fmt::format("backup{}.db", i)).string();
    // The single quotes sit inside the shell's double quotes, so they reach sqlite3, which parses
    // them as part of its own command.
    backup.push_back(Ms([&] { (void)Shell(fmt::format("sqlite3 '{}' \".backup '{}'\"", db, bk)); }));
    fs::remove(bk);
  }
  (void)svc->Close();

  std::vector<double> restore;
  for (int i = 0; i < 5; ++i) {
    // Scheduled anew in each round and outside the clock, so only the applying is timed.
    if (auto st = m.ScheduleRestore(last); !st) {
      fmt::print(stderr, "schedule: {}\n", st.error().Text());
      return 1;
    }
    clock.Advance(std::chrono::seconds(1));
    restore.push_back(Ms([&] {
      auto r = ApplyPendingRestore(data.string(), nullptr, &clock);
      // An error and a false value are both reported, because either means that no restore was
      // applied.
      if (!r || !*r) fmt::print(stderr, "restore failed\n");
    }));
    // Clears what the restore set aside, so old databases do not pile up over the rounds.
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().starts_with("app.db.retired-")) fs::remove(e.path());
    }
  }

  // Rebuild over 100,000 records.
  const fs::path big = root / "big";
  fs::create_directories(big);
  // The capacity is set above the 100,000 records that Fill is about to push.
  auto big_repo = std::shared_ptr<Repository>(Repository::Open((big / "app.db").string(), RepositoryOptions{.capacity = 200000}).value().release());
  if (!Fill(*big_repo, 100000, 0)) return 1;
  auto big_svc = std::make_shared<Service>(big_repo, nullptr);
  Maintenance big_m(big_svc, (big / "app.db").string(), root.string(), nullptr, &clock);
  int64_t rows = 0;
  // A failed rebuild shows as -1 rows beside its time.
  const double rebuild = Ms([&] { rows = big_m.RebuildSearchProjection().value_or(-1); });
  (void)big_svc->Close();

  // Floor: the same rows into an empty projection table, one prepared insert, one transaction.
  double floor_rebuild = 0;
  {
    auto c = sqlite::Connection::Open((root / "floor.db").string()).value();
    (void)c->Exec("CREATE VIRTUAL TABLE plugin_items_fts USING fts5(title, subtitle, source UNINDEXED, local_id UNINDEXED, "
                  "payload UNINDEXED, type UNINDEXED, icon UNINDEXED, action UNINDEXED, tokenize='unicode61')");
    // The table already exists when the clock starts; beginning the transaction, preparing the
    // insert and committing all count.
    floor_rebuild = Ms([&] {
      auto tx = sqlite::Transaction::Begin(*c, sqlite::Transaction::Mode::kImmediate).value();
      // Parameter 4 is used for both local_id and payload, so four binds per row are enough.
      auto q = c->Prepare("INSERT INTO plugin_items_fts(rowid, title, subtitle, source, local_id, payload, type, icon, "
                          "action) VALUES (?1, ?2, ?3, 'notes', ?4, ?4, 'note', '', 'open_note')")
                   .value();
      for (int i = 0; i < 100000; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
        // first pass this does nothing.
        q.Reset();
        const std::string id = fmt::format("n{}", i);
        (void)q.Bind(1, static_cast<int64_t>(i + 1));
        (void)q.Bind(2, Text(i, 40));
        (void)q.Bind(3, Text(i, 40));
        (void)q.Bind(4, id);
        (void)q.Run();
      }
      (void)tx.Commit();
    });
  }

  fmt::print("store_mb: {:.1f} MB\n", mb);
  fmt::print("snapshot_p50: {:.1f} ms\n", Median(snap));
  fmt::print("floor_cp_fsync_p50: {:.1f} ms\n", Median(cp));
  fmt::print("floor_sqlite3_backup_p50: {:.1f} ms\n", Median(backup));
  fmt::print("restore_at_start_p50: {:.1f} ms\n", Median(restore));
  fmt::print("rebuild_100000_records: {:.1f} ms ({} rows)\n", rebuild, rows);
  fmt::print("floor_fts5_insert_100000: {:.1f} ms\n", floor_rebuild);
  // By now both services and the floor connection are closed, so no open database lies in the
  // folder.
  fs::remove_all(root);
  return 0;
}
