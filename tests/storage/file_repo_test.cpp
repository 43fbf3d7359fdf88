/*
 * Checks how file index records are stored in and read from a key-value database, looking both at
 * what IndexRepo returns and at the raw bytes it leaves behind. Records come from one helper with
 * fixed field values, so the same path gives the same record and the same encoded bytes each time.
 * The shared fixture opens a new database per test, puts a repository over it and logs batch
 * commits; the tombstone tests build their own stores, because there the order of opening, writing
 * and creating the repository is what matters. For bulk inserts the expected result is worked out
 * the slow way, by reading, decoding and encoding single records, and then compared with what the
 * insert stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/errors/codes.h"
#include "runtime/clock.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "storage/database/db.h"
#include "storage/repository/generation.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using foundation::FileIndexRecord;

// The name is whatever follows the last separator of either kind, so "/home/u/a.txt" gives "a.txt"
// and a path without separators is its own name. LowerPath and LowerName are plain copies with
// their case unchanged; tests that depend on lower case overwrite them. All times are constants,
// which lets tests compare whole records and encoded bytes.
FileIndexRecord rec(const std::string& path, const std::string& type = "file") {
  FileIndexRecord r;
  r.Path = path;
  const auto slash = path.find_last_of("\\/");
  r.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  r.LowerPath = path;
  r.LowerName = r.Name;
  r.Size = 10;
  r.ModifiedTime = 1700000000000;
  r.FileType = type;
  r.Drive = DriveOfPath(path);
  r.IndexedAt = 1700000000001;
  return r;
}

class FileRepoTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body does not run with an empty db_.
  void SetUp() override {
    auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The log holds batch commits only. A single Set adds no entry, which is why tests can store
    // records first and still expect an exact list of commits afterwards.
    db_->SetBatchCommitObserver([this](size_t ops, bool sync) { commits_.emplace_back(ops, sync); });
    repo_ = std::make_unique<IndexRepo>(db_, clock_);
  }

  // Goes through Set, so it replaces a live record at the same path and leaves commits_ untouched.
  // A failed assertion returns from this helper only; the calling test carries on.
  void tombstone(const std::string& path) {
    auto r = rec(path);
    r.Deleted = true;
    r.DeletedAt = 5;
    ASSERT_TRUE(repo_->Set(r));
  }

  // Members are destroyed in reverse order, so the repository goes first, then this handle on the
  // database, and the directory holding its files last.
  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<storage::DB> db_;
  std::unique_ptr<IndexRepo> repo_;
  std::vector<std::pair<size_t, bool>> commits_;
};

// A key is "file:", the drive, another ":" and then the path exactly as given. The drive is
// upper-cased but the path is not, so "c:\x" becomes "file:C::c:\x". Paths without a drive letter,
// such as network shares and Unix paths, leave the drive part empty.
TEST_F(FileRepoTest, KeysFollowDriveAndExactPath) {
  ASSERT_TRUE(repo_->Set(rec("C:\\Users\\a.txt")));
  ASSERT_TRUE(repo_->Set(rec("\\\\srv\\share\\x")));
  EXPECT_TRUE(db_->Get("file:C::C:\\Users\\a.txt"));
  EXPECT_TRUE(db_->Get("file::\\\\srv\\share\\x"));

  EXPECT_EQ(DriveOfPath("c:\\x"), "C:");
  EXPECT_EQ(FileKeyForPath("c:\\x"), "file:C::c:\\x");
  EXPECT_EQ(FileKeyForPath("/home/a"), "file::/home/a");

  auto found = repo_->Get("C:\\Users\\a.txt");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Path, "C:\\Users\\a.txt");
  // Both spellings fall under drive "C:", but the path bytes differ. The lookup itself succeeds
  // and holds no value: absence is not an error.
  auto other_case = repo_->Get("c:\\users\\a.txt");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(other_case->has_value()) << "paths differing in case are different records";
  auto missing = repo_->Get("C:\\none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(repo_->Exists("C:\\none").value());
  EXPECT_TRUE(repo_->Exists("C:\\Users\\a.txt").value());
}

TEST_F(FileRepoTest, NamesThatAreNotUtf8KeepTheirBytesForTheDisk) {
  const std::string bad = "/home/u/r\xE9sum\xE9.txt";  // Latin-1 bytes, legal in a Linux name
  const std::string fffd = "/home/u/keeps\xEF\xBF\xBD.txt";  // a real U+FFFD in the name
  ASSERT_TRUE(repo_->Set(rec(bad)));
  ASSERT_TRUE(repo_->Set(rec(fffd)));
  auto got = repo_->Get(bad);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Path, bad);
  EXPECT_EQ((*got)->Name, "r\xE9sum\xE9.txt");
  auto many = repo_->GetMany({bad, fffd});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at(bad).Path, bad);
  EXPECT_EQ(many.at(fffd).Path, fffd);
  std::vector<std::string> walked;
  ASSERT_TRUE(repo_->IterateAll([&](const FileIndexRecord& r) -> Status {
    walked.push_back(r.Path);
    return Ok();
  }));
  // After the common "/home/u/", 'k' sorts before 'r', so the name with the real U+FFFD comes
  // first although it was stored second.
  EXPECT_EQ(walked, (std::vector<std::string>{fffd, bad}));  // key order
  // A second reader over the same database has to restore the original bytes as well, not only the
  // repository that wrote them.
  SearchRepo search(db_);
  std::vector<std::string> listed;
  ASSERT_TRUE(search.IterateAll(Context::Background(), [&](const foundation::FileInfo& f) -> Status {
    listed.push_back(f.Path);
    return Ok();
  }));
  EXPECT_EQ(listed, walked);
  // What the window gets stays valid text.
  EXPECT_NE(db_->Get(FileKeyForPath(bad))->find("\\ufffd"), std::string::npos);
}

TEST_F(FileRepoTest, TombstonesAreNotOverwrittenByBulkInsert) {
  tombstone("C:\\gone.txt");
  auto fresh = rec("C:\\gone.txt");
  fresh.Size = 99;
  auto other = rec("C:\\new.txt");
  auto twice = rec("C:\\new.txt");
  twice.Size = 7;
  // Three records go in and two operations come out: the tombstoned key is dropped, while both
  // records for new.txt stay in the batch and the later one takes effect.
  ASSERT_TRUE(repo_->BatchInsert({fresh, other, twice}));
  EXPECT_EQ(commits_, (std::vector<std::pair<size_t, bool>>{{2, false}})) << "one unsynced batch, tombstone skipped";

  auto kept = repo_->Get("C:\\gone.txt").value();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Deleted);
  // Size 10 comes from the tombstone and 99 would come from the fresh record, so this shows that
  // no field was merged in.
  EXPECT_EQ(kept->Size, 10);
  EXPECT_EQ(repo_->Get("C:\\new.txt").value()->Size, 7) << "a later record with the same key wins";

  // A single Set replaces the tombstone.
  ASSERT_TRUE(repo_->Set(fresh));
  auto replaced = repo_->Get("C:\\gone.txt").value();
  EXPECT_FALSE(replaced->Deleted);
  EXPECT_EQ(replaced->Size, 99);

  commits_.clear();
  // An empty insert succeeds without committing an empty batch.
  ASSERT_TRUE(repo_->BatchInsert({}));
  EXPECT_TRUE(commits_.empty());
}

// Every key and value of the file family, in key order.
std::vector<std::pair<std::string, std::string>> fileFamily(DB& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = db.NewIter(FileFamilyWalk());
  EXPECT_TRUE(it);
  // Key and value are copied into strings, so the result does not depend on where the iterator
  // stands or on its lifetime.
  for (it->First(); it->Valid(); it->Next()) out.emplace_back(std::string(it->Key()), std::string(it->Value()));
  return out;
}

TEST_F(FileRepoTest, BulkInsertStoresWhatRecordByRecordWritingWould) {
  // What is stored before the bulk writes, given to both stores: a tombstone of the repository, one
  // spelled with an escaped key, live records whose bytes hold "deleted" or an escape, garbage.
  auto live_word = rec("C:\\deleted items\\a.txt");
  // The literal is split because a hex escape takes in every hex digit that follows, and the "b"
  // of "break" would count as one. The three bytes are U+2028.
  auto live_escape = rec("C:\\line\xE2\x80\xA8" "break.txt");
  auto tomb = rec("C:\\gone.txt");
  tomb.Deleted = true;
  tomb.DeletedAt = 5;
  // The order matters: the checks at the end refer to the first two entries by index, the
  // repository's own tombstone and the one with the escaped key.
  const std::vector<std::pair<std::string, std::string>> before = {
      {FileKeyForRecord(tomb), foundation::MarshalFileIndexRecord(tomb)},
      {FileKeyForPath("C:\\esc.txt"), R"({"path":"C:\\esc.txt","\u0064eleted":true})"},
      {FileKeyForPath("C:\\not.txt"), R"({"path":"C:\\not.txt","deleted":false})"},
      {FileKeyForRecord(live_word), foundation::MarshalFileIndexRecord(live_word)},
      {FileKeyForRecord(live_escape), foundation::MarshalFileIndexRecord(live_escape)},
      {FileKeyForPath("C:\\bad.txt"), "{not json"},
  };
  testing::TempDir other_dir;
  auto other = DB::NewDB((other_dir / "pebble.db").string());
  ASSERT_TRUE(other) << other.error().Text();
  for (const auto& [k, v] : before) {
    ASSERT_TRUE(db_->Set(k, v));
    ASSERT_TRUE((*other)->Set(k, v));
  }

  // Three calls of records in no order, every stored key among them, some keys twice in a call.
  std::vector<std::vector<FileIndexRecord>> calls(3);
  for (const char* p : {"C:\\gone.txt", "C:\\esc.txt", "C:\\not.txt", "C:\\deleted items\\a.txt", "C:\\bad.txt"})
    calls[0].push_back(rec(p));
  calls[0].push_back(rec(live_escape.Path));
  // 7919 and 500 share no factor, so the first 500 numbers are all different and the last 200
  // repeat. A repeat is the same key only when the folder matches too: i = 2 and i = 502 both give
  // 338.txt under the C: folder, and having the same parity they land in the same call.
  for (int i = 0; i < 700; ++i) {
    auto r = rec((i % 3 == 0 ? "D:\\项目\\" : "C:\\dir \"q\"\\") + std::to_string((i * 7919) % 500) + ".txt");
    // The size tells repeated keys apart, so the comparison also shows that the later record of a
    // call won.
    r.Size = i;
    calls[1 + i % 2].push_back(std::move(r));
  }
  calls[2].push_back(rec("E:\\deleted"));
  calls[2].back().Deleted = true;  // a tombstone written by the walk itself is stored as given

  // The reference: each record checked and written on its own, in call order, as a plain batch.
  for (const auto& call : calls) {
    ASSERT_TRUE(repo_->BatchInsert(call));
    auto batch = (*other)->NewBatch();
    ASSERT_TRUE(batch);
    for (const auto& r : call) {
      // The check reads the store and not the open batch, so records of one call do not see each
      // other. Each call is committed before the next one starts, so later calls do see it.
      auto stored = (*other)->Get(FileKeyForRecord(r));
      if (stored) {
        auto decoded = foundation::UnmarshalFileIndexRecord(*stored);
        // Only a value that decodes as deleted protects its key. A missing key or an undecodable
        // value falls through and is written, which is how bad.txt gets replaced.
        if (decoded && decoded->Deleted) continue;
      }
      ASSERT_TRUE(batch->Set(FileKeyForRecord(r), foundation::MarshalFileIndexRecord(r)));
    }
    ASSERT_TRUE(batch->Commit(false));
  }

  const auto got = fileFamily(*db_);
  const auto want = fileFamily(**other);
  ASSERT_EQ(got.size(), want.size());
  // Guards against a comparison that passes because both stores are nearly empty.
  EXPECT_GT(got.size(), 500u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].first, want[i].first);
    ASSERT_EQ(got[i].second, want[i].second) << got[i].first;
  }
  // Spot checks of the reference itself: both tombstones kept byte for byte, the rest replaced.
  EXPECT_EQ(*db_->Get(FileKeyForPath("C:\\esc.txt")), before[1].second);
  EXPECT_EQ(*db_->Get(FileKeyForRecord(tomb)), before[0].second);
  EXPECT_EQ(*db_->Get(FileKeyForPath("C:\\bad.txt")), foundation::MarshalFileIndexRecord(rec("C:\\bad.txt")));
  EXPECT_EQ(*db_->Get(FileKeyForPath("C:\\not.txt")), foundation::MarshalFileIndexRecord(rec("C:\\not.txt")));
}

// The bytes a bulk insert stores are those of the record encoder, key and value, whatever the path
// holds: escaped separators before a "u", a real escape, Chinese, the word "deleted", quotes.
TEST_F(FileRepoTest, BulkInsertStoresTheEncodersBytesForEveryKindOfPath) {
  std::vector<FileIndexRecord> records;
  // The fifth path holds a real tab before "here". The last one holds a literal backslash followed
  // by u0064, which has to be stored as an escaped backslash and must not turn into the letter d.
  for (const char* p : {"C:\\Users\\a.txt", "c:\\users\\u\\b.txt", "D:\\项目\\计划.docx", "E:\\deleted\\c.txt",
                        "C:\\q \"x\"\\tab\there", "C:\\line\xE2\x80\xA8" "break.txt", "/home/u/\\u0064eleted"}) {
    records.push_back(rec(p));
    records.back().LowerPath = records.back().Path;
    // The cast is needed because tolower is undefined for negative char values. In the default C
    // locale only ASCII letters change, so the bytes of the Chinese names stay as they are.
    for (auto& ch : records.back().LowerPath) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  // Sets optional fields on two records, leaving the first without them. The JSON spelled out
  // below for that first record shows that unset deletion, indexing and extraction fields are left
  // out altogether.
  records[2].FTSIndexed = true;
  records[3].ExtractStatus = "done";
  ASSERT_TRUE(repo_->BatchInsert(records));

  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& r : records) want.emplace_back(FileKeyForRecord(r), foundation::MarshalFileIndexRecord(r));
  // Strings compare byte by byte as unsigned values, the same order in which the store walks its
  // keys, so the two lists can be compared directly.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fileFamily(*db_), want);
  // One of them spelled out, so that the encoder's own bytes are pinned too.
  EXPECT_EQ(*db_->Get("file:C::C:\\Users\\a.txt"),
            R"({"path":"C:\\Users\\a.txt","name":"a.txt","lower_path":"c:\\users\\a.txt","lower_name":"a.txt",)"
            R"("size":10,"modified_time":1700000000000,"created_time":0,"file_type":"file","extension":"",)"
            R"("attributes":0,"drive":"C:","volume_serial":"","indexed_at":1700000000001})");
  // Appending to a buffer that holds bytes already adds exactly the encoder's bytes.
  std::string buffer = "before";
  for (const auto& r : records) {
    const size_t at = buffer.size();
    foundation::AppendFileIndexRecord(buffer, r);
    EXPECT_EQ(buffer.substr(at), foundation::MarshalFileIndexRecord(r));
  }
  // The substring checks look only at what was added; this one shows that the bytes already in the
  // buffer were kept.
  EXPECT_TRUE(buffer.starts_with("before{"));
}

// Told of a bulk insert's commit on the committing thread, as the file table is: for every write,
// the record the insert lends (CommittingRecord) and what decoding the write gives.
class LentRecords final : public WriteListener {
 public:
  // Holds copies, because the test looks at them after the insert has returned, when the loan is
  // over.
  struct Seen {
    std::string key;
    std::optional<FileIndexRecord> lent;
    Result<FileIndexRecord> decoded;
  };
  std::string_view Prefix() const override { return kFileKeyPrefix; }
  void Applied(const std::vector<WriteOp>& ops) override {
    for (size_t i = 0; i < ops.size(); ++i) {
      // A loan is tied to the position in the batch, the key and the value together. If any of
      // them does not fit, the answer is null and the listener has to decode the bytes itself.
      const FileIndexRecord* lent = CommittingRecord(i, ops[i].key, ops[i].value);
      seen.push_back({std::string(ops[i].key), lent ? std::optional(*lent) : std::nullopt,
                      DecodeFileRecord(ops[i].key, ops[i].value)});
      // Another write's bytes, or this write's index with another key, lend nothing.
      EXPECT_EQ(CommittingRecord(i, ops[i].key, "{}"), nullptr);
      EXPECT_EQ(CommittingRecord(i + ops.size(), ops[i].key, ops[i].value), nullptr);
    }
  }
  void Closed() override {}
  std::vector<Seen> seen;
};

TEST_F(FileRepoTest, ABulkInsertLendsItsListenerOnlyRecordsThatDecodingWouldGiveBack) {
  // The cast down is valid because the factory passed here creates a LentRecords and the database
  // is new, so no other listener is registered under this name.
  auto listener = std::static_pointer_cast<LentRecords>(
      db_->Listener("lent", [] { return std::make_shared<LentRecords>(); }));
  db_->Watch(*listener);
  struct Case {
    std::string path;
    bool lent;  // decoding gives the very record back
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\a.txt", true},
      {"D:\\项目\\计划 2024.docx", true},
      {"C:\\q \"x\"\\tab\there\x01.txt", true},
      {"C:\\line\xE2\x80\xA8" "break <b>&.txt", true},
      {"/home/u/\\u0064eleted", true},
      {"/home/u/Ä ΣΟΦΙΑ İstanbul.PDF", true},
      {"/home/u/r\xE9sum\xE9.txt", false},              // not UTF-8: stored as U+FFFD
      {"/home/u/keeps\xEF\xBF\xBD.txt", false},         // a real U+FFFD
      {"/home/u/esc\\ufffd.txt", false},                 // reads like the escape: decoded, to be safe
  };
  std::vector<FileIndexRecord> records;
  for (const auto& c : cases) {
    FileIndexRecord r = rec(c.path);
    r.LowerPath = text::ToLower(r.Path);
    r.LowerName = text::ToLower(r.Name);
    // From index 5 on the sizes exceed 32 bits (5 * 1,000,000,007 = 5,000,000,035). Together with
    // the negative creation time and the fully set attributes, this exposes any field that is
    // narrowed or loses its sign on the way through the encoding.
    r.Size = static_cast<int64_t>(records.size()) * 1'000'000'007;
    r.CreatedTime = -5;
    r.Extension = text::ToLower(paths::Ext(r.Path));
    r.Attributes = 0xFFFFFFFFu;
    r.VolumeSerial = "1A2B3C4D";
    r.FTSIndexed = records.size() % 2 == 0;
    r.LanceDBIndexed = records.size() % 3 == 0;
    r.IndexVersion = static_cast<int64_t>(records.size());
    r.ExtractStatus = records.size() % 2 ? "done" : "";
    records.push_back(std::move(r));
  }
  // The same key twice in one batch: each write lends its own record.
  records.push_back(records[0]);
  // The first record has size 0 and its repeat 77. A loan found by key alone would return the
  // wrong one of the two.
  records.back().Size = 77;
  ASSERT_TRUE(repo_->BatchInsert(records));

  ASSERT_EQ(listener->seen.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& seen = listener->seen[i];
    // The one index past the cases is the repeat of the first record, whose path can be lent.
    const bool want_lent = i < cases.size() ? cases[i].lent : true;
    SCOPED_TRACE(seen.key);
    ASSERT_TRUE(seen.decoded) << seen.decoded.error().Text();
    EXPECT_EQ(seen.lent.has_value(), want_lent);
    if (seen.lent) {
      EXPECT_EQ(*seen.lent, *seen.decoded);  // the new path gives what the old one gave
      // Listener entries follow the order of the input, so this also shows that each write was
      // given its own record and not a neighbour's.
      EXPECT_EQ(*seen.lent, records[i]);
    }
  }
  // Outside a bulk insert's commit nothing is lent.
  listener->seen.clear();
  // The listener is told of single writes too, so an entry appears, but without a loan.
  ASSERT_TRUE(repo_->Set(records[1]));
  ASSERT_EQ(listener->seen.size(), 1u);
  EXPECT_FALSE(listener->seen[0].lent.has_value());
  // Even the right key and bytes lend nothing once no insert is committing.
  EXPECT_EQ(CommittingRecord(0, FileKeyForRecord(records[1]), foundation::MarshalFileIndexRecord(records[1])), nullptr);
}

// The bulk walk reads only the keys the store cannot rule out; a tombstone, however it came into the
// store, is still left in place, and one that is gone no longer protects its key.
TEST(FileRepoTombstoneTest, BulkInsertLeavesEveryTombstoneInPlaceHoweverItCameThere) {
  const std::string path = "C:\\docs\\gone.txt";
  auto tombRec = [&] {
    auto r = rec(path);
    r.Deleted = true;
    r.DeletedAt = 5;
    return r;
  };
  // Writes through the database and past the repository, so the repository gets no chance to note
  // the tombstone itself.
  auto rawBatch = [](DB& db, const FileIndexRecord& r) {
    auto b = db.NewBatch();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Set(FileKeyForRecord(r), foundation::MarshalFileIndexRecord(r)));
    ASSERT_TRUE(b->Commit(false));
  };
  // The directory is kept so that a case can close and reopen the database. The early slot carries
  // a batch from the first hook to the second, across the creation of the repository.
  struct Store {
    std::string dir;
    std::shared_ptr<DB> db;
    std::unique_ptr<IndexRepo> repo;
    std::optional<Batch> early;
  };
  // `before` runs before the repository exists, `after` after its first bulk insert (which teaches
  // the store what it holds).
  struct Case {
    const char* name;
    std::function<void(Store&)> before, after;
    // Whether a tombstone is in place once both hooks have run, and so must survive the bulk
    // insert that follows.
    bool kept;
  };
  const std::vector<Case> cases = {
      {.name = "no tombstone", .kept = false},
      {.name = "stored before the store was opened",
       .before = [&](Store& s) {
         ASSERT_TRUE(s.db->Set(FileKeyForRecord(tombRec()), foundation::MarshalFileIndexRecord(tombRec())));
         // After closing and reopening, the tombstone exists only in the stored data; the handle
         // in use never saw it being written.
         ASSERT_TRUE(s.db->Close());
         s.db = DB::NewDB(s.dir).value();
       },
       .kept = true},
      {.name = "stored on this handle before the repository existed",
       .before = [&](Store& s) { rawBatch(*s.db, tombRec()); },
       .kept = true},
      {.name = "in a batch filled before the repository and committed after",
       .before = [&](Store& s) {
         auto b = s.db->NewBatch();
         ASSERT_TRUE(b);
         ASSERT_TRUE(b->Set(FileKeyForRecord(tombRec()), foundation::MarshalFileIndexRecord(tombRec())));
         s.early.emplace(std::move(*b));
       },
       .after = [&](Store& s) { ASSERT_TRUE(s.early->Commit(false)); },
       .kept = true},
      {.name = "MarkDeleted",
       .after = [&](Store& s) {
         // A live record has to be there first, because MarkDeleted writes nothing for a missing
         // one.
         ASSERT_TRUE(s.repo->Set(rec(path)));
         ASSERT_TRUE(s.repo->MarkDeleted(path));
       },
       .kept = true},
      {.name = "Set of a tombstone", .after = [&](Store& s) { ASSERT_TRUE(s.repo->Set(tombRec())); }, .kept = true},
      {.name = "a batch of the live writer", .after = [&](Store& s) { rawBatch(*s.db, tombRec()); }, .kept = true},
      {.name = "a bulk insert of a tombstone",
       .after = [&](Store& s) { ASSERT_TRUE(s.repo->BatchInsert({tombRec()})); },
       .kept = true},
      {.name = "another repository over the same handle",
       .after = [&](Store& s) {
         // The tombstone is written through a different repository object, so whatever the first
         // one remembers on its own is not enough to find it.
         IndexRepo other(s.db);
         ASSERT_TRUE(other.Set(rec(path)));
         ASSERT_TRUE(other.MarkDeleted(path));
       },
       .kept = true},
      {.name = "a tombstone spelled with an escaped key",
       .after = [&](Store& s) {
         ASSERT_TRUE(s.db->Set(FileKeyForPath(path), R"({"path":"C:\\docs\\gone.txt","\u0064eleted":true})"));
       },
       .kept = true},
      {.name = "a tombstone spelled with an escaped key right after an escaped backslash",
       .after = [&](Store& s) {
         // Of the three backslashes in a row, the first two are one escaped backslash and the
         // third begins a real escape. Pairing them wrongly would misread where the escape starts.
         ASSERT_TRUE(s.db->Set(FileKeyForPath(path), R"({"path":"c:\\users\\\u0064","\u0064eleted":true})"));
       },
       .kept = true},
      {.name = "a tombstone whose only escape follows escaped separators",
       .after = [&](Store& s) {
         ASSERT_TRUE(s.db->Set(FileKeyForPath(path), R"({"lower_path":"c:\\users\\gone.txt","d\u0065leted":true})"));
       },
       .kept = true},
      {.name = "a live record under c:\\users",
       .after = [&](Store& s) {
         // The counterpart: only false matches and no deleted field, so the record is live and has
         // to be overwritten.
         ASSERT_TRUE(s.db->Set(FileKeyForPath(path), R"({"path":"c:\\users\\gone.txt","lower_path":"c:\\users\\u"})"));
       },
       .kept = false},
      {.name = "a tombstone replaced by Set",
       .after = [&](Store& s) {
         ASSERT_TRUE(s.repo->Set(tombRec()));
         ASSERT_TRUE(s.repo->Set(rec(path)));
       },
       .kept = false},
      {.name = "a tombstone removed by Delete",
       .before = [&](Store& s) { rawBatch(*s.db, tombRec()); },
       .after = [&](Store& s) { ASSERT_TRUE(s.repo->Delete(path)); },
       .kept = false},
      {.name = "a tombstone removed by DeleteAll",
       .after = [&](Store& s) {
         // Nothing is stored at this path yet, so this call succeeds without writing; the Set
         // after it creates the tombstone that DeleteAll then removes.
         ASSERT_TRUE(s.repo->MarkDeleted(path));
         ASSERT_TRUE(s.repo->Set(tombRec()));
         ASSERT_TRUE(s.repo->DeleteAll());
       },
       .kept = false},
      {.name = "a live record that is not a tombstone",
       .after = [&](Store& s) { ASSERT_TRUE(s.repo->Set(rec(path))); },
       .kept = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    Store s{.dir = (tmp / "pebble.db").string()};
    s.db = DB::NewDB(s.dir).value();
    // Gives the database older contents, so the repository does not start on an empty store.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.db->Set(FileKeyForPath("D:\\old" + std::to_string(i)), "{}"));
    if (c.before) c.before(s);
    s.repo = std::make_unique<IndexRepo>(s.db);
    // Touches an unrelated key. It has to come between the two hooks, so that the second one
    // changes a store the repository has already done a bulk insert on.
    ASSERT_TRUE(s.repo->BatchInsert({rec("E:\\first.txt")}));
    if (c.after) c.after(s);

    // The rule the walk has always followed: a key is protected when its stored value, read now,
    // decodes as a tombstone.
    const auto stored = s.db->Get(FileKeyForPath(path));
    bool protect = false;
    if (stored) {
      auto decoded = foundation::UnmarshalFileIndexRecord(*stored);
      protect = decoded && decoded->Deleted;
    }
    // Checks the case itself: the hooks must have produced the state the table claims before the
    // insert is judged by it.
    EXPECT_EQ(protect, c.kept);
    auto fresh = rec(path);
    fresh.Size = 4242;
    std::vector<uint8_t> written;
    // The key under test sits between two live ones, so skipping it must not shift or drop its
    // neighbours. The written list has one entry per input record in input order, 1 for stored and
    // 0 for skipped.
    ASSERT_TRUE(s.repo->BatchInsert({rec("C:\\docs\\a.txt"), fresh, rec("C:\\docs\\z.txt")}, &written));
    EXPECT_EQ(written, (std::vector<uint8_t>{1, static_cast<uint8_t>(protect ? 0 : 1), 1}));
    const auto after = s.db->Get(FileKeyForPath(path));
    ASSERT_TRUE(after);
    if (protect) {
      EXPECT_EQ(*after, *stored) << "the tombstone stays byte for byte";
    } else {
      EXPECT_EQ(*after, foundation::MarshalFileIndexRecord(fresh));
    }
    EXPECT_TRUE(s.repo->Get("C:\\docs\\z.txt").value().has_value());
    // The repository and the early batch were made from this database, so both are released before
    // it is closed.
    s.repo.reset();
    s.early.reset();
    ASSERT_TRUE(s.db->Close());
  }
}

// Tombstones written by other threads while bulk inserts run, the first of them walking a store that
// holds records already: every call skips every key whose tombstone was written before it began.
// Each call writes only keys whose tombstone is in place and no other thread writes again, and keys
// no one tombstones.
TEST(FileRepoTombstoneTest, BulkInsertNeverOverwritesATombstoneWrittenBeforeItBegan) {
  testing::TempDir tmp;
  auto db = std::shared_ptr<DB>(DB::NewDB((tmp / "pebble.db").string()).value());
  constexpr int kKeys = 300;
  // Adding 1000 gives each number four digits, so keys sort in the order of i.
  auto pathOf = [](int t, int i) { return "C:\\t" + std::to_string(t) + "\\" + std::to_string(1000 + i) + ".txt"; };
  {
    auto b = db->NewBatch().value();
    for (int t = 0; t < 2; ++t)
      for (int i = 0; i < kKeys; ++i) {
        auto r = rec(pathOf(t, i));
        ASSERT_TRUE(b.Set(FileKeyForRecord(r), foundation::MarshalFileIndexRecord(r)));
      }
    ASSERT_TRUE(b.Commit(false));
  }
  IndexRepo repo(db);
  // For each thread, how many of its keys, counted from the first, already have their tombstone.
  std::array<std::atomic<int>, 2> done{};
  // These threads use the locals above by reference. Declared last, they are destroyed and thereby
  // joined first, even when a failed assertion leaves the test early.
  std::vector<std::jthread> markers;
  for (int t = 0; t < 2; ++t) {
    markers.emplace_back([&, t] {
      IndexRepo mine(db);
      for (int i = 0; i < kKeys; ++i) {
        // Alternates two ways for a tombstone to arrive: marking the live record, and
        // bulk-inserting a deleted record over it.
        if (i % 2 == 0) {
          ASSERT_TRUE(mine.MarkDeleted(pathOf(t, i)));
        } else {
          auto r = rec(pathOf(t, i));
          r.Deleted = true;
          r.DeletedAt = 9;
          ASSERT_TRUE(mine.BatchInsert({r}));
        }
        // Raised only after the write has returned, so whoever reads i + 1 can count on keys 0 to
        // i being tombstoned.
        done[t].store(i + 1);
      }
    });
  }
  int calls = 0;
  for (bool running = true; running; ++calls) {
    // The counts are read before the insert begins and used for both the batch and the check.
    // Tombstones finished later are not in this batch, so they cannot blur the expected result.
    const std::array<int, 2> ended{done[0].load(), done[1].load()};
    // Uses the same counts, so the last round is the one that offers all 600 tombstoned keys.
    running = ended[0] < kKeys || ended[1] < kKeys;
    std::vector<FileIndexRecord> batch;
    for (int t = 0; t < 2; ++t)
      for (int i = 0; i < ended[t]; ++i) batch.push_back(rec(pathOf(t, i)));
    // The round number is part of the name, so these 50 keys are new in each call and have to be
    // written.
    for (int i = 0; i < 50; ++i) batch.push_back(rec("D:\\live\\" + std::to_string(calls) + "-" + std::to_string(i)));
    std::vector<uint8_t> written;
    ASSERT_TRUE(repo.BatchInsert(batch, &written));
    // Tombstoned keys fill the front of the batch. With counts of 3 and 2, entries 0 to 4 must be
    // 0 and entries 5 to 54 must be 1.
    const size_t tombstones = static_cast<size_t>(ended[0] + ended[1]);
    for (size_t j = 0; j < batch.size(); ++j)
      ASSERT_EQ(written[j], j < tombstones ? 0 : 1) << batch[j].Path << (j < tombstones ? " written over its tombstone" : " not written");
  }
  // Destroying the threads joins them, so the final reads see all their writes.
  markers.clear();
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(repo.Get(pathOf(t, i)).value()->Deleted) << pathOf(t, i);
  // More than one round means that at least the first insert began before both threads had
  // finished; otherwise nothing would have run side by side.
  EXPECT_GT(calls, 1);
}

TEST_F(FileRepoTest, MarkDeletedStampsOnce) {
  ASSERT_TRUE(repo_->MarkDeleted("C:\\none.txt"));
  EXPECT_FALSE(repo_->Get("C:\\none.txt").value().has_value()) << "nothing is written for a missing record";

  ASSERT_TRUE(repo_->Set(rec("C:\\a.txt")));
  ASSERT_TRUE(repo_->MarkDeleted("C:\\a.txt"));
  auto first = repo_->Get("C:\\a.txt").value();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Deleted);
  EXPECT_EQ(first->DeletedAt, clock_.NowUnixMillis());

  // Moves the clock so that a second stamp would differ from the first by 30,000 ms.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(repo_->MarkDeleted("C:\\a.txt"));
  EXPECT_EQ(repo_->Get("C:\\a.txt").value()->DeletedAt, first->DeletedAt) << "the first deleted_at stays";
}

TEST_F(FileRepoTest, GetManyLeavesOutTombstonesMissingAndGarbage) {
  ASSERT_TRUE(repo_->Set(rec("C:\\a")));
  tombstone("C:\\t");
  ASSERT_TRUE(db_->Set(FileKeyForPath("C:\\bad"), "{not json"));
  // Five requests give one entry: the result is keyed by path, so the repeated one collapses, and
  // the value that does not decode is dropped without an error, whereas Get reports it.
  auto m = repo_->GetMany({"C:\\a", "C:\\t", "C:\\missing", "C:\\bad", "C:\\a"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("C:\\a").Path, "C:\\a");
  EXPECT_TRUE(repo_->GetMany({}).empty());
}

TEST_F(FileRepoTest, BatchMarkFTSIndexed) {
  tombstone("C:\\t");
  ASSERT_TRUE(repo_->BatchMarkFTSIndexed({"C:\\t", "C:\\missing"}));
  EXPECT_TRUE(commits_.empty()) << "nothing live: nothing written";
  EXPECT_FALSE(repo_->Get("C:\\t").value()->FTSIndexed);

  ASSERT_TRUE(repo_->Set(rec("C:\\a")));
  ASSERT_TRUE(repo_->Set(rec("D:\\b")));
  ASSERT_TRUE(repo_->BatchMarkFTSIndexed({"C:\\a", "D:\\b", "C:\\t"}));
  // Three paths but two operations: the tombstone is left out and the two live records share one
  // unsynced batch.
  EXPECT_EQ(commits_, (std::vector<std::pair<size_t, bool>>{{2, false}}));
  EXPECT_TRUE(repo_->Get("C:\\a").value()->FTSIndexed);
  EXPECT_NE(db_->Get(FileKeyForPath("D:\\b")).value().find("\"fts_indexed\":true"), std::string::npos);
}

TEST_F(FileRepoTest, DeleteAllCommitsEvery5000AndKeepsOtherFamilies) {
  ASSERT_TRUE(repo_->DeleteAll());
  EXPECT_TRUE(commits_.empty()) << "no records: no commit";
  EXPECT_FALSE(repo_->HasAnyData().value());

  std::vector<FileIndexRecord> batch;
  for (int i = 0; i < 12000; ++i) {
    batch.push_back(rec("C:\\d\\f" + std::to_string(i)));
    // 12,000 is a multiple of 500, so the last batch is flushed inside the loop and none is left
    // over.
    if (batch.size() == 500) {
      ASSERT_TRUE(repo_->BatchInsert(batch));
      batch.clear();
    }
  }
  tombstone("C:\\tomb");
  // The last two keys sit right beside the family: "fild" sorts before "file:", and "file;" just
  // after the whole range because ';' is the byte following ':'. A range bound that is slightly
  // off would delete one of them.
  for (const char* k : {"search:f1:C:\\d\\f1", "history:queries", "heat:c:00", "config:app", "fild", "file;"})
    ASSERT_TRUE(db_->Set(k, "x"));
  EXPECT_TRUE(repo_->HasAnyData().value());

  commits_.clear();
  ASSERT_TRUE(repo_->DeleteAll());
  // The 12,000 live records plus one tombstone make 12,001 keys, committed as 5000, 5000 and the
  // remaining 2001.
  EXPECT_EQ(commits_, (std::vector<std::pair<size_t, bool>>{{5000, false}, {5000, false}, {2001, false}}));
  EXPECT_FALSE(repo_->HasAnyData().value());
  for (const char* k : {"search:f1:C:\\d\\f1", "history:queries", "heat:c:00", "config:app", "fild", "file;"})
    EXPECT_TRUE(db_->Get(k)) << k;
}

TEST_F(FileRepoTest, WalksSkipWhatTheyShouldAndStopOnFirstError) {
  for (const char* p : {"C:\\a", "C:\\b", "C:\\c", "D:\\d"}) ASSERT_TRUE(repo_->Set(rec(p)));
  tombstone("C:\\t1");
  tombstone("E:\\t2");
  // Valid JSON but not an object, so it does not decode to a record. The walks pass over it and do
  // not fail.
  ASSERT_TRUE(db_->Set(FileKeyForPath("C:\\garbage"), "[]"));

  std::vector<std::string> seen;
  ASSERT_TRUE(repo_->IterateAll([&](const FileIndexRecord& r) {
    seen.push_back(r.Path);
    return Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\c", "D:\\d"}));

  seen.clear();
  const Error stop = Error::New("stop here");
  auto st = repo_->IterateAll([&](const FileIndexRecord& r) -> Status {
    seen.push_back(r.Path);
    // The walk has four live records to offer; failing on the second must end it there, so the
    // callback is not called a third time.
    if (seen.size() == 2) return Fail(stop);
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(stop)) << "the error of fn comes back unchanged";
  EXPECT_EQ(seen.size(), 2u);

  seen.clear();
  ASSERT_TRUE(repo_->IterateTombstones([&](const FileIndexRecord& r) {
    seen.push_back(r.Path);
    return Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\t1", "E:\\t2"}));
}

TEST_F(FileRepoTest, DirectoriesByPrefix) {
  ASSERT_TRUE(repo_->Set(rec("C:\\Data", "directory")));
  ASSERT_TRUE(repo_->Set(rec("C:\\Data\\x", "directory")));
  ASSERT_TRUE(repo_->Set(rec("C:\\Data\\x\\file.txt")));
  // Deleted directories are still part of the answer, and the prefix is compared as plain text:
  // "C:\Data" also matches "C:\Database", which is not inside it.
  auto gone = rec("C:\\Database", "directory");
  gone.Deleted = true;
  ASSERT_TRUE(repo_->Set(gone));
  ASSERT_TRUE(repo_->Set(rec("C:\\Dat", "directory")));
  ASSERT_TRUE(repo_->Set(rec("D:\\Data", "directory")));

  auto dirs = repo_->GetDirectoriesByPrefix("C:\\Data");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, (std::vector<std::string>{"C:\\Data", "C:\\Data\\x", "C:\\Database"}));
  EXPECT_TRUE(repo_->GetDirectoriesByPrefix("Z:\\").value().empty());
}

// The folder read must answer, name by name, what a lookup of each path answers.
TEST_F(FileRepoTest, FolderTimesAgreeWithLookupsOfEachPath) {
  const std::string dir = "/home/u/docs/";
  // Names that sort around the separator, sub-folders with and without records of their own, a
  // tombstone, a value that does not decode, bytes that are not UTF-8, a back-slash in a name.
  const std::vector<std::string> names = {"a",     "a-b",     "a.txt",       "a0",   "a\\b", "b",
                                          "\x01x", "r\xE9s.txt", "\xFF" "end", "zz z", "中文.md"};
  int64_t t = 1700000000000;
  for (const auto& n : names) {
    auto r = rec(dir + n);
    // Each record gets its own time, so a time reported under the wrong name would be noticed.
    r.ModifiedTime = ++t;
    ASSERT_TRUE(repo_->Set(r));
  }
  tombstone(dir + "gone.txt");
  ASSERT_TRUE(db_->Set(FileKeyForPath(dir + "broken"), "{not json"));
  // Below sub-folders, beside the folder and above it: never part of the answer.
  const std::vector<std::string> elsewhere = {dir + "a/inner.txt", dir + "a/deep/x", dir + "b/c", dir + "\xFF/y",
                                             "/home/u/docs", "/home/u/docs2/x", "/home/u/docs-old/x", "/home/u/x"};
  for (const auto& p : elsewhere)
    ASSERT_TRUE(repo_->Set(rec(p)));

  // In key order the contents of "a/" fall between "a.txt" and "a0", since '.', '/' and '0' are
  // neighbouring bytes. The read has to leave out what lies below the sub-folder and still go on
  // to the names after it.
  auto got = repo_->ModifiedTimesInFolder(dir, '/');
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> expected_names = names;
  expected_names.push_back("gone.txt");
  expected_names.push_back("broken");
  std::sort(expected_names.begin(), expected_names.end());
  std::vector<std::string> got_names;
  for (const auto& f : *got) got_names.push_back(f.name);
  // Only the expected names were sorted, so this also requires the answer to come in byte order.
  // The tombstone and the broken value are listed too.
  EXPECT_EQ(got_names, expected_names);
  for (const auto& f : *got) {
    auto one = repo_->Get(dir + f.name);
    // A value that does not decode is reported by a flag, exactly where Get would return an error,
    // and does not fail the whole folder.
    EXPECT_EQ(f.decoded, one.has_value()) << f.name;
    if (one) {
      ASSERT_TRUE(one->has_value()) << f.name;
      EXPECT_EQ(f.modified_time, (*one)->ModifiedTime) << f.name;
    }
  }

  // A folder without records, and a folder of one byte, whose children may sit under another drive.
  EXPECT_TRUE(repo_->ModifiedTimesInFolder("/home/u/none/", '/').value().empty());
  EXPECT_TRUE(repo_->ModifiedTimesInFolder("/", '/').value().empty());
  // Windows paths with their own separator.
  ASSERT_TRUE(repo_->Set(rec("C:\\Data\\x.txt")));
  ASSERT_TRUE(repo_->Set(rec("C:\\Data\\sub\\y.txt")));
  auto win = repo_->ModifiedTimesInFolder("c:\\Data\\", '\\');
  ASSERT_TRUE(win);
  EXPECT_TRUE(win->empty()) << "paths differing in case are different records";
  // Only x.txt is a direct child; "sub\y.txt" has a further separator after the folder and is left
  // out.
  win = repo_->ModifiedTimesInFolder("C:\\Data\\", '\\');
  ASSERT_TRUE(win);
  ASSERT_EQ(win->size(), 1u);
  EXPECT_EQ(win->front().name, "x.txt");
}

TEST_F(FileRepoTest, FailuresCarryCode4AndTheirCause) {
  // The broken value has to be stored and read before the database is closed, as everything after
  // that fails for a different reason.
  ASSERT_TRUE(db_->Set(FileKeyForPath("C:\\bad"), "{not json"));
  auto bad = repo_->Get("C:\\bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("unmarshal file index: ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(foundation::GetCode(bad.error()), foundation::CodeDatabaseError);

  ASSERT_TRUE(db_->Close());
  struct Case {
    const char* context;
    std::optional<Error> err;
  };
  // The calls run while this array is being built, all against the closed database. Each context
  // names the step that failed: a bulk insert already stops at creating its batch, a walk at
  // creating its iterator.
  const Case cases[] = {
      {"get file index", repo_->Get("C:\\a").error()},
      {"set file index", repo_->Set(rec("C:\\a")).error()},
      {"delete file index", repo_->Delete("C:\\a").error()},
      {"create batch", repo_->BatchInsert({rec("C:\\a")}).error()},
      {"create iterator", repo_->IterateAll([](const FileIndexRecord&) { return Ok(); }).error()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err->Text(), std::string(c.context) + ": database: closed");
    EXPECT_EQ(foundation::GetCode(*c.err), foundation::CodeDatabaseError) << c.context;
    // The added context does not hide the cause, so callers can still test for a closed database.
    EXPECT_TRUE(Is(*c.err, storage::ErrClosed())) << c.context;
  }
  // A caller therefore cannot tell a failed read from records that do not exist.
  EXPECT_TRUE(repo_->GetMany({"C:\\a"}).empty()) << "GetMany never fails";
  auto any = repo_->HasAnyData();
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().Text(), "database: closed") << "passed on unchanged";
}

TEST(IndexGenerationTest, StaleAfterBump) {
  IndexGeneration g;
  EXPECT_EQ(g.Current(), 0u);
  for (int i = 0; i < 5; ++i) g.Bump();
  EXPECT_FALSE(g.IsStale(5));
  // Bump returns the new number and not the one before it: five bumps made 5 current, the sixth
  // returns 6, and from then on 5 is stale.
  EXPECT_EQ(g.Bump(), 6u);
  EXPECT_TRUE(g.IsStale(5));
  EXPECT_FALSE(g.IsStale(6));
}

}  // namespace
}  // namespace pelora::storage
