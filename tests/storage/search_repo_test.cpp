/*
 * Exercises the search repository on a database opened in a temporary folder: the keys it writes,
 * the answers its queries give, the noise and filter rules, the history list, the file count and
 * the in-memory file table. The usual path is to build records from paths, store them, derive
 * search keys from them and then query, since the token search finds candidates by key and the
 * other search scans the records. The batch key cutter and the noise check are compared with plain
 * versions on hand-picked and pseudo-random input. Fixture tests share one store between the
 * repository and direct reads of its raw keys. Two orders matter: the file count is marked stale
 * after a write, and the file table is read once it reports ready.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/repository/file_table.h"
#include "storage/repository/search_repo.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using foundation::FileIndexRecord;
using foundation::FileInfo;
using foundation::SearchFilters;

// Fills the derived fields from the path, so a test states just what it cares about. The name is
// what follows the last backslash: "C:\Docs\My.TXT" gives name "My.TXT" and extension ".txt". A
// forward slash does not split here, and the full-text and deleted flags are left for the test to
// set.
FileIndexRecord rec(const std::string& path, int64_t mtime = 1000, int64_t size = 10,
                    const std::string& type = "file") {
  FileIndexRecord r;
  r.Path = path;
  const auto slash = path.find_last_of('\\');
  r.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  r.LowerPath = text::ToLower(r.Path);
  r.LowerName = text::ToLower(r.Name);
  const auto dot = r.Name.find_last_of('.');
  // The extension keeps its dot and is lower-cased. A directory gets none even when its name has a
  // dot, which the filter tests rely on.
  if (type != "directory" && dot != std::string::npos) r.Extension = text::ToLower(r.Name.substr(dot));
  r.Size = size;
  r.ModifiedTime = mtime;
  r.FileType = type;
  r.Drive = DriveOfPath(path);
  return r;
}

// Keeps order and repeats, so comparing the result with a list checks sorting and paging as well
// as membership.
std::vector<std::string> pathsOf(const std::vector<FileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// Gives each test its own folder, store and repository, so keys and counts of one test cannot
// reach another. A fatal failure in SetUp keeps the test body from running, so tests may use repo_
// and db_ without checking them.
class SearchRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The observer appends to a plain vector without a lock. A test that writes from several
    // threads has to remove it first.
    db_->SetBatchCommitObserver([this](size_t ops, bool sync) { commits_.emplace_back(ops, sync); });
    repo_ = std::make_unique<SearchRepo>(db_);
  }

  // Stores the records and their search keys.
  void index(const std::vector<FileIndexRecord>& records) {
    // Both steps are needed for a file to be found by token: the keys name candidate paths, and
    // the records supply what is returned. A failed ASSERT leaves only this helper; the test is
    // marked failed but its body goes on.
    ASSERT_TRUE(repo_->Records().BatchInsert(records));
    ASSERT_TRUE(repo_->BuildSearchIndex(records));
  }

  // Reads the raw keys between two bounds in store order. The byte after ':' is ';', so the bounds
  // "search:" and "search;" enclose the keys that begin with "search:".
  std::vector<std::string> keysFrom(const std::string& lower, const std::string& upper) {
    std::vector<std::string> out;
    auto it = db_->NewIter({lower, upper});
    for (it->First(); it->Valid(); it->Next()) out.emplace_back(it->Key());
    return out;
  }

  // Declared first and so destroyed last, after the repository and this fixture's hold on the
  // store are gone.
  testing::TempDir tmp_;
  std::shared_ptr<storage::DB> db_;
  std::unique_ptr<SearchRepo> repo_;
  // One entry for each observed batch commit: its number of operations and whether it was synced.
  std::vector<std::pair<size_t, bool>> commits_;
  Context ctx_ = Context::Background();
};

TEST(SearchRepoTokensTest, NameTokens) {
  // Shows what cuts a name: space, dot, underscore, hyphen, brackets and marks such as ? ! ; and
  // :. Tab, slashes, &, +, the apostrophe, = and the full-width comma stay inside a token. Empty
  // pieces are dropped, order and repeats are kept, and letters outside ASCII are lower-cased too.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"My_Report-2024 (final).docx", {"my", "report", "2024", "final", "docx"}},
      {"项目计划.docx", {"项目计划", "docx"}},
      {"a\tb/c\\d&e+f'g=h，i", {"a\tb/c\\d&e+f'g=h，i"}},
      {"--", {}},
      {"", {}},
      {"x..y  x", {"x", "y", "x"}},
      {"ÄBC{1}[2]?!;:", {"äbc", "1", "2"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TokenizeForRepo(in), want) << in;

  // Paths are cut at both kinds of slash and nowhere else, so the drive keeps its colon and the
  // file name stays one segment with its space and dot. Doubled or leading slashes add no empty
  // segment.
  EXPECT_EQ(TokenizePathForRepo("C:\\Users\\Bob\\My Doc.txt"),
            (std::vector<std::string>{"c:", "users", "bob", "my doc.txt"}));
  EXPECT_EQ(TokenizePathForRepo("/home//Ann\\x"), (std::vector<std::string>{"home", "ann", "x"}));
}

TEST_F(SearchRepoTest, KeysOfTheExampleFile) {
  const std::string path = "C:\\Docs\\My_Report-2024 (final).docx";
  // No record is stored here, so the keys come from the argument alone. Five name tokens and three
  // path segments give eight keys, each ending in the path in its original case. The segment "c:"
  // brings its own colon, hence the double one in "search:path:c::".
  ASSERT_TRUE(repo_->BuildSearchIndex({rec(path)}));
  EXPECT_EQ(keysFrom("search:", "search;"), (std::vector<std::string>{
                                                "search:2024:" + path,
                                                "search:docx:" + path,
                                                "search:final:" + path,
                                                "search:my:" + path,
                                                "search:path:c::" + path,
                                                "search:path:docs:" + path,
                                                "search:path:my_report-2024 (final).docx:" + path,
                                                "search:report:" + path,
                                            }));
  // The fallback "x" tells a missing key from one that holds an empty value.
  EXPECT_EQ(db_->Get("search:my:" + path).value_or("x"), "") << "search keys carry no value";
}

TEST_F(SearchRepoTest, BuildSearchIndexCommitsGroupsOf100Unsynced) {
  std::vector<FileIndexRecord> records;
  for (int i = 0; i < 250; ++i) records.push_back(rec("C:\\f" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(repo_->BuildSearchIndex(records));
  // The list was not cleared beforehand, so this also holds that opening the repository commits no
  // batch. The 250 records split into groups of 100, 100 and 50.
  ASSERT_EQ(commits_.size(), 3u);
  for (const auto& [ops, sync] : commits_) EXPECT_FALSE(sync);
  // Each record: two name tokens (f<i>, txt) and two segments (c:, f<i>.txt).
  EXPECT_EQ(commits_[0].first, 400u);
  // The last group has 50 records of four keys each, which makes 200 operations.
  EXPECT_EQ(commits_[2].first, 200u);

  // Dropping the earlier commits lets the check below see just what the empty call does.
  commits_.clear();
  ASSERT_TRUE(repo_->BuildSearchIndex({}));
  EXPECT_TRUE(commits_.empty());
}

// The keys the plain tokenizers give for `records`, in the order a load is handed them.
std::vector<std::pair<std::string, std::string>> plainSearchKeys(const std::vector<FileIndexRecord>& records,
                                                                  const std::vector<uint8_t>* take = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < records.size(); ++i) {
    // A null take means every record counts; otherwise a zero byte at the record's index leaves it
    // out.
    if (take && !(*take)[i]) continue;
    const FileIndexRecord& r = records[i];
    // The key is kept as two halves, the group up to and including its last colon and then the
    // path, because the batch hands keys out in that form. Name keys come before path keys within
    // a record, and the comparison depends on that order.
    for (const auto& t : TokenizeForRepo(r.Name)) out.emplace_back("search:" + t + ":", r.Path);
    for (const auto& s : TokenizePathForRepo(r.Path)) out.emplace_back("search:path:" + s + ":", r.Path);
  }
  return out;
}

// Copies the views the batch passes to the callback into owned strings, so the result can outlive
// the batch. It also checks that the reported size equals the number of pairs visited.
std::vector<std::pair<std::string, std::string>> batchKeys(const SearchKeyBatch& batch) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(batch.ForEach([&](std::string_view group, std::string_view path) -> Status {
    out.emplace_back(std::string(group), std::string(path));
    return Ok();
  }));
  EXPECT_EQ(out.size(), batch.Size());
  return out;
}

TEST(SearchKeyBatchTest, CutsTheKeysThePlainTokenizersGive) {
  std::vector<FileIndexRecord> records;
  // The dotted capital I (U+0130) and the Kelvin sign (U+212A) take two and three bytes but fold
  // to the one-byte letters i and k, so folded text can be shorter than its source. Other rows
  // bring invalid UTF-8, names made only of separators and empty strings.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Docs\\My_Report-2024 (final).docx", "My_Report-2024 (final).docx"},
      {"D:\\项目\\项目计划.DOCX", "项目计划.DOCX"},
      {"/home//Ann\\x", "x"},
      {"C:\\\u0130STANBUL\\\u212Aelvin.TXT", "\u212Aelvin.TXT"},
      {"C:\\ÄBC{1}[2]?!;:", "ÄBC{1}[2]?!;:"},
      {"E:\\bad\xff\xfeName.txt", "bad\xff\xfeName.txt"},
      {"C:\\a\tb\\--", "--"},
      {"", ""},
      {"\\\\", ""},
      {"F:\\x..y  X", "x..y  X"},
  };
  for (const auto& [path, name] : cases) {
    // Only the path and the name are set. The lower-case fields stay empty, so the cutter has to
    // fold the text itself to match the plain tokenizers.
    FileIndexRecord r;
    r.Path = path;
    r.Name = name;
    records.push_back(r);
  }
  // Names and paths made of pieces that cut, fold and repeat in every way the cases above show.
  const std::string pieces[] = {"A", "z", "\\", "/", ".", " ", "_", "-", "Ä", "\u0130", "\u212A", "项", ":", "Q9", "\xff"};
  // A fixed seed gives the same sequence on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    FileIndexRecord r;
    // Up to 11 pieces make a path and up to 7 a name, drawn separately. The name is therefore not
    // tied to the path's last segment, and either may be empty.
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) r.Path += pieces[rng() % std::size(pieces)];
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) r.Name += pieces[rng() % std::size(pieces)];
    records.push_back(r);
  }
  // Files of one folder one after another, as a walk hands them over, and folders that differ in
  // their last bytes or only in case.
  const std::string folders[] = {"C:\\Docs\\", "C:\\Docs\\A\\", "C:\\DOCS\\", "C:\\Docs/", "/home/ann/",
                                 "D:\\项目\\Ä\\", "D:\\项目\\ä\\", "", "\\", "x\\\\y\\"};
  for (int i = 0; i < 600; ++i) {
    const std::string& folder = folders[rng() % std::size(folders)];
    // One to five records in a row share a folder, and the next round may draw the same folder or
    // one that differs by a byte or by case.
    for (int k = 1 + static_cast<int>(rng() % 5); k > 0; --k) {
      FileIndexRecord r;
      for (int j = static_cast<int>(rng() % 5); j > 0; --j) r.Name += pieces[rng() % std::size(pieces)];
      // The name may itself contain slashes, so the path can have more segments than the folder
      // and one file name.
      r.Path = folder + r.Name;
      records.push_back(r);
    }
  }
  EXPECT_EQ(batchKeys(SearchKeyBatch::Cut(records)), plainSearchKeys(records));
  std::vector<uint8_t> take(records.size());
  // Takes records 1, 4, 7 and so on. The first record is left out and no two taken ones are
  // neighbours, so skipped records lie between those that give keys.
  for (size_t i = 0; i < take.size(); ++i) take[i] = (i % 3 == 1) ? 1 : 0;
  EXPECT_EQ(batchKeys(SearchKeyBatch::Cut(records, &take)), plainSearchKeys(records, &take));
  EXPECT_EQ(SearchKeyBatch::Cut({}).Size(), 0u);
}

TEST_F(SearchRepoTest, KeyLoadOfCutKeysStoresWhatBuildSearchIndexStores) {
  std::vector<FileIndexRecord> records;
  for (const char* p : {"C:\\Docs\\My_Report-2024 (final).docx", "D:\\项目\\项目计划.DOCX", "C:\\Docs\\report.TXT"})
    records.push_back(rec(p));
  // The keys written this way to the fixture's store are the reference for the load into a second
  // store below.
  ASSERT_TRUE(repo_->BuildSearchIndex(records));
  const auto built = keysFrom("search:", "search;");
  // Without this check two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(built.empty());

  // A separate folder keeps the loaded keys apart from the reference keys. It is declared before
  // the store that lives in it and so is removed after it.
  testing::TempDir other;
  auto db = storage::DB::NewDB((other / "pebble.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  const std::shared_ptr<DB> odb = std::move(*db);
  SearchRepo loaded(odb);
  auto load = loaded.NewSearchKeyLoad();
  // One load takes keys in both forms, a batch cut beforehand and plain records. They do not
  // arrive in key order: "search:report:" of the third record sorts before "search:项目计划:" of the
  // second. The load must cope with that, and its keys are read after Finish.
  ASSERT_TRUE(SearchRepo::AddSearchKeys(*load, SearchKeyBatch::Cut({records[0], records[1]})));
  ASSERT_TRUE(SearchRepo::AddSearchKeys(*load, {records[2]}));
  ASSERT_TRUE(load->Finish());
  std::vector<std::string> got;
  auto it = odb->NewIter({"search:", "search;"});
  for (it->First(); it->Valid(); it->Next()) got.emplace_back(it->Key());
  EXPECT_EQ(got, built);
}

TEST_F(SearchRepoTest, FastSearchMatchesWholeTokens) {
  const std::string path = "C:\\Docs\\My_Report-2024 (final).docx";
  index({rec(path), rec("C:\\Docs\\other.txt")});

  // The query is cut and folded like a name, so word order, case and the separator used make no
  // difference: "report_final" asks for the same two tokens as "REPORT final".
  for (const char* q : {"final report", "REPORT final", "report_final", "docx"}) {
    auto r = repo_->FastSearch(ctx_, q, {}, 10, 0);
    ASSERT_TRUE(r) << q;
    EXPECT_EQ(pathsOf(r->files), std::vector<std::string>{path}) << q;
    EXPECT_EQ(r->total, 1) << q;
  }
  // "rep" is only the start of the token "report", which is not enough for the token search.
  auto part = repo_->FastSearch(ctx_, "rep", {}, 10, 0);
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->files.empty()) << "whole tokens only";
  EXPECT_EQ(part->total, 0);
  auto scan = repo_->Search(ctx_, "rep", {}, "", "", 10, 0);
  ASSERT_TRUE(scan);
  EXPECT_EQ(pathsOf(scan->files), std::vector<std::string>{path}) << "the full scan finds a part of the name";

  // A file must have all the tokens of the query. "final" alone would match, but "missing" has no
  // keys, so the result is empty.
  auto none = repo_->FastSearch(ctx_, "final missing", {}, 10, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);

  // A query of separators leaves no tokens and finds nothing. This differs from the empty string,
  // which lists the newest files.
  auto separators = repo_->FastSearch(ctx_, "--", {}, 10, 0);
  ASSERT_TRUE(separators);
  EXPECT_TRUE(separators->files.empty());
  EXPECT_EQ(separators->total, 0);
}

TEST_F(SearchRepoTest, FastSearchSkipsStaleKeysButCountsThem) {
  // Makes two kinds of stale key: one file keeps its record as a tombstone, the other loses its
  // record altogether. Neither call removes the search keys, so both paths are still candidates
  // for "budget".
  index({rec("C:\\gone\\budget.xlsx"), rec("C:\\old\\budget.xlsx")});
  ASSERT_TRUE(repo_->Records().MarkDeleted("C:\\gone\\budget.xlsx"));
  ASSERT_TRUE(repo_->Records().Delete("C:\\old\\budget.xlsx"));
  auto r = repo_->FastSearch(ctx_, "budget", {}, 10, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->files.empty());
  EXPECT_EQ(r->total, 2) << "the total counts candidates before stale keys are removed";
}

TEST_F(SearchRepoTest, FastSearchOrderAndPaging) {
  std::vector<FileIndexRecord> records;
  // The paths are stored out of order on purpose for the check below, which expects path order
  // whatever the order of insertion.
  for (const char* p : {"C:\\e\\plan.txt", "C:\\a\\plan.txt", "D:\\plan.txt", "C:\\c\\plan.txt", "C:\\b\\plan.txt",
                        "C:\\d\\plan.txt"})
    records.push_back(rec(p));
  index(records);

  // The arguments are limit 3, then offset 2. Sorted by path the candidates are a, b, c, d, e
  // under C: and then D:\plan.txt, so skipping two and taking three gives c, d and e. The total
  // still counts all six.
  auto page = repo_->FastSearch(ctx_, "plan", {}, 3, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(pathsOf(page->files), (std::vector<std::string>{"C:\\c\\plan.txt", "C:\\d\\plan.txt", "C:\\e\\plan.txt"}));
  EXPECT_EQ(page->total, 6);

  auto one = repo_->FastSearch(ctx_, "plan", {}, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(pathsOf(one->files), std::vector<std::string>{"C:\\a\\plan.txt"}) << "a limit below 1 lets one through";

  SearchFilters d;
  // The filter narrows the files returned but not the total, which stays at the six candidates
  // that have the token.
  d.Drives = {"D:"};
  auto filtered = repo_->FastSearch(ctx_, "plan", d, 10, 0);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(pathsOf(filtered->files), std::vector<std::string>{"D:\\plan.txt"});
  EXPECT_EQ(filtered->total, 6);
}

TEST_F(SearchRepoTest, FastSearchIntersectsLargeAndSmallTokenSets) {
  std::vector<FileIndexRecord> records;
  for (int i = 0; i < 5000; ++i) {
    records.push_back(rec("C:\\d" + std::to_string(i % 7) + "\\f" + std::to_string(i) + " common.txt"));
  }
  // Adds one file with "common" but without "txt". The token sets then hold 5001 paths for
  // "common", 5000 for "txt" and one each for "f17" and "md".
  records.push_back(rec("C:\\x\\common.md"));
  index(records);
  struct Case {
    const char* q;
    int64_t total;
    size_t files;
  };
  // Total is the full size of the intersection, while files is capped by the limit of 100 passed
  // below. Repeating a token or changing the order of the tokens must not alter either number.
  const Case cases[] = {
      {"common txt", 5000, 100},   // two large sets
      {"txt COMMON txt", 5000, 100},
      {"common f17", 1, 1},        // a small set checked against a large one
      {"f17 common", 1, 1},
      {"f17 md", 0, 0},
      {"common md", 1, 1},
      {"nothing common", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = repo_->FastSearch(ctx_, c.q, {}, 100, 0);
    ASSERT_TRUE(r) << c.q;
    EXPECT_EQ(r->total, c.total) << c.q;
    EXPECT_EQ(r->files.size(), c.files) << c.q;
  }
  // File 17 lies in folder d3 because 17 % 7 is 3.
  auto f17 = repo_->FastSearch(ctx_, "common f17", {}, 10, 0);
  EXPECT_EQ(pathsOf(f17->files), std::vector<std::string>{"C:\\d3\\f17 common.txt"});
}

TEST_F(SearchRepoTest, EmptyQueryListsNewestFirstInBothSearches) {
  // The temp file and the log have the latest times, 400 and 500, so they would head both lists if
  // the noise rules were not applied.
  index({rec("C:\\old.txt", 100), rec("C:\\new.txt", 300), rec("C:\\mid.txt", 200),
         rec("C:\\Users\\A\\AppData\\Local\\Temp\\t.txt", 400), rec("C:\\x.LOG", 500)});
  auto fast = repo_->FastSearch(ctx_, "", {}, 10, 0);
  auto scan = repo_->Search(ctx_, "", {}, "", "", 10, 0);
  ASSERT_TRUE(fast);
  ASSERT_TRUE(scan);
  const std::vector<std::string> want = {"C:\\new.txt", "C:\\mid.txt", "C:\\old.txt"};
  EXPECT_EQ(pathsOf(fast->files), want);
  EXPECT_EQ(pathsOf(scan->files), want) << "noise paths and extensions are never listed";
  // For the empty query the total leaves out noise files: five are stored and three are counted. A
  // token query instead counts its candidates before filtering.
  EXPECT_EQ(fast->total, 3);
}

TEST_F(SearchRepoTest, SearchSortsAndPages) {
  // The last two files share name, size and time, so only their paths can order them.
  index({rec("C:\\x\\Zeta.txt", 1, 5), rec("C:\\x\\alpha.txt", 2, 50), rec("C:\\b\\a.txt", 3, 7),
         rec("C:\\a\\a.txt", 3, 7)});
  struct Case {
    const char* by;
    const char* order;
    std::vector<std::string> want;
  };
  // Names compare by byte, which puts "Zeta" before "a.txt" when ascending. Ties go by ascending
  // path in both directions, so C:\a stays ahead of C:\b under "desc" too. "modified" with "ASC"
  // in capitals still lists the newest first, as does "relevance" with an empty order.
  const Case cases[] = {
      {"name", "asc", {"C:\\x\\Zeta.txt", "C:\\a\\a.txt", "C:\\b\\a.txt", "C:\\x\\alpha.txt"}},
      {"name", "desc", {"C:\\x\\alpha.txt", "C:\\a\\a.txt", "C:\\b\\a.txt", "C:\\x\\Zeta.txt"}},
      {"size", "asc", {"C:\\x\\Zeta.txt", "C:\\a\\a.txt", "C:\\b\\a.txt", "C:\\x\\alpha.txt"}},
      {"modified", "ASC", {"C:\\a\\a.txt", "C:\\b\\a.txt", "C:\\x\\alpha.txt", "C:\\x\\Zeta.txt"}},
      {"relevance", "", {"C:\\a\\a.txt", "C:\\b\\a.txt", "C:\\x\\alpha.txt", "C:\\x\\Zeta.txt"}},
  };
  for (const auto& c : cases) {
    auto r = repo_->Search(ctx_, "", {}, c.by, c.order, 10, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(pathsOf(r->files), c.want) << c.by << " " << c.order;
  }

  // Limit 2 and offset 1 skip Zeta.txt and stop before alpha.txt. The total counts all four
  // matches, not the page.
  auto mid = repo_->Search(ctx_, ".txt", {}, "name", "asc", 2, 1);
  ASSERT_TRUE(mid);
  EXPECT_EQ(pathsOf(mid->files), (std::vector<std::string>{"C:\\a\\a.txt", "C:\\b\\a.txt"}));
  EXPECT_EQ(mid->total, 4);
  // An offset equal to the number of matches and one beyond it both give an empty page without an
  // error, and the total is unchanged.
  for (int64_t offset : {4, 9}) {
    auto past = repo_->Search(ctx_, "", {}, "", "", 10, offset);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->files.empty());
    EXPECT_EQ(past->total, 4);
  }
  // Sorts a list without any store. Descending by name puts both "n" entries before "M", and their
  // tie is settled by ascending path.
  std::vector<FileInfo> direct = {{.Path = "b", .Name = "n"}, {.Path = "a", .Name = "n"}, {.Path = "c", .Name = "M"}};
  SearchRepo::SortResults(direct, "name", "desc");
  EXPECT_EQ(pathsOf(direct), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<FileInfo> empty;
  SearchRepo::SortResults(empty, "name", "asc");
  EXPECT_TRUE(empty.empty());

  // Here a limit of 0 returns no files but still reports the total, whereas the token search
  // raises such a limit to one.
  auto zero = repo_->Search(ctx_, "", {}, "", "", 0, 0);
  EXPECT_TRUE(zero->files.empty());
  EXPECT_EQ(zero->total, 4);
}

TEST_F(SearchRepoTest, SearchLooksInsideNameAndPath) {
  index({rec("C:\\Projects\\项目计划.docx"), rec("C:\\Music\\Song.MP3"), rec("C:\\Ärger\\x.txt")});
  struct Case {
    const char* q;
    std::vector<std::string> want;
  };
  // A match may begin anywhere in the name or the path. "projects\" can only match the path, since
  // it contains the separator.
  const Case cases[] = {
      {"项目", {"C:\\Projects\\项目计划.docx"}},
      {"SONG", {"C:\\Music\\Song.MP3"}},
      {"projects\\", {"C:\\Projects\\项目计划.docx"}},
      // The key test folds only A to Z, so a non-ASCII capital in the path hides the match.
      {"ärger", {}},
  };
  for (const auto& c : cases) {
    auto r = repo_->Search(ctx_, c.q, {}, "name", "asc", 10, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(pathsOf(r->files), c.want) << c.q;
  }
}

TEST_F(SearchRepoTest, SharedFilterRules) {
  auto folder = rec("C:\\Docs", 1000, 0, "directory");
  struct Case {
    const char* name;
    FileIndexRecord r;
    SearchFilters f;
    bool want;
  };
  // Size 100 and time 1000 sit right at the limits below: a minimum size of 100 and an end date of
  // 1000 keep the file, while a maximum of 99 and a start date of 1001 drop it.
  auto pdf = rec("C:\\a\\b.pdf", 1000, 100);
  SearchFilters none;
  // Drives are compared exactly, so "c:" does not match "C:". File types ignore case, so ".PDF"
  // does match ".pdf".
  SearchFilters lower_drive{.Drives = {"c:"}};
  SearchFilters upper_drive{.Drives = {"C:"}};
  SearchFilters pdf_type{.FileTypes = {".PDF"}};
  // A folder has an empty extension. It passes a type filter only if the list contains an empty
  // entry.
  SearchFilters empty_type{.FileTypes = {".txt", ""}};
  SearchFilters min100{.MinSize = 100};
  SearchFilters max99{.MaxSize = 99};
  SearchFilters date_to{.DateTo = 1000};
  SearchFilters date_from{.DateFrom = 1001};
  const Case cases[] = {
      {"plain", pdf, none, true},
      {"drive in lower case", pdf, lower_drive, false},
      {"drive exact", pdf, upper_drive, true},
      {"type in capitals", pdf, pdf_type, true},
      {"folder with types", folder, pdf_type, false},
      {"folder with an empty type", folder, empty_type, true},
      {"min size equal", pdf, min100, true},
      {"max size below", pdf, max99, false},
      {"date to equal", pdf, date_to, true},
      {"date from after", pdf, date_from, false},
      {"recycle bin", rec("C:\\$Recycle.Bin\\x.txt"), none, false},
      {"recycle bin with a dotted capital I", rec("C:\\$RECYCLE.B\u0130N\\x.txt"), none, false},
      {"Chinese path", rec("C:\\项目\\资料\\x.txt"), none, true},
      {"windows temp", rec("C:\\Windows\\Temp\\x.txt"), none, false},
      {"ntuser", rec("C:\\Users\\A\\NTUSER.DAT"), none, false},
      {"noise extension", rec("C:\\a\\x.CRDOWNLOAD"), none, false},
      {"log", rec("D:\\x.log"), none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterFileRecord(c.r, c.f), c.want) << c.name;

  // FilterFile looks the record up by path, and a path without a record is rejected even with no
  // filters set.
  EXPECT_FALSE(repo_->FilterFile("C:\\none.txt", {}));
  auto t = rec("C:\\tomb.txt");
  t.Deleted = true;
  ASSERT_TRUE(repo_->Records().Set(t));
  EXPECT_TRUE(repo_->FilterFile("C:\\tomb.txt", {})) << "a tombstone's fields decide";
  // The same tombstone fails a type filter, so its extension ".txt" is really compared.
  EXPECT_FALSE(repo_->FilterFile("C:\\tomb.txt", pdf_type));
}

// The noise rules as plainly as they can be put: the whole path and the extension lower-cased, then
// each fragment looked for.
bool plainNoise(const FileIndexRecord& r) {
  // A fragment may occur anywhere in the path and must be written in lower case to be found. A
  // leading backslash ties it to the start of a segment, but its end is open: "\windows\temp" also
  // matches a folder whose name merely begins with "temp".
  static const std::vector<std::string> fragments = {
      "$recycle.bin",
      "system volume information",
      "\\appdata\\local\\temp",
      "\\appdata\\local\\packages",
      "\\appdata\\local\\microsoft\\windows\\explorer",
      "\\appdata\\local\\crashdumps",
      "\\appdata\\local\\d3dscache",
      "\\appdata\\local\\fontcache",
      "\\appdata\\locallow",
      "\\appdata\\roaming\\microsoft\\windows\\recent",
      "\\appdata\\local\\microsoft\\windows\\inetcache",
      "\\appdata\\local\\google\\chrome\\user data\\default\\cache",
      "\\appdata\\local\\microsoft\\edge\\user data\\default\\cache",
      "\\appdata\\local\\mozilla\\firefox\\profiles",
      "\\appdata\\local\\microsoft\\windows\\history",
      "\\appdata\\local\\microsoft\\windows\\temporary internet files",
      "\\windows\\prefetch",
      "\\windows\\temp",
      "\\windows\\serviceprofiles",
      "ntuser.dat",
      "\\usrdat",
      "\\usrclass.dat",
      "thumbcache",
      "iconcache",
      "\\appdata\\local\\iconcache",
  };
  // Compared as a whole, dot included: ".log" is noise and ".logs" is not.
  static const std::vector<std::string> extensions = {
      ".tmp", ".temp", ".log", ".bak", ".cache", ".thumbs.db", ".ds_store",
      ".swp", ".swo",  ".~",   ".part", ".crdownload", ".download",
  };
  const std::string lower = text::ToLower(r.Path);
  for (const auto& f : fragments)
    if (lower.find(f) != std::string::npos) return true;
  const std::string ext = text::ToLower(r.Extension);
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

TEST(NoiseRulesTest, AnswerAsTheWholePathLowerCasedDoes) {
  struct Case {
    std::string path, ext;
    bool want;
  };
  // Many rows come in pairs around a boundary, such as "$Recycle.Bin" and the same text one letter
  // short. The Kelvin sign U+212A folds to k and completes "packages", while U+212B does not.
  // Forward slashes do not stand in for backslashes.
  const Case cases[] = {
      {"C:\\$Recycle.Bin\\x.txt", ".txt", true},
      {"$RECYCLE.BIN", "", true},
      {"C:\\$Recycle.Bi", "", false},
      {"C:\\$RECYCLE.B\u0130N\\x.txt", ".txt", true},
      {"D:\\System Volume Information", "", true},
      {"D:\\System  Volume Information", "", false},
      {"C:\\Users\\a\\AppData\\Local\\Temp\\x", "", true},
      {"C:\\Users\\a\\APPDATA\\LOCAL\\PACKAGES", "", true},
      {"C:\\Users\\a\\AppData\\Local\\Pac\u212Aages\\x", "", true},
      {"C:\\Users\\a\\AppData\\Local\\Pac\u212Bages\\x", "", false},
      {"C:\\Users\\a\\AppData\\LocalLow\\x", "", true},
      {"C:\\Users\\a\\AppData\\Loca\\Low", "", false},
      {"C:\\Users\\a\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache\\f_01", "", true},
      {"C:\\Users\\a\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cach", "", false},
      {"C:\\Windows\\Prefetch\\A.pf", ".pf", true},
      {"C:\\Windows\\Temp", "", true},
      {"C:\\Windows\\Tem", "", false},
      {"C:\\Users\\A\\NTUSER.DAT", ".dat", true},
      {"C:\\Users\\A\\NTUSER.DA", ".da", false},
      {"C:\\USRDAT", "", true},
      {"C:\\a\\UsrClass.dat", ".dat", true},
      {"C:\\a\\thumbcache_32.db", ".db", true},
      {"C:\\a\\IconCache.db", ".db", true},
      {"C:\\a\\\u0130conCache.db", ".db", true},
      {"C:\\项目\\资料\\x.txt", ".txt", false},
      {"C:\\项目\\THUMBCACHE", "", true},
      {"/home/a/appdata/local/temp", "", false},
      {"C:\\a\\x.CRDOWNLOAD", ".CRDOWNLOAD", true},
      {"C:\\a\\x.Log", ".Log", true},
      {"C:\\a\\x.logs", ".logs", false},
      {"C:\\a\\.DS_Store", ".DS_Store", true},
      {"C:\\a\\x.~", ".~", true},
      {"C:\\a\\x", "", false},
      {"C:\\a\\x.T\u00c9MP", ".T\u00c9MP", false},
      {"C:\\a\\x.averyveryverylongextension", ".averyveryverylongextension", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    FileIndexRecord r;
    r.Path = c.path;
    // The extension is passed as written, capitals included, so the check has to fold it itself.
    r.Extension = c.ext;
    EXPECT_EQ(IsNoiseRecord(r), c.want) << c.path << " " << c.ext;
    // Comparing with the plain version as well ties it to the hand-written answers before the
    // random sweep relies on it.
    EXPECT_EQ(IsNoiseRecord(r), plainNoise(r)) << c.path << " " << c.ext;
  }

  // Paths made of pieces of the fragments in mixed case, cut and joined anywhere, so that near
  // misses and overlaps come up as often as hits.
  const std::vector<std::string> pieces = {
      "\\",      "AppData", "appdata", "\\Local",   "\\LOCAL",  "\\Temp",      "temp",    "\\Windows", "Prefetch",
      "$Recycle", ".Bin",   "ntuser",  ".DAT",      "ThumbCache", "iconcache", "\u0130",  "\u212A",    "Pac",
      "kages",   "ages",    "low",     "Low",       "\\usr",    "class",       "dat",     "项目",      "x",
      ".log",    ".tmp",    "System Volume ", "Information", "\\Microsoft", "\\Windows\\", "Recent", "\\Roaming",
  };
  std::mt19937 rng(7);
  int noisy = 0;
  for (int i = 0; i < 20000; ++i) {
    FileIndexRecord r;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) r.Path += pieces[rng() % pieces.size()];
    // Cuts about a third of the paths at a random byte, from empty to full length. The cut can
    // fall inside a multi-byte character, so invalid UTF-8 is covered too.
    if (rng() % 3 == 0) r.Path.resize(rng() % (r.Path.size() + 1));
    // The extension comes from the same pieces, of which just ".log" and ".tmp" are noise
    // extensions. About half the records have none.
    if (rng() % 2 == 0) r.Extension = pieces[rng() % pieces.size()];
    const bool want = plainNoise(r);
    noisy += want;
    // Stops at the first difference and prints the path and extension that caused it.
    ASSERT_EQ(IsNoiseRecord(r), want) << r.Path << " " << r.Extension;
  }
  // The two bounds are 10 and 90 percent of the 20000 records.
  EXPECT_GT(noisy, 2000) << "the sweep must meet noise often";
  EXPECT_LT(noisy, 18000) << "and miss it often";
}

TEST_F(SearchRepoTest, GetFilesByPathsKeepsOrderAndRepeats) {
  index({rec("C:\\a.txt"), rec("C:\\b.txt")});
  // The result follows the request: a repeated path is returned twice, and a path without a record
  // is left out without an error.
  auto r = repo_->GetFilesByPaths(ctx_, {"C:\\b.txt", "C:\\a.txt", "C:\\missing", "C:\\b.txt"});
  ASSERT_TRUE(r);
  EXPECT_EQ(pathsOf(*r), (std::vector<std::string>{"C:\\b.txt", "C:\\a.txt", "C:\\b.txt"}));
  EXPECT_TRUE(repo_->GetFilesByPaths(ctx_, {}).value().empty());

  // Cancels a context derived from ctx_ before the calls start. Each of the three reads must then
  // return the cancellation error, not an empty result that would look like no match.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto e = repo_->GetFilesByPaths(cancelled, {"C:\\a.txt"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "context canceled");
  auto s = repo_->Search(cancelled, "", {}, "", "", 10, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  auto f = repo_->FastSearch(cancelled, "a", {}, 10, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "context canceled");
}

TEST_F(SearchRepoTest, WalksCarryTheFullTextFlag) {
  auto a = rec("C:\\a.txt");
  // The flag is set before the record is stored, so the walk has to read it back from the store.
  a.FTSIndexed = true;
  auto d = rec("C:\\d", 1, 0, "directory");
  index({a, rec("C:\\b.txt"), d});
  ASSERT_TRUE(repo_->Records().MarkDeleted("C:\\b.txt"));
  std::vector<std::pair<std::string, bool>> seen;
  ASSERT_TRUE(repo_->IterateAllWithFTSStatus(ctx_, [&](const FileInfo& f, bool fts) {
    seen.emplace_back(f.Path, fts);
    EXPECT_EQ(f.IsDirectory, f.Path == "C:\\d");
    return Ok();
  }));
  // The walk goes in path order and passes over the tombstone of b.txt. The folder is included,
  // with its flag still false.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"C:\\a.txt", true}, {"C:\\d", false}}));
  ASSERT_TRUE(repo_->MarkFTSIndexed({"C:\\d"}));
  int flagged = 0;
  ASSERT_TRUE(repo_->IterateAll(ctx_, [&](const FileInfo& f) {
    // Counts the visited files that have a path, whatever their full-text flag. The two are a.txt
    // and the folder.
    flagged += f.Path.empty() ? 0 : 1;
    return Ok();
  }));
  EXPECT_EQ(flagged, 2);
  EXPECT_TRUE(repo_->Records().Get("C:\\d").value()->FTSIndexed);
}

TEST_F(SearchRepoTest, FileCountIsCachedUntilInvalidated) {
  EXPECT_EQ(repo_->GetFileCount().value(), 0);
  ASSERT_TRUE(repo_->Records().Set(rec("C:\\1")));
  EXPECT_EQ(repo_->GetFileCount().value(), 1) << "a count of 0 is never served from the cache";

  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(repo_->Records().Set(rec("C:\\" + std::to_string(i))));
  repo_->InvalidateFileCount();
  EXPECT_EQ(repo_->GetFileCount().value(), 5);
  // One file is added and one removed, so the true count is 5 both before and after.
  ASSERT_TRUE(repo_->Records().Set(rec("C:\\6")));
  ASSERT_TRUE(repo_->Records().MarkDeleted("C:\\1"));
  EXPECT_EQ(repo_->GetFileCount().value(), 5) << "served from the cache";
  repo_->InvalidateFileCount();
  EXPECT_EQ(repo_->GetFileCount().value(), 5) << "6 live minus one tombstone";
  // Six files are live after this write. The count of 5 below can therefore only come from the
  // cache, as nothing has marked it stale.
  ASSERT_TRUE(repo_->Records().Set(rec("C:\\7")));
  EXPECT_EQ(repo_->GetFileCount().value(), 5);
}

// Callers at the same time may share one scan; a caller that comes after a write and its stale mark
// still sees the write, whether or not an older scan is running then.
TEST_F(SearchRepoTest, ConcurrentFileCountsAgreeAndSeeEarlierWrites) {
  std::vector<FileIndexRecord> records;
  // With this many records a scan is long enough for callers started together to be likely to
  // overlap.
  for (int i = 0; i < 20000; ++i) records.push_back(rec("C:\\f\\" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(repo_->Records().BatchInsert(records));
  int64_t expected = 20000;
  for (int round = 0; round < 6; ++round) {
    repo_->InvalidateFileCount();
    // A slot left at -1 was not written and -2 means the call failed; neither can equal the
    // expected count. Each thread writes its own slot, so no lock is needed.
    std::vector<int64_t> got(4, -1);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < got.size(); ++i)
      callers.emplace_back([&, i] { got[i] = repo_->GetFileCount().value_or(-2); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(got, std::vector<int64_t>(got.size(), expected)) << "round " << round;

    // A count still scanning the store as it was must not answer the call after the write.
    std::thread older([&] { (void)repo_->GetFileCount(); });
    // Even rounds add a file and odd rounds mark one deleted, so the expected count swings between
    // 20001 and 20000 and a stale answer is off by one.
    if (round % 2 == 0) {
      ASSERT_TRUE(repo_->Records().Set(rec("C:\\g\\" + std::to_string(round) + ".txt")));
      ++expected;
    } else {
      ASSERT_TRUE(repo_->Records().MarkDeleted("C:\\f\\" + std::to_string(round) + ".txt"));
      --expected;
    }
    // Comes after the write, so a count asked for from here on must include it, even if the older
    // scan began before the write.
    repo_->InvalidateFileCount();
    EXPECT_EQ(repo_->GetFileCount().value(), expected) << "round " << round;
    older.join();
    // The older scan has ended by now. Its result must not have replaced the newer count in the
    // cache.
    EXPECT_EQ(repo_->GetFileCount().value(), expected) << "round " << round << ", from the cache";
  }
}

TEST_F(SearchRepoTest, HistoryRules) {
  EXPECT_TRUE(repo_->GetHistory(0).value().empty());
  for (const char* q : {"c", "b", "a"}) ASSERT_TRUE(repo_->AddToHistory(q));
  EXPECT_EQ(repo_->GetHistory(0).value(), (std::vector<std::string>{"a", "b", "c"}));
  // Adding an entry that is already listed moves it to the front and does not store it twice.
  ASSERT_TRUE(repo_->AddToHistory("b"));
  EXPECT_EQ(repo_->GetHistory(0).value(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(db_->Get(kHistoryKey).value(), R"(["b","a","c"])");

  // Counts down so that q1 is the newest. These ten entries push out a, b and c, because the list
  // holds ten at most.
  for (int i = 10; i >= 1; --i) ASSERT_TRUE(repo_->AddToHistory("q" + std::to_string(i)));
  const auto ten = repo_->GetHistory(0).value();
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), "q1");
  EXPECT_EQ(ten.back(), "q10");
  ASSERT_TRUE(repo_->AddToHistory("x"));
  auto after = repo_->GetHistory(0).value();
  ASSERT_EQ(after.size(), 10u);
  EXPECT_EQ(after.front(), "x");
  EXPECT_EQ(after[9], "q9") << "x and the first nine stay";
  // A positive limit takes that many entries from the newest end, while 0 returns the whole list.
  EXPECT_EQ(repo_->GetHistory(3).value(), (std::vector<std::string>{"x", "q1", "q2"}));

  ASSERT_TRUE(repo_->ClearHistory());
  ASSERT_TRUE(repo_->ClearHistory()) << "a missing key is no error";
  ASSERT_TRUE(repo_->AddToHistory(" Mixed <Case> "));
  EXPECT_EQ(repo_->GetHistory(0).value(), std::vector<std::string>{" Mixed <Case> "}) << "stored exactly";
  ASSERT_TRUE(repo_->RemoveHistory(" Mixed <Case> "));
  // Removing the last entry stores the JSON text null and keeps the key. Reading it back gives an
  // empty list, not an error.
  EXPECT_EQ(db_->Get(kHistoryKey).value(), "null");
  EXPECT_TRUE(repo_->GetHistory(0).value().empty());

  ASSERT_TRUE(repo_->ClearHistory());
  ASSERT_TRUE(repo_->RemoveHistory("nothing"));
  EXPECT_EQ(db_->Get(kHistoryKey).value(), "null") << "null is written also when the key did not exist";

  // Valid JSON of the wrong shape makes reading, adding and removing fail. Adding and removing
  // must fail before they write, so that the stored text survives.
  ASSERT_TRUE(db_->Set(kHistoryKey, R"({"not":"a list"})"));
  EXPECT_FALSE(repo_->GetHistory(0));
  EXPECT_FALSE(repo_->AddToHistory("y"));
  EXPECT_FALSE(repo_->RemoveHistory("y"));
  EXPECT_EQ(db_->Get(kHistoryKey).value(), R"({"not":"a list"})") << "nothing is written over it";
}

TEST_F(SearchRepoTest, SearchByPrefix) {
  index({rec("C:\\Report.txt"), rec("C:\\Reporter.doc"), rec("C:\\x\\report.md"), rec("C:\\other.txt")});
  auto all = repo_->SearchByPrefix("REP", 0);
  ASSERT_TRUE(all);
  // The order is by token and then by path. Both "report" files precede "reporter" because ':'
  // sorts before 'e' in the stored keys, and "C:\Report.txt" precedes "C:\x" because 'R' sorts
  // before 'x'. A limit of 0 means no limit.
  EXPECT_EQ(*all, (std::vector<std::string>{"C:\\Report.txt", "C:\\x\\report.md", "C:\\Reporter.doc"}));
  EXPECT_EQ(repo_->SearchByPrefix("rep", 2).value().size(), 2u);
  EXPECT_TRUE(repo_->SearchByPrefix("zzz", 0).value().empty());
}

// Until the file table loads, writers pay nothing for it; the load must still miss no write of
// writers that run through its start on several threads.
TEST_F(SearchRepoTest, FileTableStartedWhileWritersRunHoldsWhatTheStoreHolds) {
  db_->SetBatchCommitObserver(nullptr);  // written from several threads below
  std::vector<FileIndexRecord> base;
  for (int i = 0; i < 3000; ++i) base.push_back(rec("C:\\base\\f" + std::to_string(i) + ".txt", 1000 + i));
  ASSERT_TRUE(repo_->Records().BatchInsert(base));

  // Counts finished rounds over all three writers, so the table can be started after some writes
  // are done and others are still to come.
  std::atomic<int> batches{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 3; ++t) {
    // The writer number is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int b = 0; b < 40; ++b) {
        std::vector<FileIndexRecord> recs;
        for (int i = 0; i < 50; ++i)
          recs.push_back(rec("D:\\w" + std::to_string(t) + "\\b" + std::to_string(b) + "-" + std::to_string(i) + ".md"));
        ASSERT_TRUE(repo_->Records().BatchInsert(recs));
        // Each writer deletes its own 40 base files: numbers 0 to 39, 1000 to 1039 and 2000 to
        // 2039. The ranges do not overlap, so exactly 120 files are gone at the end.
        ASSERT_TRUE(repo_->Records().MarkDeleted(base[static_cast<size_t>(t * 1000 + b)].Path));
        batches.fetch_add(1);
      }
    });
  }
  while (batches.load() < 6) std::this_thread::yield();
  repo_->StartFileTable();
  // Destroying the jthreads joins them, so all writes are finished before the table is compared
  // with the store.
  writers.clear();
  ASSERT_TRUE(repo_->Table().WaitReady());

  std::vector<std::string> live;
  // The store's own walk is the reference. It skips tombstones and gives the paths in the order
  // used for the lookup below.
  ASSERT_TRUE(repo_->Records().IterateAll([&](const FileIndexRecord& r) -> Status {
    live.push_back(r.Path);
    return Ok();
  }));
  // 3000 base files less 120 deleted, plus 3 writers with 40 batches of 50, make 8880.
  ASSERT_EQ(live.size(), 3000u - 120u + 3u * 40u * 50u);
  EXPECT_EQ(repo_->Table().LiveCount(), static_cast<int64_t>(live.size()));
  auto found = repo_->Table().Lookup(live, nullptr);
  ASSERT_TRUE(found.has_value());
  // The lookup must return each live path once and in the order asked, so a write missed during
  // the load shows up as a gap.
  EXPECT_EQ(pathsOf(found->files), live);
  // One deleted file from each writer, two from the start of a range and one from the end. The
  // lookup still returns a value, but with no files in it.
  auto gone = repo_->Table().Lookup({base[0].Path, base[1039].Path, base[2000].Path}, nullptr);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(pathsOf(gone->files), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace pelora::storage
