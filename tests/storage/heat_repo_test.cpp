/*
 * Checks how a path becomes a heat key, how a heat record becomes JSON, and how HeatRepo writes
 * and reads such records in a real store. A path is cleaned by the rules of its style and hashed,
 * and the hex digits of the digest follow the "heat:c:" prefix to form the store key. The JSON
 * leaves the key out, and the repo's reads put it back into the entry. The repo tests count batch
 * commits through an observer, so they see how many operations went into a commit and whether it
 * was synced. Digests and JSON texts are spelled out because records already stored can only be
 * found and read while these forms stay the same.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/codes.h"
#include "storage/database/db.h"
#include "storage/repository/heat_repo.h"
#include "support/temp_dir.h"

namespace pelora {
namespace {

using paths::PathStyle;
using storage::AppendHeatVariant;
using storage::CanonicalKey;
using storage::HeatEntry;
using storage::HeatRepo;
using storage::SplitVolumePath;

// The style is passed in with the path, so both sets of rules are tested on whatever platform the
// tests run.
constexpr PathStyle kWin = PathStyle::kWindows;
constexpr PathStyle kPosix = PathStyle::kPosix;

// First 16 bytes of SHA-256("c:\users\a\x.txt"), of "c:." and of "\".
constexpr char kUsersAX[] = "f40b1bee0760fa9128dec31ad47cee74";
constexpr char kBareDrive[] = "1cce1292ceccc3cc8189e6917bc91fb7";
constexpr char kLoneBackslash[] = "a9253dc8529dd214e5f22397888e78d3";

TEST(HeatKeyTest, WindowsVariantsOfOnePathShareOneKey) {
  for (const char* p : {"C:/Users/A/x.txt", "c:\\users\\a\\x.txt", "  C:\\Users\\A\\x.txt\t", "C:\\Users\\.\\A\\x.txt",
                        "\\\\?\\C:\\Users\\A\\x.txt", "C:\\\\Users//A\\x.txt", "C:\\Users\\B\\..\\A\\x.txt",
                        "\u3000C:\\USERS\\A\\X.TXT\u00a0"}) {
    EXPECT_EQ(CanonicalKey(p, kWin), kUsersAX) << p;
  }
}

// An empty key means that the path names nothing, which holds for blank input as well as for paths
// that clean away entirely, such as "a\..".
TEST(HeatKeyTest, WindowsEdgeCases) {
  struct Case {
    const char* path;
    std::string key;  // "" for no key
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"a\\..", ""},
      {"C:", kBareDrive},
      {"/", kLoneBackslash},
      {"\\", kLoneBackslash},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalKey(c.path, kWin), c.key) << c.path;

  // On Windows "C:" is the current directory of that drive and "C:\" is its root, so the two must
  // not share a record.
  EXPECT_NE(CanonicalKey("C:", kWin), CanonicalKey("C:\\", kWin));
  EXPECT_EQ(CanonicalKey("C:\\Data\\", kWin), CanonicalKey("C:\\Data", kWin));
  EXPECT_EQ(CanonicalKey("C:\\", kWin), CanonicalKey("c:/", kWin));
  // A relative path has a key of its own, unlike any absolute one.
  const std::string rel = CanonicalKey("docs/a.txt", kWin);
  // A literal digest catches what the comparisons cannot: they would still hold if the keys all
  // changed in the same way.
  EXPECT_EQ(rel, "819d2690f62cd61090d66efd103000fa");
  EXPECT_NE(rel, CanonicalKey("C:\\docs\\a.txt", kWin));
  EXPECT_NE(rel, CanonicalKey("\\docs\\a.txt", kWin));
  // The long-path prefix is compared exactly: with forward slashes it is not the prefix.
  EXPECT_NE(CanonicalKey("//?/C:/x", kWin), CanonicalKey("C:\\x", kWin));
  // A network share keeps its server and share.
  EXPECT_EQ(CanonicalKey("\\\\Srv\\Share\\a.txt", kWin), CanonicalKey("//srv/share/A.TXT", kWin));
  // Unicode case counts as one key.
  EXPECT_EQ(CanonicalKey("D:\\Ärger\\Ω.txt", kWin), CanonicalKey("d:\\ärger\\ω.txt", kWin));
}

TEST(HeatKeyTest, PosixKeysKeepCaseAndCleanLexically) {
  EXPECT_EQ(CanonicalKey("/home/ann/Report.pdf", kPosix), "cf2c5fc6da5fead95aa4b18339308781");
  // The outer blanks go, "//" and "." collapse and "x/.." cancels, which leaves the path of the
  // line above.
  EXPECT_EQ(CanonicalKey(" /home//ann/./x/../Report.pdf ", kPosix), "cf2c5fc6da5fead95aa4b18339308781");
  EXPECT_NE(CanonicalKey("/home/ann/report.pdf", kPosix), CanonicalKey("/home/ann/Report.pdf", kPosix));
  EXPECT_EQ(CanonicalKey("", kPosix), "");
  EXPECT_EQ(CanonicalKey("a/..", kPosix), "");
  EXPECT_EQ(CanonicalKey("/home/ann/", kPosix), CanonicalKey("/home/ann", kPosix));
  // Paths that are clean already and paths that need cleaning meet on one key.
  for (const char* p : {"/a/b", "/a/b/", "/a//b", "/a/./b", "/a/c/../b", "//a/b", "/a/b/.", "/../a/b"}) {
    EXPECT_EQ(CanonicalKey(p, kPosix), CanonicalKey("/a/b", kPosix)) << p;
  }
  EXPECT_EQ(CanonicalKey("/", kPosix), CanonicalKey("//", kPosix));
  // "..b" is an ordinary name that happens to begin with two dots, not a step up to the parent.
  EXPECT_NE(CanonicalKey("/a/..b", kPosix), CanonicalKey("/a", kPosix));
}

// The 16 bytes of a digest are written as 32 lower-case hex digits, and parsing takes that form
// alone, so a digest has just one text.
TEST(HeatKeyTest, DigestBytesAndTheirHexForm) {
  storage::HeatDigest d{};
  ASSERT_TRUE(storage::CanonicalDigest("C:\\Users\\A\\x.txt", d, kWin));
  EXPECT_EQ(storage::DigestHex(d), kUsersAX);
  storage::HeatDigest back{};
  ASSERT_TRUE(storage::ParseDigestHex(kUsersAX, back));
  EXPECT_EQ(back, d);
  // Where CanonicalKey gives an empty string, CanonicalDigest returns false.
  EXPECT_FALSE(storage::CanonicalDigest(" . ", d, kWin));
  // In turn: empty, too short, upper case, a letter that is no hex digit, and one byte too many.
  for (const char* bad : {"", "f40b", "F40B1BEE0760FA9128DEC31AD47CEE74", "g40b1bee0760fa9128dec31ad47cee74",
                          "f40b1bee0760fa9128dec31ad47cee7400"}) {
    EXPECT_FALSE(storage::ParseDigestHex(bad, back)) << bad;
  }
}

TEST(HeatKeyTest, StoreKeyIsPrefixPlusKey) {
  const std::string k = storage::BuildFileHeatKey(kUsersAX);
  EXPECT_EQ(k, std::string("heat:c:") + kUsersAX);
  // Seven characters of prefix and 32 of digest.
  EXPECT_EQ(k.size(), 39u);
}

// The volume comes out in upper case and without the drive's colon, while the rest keeps its
// spelling and its leading separator. A path without a volume goes into the rest whole.
TEST(HeatKeyTest, SplitVolumePath) {
  struct Case {
    const char* path;
    PathStyle style;
    const char* volume;
    const char* rest;
  } cases[] = {
      {"c:\\x\\y", kWin, "C", "\\x\\y"},
      {"C:", kWin, "C", ""},
      {"docs\\a.txt", kWin, "", "docs\\a.txt"},
      {"\\\\srv\\share\\a\\b.txt", kWin, "\\\\SRV\\SHARE", "\\a\\b.txt"},
      {"/home/ann/a.txt", kPosix, "", "/home/ann/a.txt"},
  };
  for (const auto& c : cases) {
    auto [volume, rest] = SplitVolumePath(c.path, c.style);
    EXPECT_EQ(volume, c.volume) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }
}

// The two flags tell three outcomes apart: appended, already there (neither flag set), and refused
// for lack of room.
TEST(HeatKeyTest, VariantsAreByteExactAndCappedAtEight) {
  std::vector<std::string> ps;
  EXPECT_TRUE(AppendHeatVariant(ps, "C:\\A\\x.txt").added);
  auto again = AppendHeatVariant(ps, "C:\\A\\x.txt");
  EXPECT_FALSE(again.added);
  EXPECT_FALSE(again.full);
  EXPECT_TRUE(AppendHeatVariant(ps, "c:\\a\\x.txt").added);  // case counts
  // The first round adds no slash and the later ones up to five, so these are six new spellings,
  // which make eight with the two above.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(AppendHeatVariant(ps, "C:/A/x.txt" + std::string(i, '/')).added);
  ASSERT_EQ(ps.size(), 8u);
  auto ninth = AppendHeatVariant(ps, "C:\\A\\.\\x.txt");
  EXPECT_FALSE(ninth.added);
  EXPECT_TRUE(ninth.full);
  // On a full list, a path that is already there must count as present and not as refused.
  auto present = AppendHeatVariant(ps, "c:\\a\\x.txt");
  EXPECT_FALSE(present.added);
  EXPECT_FALSE(present.full);
  EXPECT_EQ(ps.size(), 8u);
}

TEST(HeatEntryJsonTest, OmitsEmptyFieldsAndRoundTrips) {
  HeatEntry empty;
  empty.Key = "k";
  // The key is set and still does not appear: it is the record's name in the store, not part of
  // its value.
  EXPECT_EQ(*storage::MarshalHeatEntry(empty), "{}");

  HeatEntry e;
  e.Key = "never-stored";
  e.Paths = {"C:\\a<b>.txt", "c:/a<b>.txt"};
  e.Drive = "C";
  e.VolumeSerial = "1A2B3C4D";
  e.RelPath = "\\a<b>.txt";
  e.Times = {1700000000000, 1700000001000};
  e.Weights = {0.1f, 1.0f};
  e.Score = 1.0 / 60000;
  e.UpdatedAt = 1700000001000;
  e.Offline = true;
  const std::string text = *storage::MarshalHeatEntry(e);
  EXPECT_EQ(text,
            "{\"ps\":[\"C:\\\\a\\u003cb\\u003e.txt\",\"c:/a\\u003cb\\u003e.txt\"],\"d\":\"C\",\"v\":\"1A2B3C4D\","
            "\"rp\":\"\\\\a\\u003cb\\u003e.txt\",\"k\":[1700000000000,1700000001000],\"w\":[0.1,1],"
            "\"s\":0.000016666666666666667,\"u\":1700000001000,\"off\":true}");
  auto back = storage::UnmarshalHeatEntry(text);
  ASSERT_TRUE(back) << back.error().Text();
  // The text holds no key, so the entry read back has an empty one.
  e.Key.clear();
  EXPECT_EQ(*back, e);
}

// Weights are written with the fewest digits that give the same float back: 0.3f as 0.3, not as
// the 0.30000001192092896 it becomes when widened to a double.
TEST(HeatEntryJsonTest, Float32WeightsInShortestForm) {
  HeatEntry e;
  e.Weights = {0.3f, 2.5f, 1e-7f, 3e21f, -0.25f};
  EXPECT_EQ(*storage::MarshalHeatEntry(e), "{\"w\":[0.3,2.5,1e-7,3e+21,-0.25]}");
  // The shortest text for the largest float, 3.4028235e+38, is slightly above that float when read
  // as a double, so a range check made before rounding to float would wrongly refuse it.
  e.Weights = {std::numeric_limits<float>::max()};
  const std::string top = *storage::MarshalHeatEntry(e);
  EXPECT_EQ(top, "{\"w\":[3.4028235e+38]}");
  ASSERT_TRUE(storage::UnmarshalHeatEntry(top));
  EXPECT_EQ(storage::UnmarshalHeatEntry(top)->Weights[0], std::numeric_limits<float>::max());
  e.Weights = {std::numeric_limits<float>::quiet_NaN()};
  auto bad = storage::MarshalHeatEntry(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: NaN is not a number JSON can hold");
}

TEST(HeatEntryJsonTest, RejectsValuesThatAreNotRecords) {
  // Besides broken text and values that are no object, these are fields of the wrong type: a
  // fraction among the times, a number in quotes, and a weight too large for a float.
  for (const char* bad : {"not json", "[1,2]", "\"x\"", "{\"k\":[1.5]}", "{\"ps\":\"x\"}", "{\"off\":1}",
                          "{\"w\":[1e300]}", "{\"u\":\"1\"}"}) {
    EXPECT_FALSE(storage::UnmarshalHeatEntry(bad)) << bad;
  }
  // Unknown names are ignored, and null stands for an empty record or an empty list.
  for (const char* good : {"{}", "null", "{\"x\":1,\"ps\":null}", "{\"k\":[1,2],\"w\":[1,0.5]}"}) {
    EXPECT_TRUE(storage::UnmarshalHeatEntry(good)) << good;
  }
}

class HeatRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    db_->SetBatchCommitObserver([this](size_t ops, bool sync) { commits_.push_back({ops, sync}); });
    repo_ = *HeatRepo::NewHeatRepo(db_);
  }

  static HeatEntry entry(std::string key, std::string path, int64_t t) {
    HeatEntry e;
    e.Key = std::move(key);
    e.Paths = {std::move(path)};
    e.Times = {t};
    e.Weights = {1.0f};
    e.Score = 1.0 / 60000;
    e.UpdatedAt = t;
    return e;
  }

  // Declared first, so that the repo and the store are destroyed before it.
  testing::TempDir tmp_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<HeatRepo> repo_;
  std::vector<std::pair<size_t, bool>> commits_;
};

TEST_F(HeatRepoTest, RefusesMissingStore) {
  auto repo = HeatRepo::NewHeatRepo(nullptr);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().Text(), "NewHeatRepo: db is nil");
}

TEST_F(HeatRepoTest, ApplyStoresReadsAndDeletesInOneSyncedBatch) {
  const std::string a = CanonicalKey("C:\\a.txt", kWin);
  const std::string b = CanonicalKey("C:\\b.txt", kWin);
  // The third entry has an empty key and is passed over, hence two operations in the commit and
  // not three.
  ASSERT_TRUE(repo_->Apply({entry(a, "C:\\a.txt", 10), entry(b, "C:\\b.txt", 20), HeatEntry{}}, {}));
  ASSERT_EQ(commits_.size(), 1u);
  EXPECT_EQ(commits_[0], (std::pair<size_t, bool>{2, true}));

  auto got = repo_->Get(a);
  // The answer has two levels: the outer one fails when the read does, the inner one is empty when
  // there is no record.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Key, a);
  EXPECT_EQ((*got)->Paths, std::vector<std::string>{"C:\\a.txt"});
  EXPECT_EQ((*got)->UpdatedAt, 10);

  // A key set and deleted in one call ends deleted; empty deletion keys are skipped.
  ASSERT_TRUE(repo_->Apply({entry(a, "C:\\a.txt", 30)}, {a, ""}));
  EXPECT_EQ(commits_.back(), (std::pair<size_t, bool>{2, true}));
  auto gone = repo_->Get(a);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Deletions alone still commit a synced batch; nothing at all writes nothing.
  ASSERT_TRUE(repo_->Apply({}, {b}));
  EXPECT_EQ(commits_.back(), (std::pair<size_t, bool>{1, true}));
  const size_t n = commits_.size();
  ASSERT_TRUE(repo_->Apply({}, {}));
  EXPECT_EQ(commits_.size(), n);
}

TEST_F(HeatRepoTest, ApplyWritesNothingWhenOneEntryCannotBeEncoded) {
  HeatEntry good = entry("aa", "C:\\a.txt", 1);
  HeatEntry bad = entry("bb", "C:\\b.txt", 1);
  // The sound entry comes first, so a writer that committed record by record would already have
  // stored "aa" when this one fails.
  bad.Score = std::numeric_limits<double>::infinity();
  auto st = repo_->Apply({good, bad}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "marshal heat entry bb: json: +Inf is not a number JSON can hold");
  EXPECT_EQ(foundation::GetCode(st.error()), foundation::CodeDatabaseError);
  EXPECT_TRUE(commits_.empty());
  EXPECT_FALSE(*repo_->Get("aa"));
}

TEST_F(HeatRepoTest, DamagedValueIsSkippedByScanButAnErrorForGet) {
  ASSERT_TRUE(repo_->Apply({entry("aa", "C:\\a.txt", 1), entry("cc", "C:\\c.txt", 3)}, {}));
  // Written straight to the store, as the repo would not encode such a value.
  ASSERT_TRUE(db_->Set("heat:c:bb", "{broken"));
  // Neighbours outside the prefix are not heat records.
  ASSERT_TRUE(db_->Set("heat:b:zz", "{}"));
  // ";" is the byte after ":", so this key is the first one past the prefix, while "heat:b:zz"
  // sorts before it; a scan with either bound wrong would pick one of them up.
  ASSERT_TRUE(db_->Set("heat:c;", "{}"));

  auto bad = repo_->Get("bb");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("unmarshal heat entry bb: ")) << bad.error().Text();
  EXPECT_EQ(foundation::GetCode(bad.error()), foundation::CodeDatabaseError);

  auto scan = repo_->ScanAll();
  EXPECT_FALSE(scan.error);
  ASSERT_EQ(scan.entries.size(), 2u);
  EXPECT_EQ(scan.entries[0].Key, "aa");
  EXPECT_EQ(scan.entries[1].Key, "cc");
  EXPECT_EQ(scan.entries[1].Paths, std::vector<std::string>{"C:\\c.txt"});
}

TEST_F(HeatRepoTest, ClosedStoreErrorsPassUnchanged) {
  ASSERT_TRUE(db_->Close());
  auto got = repo_->Get("aa");
  ASSERT_FALSE(got);
  // The closed error must stay recognisable to Is, so that callers can tell a closed store from a
  // damaged record.
  EXPECT_TRUE(Is(got.error(), storage::ErrClosed()));
  auto scan = repo_->ScanAll();
  ASSERT_TRUE(scan.error);
  EXPECT_TRUE(Is(*scan.error, storage::ErrClosed()));
  EXPECT_TRUE(scan.entries.empty());
  auto st = repo_->Apply({entry("aa", "C:\\a.txt", 1)}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), storage::ErrClosed()));
}

}  // namespace
}  // namespace pelora
