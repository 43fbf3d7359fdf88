// plugin_services_appdb_bench: the plugin data store on a real app.db. 20,000 notes of 2 KB content
// (Chinese and English titles) pushed through the service in batches of 100 (the per-plugin push
// limiter raised): records per second; pulls of 500-row pages over them; the projection's search
// over the 20,000 items, p50/p95, and the same searches each right after a push of one note (the
// search keeps nothing it learnt about the projection across a write). Floors in the same run, on a
// second file with the same schema: bare inserts of the same rows in transactions of 100, the bare
// page query, the bare MATCH of the quoted words, and the bare MATCH of the expression the search
// builds from them (prefix terms, OR between Chinese words), which every item here matches. Then the
// same for selective queries, the kind a user types to find one item: a title's own number (one item)
// and an English word every fifth item holds with it, after a write and, interleaved with those,
// right before one.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/sqlite.h"
#include "plugin_services/data/service.h"
#include "storage/fts/fts_query.h"

namespace {

using namespace pelora;
using namespace pelora::plugin_services;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRows = 20000;
constexpr int kBatch = 100;
const char* kWords[] = {"项目", "预算", "会议", "报告", "plan", "budget", "meeting", "notes", "季度", "review"};

std::string Title(int i) { return fmt::format("{} {} {} #{}", kWords[i % 10], kWords[(i / 10) % 10], kWords[(i / 100) % 10], i); }
std::string Content(int i) {
  std::string s;
  while (s.size() < 2048) s += fmt::format("{} {} 第{}段 ", kWords[(i + s.size()) % 10], kWords[i % 7], s.size());
  return s.substr(0, 2048);
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
double Ms(F&& f) {
  const auto t0 = Steady::now();
  f();
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("appdb_bench_{}", ::getpid());
  fs::create_directories(dir);
  auto repo = std::shared_ptr<Repository>(Repository::Open((dir / "app.db").string()).value().release());
  ServiceOptions so;
  so.push_rate = 1e9;
  Service service(repo, nullptr, so);

  // Push.
  const double push_ms = Ms([&] {
    for (int b = 0; b < kRows / kBatch; ++b) {
      PushRequest req{"notes-plugin", "note", fmt::format("batch-{}", b), {}};
      for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
        Record r;
        r.LocalID = fmt::format("n{}", i);
        r.Title = Title(i);
        r.Content = Content(i);
        r.UpdatedAt = "2024-05-01T10:00:00+08:00";
        req.Records.push_back(std::move(r));
      }
      auto res = service.Push(std::move(req), {"notes"});
      if (!res) {
        fmt::print(stderr, "push: {}\n", res.error().Text());
        return;
      }
    }
  });

  // Pull every page.
  std::vector<double> pages;
  std::string cursor;
  for (;;) {
    PullResult page;
    pages.push_back(Ms([&] { page = service.Pull({"notes-plugin", "note", cursor, 500, {}}, {"notes"}).value(); }));
    if (!page.HasMore) break;
    cursor = page.NextCursor;
  }

  // Search.
  std::vector<double> searches;
  for (int i = 0; i < 400; ++i) {
    const std::string q = i % 2 ? kWords[i % 10] : fmt::format("{} {}", kWords[i % 10], kWords[(i / 10) % 10]);
    searches.push_back(Ms([&] { (void)service.SearchPluginItems(q, 8); }));
  }
  // Selective: the five-digit number of one title, alone or after a word every item holds.
  auto selective = [](int i) {
    const int n = 10000 + (i * 7919) % 10000;
    // English words: between Chinese words the search's expression is an OR, which every item matches.
    static const char* kEnglish[] = {"plan", "budget", "meeting", "notes", "review"};
    return i % 2 ? fmt::format("{}", n) : fmt::format("{} {}", kEnglish[n % 5], n);
  };
  std::vector<double> selective_searches;
  size_t selective_found = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string q = selective(i);
    selective_searches.push_back(Ms([&] {
      auto got = service.SearchPluginItems(q, 8);
      if (got) selective_found += got->size();
    }));
  }
  // Searches each right after a push of one changed note; false when a push failed. With `before`,
  // a search of the same kind (another number, and another English word than the search after the
  // push, whose pages it would otherwise bring in) also runs right before each push, so that the two
  // figures come from the same minutes of a busy machine.
  auto after_writes = [&](const std::string& round, int content_shift, int day, auto query, std::vector<double>* out,
                          std::vector<double>* before = nullptr) {
    for (int i = 0; i < 60; ++i) {
      if (before != nullptr) {
        const std::string q = query(i + 1002);
        before->push_back(Ms([&] { (void)service.SearchPluginItems(q, 8); }));
      }
      PushRequest req{"notes-plugin", "note", fmt::format("touch-{}{}", round, i), {}};
      Record r;
      r.LocalID = fmt::format("n{}", i);
      r.Title = Title(i);
      r.Content = Content(i + content_shift);
      r.UpdatedAt = fmt::format("2024-05-{:02d}T10:00:{:02d}+08:00", day, i);
      req.Records.push_back(std::move(r));
      if (auto res = service.Push(std::move(req), {"notes"}); !res) {
        fmt::print(stderr, "push: {}\n", res.error().Text());
        return false;
      }
      const std::string q = query(i);
      out->push_back(Ms([&] { (void)service.SearchPluginItems(q, 8); }));
    }
    return true;
  };
  std::vector<double> searches_after_write, selective_after_write, selective_before_write;
  auto broad = [](int i) {
    return i % 2 ? std::string(kWords[i % 10]) : fmt::format("{} {}", kWords[i % 10], kWords[(i / 10) % 10]);
  };
  if (!after_writes("", 1, 2, broad, &searches_after_write)) return 1;
  if (!after_writes("selective-", 2, 3, selective, &selective_after_write, &selective_before_write)) return 1;
  (void)service.Close();

  // Floors on a bare file with the same tables.
  auto db = sqlite::Connection::Open((dir / "floor.db").string()).value();
  (void)db->Exec(
      "CREATE TABLE plugin_notes (gid TEXT PRIMARY KEY, plugin_id TEXT NOT NULL, local_id TEXT NOT NULL, title TEXT NOT "
      "NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', tags TEXT NOT NULL DEFAULT '', meta TEXT NOT NULL DEFAULT '{}', rev "
      "INTEGER NOT NULL DEFAULT 1, deleted_at TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT "
      "NULL, synced_at TEXT NOT NULL, UNIQUE(plugin_id, local_id));"
      "CREATE INDEX idx_notes_pull ON plugin_notes(plugin_id, synced_at, gid);"
      "CREATE TABLE plugin_bodies (gid TEXT PRIMARY KEY, plugin_id TEXT NOT NULL, local_id TEXT NOT NULL, content TEXT "
      "NOT NULL DEFAULT '', updated_at TEXT NOT NULL);"
      "CREATE VIRTUAL TABLE plugin_items_fts USING fts5(title, subtitle, source UNINDEXED, local_id UNINDEXED, payload "
      "UNINDEXED, type UNINDEXED, icon UNINDEXED, action UNINDEXED, tokenize='unicode61')");
  const double floor_insert_ms = Ms([&] {
    for (int b = 0; b < kRows / kBatch; ++b) {
      auto tx = sqlite::Transaction::Begin(*db).value();
      for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
        const std::string gid = fmt::format("notes-plugin:n{}", i);
        const std::string stamp = fmt::format("2024-05-01T02:00:00.{:09d}Z", b);
        (void)db->Exec("INSERT INTO plugin_notes(gid, plugin_id, local_id, title, created_at, updated_at, synced_at) "
                       "VALUES (?1, 'notes-plugin', ?2, ?3, ?4, ?4, ?5)",
                       gid, fmt::format("n{}", i), Title(i), std::string("2024-05-01T10:00:00+08:00"), stamp);
        (void)db->Exec("INSERT INTO plugin_bodies(gid, plugin_id, local_id, content, updated_at) VALUES (?1, "
                       "'notes-plugin', ?2, ?3, '2024-05-01T10:00:00+08:00')",
                       gid, fmt::format("n{}", i), Content(i));
        (void)db->Exec("INSERT INTO plugin_items_fts(rowid, title, subtitle, source, local_id, payload, type, icon, "
                       "action) VALUES (?1, ?2, ?3, 'notes-plugin', ?4, ?4, 'note', '', 'open_note')",
                       static_cast<int64_t>(i + 1), Title(i), Content(i), fmt::format("n{}", i));
      }
      (void)tx.Commit();
    }
  });
  std::vector<double> floor_pages;
  {
    auto q = db->Prepare(
                   "SELECT t.gid, t.local_id, t.title, t.body, COALESCE(b.content, ''), t.tags, t.meta, t.rev, "
                   "t.deleted_at, t.created_at, t.updated_at, t.synced_at FROM plugin_notes t LEFT JOIN plugin_bodies b "
                   "ON b.gid = t.gid WHERE t.plugin_id = ?1 AND (t.synced_at > ?2 OR (t.synced_at = ?2 AND t.gid > ?3)) "
                   "ORDER BY t.synced_at, t.gid LIMIT 500")
                 .value();
    std::string after_stamp, after_gid;
    for (int off = 0; off < kRows; off += 500) {
      floor_pages.push_back(Ms([&] {
        q.Reset();
        (void)q.Bind(1, "notes-plugin");
        (void)q.Bind(2, after_stamp);
        (void)q.Bind(3, after_gid);
        while (q.Step().value_or(false)) {
          (void)q.ColumnText(4);
          after_gid = q.ColumnText(0);
          after_stamp = q.ColumnText(11);
        }
      }));
    }
  }
  std::vector<double> floor_match, floor_expr;
  {
    auto q = db->Prepare("SELECT title, subtitle, payload FROM plugin_items_fts WHERE plugin_items_fts MATCH ?1 ORDER BY "
                         "bm25(plugin_items_fts, 10.0, 1.0) LIMIT 8")
                 .value();
    for (int i = 0; i < 400; ++i) {
      const std::string qtext = i % 2 ? kWords[i % 10] : fmt::format("{} {}", kWords[i % 10], kWords[(i / 10) % 10]);
      floor_match.push_back(Ms([&] {
        q.Reset();
        (void)q.Bind(1, "\"" + qtext + "\"");
        while (q.Step().value_or(false)) (void)q.ColumnText(0);
      }));
      const std::string expr = storage::buildFTSQuery(qtext);
      floor_expr.push_back(Ms([&] {
        q.Reset();
        (void)q.Bind(1, expr);
        while (q.Step().value_or(false)) (void)q.ColumnText(0);
      }));
    }
  }
  std::vector<double> floor_selective;
  {
    auto q = db->Prepare("SELECT title, subtitle, payload FROM plugin_items_fts WHERE plugin_items_fts MATCH ?1 ORDER BY "
                         "bm25(plugin_items_fts, 10.0, 1.0) LIMIT 8")
                 .value();
    for (int i = 0; i < 400; ++i) {
      const std::string expr = storage::buildFTSQuery(selective(i));
      floor_selective.push_back(Ms([&] {
        q.Reset();
        (void)q.Bind(1, expr);
        while (q.Step().value_or(false)) (void)q.ColumnText(0);
      }));
    }
  }
  fs::remove_all(dir);

  fmt::print("appdb_push_records_per_s: {:.0f} records/s\n", kRows / (push_ms / 1000));
  fmt::print("appdb_pull_page_p50: {:.2f} ms\n", Pct(pages, 0.5));
  fmt::print("appdb_pull_page_max: {:.2f} ms\n", Pct(pages, 1.0));
  fmt::print("appdb_search_p50: {:.2f} ms\n", Pct(searches, 0.5));
  fmt::print("appdb_search_p95: {:.2f} ms\n", Pct(searches, 0.95));
  fmt::print("appdb_search_after_write_p50: {:.2f} ms\n", Pct(searches_after_write, 0.5));
  fmt::print("appdb_search_after_write_p95: {:.2f} ms\n", Pct(searches_after_write, 0.95));
  fmt::print("floor_bare_insert_records_per_s: {:.0f} records/s\n", kRows / (floor_insert_ms / 1000));
  fmt::print("floor_bare_page_p50: {:.2f} ms\n", Pct(floor_pages, 0.5));
  fmt::print("floor_bare_match_p50: {:.2f} ms\n", Pct(floor_match, 0.5));
  fmt::print("floor_bare_match_p95: {:.2f} ms\n", Pct(floor_match, 0.95));
  fmt::print("floor_bare_match_search_expr_p50: {:.2f} ms\n", Pct(floor_expr, 0.5));
  fmt::print("floor_bare_match_search_expr_p95: {:.2f} ms\n", Pct(floor_expr, 0.95));
  fmt::print("appdb_search_selective_p50: {:.2f} ms\n", Pct(selective_searches, 0.5));
  fmt::print("appdb_search_selective_p95: {:.2f} ms\n", Pct(selective_searches, 0.95));
  fmt::print("appdb_search_selective_items_per_query: {:.2f} items\n", static_cast<double>(selective_found) / 400.0);
  fmt::print("appdb_search_selective_after_write_p50: {:.2f} ms\n", Pct(selective_after_write, 0.5));
  fmt::print("appdb_search_selective_after_write_p95: {:.2f} ms\n", Pct(selective_after_write, 0.95));
  fmt::print("appdb_search_selective_before_write_p50: {:.2f} ms\n", Pct(selective_before_write, 0.5));
  fmt::print("appdb_search_selective_before_write_p95: {:.2f} ms\n", Pct(selective_before_write, 0.95));
  fmt::print("floor_bare_match_selective_expr_p50: {:.2f} ms\n", Pct(floor_selective, 0.5));
  fmt::print("floor_bare_match_selective_expr_p95: {:.2f} ms\n", Pct(floor_selective, 0.95));
  return 0;
}
