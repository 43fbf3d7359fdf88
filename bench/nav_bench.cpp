// The navigation tool's store at its limit of 20,000 sites. Prints SearchSites p50/p99; UpsertSite
// outside bulk mode (an outbox append and a journal line, both synced, cache.json rewritten behind
// the answer) with two floors in the same run: the cache.json bytes written and synced through a
// temporary file and a rename (what the call waited for before the journal), and one record's bytes
// appended and synced (what it waits for now); the bulk import of
// 20,000 sites (one write); ApplyRemote of 5,000 pulled sites with pruning to 500; the one-time
// import of a nav.db of 20,000 sites; and, against tools/fake_provider answering after 50 ms, the
// classification of 1,000 bookmarks: its time per batch beyond the provider's 50 ms.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/sqlite.h"
#include "platform/spawn.h"
#include "tool_runtime/nav/nav_classify.h"
#include "tool_runtime/nav/nav_store.h"

namespace {

namespace fs = std::filesystem;
namespace nav = pelora::tool_runtime::nav;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

void Print(const std::string& name, const std::vector<double>& v) {
  fmt::print("{}_p50: {:.3f} ms\n", name, Percentile(v, 50));
  fmt::print("{}_p99: {:.3f} ms\n", name, Percentile(v, 99));
  std::fflush(stdout);
}

template <class F>
double Once(F&& fn) {
  const auto t0 = Steady::now();
  fn();
  return Ms(Steady::now() - t0);
}

const char* kWords[] = {"GitHub 代码", "新闻 News", "设计 Design", "学习 Learn", "视频 Video", "工具 Tools", "文档 Docs", "购物 Shop"};

void WriteSynced(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)!::write(fd, data.data(), data.size());
  ::fdatasync(fd);
  ::close(fd);
  std::rename(tmp.c_str(), path.c_str());
}

// One change record's bytes appended to a file and forced to the disk: what an UpsertSite answered
// from its journal waits for (twice, side by side).
void AppendSynced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  (void)!::write(fd, data.data(), data.size());
  ::fdatasync(fd);
  ::close(fd);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("nav_bench_{}", ::getpid());
  fs::create_directories(root / "a");
  {
    auto store = std::move(*nav::NavStore::Open((root / "a").string()));
    std::vector<int64_t> cats;
    for (int c = 0; c < 20; ++c) cats.push_back(*store->EnsureCategory(fmt::format("分类 {}", c)));
    store->BeginBulk();
    double bulk = Once([&] {
      for (int i = 0; i < 20000; ++i) {
        (void)store->UpsertSite(cats[i % 20], fmt::format("{} {}", kWords[i % 8], i),
                                fmt::format("https://site{}.example.com/path/{}", i, i % 97), "一个常用的网站 site", "");
      }
    });
    bulk += Once([&] { store->EndBulk(); });
    fmt::print("nav_bulk_import_20000: {:.1f} ms\n", bulk);
    std::vector<double> search;
    const char* queries[] = {"github", "site1234", "设计", "docs 7", "example.com/path/5", "不存在的词"};
    for (int i = 0; i < 60; ++i) search.push_back(Once([&] { (void)store->SearchSites(queries[i % 6]); }));
    Print("nav_search_sites_20000", search);
    // Enough calls that the p99 is not the slowest one, and the floor written between them so that
    // both meet the same state of the disk (a write's freed blocks land on whichever comes next).
    std::vector<double> upsert, floor, append;
    const std::string bytes = nav::EncodeCacheFile(store->Snapshot());
    for (int i = 0; i < 200; ++i) {
      upsert.push_back(Once([&] {
        (void)store->UpsertSite(cats[i % 20], fmt::format("changed {}", i), fmt::format("https://site{}.example.com/path/{}", i, i % 97), "", "");
      }));
      floor.push_back(Once([&] { WriteSynced((root / "floor.json").string(), bytes); }));
      append.push_back(Once([&] { AppendSynced((root / "floor.jsonl").string(), std::string(600, 'x') + "\n"); }));
    }
    Print("nav_upsert_site_20000", upsert);
    Print("nav_upsert_floor_cache_write_synced", floor);
    Print("nav_upsert_floor_record_append_synced", append);
    std::sort(upsert.begin(), upsert.end());
    fmt::print("nav_upsert_site_20000_slowest: {:.1f} {:.1f} {:.1f} {:.1f} ms\n", upsert[upsert.size() - 4],
               upsert[upsert.size() - 3], upsert[upsert.size() - 2], upsert.back());
    (void)store->Close();
  }
  {
    fs::create_directories(root / "b");
    auto store = std::move(*nav::NavStore::Open((root / "b").string()));
    std::vector<nav::NavPulledRecord> recs;
    for (int i = 0; i < 5000; ++i) {
      recs.push_back({std::to_string(i + 1), fmt::format("{} {}", kWords[i % 8], i), "desc\nhttps://r.example/" + std::to_string(i),
                      fmt::format(R"({{"category_id":1,"url":"https://r.example/{}","sort":{}}})", i, i), 1, false, "",
                      fmt::format("2030-01-01T{:02d}:{:02d}:{:02d}+08:00", i / 3600, i / 60 % 60, i % 60)});
    }
    const double ms = Once([&] { (void)store->ApplyRemote("link", recs, "c1"); });
    fmt::print("nav_apply_remote_5000_pruned_to_{}: {:.1f} ms\n", store->CountSites(), ms);
  }
  {
    fs::create_directories(root / "c");
    {
      auto db = std::move(*pelora::sqlite::Connection::Open((root / "c" / "nav.db").string(), {.wal = false}));
      (void)db->Exec("CREATE TABLE categories(id INTEGER, name TEXT, icon TEXT, sort INTEGER);"
                     "CREATE TABLE sites(id INTEGER, category_id INTEGER, title TEXT, url TEXT, desc TEXT, favicon TEXT,"
                     " sort INTEGER, created_at TEXT, status INTEGER, checked_at TEXT, last_error TEXT)");
      auto tx = *pelora::sqlite::Transaction::Begin(*db);
      for (int c = 1; c <= 20; ++c) (void)db->Exec("INSERT INTO categories VALUES(?1, ?2, '', ?1)", c, fmt::format("分类 {}", c));
      for (int i = 1; i <= 20000; ++i) {
        (void)db->Exec("INSERT INTO sites VALUES(?1, ?2, ?3, ?4, '', '', ?1, '2020-01-01 00:00:00', 0, '', '')", i, i % 20 + 1,
                       fmt::format("{} {}", kWords[i % 8], i), fmt::format("https://old{}.example.com", i));
      }
      (void)tx.Commit();
    }
    double ms = Once([&] { (void)nav::NavStore::Open((root / "c").string()); });
    fmt::print("nav_legacy_import_20000: {:.1f} ms\n", ms);
  }
  {
    pelora::platform::SpawnOptions o;
    o.argv = {FAKE_PROVIDER_PATH, "--mode", "echo", "--delay-ms", "50"};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto child = pelora::platform::Spawn(o);
    if (child) {
      std::string line;
      char c = 0;
      while (line.find('\n') == std::string::npos) {
        pollfd p{child->stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || ::read(child->stdout_fd(), &c, 1) != 1) break;
        line += c;
      }
      const int port = std::atoi(line.substr(line.find(' ') + 1).c_str());
      nav::NetscapeFolder f{"书签", {}};
      for (int i = 0; i < 1000; ++i) f.Items.push_back({fmt::format("{} {}", kWords[i % 8], i), fmt::format("https://b{}.example.com", i), ""});
      nav::NavLLMConfig model{fmt::format("http://127.0.0.1:{}/v1/chat/completions", port), "k", "m", "default"};
      int64_t batches = 0;
      const double ms = Once([&] { (void)nav::NavClassifyWithAI(model, {f}, [&](int64_t, int64_t) { ++batches; }); });
      fmt::print("nav_classify_1000_batches: {} batches\n", batches);
      fmt::print("nav_classify_overhead_per_batch: {:.2f} ms\n", ms / static_cast<double>(batches) - 50.0);
      child->CloseStdin();
      (void)child->Wait();
    }
  }
  fs::remove_all(root);
  return 0;
}
