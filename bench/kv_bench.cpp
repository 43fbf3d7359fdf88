// The key-value store under a realistic load: synthetic file records (Chinese and English names,
// folders 3 to 10 deep, three drives) written the way the bulk walk writes them, in turns with plain
// batches of the same records into a second store, with the processor time of the writing threads
// beside the wall clock's rate (it hardly moves when other programs load the machine); their search keys built the way the bulk builder builds them, then the token search,
// the full scan, the parallel multi-read and the live count measured over the result, and the
// store's size on disk.
//
//   kv_bench [records] [--dir DIR] [--reuse] [--writes-only] [--writers N] [--usual-options] [-v]
//     records defaults to 1,000,000; DIR to a fresh temp folder (removed afterwards); --reuse measures
//     the reads on the store a former run left in DIR (same record count); --writes-only opens the
//     stores again and writes the records a second time, as the next full walk of a later run does,
//     and stops there (for profiling the writes);
//     --writers N writes the records (and the plain batches beside them) from N threads at once, as
//     the parallel walk does with one worker a drive (default 1); -v lists slow token searches on
//     standard error. The first writes run with the store set as a first index sets it while the
//     walk writes every record (a 16 MiB memory table and the bulk compaction settings, both stores
//     alike); --usual-options writes them with the store's usual options instead. The second writes
//     of --writes-only, a later full walk, always use the usual options.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

#include "foundation/model/file_index_record.h"
#include "runtime/context.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "rand.h"

namespace {

namespace fs = std::filesystem;
using pelora::foundation::FileIndexRecord;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Processor time of the calling thread, seconds: unlike the wall clock it hardly moves when other
// programs take the machine, so the two write paths can be compared on a busy machine too.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A small deterministic stream per record, so record i is the same in every phase.
using pelora::bench::Rand;

// Vocabularies: English-like words from syllable pairs, Chinese words from pairs of common
// characters, and a few very common words of both languages.
struct Vocab {
  std::vector<std::string> en, cn, common_dirs;
  Vocab() {
    const std::array<const char*, 32> syl = {"ka", "lo", "mi", "ter", "son", "ra", "ble", "ven", "dor", "pa",
                                             "qui", "sel", "tan", "mo", "re", "fi", "gar", "nel", "bo", "cas",
                                             "lin", "ment", "pro", "vis", "dat", "ex", "port", "plan", "na", "tri",
                                             "cor", "ul"};
    for (const char* a : syl)
      for (const char* b : syl) en.push_back(std::string(a) + b);
    const std::array<const char*, 40> han = {"项", "目", "计", "划", "报", "告", "会", "议", "纪", "要",
                                             "合", "同", "财", "务", "预", "算", "设", "计", "图", "片",
                                             "学", "习", "笔", "记", "数", "据", "分", "析", "产", "品",
                                             "需", "求", "客", "户", "资", "料", "总", "结", "方", "案"};
    for (const char* a : han)
      for (const char* b : han) cn.push_back(std::string(a) + b);
    common_dirs = {"Users", "Documents", "Desktop", "Downloads", "Projects", "工作", "资料", "照片", "备份",
                   "2023年", "2024年", "archive", "src", "old"};
  }
};

const std::array<const char*, 12> kExts = {".docx", ".pdf", ".xlsx", ".jpg", ".png", ".md",
                                           ".txt",  ".pptx", ".mp4", ".zip", ".cpp", ".csv"};
const std::array<const char*, 3> kDrives = {"C:", "D:", "E:"};

FileIndexRecord makeRecord(const Vocab& v, uint64_t i) {
  Rand r{i * 7919 + 17};
  const char* drive = kDrives[r.below(kDrives.size())];
  std::string path = drive;
  const size_t depth = 3 + r.below(8);  // segments below the drive, the name included: 3 to 10
  for (size_t d = 0; d + 1 < depth; ++d) {
    path += '\\';
    const size_t kind = r.below(3);
    path += kind == 0 ? v.common_dirs[r.below(v.common_dirs.size())]
                      : (kind == 1 ? v.en[r.below(v.en.size())] : v.cn[r.below(v.cn.size())]);
  }
  std::string name;
  switch (r.below(4)) {
    case 0:  // 项目计划_预算-2023
      name = v.cn[r.below(v.cn.size())] + v.cn[r.below(v.cn.size())] + "_" + v.cn[r.below(v.cn.size())] + "-" +
             std::to_string(2015 + r.below(10));
      break;
    case 1:  // Kalo Tersel plan 12
      name = v.en[r.below(v.en.size())] + " " + v.en[r.below(v.en.size())] + " " + v.en[r.below(v.en.size())] +
             " " + std::to_string(r.below(100));
      break;
    case 2:  // kalo_报告-tersel, now and then with " (final)"
      name = v.en[r.below(v.en.size())] + "_" + v.cn[r.below(v.cn.size())] + "-" + v.en[r.below(v.en.size())];
      if (r.below(8) == 0) name += " (final)";
      break;
    default:  // 会议纪要 2024-05-17 rami
      name = v.cn[r.below(v.cn.size())] + " " + std::to_string(2015 + r.below(10)) + "-0" +
             std::to_string(1 + r.below(9)) + " " + v.en[r.below(v.en.size())];
      break;
  }
  const std::string ext = kExts[r.below(kExts.size())];
  name += ext;
  path += '\\';
  path += name;

  FileIndexRecord rec;
  rec.Path = path;
  rec.Name = name;
  rec.LowerPath = pelora::text::ToLower(path);
  rec.LowerName = pelora::text::ToLower(name);
  rec.Size = static_cast<int64_t>(r.below(50'000'000));
  rec.ModifiedTime = 1'600'000'000'000 + static_cast<int64_t>(r.below(150'000'000'000));
  rec.CreatedTime = rec.ModifiedTime - static_cast<int64_t>(r.below(10'000'000'000));
  rec.FileType = "file";
  rec.Extension = ext;
  rec.Attributes = 0x20;
  rec.Drive = drive;
  rec.VolumeSerial = "9C3F12AB";
  rec.IndexedAt = 1'715'000'000'000 + static_cast<int64_t>(i);
  return rec;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[idx];
}

uint64_t dirBytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

struct WriteFigures {
  double first_rate = 0;         // records/s over the first 100,000
  double rate = 0;               // records/s over all of them
  double seconds = 0;
  double cpu_us_per_record = 0;  // processor time of the writing threads
};

using Records = std::vector<FileIndexRecord>;
using WriteFn = std::function<pelora::Status(const Records&)>;

// Records 0..n-1 written twice, once by each of `a` and `b` (each into its own store), in batches of
// 500 by `writers` threads, writer w taking every record i with i % writers == w: the parallel
// walk's shape, one worker a drive, each storing its own buffer. The two take turns a chunk of
// 10,000 records at a time, the first of a chunk alternating, so that what else runs on the machine
// and the stores' own flushes and compactions weigh on both alike; only the writes are timed, not
// the making of the records. Answers the first failure.
pelora::Result<std::pair<WriteFigures, WriteFigures>> writePaired(const Vocab& v, uint64_t n, int writers,
                                                                   const WriteFn& a, const WriteFn& b) {
  constexpr uint64_t kChunk = 10'000;
  constexpr uint64_t kFirst = 100'000;
  const auto nw = static_cast<size_t>(writers);
  std::array<WriteFigures, 2> f{};
  std::array<double, 2> cpu{};
  std::vector<std::optional<pelora::Error>> errors(nw);
  std::vector<std::vector<Records>> batches(nw);  // per writer, its batches of the chunk
  auto forEachWriter = [&](const std::function<void(size_t)>& fn) {
    std::vector<std::thread> threads;
    for (size_t w = 1; w < nw; ++w) threads.emplace_back(fn, w);
    fn(0);
    for (auto& t : threads) t.join();
  };
  for (uint64_t begin = 0, chunk = 0; begin < n; begin += kChunk, ++chunk) {
    const uint64_t end = std::min(n, begin + kChunk);
    forEachWriter([&](size_t w) {
      batches[w].clear();
      for (uint64_t i = begin + w; i < end; i += nw) {
        if (batches[w].empty() || batches[w].back().size() == 500) batches[w].emplace_back().reserve(500);
        batches[w].back().push_back(makeRecord(v, i));
      }
    });
    for (int turn = 0; turn < 2; ++turn) {
      const size_t path = (chunk + static_cast<uint64_t>(turn)) % 2;
      const WriteFn& write = path == 0 ? a : b;
      std::vector<double> thread_cpu(nw, 0);
      const auto t0 = Clock::now();
      forEachWriter([&](size_t w) {
        const double c0 = threadSeconds();
        for (const auto& batch : batches[w]) {
          if (auto st = write(batch); !st) {
            errors[w] = st.error();
            break;
          }
        }
        thread_cpu[w] = threadSeconds() - c0;
      });
      f[path].seconds += secondsSince(t0);
      for (double c : thread_cpu) cpu[path] += c;
      for (auto& e : errors)
        if (e) return pelora::Fail(*e);
      if (end == std::min(n, kFirst)) f[path].first_rate = static_cast<double>(end) / f[path].seconds;
    }
  }
  for (size_t path = 0; path < 2; ++path) {
    f[path].rate = static_cast<double>(n) / f[path].seconds;
    f[path].cpu_us_per_record = cpu[path] * 1e6 / static_cast<double>(n);
  }
  return std::pair{f[0], f[1]};
}

int fail(const char* what, const pelora::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = 1'000'000;
  fs::path dir;
  bool verbose = false;
  bool reuse = false;
  bool writes_only = false;
  bool usual_options = false;
  int writers = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a == "--reuse") {
      reuse = true;
    } else if (a == "--writes-only") {
      writes_only = true;
    } else if (a == "--usual-options") {
      usual_options = true;
    } else if (a == "--writers" && i + 1 < argc) {
      writers = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      n = std::strtoull(a.c_str(), nullptr, 10);
      if (n == 0) {
        std::fprintf(stderr, "usage: kv_bench [records] [--dir DIR] [--reuse] [--writes-only] [--writers N] [--usual-options] [-v]\n");
        return 2;
      }
    }
  }
  bool own_dir = false;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    own_dir = true;
  }
  const fs::path store = dir / "pebble.db";
  const Vocab vocab;
  std::printf("records: %llu\n", static_cast<unsigned long long>(n));

  auto opened = pelora::storage::DB::NewDB(store.string());
  if (!opened) return fail("open", opened.error());
  std::shared_ptr<pelora::storage::DB> db = std::move(*opened);
  auto records = std::make_unique<pelora::storage::IndexRepo>(db);

  // 1. Records, as the bulk walk writes them: 500 a call. Beside them the machine's own pace: the
  //    same records written as plain batches of 500 into a scratch store with the same options,
  //    without the tombstone reads and without the repository (the rate of the first 100,000, all in
  //    the memtable, and of all of them, the same bytes with the same flushes and compactions).
  if (!reuse) {
    const fs::path scratch = dir / "baseline.db";
    auto base = pelora::storage::DB::NewDB(scratch.string());
    if (!base) return fail("open baseline", base.error());
    // No key of the records' store holds a tombstone, and the store knows it: only its first call
    // walks the (empty) family; the plain batches never read.
    const WriteFn plain_write = [&](const Records& recs) -> pelora::Status {
      auto batch = TRY((*base)->NewBatch());
      for (const auto& rec : recs)
        (void)batch.Set(pelora::storage::FileKeyForRecord(rec), pelora::foundation::MarshalFileIndexRecord(rec));
      return batch.Commit(false);
    };
    const WriteFn record_write = [&](const Records& recs) { return records->BatchInsert(recs); };
    // What the full-text builder sets while a first index's walk writes every record
    // (kFedMemtableBytes and FavourBulkWrites in storage/fts/fts_builder.cpp), put back afterwards.
    constexpr size_t kFirstIndexMemtableBytes = 16ull << 20;
    std::optional<size_t> memtable_before;
    if (!usual_options) {
      for (pelora::storage::DB* d : {db.get(), base->get()}) {
        auto before = d->SetMemtableBytes(kFirstIndexMemtableBytes);
        if (!before) return fail("memtable size", before.error());
        memtable_before = *before;
        if (auto st = d->FavourBulkWrites(true); !st) return fail("bulk writes", st.error());
      }
    }
    std::printf("record_write_options: %s\n", usual_options ? "usual" : "first index");
    auto written = writePaired(vocab, n, writers, plain_write, record_write);
    if (!written) return fail("insert", written.error());
    if (memtable_before) {
      for (pelora::storage::DB* d : {db.get(), base->get()}) {
        (void)d->SetMemtableBytes(*memtable_before);
        (void)d->FavourBulkWrites(false);
      }
    }
    const auto& [plain, recs] = *written;
    std::printf("baseline_plain_batch_writes_per_sec: %.0f records/s\n", plain.first_rate);
    std::printf("baseline_plain_batch_all_writes_per_sec: %.0f records/s\n", plain.rate);
    std::printf("baseline_plain_batch_thread_cpu_per_record: %.2f us\n", plain.cpu_us_per_record);
    std::printf("records_first_writes_per_sec: %.0f records/s\n", recs.first_rate);
    std::printf("records_written_per_sec: %.0f records/s\n", recs.rate);
    std::printf("records_write_total: %.2f s\n", recs.seconds);
    std::printf("records_thread_cpu_per_record: %.2f us\n", recs.cpu_us_per_record);
    std::printf("records_vs_plain_batch_all: %.2f\n", recs.rate / plain.rate);
    std::printf("records_vs_plain_batch_thread_cpu: %.2f\n", plain.cpu_us_per_record / recs.cpu_us_per_record);
    // The next full walk of the same machine, in a later run of the program: both stores are opened
    // again, and the records' first call walks the million records the store holds to learn that none
    // is a tombstone (the plain batches overwrite theirs). Only with --writes-only, so that the reads
    // below always meet a store written once.
    if (writes_only) {
      records.reset();
      if (auto st = db->Close(); !st) return fail("close", st.error());
      if (auto st = (*base)->Close(); !st) return fail("close baseline", st.error());
      auto reopened = pelora::storage::DB::NewDB(store.string());
      if (!reopened) return fail("reopen", reopened.error());
      db = std::move(*reopened);
      records = std::make_unique<pelora::storage::IndexRepo>(db);
      base = pelora::storage::DB::NewDB(scratch.string());
      if (!base) return fail("reopen baseline", base.error());
      auto again = writePaired(vocab, n, writers, plain_write, record_write);
      if (!again) return fail("rewrite", again.error());
      std::printf("baseline_plain_batch_rewrite_per_sec: %.0f records/s\n", again->first.rate);
      std::printf("records_rewritten_per_sec: %.0f records/s\n", again->second.rate);
      std::printf("records_rewrite_thread_cpu_per_record: %.2f us\n", again->second.cpu_us_per_record);
    }
    (void)(*base)->Close();
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  if (writes_only) {
    records.reset();
    if (auto st = db->Close(); !st) return fail("close", st.error());
    if (own_dir) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return 0;
  }

  pelora::storage::SearchRepo search(db);

  // 2. Search keys, as the bulk builder builds them: 1000 records a call.
  if (!reuse) {
    uint64_t keys = 0;
    const auto t0 = Clock::now();
    std::vector<FileIndexRecord> batch;
    batch.reserve(1000);
    for (uint64_t i = 0; i < n; ++i) {
      batch.push_back(makeRecord(vocab, i));
      keys += pelora::storage::TokenizeForRepo(batch.back().Name).size() +
              pelora::storage::TokenizePathForRepo(batch.back().Path).size();
      if (batch.size() == 1000 || i + 1 == n) {
        if (auto st = search.BuildSearchIndex(batch); !st) return fail("build search index", st.error());
        batch.clear();
      }
    }
    const double s = secondsSince(t0);
    std::printf("search_index_records_per_sec: %.0f records/s\n", static_cast<double>(n) / s);
    std::printf("search_keys_per_sec: %.0f keys/s\n", static_cast<double>(keys) / s);
    std::printf("search_keys_total: %llu keys\n", static_cast<unsigned long long>(keys));
  }

  const auto ctx = pelora::Context::Background();
  std::mt19937_64 rng(7);

  // 3. Token search with two whole tokens of a real file name, as a user would type them.
  {
    std::vector<double> times;
    uint64_t hits = 0;
    for (int q = 0; q < 300; ++q) {
      const auto rec = makeRecord(vocab, rng() % n);
      auto tokens = pelora::storage::TokenizeForRepo(rec.Name);
      tokens.pop_back();  // the extension
      std::shuffle(tokens.begin(), tokens.end(), rng);
      if (tokens.size() < 2 || tokens[0] == tokens[1]) {
        --q;
        continue;
      }
      const std::string query = tokens[0] + " " + tokens[1];
      const auto t0 = Clock::now();
      auto page = search.FastSearch(ctx, query, {}, 10000, 0);
      times.push_back(msSince(t0));
      if (!page) return fail("fast search", page.error());
      if (verbose && times.back() > 5) std::fprintf(stderr, "slow query %.1f ms: %s (%lld)\n", times.back(), query.c_str(), static_cast<long long>(page->total));
      hits += page->files.size();
    }
    std::printf("fastsearch_two_token_p50: %.2f ms\n", percentile(times, 0.50));
    std::printf("fastsearch_two_token_p95: %.2f ms\n", percentile(times, 0.95));
    std::printf("fastsearch_two_token_mean_hits: %.1f files\n", static_cast<double>(hits) / 300.0);
  }

  // 4. Full scan: a part of a name (the key test rejects most records undecoded), then no query at
  //    all (every record decoded, filtered and sorted).
  {
    const std::string part = vocab.en[123].substr(0, 4);
    auto t0 = Clock::now();
    auto page = search.Search(ctx, part, {}, "", "", 50, 0);
    if (!page) return fail("search", page.error());
    std::printf("full_scan_query: %.0f ms\n", msSince(t0));
    std::printf("full_scan_query_total: %lld files\n", static_cast<long long>(page->total));
    t0 = Clock::now();
    auto all = search.Search(ctx, "", {}, "", "", 50, 0);
    if (!all) return fail("search", all.error());
    std::printf("full_scan_empty_query: %.0f ms\n", msSince(t0));
  }

  // 5. GetMany of 1000 paths.
  {
    std::vector<double> times;
    for (int round = 0; round < 50; ++round) {
      std::vector<std::string> paths;
      paths.reserve(1000);
      for (int i = 0; i < 1000; ++i) paths.push_back(makeRecord(vocab, rng() % n).Path);
      const auto t0 = Clock::now();
      auto m = search.GetMany(paths);
      times.push_back(msSince(t0));
      if (m.empty()) {
        std::fprintf(stderr, "GetMany found nothing\n");
        return 1;
      }
    }
    std::printf("getmany_1000_p50: %.2f ms\n", percentile(times, 0.50));
    std::printf("getmany_1000_p95: %.2f ms\n", percentile(times, 0.95));
  }

  // 6. The live count after it was marked stale (a walk of every record).
  {
    search.InvalidateFileCount();
    const auto t0 = Clock::now();
    auto count = search.GetFileCount();
    if (!count) return fail("count", count.error());
    std::printf("file_count_walk: %.0f ms\n", msSince(t0));
  }

  if (auto st = db->Close(); !st) return fail("close", st.error());
  const double mb = static_cast<double>(dirBytes(store)) / (1024.0 * 1024.0);
  std::printf("store_size: %.1f MiB\n", mb);
  std::printf("store_size_per_million: %.1f MiB\n", mb * 1e6 / static_cast<double>(n));
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
