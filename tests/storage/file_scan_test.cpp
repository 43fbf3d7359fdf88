// The table's substring scan against the store's own full scan on a tree large enough for the scan
// to split its rows and its folders across threads: every file in folders of its own, so that the
// folders outnumber the files, with the query's words in folder pieces, in names and running from
// a folder into the name. Sorted by size (and by name and time), both directions, pages of 50 and
// 200 at offsets up to 1,000, with and without filters: the same totals and pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/repository/file_table.h"
#include "storage/repository/search_repo.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace file_scan_test {

using foundation::FileIndexRecord;
using foundation::SearchFilters;

const std::vector<std::string> kPieces = {"thesis", "Thesis", "旅行", "report", "data", "hypothesis", "notes", "年度",
                                          "s",      "t",      "plan"};
const std::vector<std::string> kRoots = {"C:\\Users\\Bob", "D:\\Work", "/home/ann", "/srv/数据"};
const std::vector<std::string> kExts = {".pdf", ".docx", ".md", ".xlsx", ".log", ""};

// `n` files, each in a chain of one to six folders mostly made for it alone; a few records are
// tombstones, and sizes repeat so that ties fall to the path.
std::vector<FileIndexRecord> deepTree(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  std::vector<FileIndexRecord> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string path = pick(kRoots);
    const char sep = path[0] == '/' ? '/' : '\\';
    const int depth = 1 + static_cast<int>(rng() % 6);
    for (int d = 0; d < depth; ++d) path += sep + pick(kPieces) + std::to_string(rng() % 40);
    std::string name = pick(kPieces);
    if (rng() % 2) name += "_" + pick(kPieces);
    name += "-" + std::to_string(i) + pick(kExts);
    path += sep + name;
    FileIndexRecord r;
    r.Path = path;
    r.Name = name;
    r.LowerPath = text::ToLower(path);
    r.LowerName = text::ToLower(name);
    r.Size = static_cast<int64_t>(rng() % 5000);
    r.ModifiedTime = 1700000000000 + static_cast<int64_t>(rng() % 100000) * 1000;
    r.FileType = "file";
    r.Extension = text::ToLower(paths::Ext(name));
    r.Drive = DriveOfPath(path);
    out.push_back(std::move(r));
  }
  return out;
}

TEST(FileScanTest, AScanThroughTheMatchingFoldersAnswersAsTheStoreScanOfEveryRecord) {
  testing::TempDir tmp;
  auto opened = DB::NewDB((tmp / "pebble.db").string());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<DB> db = std::move(*opened);
  SearchRepo repo(db);
  // Above the rows and folders from which a scan is split across threads.
  const auto tree = deepTree(210000, 5);
  ASSERT_TRUE(repo.Records().BatchInsert(tree));
  for (size_t i = 0; i < tree.size(); i += 37) ASSERT_TRUE(repo.Records().MarkDeleted(tree[i].Path));
  repo.StartFileTable();
  ASSERT_TRUE(repo.Table().WaitReady());

  // The store's scan is asked once per query and filter for every match; the orders are that list
  // sorted again (by the key, ties by path in both directions), and each page is a slice of one.
  using Files = std::vector<foundation::FileInfo>;
  const auto order = [](const Files& files, const std::string& by, bool asc) {
    std::vector<uint32_t> at(files.size());
    for (uint32_t i = 0; i < at.size(); ++i) at[i] = i;
    const bool name = by == "name", size = by == "size";
    std::sort(at.begin(), at.end(), [&](uint32_t ia, uint32_t ib) {
      const auto& a = files[ia];
      const auto& b = files[ib];
      if (name && a.Name != b.Name) return asc ? a.Name < b.Name : a.Name > b.Name;
      const int64_t x = size ? a.Size : a.ModifiedTime, y = size ? b.Size : b.ModifiedTime;
      if (!name && x != y) return asc ? x < y : x > y;
      return a.Path < b.Path;
    });
    return at;
  };
  // Words held by folder pieces and names; a word inside a longer one; a single letter; queries
  // that need the folder's end and the name; one with a capital; one that is nowhere.
  const std::vector<std::string> queries = {"thesis", "旅行", "thesis1", "esis", "t", "s-1", "\\plan3\\report",
                                            "/t", "THESIS", "年度1/", "zzqxv"};
  const std::vector<std::pair<int64_t, int64_t>> pages = {{50, 0}, {200, 0}, {50, 1000}, {200, 800}, {50, 950}};
  int found = 0, compared = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    SearchFilters filtered;
    switch (q % 3) {
      case 0: filtered.Drives = {"C:"}; break;
      case 1: filtered.FileTypes = {".pdf", ".MD"}; break;
      default: filtered.MinSize = 1000; filtered.MaxSize = 2000; break;
    }
    for (const SearchFilters& filters : {SearchFilters{}, filtered}) {
      auto all = repo.SearchStore(Context::Background(), queries[q], filters, "size", "desc", 1 << 30, 0);
      ASSERT_TRUE(all) << queries[q];
      found += all->total > 1000;
      for (const auto& [by, dir] : std::vector<std::pair<std::string, std::string>>{
               {"size", "desc"}, {"size", "asc"}, {q % 2 ? "name" : "modified", q % 3 ? "asc" : "desc"}}) {
        const std::vector<uint32_t> want_all = order(all->files, by, dir == "asc");
        for (const auto& [limit, offset] : pages) {
          const std::string what = "query \"" + queries[q] + "\" sort " + by + " " + dir + " limit " +
                                   std::to_string(limit) + " offset " + std::to_string(offset);
          auto got = repo.Table().Search(Context::Background(), queries[q], filters, by, dir, limit, offset);
          ASSERT_TRUE(got.has_value() && *got) << what;
          ASSERT_EQ((*got)->total, all->total) << what;
          Files want;
          for (size_t i = static_cast<size_t>(offset); i < want_all.size() && i < static_cast<size_t>(offset + limit); ++i)
            want.push_back(all->files[want_all[i]]);
          ASSERT_EQ((*got)->files, want) << what;
          ++compared;
        }
      }
    }
  }
  EXPECT_EQ(compared, 11 * 2 * 3 * 5);
  // Most queries find more than a page at the deepest offset.
  EXPECT_GE(found, 10);
}

TEST(FileScanTest, ScansAtOnceSplitAsTheirHelpersAllowAndAnswerAsALoneScan) {
  testing::TempDir tmp;
  auto opened = DB::NewDB((tmp / "pebble.db").string());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<DB> db = std::move(*opened);
  SearchRepo repo(db);
  // Above the rows and folders from which a scan is split, so that each scan asks for helpers and
  // those running beside others get fewer or none.
  const auto tree = deepTree(210000, 9);
  ASSERT_TRUE(repo.Records().BatchInsert(tree));
  repo.StartFileTable();
  ASSERT_TRUE(repo.Table().WaitReady());

  struct Ask {
    std::string q, by, dir;
    SearchFilters filters;
  };
  SearchFilters pdf, drive;
  pdf.FileTypes = {".pdf"};
  drive.Drives = {"D:"};
  const std::vector<Ask> asks = {{"thesis", "size", "desc", {}}, {"旅行", "size", "asc", pdf},
                                 {"esis", "modified", "desc", drive}, {"\\plan3\\report", "name", "asc", {}},
                                 {"", "size", "desc", {}}, {"年度1/", "size", "desc", {}}};
  using Page = std::pair<int64_t, std::vector<foundation::FileInfo>>;
  const auto ask = [&](const Ask& a) {
    auto got = repo.Table().Search(Context::Background(), a.q, a.filters, a.by, a.dir, 100, 40);
    if (!got.has_value() || !*got) return Page{-1, {}};
    return Page{(*got)->total, std::move((*got)->files)};
  };
  std::vector<Page> alone;
  for (const auto& a : asks) alone.push_back(ask(a));
  for (size_t i = 0; i < asks.size(); ++i) {
    EXPECT_GT(alone[i].first, 40) << asks[i].q << ": the page at offset 40 holds files";
    // The lone scan answers as the store's own.
    auto store = repo.SearchStore(Context::Background(), asks[i].q, asks[i].filters, asks[i].by, asks[i].dir, 100, 40);
    ASSERT_TRUE(store) << asks[i].q;
    EXPECT_EQ(alone[i].first, store->total) << asks[i].q;
    EXPECT_EQ(alone[i].second, store->files) << asks[i].q;
  }
  // Eight callers at once, each through every search from its own starting point.
  constexpr size_t kCallers = 8, kRounds = 3;
  std::vector<std::vector<Page>> got(kCallers);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (size_t r = 0; r < kRounds; ++r)
        for (size_t k = 0; k < asks.size(); ++k) got[c].push_back(ask(asks[(k + c) % asks.size()]));
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) {
    ASSERT_EQ(got[c].size(), kRounds * asks.size());
    for (size_t j = 0; j < got[c].size(); ++j) {
      const size_t k = (j % asks.size() + c) % asks.size();
      EXPECT_EQ(got[c][j].first, alone[k].first) << "caller " << c << " query " << asks[k].q;
      EXPECT_EQ(got[c][j].second, alone[k].second) << "caller " << c << " query " << asks[k].q;
    }
  }
}

// Tables of different sizes asked in turn: the folders' bits of one scan may be written over those
// another table's scan left, a smaller table's may lie in a buffer sized for a larger one, and a
// larger one's must not lie in a smaller's; every answer is that table's store's.
TEST(FileScanTest, ScansOfTablesOfDifferentSizesInTurnAnswerAsTheirStores) {
  testing::TempDir tmp;
  std::vector<std::unique_ptr<SearchRepo>> repos;
  for (const auto& [name, n] : std::vector<std::pair<std::string, size_t>>{{"small.db", 1000}, {"mid.db", 2200}, {"big.db", 3000}}) {
    auto opened = DB::NewDB((tmp / name).string());
    ASSERT_TRUE(opened) << opened.error().Text();
    repos.push_back(std::make_unique<SearchRepo>(std::shared_ptr<DB>(std::move(*opened))));
    ASSERT_TRUE(repos.back()->Records().BatchInsert(deepTree(n, static_cast<uint32_t>(n))));
    repos.back()->StartFileTable();
    ASSERT_TRUE(repos.back()->Table().WaitReady());
  }
  // Queries whose folders' bits are mostly set, then mostly clear, then set through the drive filter.
  SearchFilters drive;
  drive.Drives = {"C:"};
  const std::vector<std::pair<std::string, SearchFilters>> asks = {
      {"s", {}}, {"zzqxv", {}}, {"thesis", {}}, {"\\plan3\\", {}}, {"", drive}, {"年度1/", {}}, {"notes", drive}};
  for (size_t round = 0; round < 3; ++round) {
    for (const auto& [q, filters] : asks) {
      for (size_t t = 0; t < repos.size(); ++t) {
        SearchRepo& repo = *repos[(t + round) % repos.size()];
        auto want = repo.SearchStore(Context::Background(), q, filters, "size", "desc", 100, 30);
        ASSERT_TRUE(want) << q;
        auto got = repo.Table().Search(Context::Background(), q, filters, "size", "desc", 100, 30);
        ASSERT_TRUE(got.has_value() && *got) << q;
        EXPECT_EQ((*got)->total, want->total) << q << " round " << round;
        EXPECT_EQ((*got)->files, want->files) << q << " round " << round;
      }
    }
  }
}

// Names made of a few letters and Han characters, of every length, one after another in the
// table's buffer of names: the query, and places where only its ends or its first two bytes agree,
// fall at every place of the wide search's steps and on both sides of their ends; some runs of
// rows hold the query in row after row, others in none for thousands of bytes.
TEST(FileScanTest, NamesHoldingTheQueryAtEveryPlaceOfTheSearchAnswerAsTheStore) {
  testing::TempDir tmp;
  auto opened = DB::NewDB((tmp / "pebble.db").string());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<DB> db = std::move(*opened);
  SearchRepo repo(db);
  const std::string long_q = "thesis旅行thesis-travel-notes-旅行-and-more-words-than-two-steps-hold-x";
  const std::vector<std::string> bits = {"t", "h", "e", "s", "i", "旅", "行", "-", "ts", "ths", "thesi", "hesis"};
  std::mt19937 rng(17);
  std::vector<FileIndexRecord> tree;
  for (size_t i = 0; i < 4000; ++i) {
    std::string name;
    const size_t run = i / 250;  // runs of rows: dense with the query, or without it
    const size_t len = 1 + (i * 7 + rng() % 5) % 97;
    while (name.size() < len) name += bits[rng() % bits.size()];
    if (run % 3 == 0 && rng() % 2) name.insert(rng() % (name.size() + 1), rng() % 2 ? "thesis" : "旅行");
    if (i % 500 == 7) name += long_q;
    name += "." + std::to_string(i % 10);
    const std::string folder = std::string(i % 2 ? "/pub/box" : "D:\\Box") + std::to_string(i % 3);
    const std::string path = folder + (i % 2 ? "/" : "\\") + name;
    FileIndexRecord r;
    r.Path = path;
    r.Name = name;
    r.LowerPath = text::ToLower(path);
    r.LowerName = text::ToLower(name);
    r.Size = static_cast<int64_t>(rng() % 300);
    r.ModifiedTime = 1700000000000;
    r.FileType = "file";
    r.Extension = text::ToLower(paths::Ext(name));
    r.Drive = DriveOfPath(path);
    tree.push_back(std::move(r));
  }
  ASSERT_TRUE(repo.Records().BatchInsert(tree));
  repo.StartFileTable();
  ASSERT_TRUE(repo.Table().WaitReady());
  const std::vector<std::string> queries = {"thesis", "旅行", "ts", "tt", "ss", "s", "行旅", "thesist", "hesis-",
                                            "ts.3", long_q, long_q.substr(1), "THESIS", "旅行旅行", "zzqxv"};
  for (const auto& q : queries) {
    for (const char* dir : {"desc", "asc"}) {
      auto want = repo.SearchStore(Context::Background(), q, {}, "size", dir, 300, 20);
      ASSERT_TRUE(want) << q;
      auto got = repo.Table().Search(Context::Background(), q, {}, "size", dir, 300, 20);
      ASSERT_TRUE(got.has_value() && *got) << q;
      EXPECT_EQ((*got)->total, want->total) << q << " " << dir;
      EXPECT_EQ((*got)->files, want->files) << q << " " << dir;
    }
  }
}

// Sizes that share their coarse order (large ones a few bytes apart, or the same), with zero and
// negative ones among them: a page sorted by size reads the sizes of only the rows that may belong
// to it, and must still be the store's, also after rows are rewritten with other sizes or removed.
TEST(FileScanTest, PagesSortedBySizeAnswerAsTheStoreWhereSizesDifferOnlyInTheirLowBits) {
  testing::TempDir tmp;
  auto opened = DB::NewDB((tmp / "pebble.db").string());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<DB> db = std::move(*opened);
  SearchRepo repo(db);
  std::mt19937 rng(23);
  const std::vector<int64_t> bases = {int64_t{1} << 40, (int64_t{1} << 40) + (int64_t{1} << 23), int64_t{1} << 24,
                                      (int64_t{5} << 30) + 12345, 262143, 262144, 0, -7};
  const auto sized = [&](std::vector<FileIndexRecord> tree) {
    for (auto& r : tree) {
      const int64_t base = bases[rng() % bases.size()];
      r.Size = base > (1 << 20) ? base + static_cast<int64_t>(rng() % 64) : base;
    }
    return tree;
  };
  auto tree = sized(deepTree(40000, 11));
  ASSERT_TRUE(repo.Records().BatchInsert(tree));
  repo.StartFileTable();
  ASSERT_TRUE(repo.Table().WaitReady());
  const std::vector<std::string> queries = {"thesis", "旅行", "t", ""};
  const auto expectSame = [&](const std::string& when) {
    SearchFilters pdf;
    pdf.FileTypes = {".pdf"};
    SearchFilters drive;
    drive.Drives = {"D:"};
    for (const auto& q : queries) {
      for (const SearchFilters& filters : {SearchFilters{}, pdf, drive}) {
        for (const char* dir : {"desc", "asc"}) {
          for (const auto& [limit, offset] : std::vector<std::pair<int64_t, int64_t>>{{50, 0}, {200, 700}, {5000, 0}}) {
            const std::string what = when + " query \"" + q + "\" " + dir + " limit " + std::to_string(limit) +
                                     " offset " + std::to_string(offset);
            auto want = repo.SearchStore(Context::Background(), q, filters, "size", dir, limit, offset);
            ASSERT_TRUE(want) << what;
            auto got = repo.Table().Search(Context::Background(), q, filters, "size", dir, limit, offset);
            ASSERT_TRUE(got.has_value() && *got) << what;
            ASSERT_EQ((*got)->total, want->total) << what;
            ASSERT_EQ((*got)->files, want->files) << what;
          }
        }
      }
    }
  };
  expectSame("loaded");
  // A third rewritten with new sizes (some moving from one end of the order to the other), some
  // removed.
  std::vector<FileIndexRecord> changed;
  for (size_t i = 0; i < tree.size(); i += 3) changed.push_back(tree[i]);
  changed = sized(std::move(changed));
  ASSERT_TRUE(repo.Records().BatchInsert(changed));
  for (size_t i = 1; i < tree.size(); i += 97) ASSERT_TRUE(repo.Records().Delete(tree[i].Path));
  expectSame("changed");
}

// The folders' bits a scan worked out are kept for the next scan of the same query and drive
// filter, which works out only the bits of the folders added since. Scans of queries found in
// folder pieces (one across a folder's end, one with no query and a drive filter) after a load,
// after many new folders (more than one part of the working out, some under a drive the table did
// not have), after a few, after rewrites and removals that add none, after a query that runs
// between them, and after the rows were numbered anew: every answer is the store's.
TEST(FileScanTest, ScansAfterTheTableGrewAnswerAsTheStore) {
  testing::TempDir tmp;
  auto opened = DB::NewDB((tmp / "pebble.db").string());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<DB> db = std::move(*opened);
  SearchRepo repo(db);
  ASSERT_TRUE(repo.Records().BatchInsert(deepTree(30000, 31)));
  repo.StartFileTable();
  ASSERT_TRUE(repo.Table().WaitReady());
  // Records under a new drive, or under the old roots, in folders of their own; names stay distinct
  // from every earlier record's by `tag`.
  const auto grown = [](size_t n, uint32_t seed, const std::string& tag) {
    auto tree = deepTree(n, seed);
    for (size_t i = 0; i < tree.size(); ++i) {
      FileIndexRecord& r = tree[i];
      std::string path = r.Path;
      if (i % 3 == 0 && path.starts_with("C:\\Users\\Bob")) path = "E:\\Neu" + path.substr(12);
      const size_t cut = path.find_last_of("\\/") + 1;
      r.Name = tag + r.Name;
      r.Path = path.substr(0, cut) + r.Name;
      r.LowerPath = text::ToLower(r.Path);
      r.LowerName = text::ToLower(r.Name);
      r.Drive = DriveOfPath(r.Path);
    }
    return tree;
  };
  SearchFilters c_drive, e_drive;
  c_drive.Drives = {"C:"};
  e_drive.Drives = {"E:", "D:"};
  const std::vector<std::pair<std::string, SearchFilters>> asks = {
      {"thesis", {}}, {"旅行", c_drive}, {"\\plan3\\", {}}, {"", e_drive}, {"notes", e_drive}, {"s", {}}};
  const std::vector<std::pair<std::string, std::string>> orders = {{"size", "desc"}, {"name", "asc"}};
  // The table is asked first, all at once: kept bits a program leaves unused for a while are let go.
  const auto expectSame = [&](const std::string& when) {
    std::vector<std::pair<int64_t, std::vector<foundation::FileInfo>>> got;
    for (const auto& [q, filters] : asks) {
      for (const auto& [by, dir] : orders) {
        auto page = repo.Table().Search(Context::Background(), q, filters, by, dir, 100, 30);
        ASSERT_TRUE(page.has_value() && *page) << when << " " << q;
        got.emplace_back((*page)->total, std::move((*page)->files));
      }
    }
    size_t at = 0;
    for (const auto& [q, filters] : asks) {
      for (const auto& [by, dir] : orders) {
        const std::string what = when + " query \"" + q + "\" " + by + " " + dir;
        auto want = repo.SearchStore(Context::Background(), q, filters, by, dir, 100, 30);
        ASSERT_TRUE(want) << what;
        EXPECT_EQ(got[at].first, want->total) << what;
        EXPECT_EQ(got[at].second, want->files) << what;
        ++at;
      }
    }
  };
  // While a long write runs, a caller keeps asking, so that the bits kept before it are still kept
  // when the table has grown.
  const auto whileAsked = [&](const std::function<void()>& write) {
    std::atomic<bool> done{false};
    std::thread asker([&] {
      while (!done.load()) {
        for (const auto& [q, filters] : asks) (void)repo.Table().Search(Context::Background(), q, filters, "size", "desc", 10, 0);
      }
    });
    write();
    done.store(true);
    asker.join();
  };
  expectSame("loaded");
  expectSame("again");
  const auto many = grown(40000, 32, "m");
  whileAsked([&] { ASSERT_TRUE(repo.Records().BatchInsert(many)); });
  expectSame("after many new folders");
  whileAsked([&] { ASSERT_TRUE(repo.Records().BatchInsert(grown(12, 33, "f"))); });
  expectSame("after a few new folders");
  std::vector<FileIndexRecord> rewritten;
  for (size_t i = 0; i < many.size(); i += 5) rewritten.push_back(many[i]);
  for (auto& r : rewritten) r.Size += 777;
  whileAsked([&] {
    ASSERT_TRUE(repo.Records().BatchInsert(rewritten));
    for (size_t i = 1; i < many.size(); i += 7) ASSERT_TRUE(repo.Records().Delete(many[i].Path));
  });
  expectSame("after rewrites and removals");
  auto other = repo.Table().Search(Context::Background(), "hypothesis", {}, "size", "desc", 10, 0);
  ASSERT_TRUE(other.has_value() && *other);
  whileAsked([&] { ASSERT_TRUE(repo.Records().BatchInsert(grown(300, 34, "g"))); });
  expectSame("after another query and new folders");
  // Emptied and filled again: the removed rows outnumber the live ones, and the rows are numbered
  // anew.
  whileAsked([&] {
    ASSERT_TRUE(repo.Records().DeleteAll());
    ASSERT_TRUE(repo.Records().BatchInsert(grown(5000, 35, "h")));
  });
  expectSame("after the table was emptied and filled again");
}

}  // namespace file_scan_test
}  // namespace pelora::storage
