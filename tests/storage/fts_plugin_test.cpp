/*
 * Tests the plugin items in the full-text index: how they are synced, cleared, limited and scored,
 * and how the same search runs on another store's database. The fixture tests go through the index
 * and check the stored rows over a raw connection. The rank tests build the table themselves and
 * fill it with a repeatable corpus, then compare the custom rank function with SQLite's bm25 bit
 * for bit, also after writes from the same or another connection. The last test checks the whole
 * search against a plain one-statement version written out in the test.
 */
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "storage/fts/fts_index.h"
#include "storage/fts/fts_query.h"
#include "storage/fts/fts_rank.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using foundation::SearchItem;
using pelora::testing::TempDir;

// The provider is left unset: the plugin id given to the sync decides whose item it is. The
// payload matters most here, because together with that id it identifies the stored row.
SearchItem Item(std::string title, std::string payload, std::string subtitle = "") {
  SearchItem it;
  it.Type = "url";
  it.Title = std::move(title);
  it.Subtitle = std::move(subtitle);
  it.Action = "open_url";
  it.Payload = std::move(payload);
  it.Icon = "icon.png";
  return it;
}

// Gives each test a new database in its own folder. The folder is declared before the index, so
// the index is destroyed first and the folder is removed only after that.
class FTSPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = FTSIndex::NewFTSIndex(path());
    ASSERT_TRUE(idx) << idx.error().Text();
    idx_ = *idx;
  }
  std::string path() const { return (dir_ / "fts_index.db").string(); }
  // Counts over a fresh connection, so it sees only committed rows. The checks are non-fatal
  // because the method returns a value.
  int64_t Rows(const std::string& source) {
    auto raw = sqlite::Connection::Open(path()).value();
    auto st = raw->Prepare("SELECT count(*) FROM plugin_items_fts WHERE source = ?").value();
    EXPECT_TRUE(st.Bind(1, source));
    EXPECT_TRUE(st.Step().value());
    return st.ColumnInt64(0);
  }
  // Adds `n` rows of `source` directly, the way many earlier syncs would have.
  void Seed(const std::string& source, int n) {
    auto raw = sqlite::Connection::Open(path()).value();
    // The recursive query counts from 1 to n in one statement, so n = 3 gives the payloads seed-1
    // to seed-3. Writing past the index avoids its batch limit and its capacity check, which would
    // otherwise stand in the way of a table at its limit.
    ASSERT_TRUE(raw->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO plugin_items_fts (title, subtitle, source, payload, type, icon, action) "
        "SELECT 'seed ' || i, '', ?2, 'seed-' || i, 'url', '', 'open_url' FROM n",
        n, source));
  }
  TempDir dir_;
  std::shared_ptr<FTSIndex> idx_;
};

TEST_F(FTSPluginTest, SyncChecksIdAndBatchSize) {
  auto blank = idx_->SyncPluginItems("   ", {Item("a", "1")});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "sync plugin items: empty plugin id");
  EXPECT_TRUE(idx_->SyncPluginItems("nav", {}));

  std::vector<SearchItem> many;
  for (int i = 0; i < 101; ++i) many.push_back(Item("t", fmt::format("p{}", i)));
  auto big = idx_->SyncPluginItems("nav", many);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "sync plugin items: batch size 101 exceeds limit 100");
  // The oversized batch is refused as a whole: none of the 101 items is stored. With one item
  // removed, the batch of 100 passes, so the limit itself is allowed.
  EXPECT_EQ(Rows("nav"), 0);
  many.pop_back();
  ASSERT_TRUE(idx_->SyncPluginItems(" nav ", many));
  EXPECT_EQ(Rows("nav"), 100);  // the id is trimmed

  auto clear_blank = idx_->ClearPluginItems("");
  ASSERT_FALSE(clear_blank);
  EXPECT_EQ(clear_blank.error().Text(), "clear plugin items: empty plugin id");
}

TEST_F(FTSPluginTest, PayloadIdentifiesAnItemPerPlugin) {
  ASSERT_TRUE(idx_->SyncPluginItems("nav", {Item("Old title", "https://a")}));
  // The payload is trimmed before it is used as the key, so the padded form replaces the first
  // item instead of adding one. The same payload under another plugin is a separate row, and
  // clearing one plugin leaves it alone.
  ASSERT_TRUE(idx_->SyncPluginItems("nav", {Item("New title", "  https://a  ")}));
  ASSERT_TRUE(idx_->SyncPluginItems("notes", {Item("Note title", "https://a")}));
  EXPECT_EQ(Rows("nav"), 1);
  EXPECT_EQ(Rows("notes"), 1);
  auto snap = idx_->PluginItemsSnapshot().value();
  ASSERT_EQ(snap.size(), 2u);
  for (const auto& it : snap) {
    EXPECT_EQ(it.Score, 1.0);
    EXPECT_EQ(it.Payload, "https://a");
    EXPECT_EQ(it.Title, it.Provider == "nav" ? "New title" : "Note title");
  }
  EXPECT_NE(PluginItemRowID("nav", "https://a"), PluginItemRowID("notes", "https://a"));

  ASSERT_TRUE(idx_->ClearPluginItems(" nav"));
  EXPECT_EQ(Rows("nav"), 0);
  EXPECT_EQ(Rows("notes"), 1);
}

// The cut counts characters and not bytes: 2048 of these three-byte characters take 6144 bytes,
// and a byte limit could also split one in the middle. Items with a blank payload have no identity
// and are passed over without failing the rest of the batch.
TEST_F(FTSPluginTest, BlankPayloadsAreSkippedAndLongFieldsCut) {
  std::string long_title;
  for (int i = 0; i < 3000; ++i) long_title += "题";
  SearchItem it = Item(long_title, "p-long", std::string(5000, 's'));
  it.Icon = std::string(3000, 'i');
  it.Action = std::string(3000, 'a');  // not cut
  ASSERT_TRUE(idx_->SyncPluginItems("notes", {Item("skipped", " \t "), it, Item("x", "")}));
  auto snap = idx_->PluginItemsSnapshot().value();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(text::RuneCount(snap[0].Title), 2048u);
  EXPECT_EQ(snap[0].Subtitle.size(), 2048u);
  EXPECT_EQ(snap[0].Icon.size(), 2048u);
  EXPECT_EQ(snap[0].Action.size(), 3000u);
}

TEST_F(FTSPluginTest, CapacityIsCheckedBeforeABatch) {
  Seed("full", 20000);
  auto r = idx_->SyncPluginItems("full", {Item("one more", "extra")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "plugin \"full\" items reach capacity limit 20000");
  EXPECT_EQ(Rows("full"), 20000);

  Seed("almost", 19950);
  std::vector<SearchItem> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(Item("t", fmt::format("new{}", i)));
  // Only the count before the batch is compared with the limit. 19950 is below 20000, so all 100
  // items go in and the plugin ends at 20050, above the limit; its next sync would be refused.
  ASSERT_TRUE(idx_->SyncPluginItems("almost", hundred));
  EXPECT_EQ(Rows("almost"), 20050);
}

TEST_F(FTSPluginTest, ScoresFallByPositionToAFloor) {
  std::vector<SearchItem> items;
  for (int i = 0; i < 25; ++i) items.push_back(Item(fmt::format("widget {}", i), fmt::format("w{}", i)));
  ASSERT_TRUE(idx_->SyncPluginItems("nav", items));
  auto hits = idx_->SearchPluginItems("widget", 30);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 25u);
  for (size_t i = 0; i < hits->size(); ++i) {
    // Each place costs 0.05 down to a floor of 0.1: index 17 still gets 0.15, and from index 18 on
    // the floor applies.
    const double want = i >= 18 ? 0.1 : 1.0 - 0.05 * static_cast<double>(i);
    EXPECT_NEAR((*hits)[i].Score, want, 1e-9) << i;
    EXPECT_EQ((*hits)[i].Provider, "nav");
    EXPECT_EQ((*hits)[i].Type, "url");
    EXPECT_EQ((*hits)[i].Action, "open_url");
  }
  // A limit of 0 means the default of 10, and a blank query gives an empty answer instead of an
  // error.
  EXPECT_EQ(idx_->SearchPluginItems("widget", 0)->size(), 10u);
  EXPECT_EQ(idx_->SearchPluginItems("widget", 3)->size(), 3u);
  EXPECT_TRUE(idx_->SearchPluginItems("   ", 5)->empty());
  EXPECT_TRUE(idx_->SearchPluginItems("nothing-like-it", 5)->empty());
}

TEST_F(FTSPluginTest, SubtitleOnlyHitsAreHalvedAndSink) {
  // The filler makes the word rare, 3 rows of 23. In a table where most rows hold a word, bm25
  // gives that word almost no weight.
  std::vector<SearchItem> filler;
  for (int i = 0; i < 20; ++i) filler.push_back(Item(fmt::format("filler {}", i), fmt::format("f{}", i)));
  ASSERT_TRUE(idx_->SyncPluginItems("nav", filler));
  // The subtitle hit ranks first by bm25 only because its subtitle repeats the word.
  ASSERT_TRUE(idx_->SyncPluginItems("nav", {Item("Recipes", "s1", "budget budget budget budget"),
                                            Item("Budget planner", "t1", "tool"),
                                            Item("Household budget sheet of the year", "t2", "")}));
  auto hits = idx_->SearchPluginItems("budget", 10).value();
  ASSERT_EQ(hits.size(), 3u);
  // Wherever the subtitle hit ranks among the three, halving gives it 0.5, 0.475 or 0.45. The
  // lowest score left whole is 0.9, so it always ends up last.
  EXPECT_EQ(hits.back().Title, "Recipes");
  EXPECT_LT(hits.back().Score, hits[1].Score);
  EXPECT_GE(hits[0].Score, hits[1].Score);

  // One-character tokens never save a title; longer ones do.
  ASSERT_TRUE(idx_->SyncPluginItems("notes", {Item("x files", "n1", "report"), Item("report card", "n2", "x")}));
  hits = idx_->SearchPluginItems("x report", 10).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Title, "report card");
  EXPECT_EQ(hits[1].Title, "x files");
  // Halved from its place in the bm25 order: 1.0 or 0.95.
  EXPECT_TRUE(std::abs(hits[1].Score - 0.5) < 1e-9 || std::abs(hits[1].Score - 0.475) < 1e-9) << hits[1].Score;
}

// A database of another store with its own plugin_items_fts, as the plugin data store keeps one.
class AppDBQuerier final : public PluginItemQuerier {
 public:
  explicit AppDBQuerier(std::unique_ptr<sqlite::Connection> c) : conn_(std::move(c)) {}
  // One connection serves all callers, so the lock is held for the whole callback. The callback
  // must not ask for a connection again, because the mutex is not recursive.
  Status WithReadConnection(const std::function<Status(sqlite::Connection&)>& fn) override {
    std::lock_guard lock(mu_);
    return fn(*conn_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<sqlite::Connection> conn_;
};

TEST_F(FTSPluginTest, SameQueryServesAnotherDatabase) {
  // A missing database gives an empty result, not an error, so a caller without that store needs
  // no special case.
  EXPECT_TRUE(SearchPluginItemsDB(nullptr, "x", 5)->empty());
  auto conn = sqlite::Connection::Open((dir_ / "app.db").string()).value();
  ASSERT_TRUE(conn->Exec(
      "CREATE VIRTUAL TABLE plugin_items_fts USING fts5(title, subtitle, source UNINDEXED, local_id UNINDEXED, "
      "payload UNINDEXED, type UNINDEXED, icon UNINDEXED, action UNINDEXED, tokenize='unicode61')"));
  ASSERT_TRUE(conn->Exec("INSERT INTO plugin_items_fts VALUES ('项目周报', 'weekly', 'notes', 'l1', 'note-1', 'note', "
                         "'', 'open_note')"));
  AppDBQuerier db(std::move(conn));
  auto hits = SearchPluginItemsDB(&db, "项目周报", 8);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Provider, "notes");
  EXPECT_EQ((*hits)[0].Payload, "note-1");
  EXPECT_EQ((*hits)[0].Action, "open_note");
  EXPECT_EQ((*hits)[0].Score, 1.0);
}

// A table of items whose ranks tie often (rows repeated word for word) and whose words recur with
// varying counts, titles and texts of varying length, Chinese and English.
void FillRankCorpus(sqlite::Connection& db, int rows, unsigned seed, int first_rowid) {
  static const char* kWords[] = {"项目", "预算", "会议", "报告", "plan", "planning", "budget", "meeting", "季度", "项"};
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + kWords[pick(10)];
    return s;
  };
  std::string title, subtitle;
  for (int i = 0; i < rows; ++i) {
    // About one row in four repeats the title and subtitle before it, which gives equal ranks and
    // so tests the order among ties.
    if (pick(4) != 0) {  // else the row before, again
      title = words(1 + pick(4));
      subtitle = pick(5) == 0 ? "" : words(pick(60));
    }
    // Row ids are scattered and partly negative, so insertion order differs from id order: number
    // 0 becomes -50000 and 13 becomes 2944 - 50000 = -47056. They stay distinct below 100003 as
    // that is prime, so callers only need number ranges that do not overlap.
    ASSERT_TRUE(db.Exec("INSERT INTO plugin_items_fts (rowid, title, subtitle, source, local_id, payload, type, icon, "
                        "action) VALUES (?1, ?2, ?3, 'p', ?4, ?4, 'note', '', 'open_note')",
                        static_cast<int64_t>(first_rowid + i) * 7919 % 100003 - 50000, title, subtitle,
                        "n" + std::to_string(first_rowid + i)));
  }
}

// Mixes single and paired words in both scripts, a run that joins two words, a one-character
// prefix of another word, and a word that is not there.
const char* kRankQueries[] = {"项目", "项目 预算", "plan", "plan budget", "季度 meeting", "项", "会议报告", "missing"};

// Every matched row's rank against bm25's, compared bit for bit.
void ExpectRanksEqualBm25(sqlite::Connection& db, const std::string& when) {
  int compared = 0;
  for (const char* query : kRankQueries) {
    // Both forms a search may use are tried: the built expression and the plain prefix. The same
    // text goes to MATCH and to the rank function, which has to know the expression whose rows it
    // ranks.
    for (const std::string& expr : {buildFTSQuery(query), escapeFTS(query) + "*"}) {
      auto q = db.Prepare(std::string("SELECT rowid, bm25(plugin_items_fts, 10.0, 1.0), ") + kPluginItemRankFunction +
                          "(plugin_items_fts, ?1, 10.0, 1.0) FROM plugin_items_fts WHERE plugin_items_fts MATCH ?1")
                   .value();
      ASSERT_TRUE(q.Bind(1, expr));
      while (q.Step().value()) {
        const double want = q.ColumnDouble(1), got = q.ColumnDouble(2);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0)
            << when << ": " << expr << " row " << q.ColumnInt64(0) << " " << want << " vs " << got;
        ++compared;
      }
    }
  }
  // Guards against passing on nothing: queries that matched no rows would make the loop succeed
  // without a single comparison.
  EXPECT_GT(compared, 1000) << when;
}

// The quick rank answers bm25's figures exactly, before and after its figures are kept, and after
// rows are added, replaced and removed through the same connection or added through another.
TEST(PluginItemRankTest, AnswersBm25BitForBitAcrossChanges) {
  TempDir dir;
  const std::string path = (dir / "app.db").string();
  auto db = sqlite::Connection::Open(path).value();
  ASSERT_TRUE(db->Exec(
      "CREATE VIRTUAL TABLE plugin_items_fts USING fts5(title, subtitle, source UNINDEXED, local_id UNINDEXED, "
      "payload UNINDEXED, type UNINDEXED, icon UNINDEXED, action UNINDEXED, tokenize='unicode61')"));
  FillRankCorpus(*db, 600, 3, 0);
  ASSERT_TRUE(InstallPluginItemRank(*db));
  ASSERT_TRUE(InstallPluginItemRank(*db));  // a second install does nothing
  ExpectRanksEqualBm25(*db, "first");
  // The same queries run again with no write between, so this round checks the figures kept from
  // the first one.
  ExpectRanksEqualBm25(*db, "kept");
  FillRankCorpus(*db, 50, 4, 600);
  ExpectRanksEqualBm25(*db, "added");
  // Replaces every row whose id divides by 3. This changes word counts and the average row length
  // at once, so figures kept from before would no longer equal bm25's.
  ASSERT_TRUE(db->Exec("INSERT OR REPLACE INTO plugin_items_fts (rowid, title, subtitle) SELECT rowid, '项目 项目 项目', "
                       "'plan' FROM plugin_items_fts WHERE rowid % 3 = 0"));
  ExpectRanksEqualBm25(*db, "replaced");
  ASSERT_TRUE(db->Exec("DELETE FROM plugin_items_fts WHERE rowid % 5 = 0"));
  ExpectRanksEqualBm25(*db, "removed");
  {
    // The other connection never installs the rank function. The first one has to notice from the
    // database itself that rows were added, since no write passed through it.
    auto other = sqlite::Connection::Open(path).value();
    FillRankCorpus(*other, 80, 5, 700);
  }
  ExpectRanksEqualBm25(*db, "added elsewhere");
}

// Statements of the size table's full read on one connection.
int TraceSizeReads(unsigned, void* n, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr && std::strstr(sql, "plugin_items_fts_docsize ORDER BY id") != nullptr) ++*static_cast<int*>(n);
  return 0;
}

// A search that finds a few rows right after a write ranks them without reading every row's size;
// one that finds many reads them once and keeps them until the next write. Ranks stay bm25's.
TEST(PluginItemRankTest, AFewRowsAfterAWriteAreRankedWithoutReadingEverySize) {
  TempDir dir;
  auto db = sqlite::Connection::Open((dir / "app.db").string()).value();
  ASSERT_TRUE(db->Exec(
      "CREATE VIRTUAL TABLE plugin_items_fts USING fts5(title, subtitle, source UNINDEXED, local_id UNINDEXED, "
      "payload UNINDEXED, type UNINDEXED, icon UNINDEXED, action UNINDEXED, tokenize='unicode61')"));
  FillRankCorpus(*db, 600, 3, 0);
  // The id lies far above the corpus ids, which end at 50002, so the row cannot collide with them.
  // At this point it is the only one holding "zebra", which makes a query with very few hits.
  ASSERT_TRUE(db->Exec("INSERT INTO plugin_items_fts (rowid, title, subtitle) VALUES (900001, 'zebra 项目', 'plan')"));
  ASSERT_TRUE(InstallPluginItemRank(*db));
  int reads = 0;
  sqlite3_trace_v2(db->raw(), SQLITE_TRACE_STMT, TraceSizeReads, &reads);
  auto ranked = [&](const std::string& expr) {
    auto q = db->Prepare(std::string("SELECT bm25(plugin_items_fts, 10.0, 1.0), ") + kPluginItemRankFunction +
                         "(plugin_items_fts, ?1, 10.0, 1.0) FROM plugin_items_fts WHERE plugin_items_fts MATCH ?1")
                 .value();
    EXPECT_TRUE(q.Bind(1, expr));
    int rows = 0;
    while (q.Step().value()) {
      const double want = q.ColumnDouble(0), got = q.ColumnDouble(1);
      EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << expr << " " << want << " vs " << got;
      ++rows;
    }
    return rows;
  };
  struct Step {
    const char* write;  // run before the query, or null
    std::string expr;
    int reads_after;
  };
  // The first search finds one row and reads no size table. "plan*" finds many, reads it once and
  // keeps it. After the update the rare word still adds no read, while the frequent 项目 does,
  // giving 2. The insert discards the kept sizes again, yet the two zebra rows are ranked without
  // another read.
  const std::vector<Step> steps = {
      {nullptr, "zebra*", 0},
      {nullptr, "plan*", 1},
      {nullptr, "plan*", 1},  // kept
      {"UPDATE plugin_items_fts SET title = 'zebra zebra 项目 预算 会议' WHERE rowid = 900001", "zebra*", 1},
      {nullptr, "项目*", 2},
      {"INSERT INTO plugin_items_fts (rowid, title) VALUES (900002, 'zebra')", "zebra*", 2},
      {nullptr, "zebra*", 2},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].write != nullptr) {
      ASSERT_TRUE(db->Exec(steps[i].write));
    }
    EXPECT_GT(ranked(steps[i].expr), 0) << i;
    EXPECT_EQ(reads, steps[i].reads_after) << "step " << i << " " << steps[i].expr;
  }
  // The trace is removed because it points at a local counter, which is destroyed before the
  // connection is.
  sqlite3_trace_v2(db->raw(), 0, nullptr, nullptr);
}

// The search reads ids by rank and then the rows kept; it must answer what the one statement that
// reads every column while ranking answers, in the same order (ties included), scores and the
// demotion of title misses included.
TEST(PluginItemRankTest, SearchAnswersAsTheOneStatementQuery) {
  TempDir dir;
  auto conn = sqlite::Connection::Open((dir / "app.db").string()).value();
  ASSERT_TRUE(conn->Exec(
      "CREATE VIRTUAL TABLE plugin_items_fts USING fts5(title, subtitle, source UNINDEXED, local_id UNINDEXED, "
      "payload UNINDEXED, type UNINDEXED, icon UNINDEXED, action UNINDEXED, tokenize='unicode61')"));
  FillRankCorpus(*conn, 600, 9, 0);
  // Spells out the expected search in its plainest form: rank, score by place, halve the title
  // misses, sort. The built expression is tried first and the prefix only if that finds nothing.
  auto reference = [&](const std::string& query, int limit) {
    std::vector<SearchItem> items;
    const std::string q(text::TrimSpace(query));
    const std::string prefix = escapeFTS(q) + "*";
    std::string expr = buildFTSQuery(q);
    if (expr.empty()) expr = prefix;
    for (const std::string& e : {expr, prefix}) {
      auto st = conn->Prepare(
                        "SELECT source, payload, type, title, subtitle, icon, action FROM plugin_items_fts WHERE "
                        "plugin_items_fts MATCH ? ORDER BY bm25(plugin_items_fts, 10.0, 1.0) LIMIT ?")
                    .value();
      EXPECT_TRUE(st.Bind(1, e));
      EXPECT_TRUE(st.Bind(2, limit));
      while (st.Step().value()) {
        SearchItem it;
        it.Provider = st.ColumnText(0);
        it.Payload = st.ColumnText(1);
        it.Type = st.ColumnText(2);
        it.Title = st.ColumnText(3);
        it.Subtitle = st.ColumnText(4);
        it.Icon = st.ColumnText(5);
        it.Action = st.ColumnText(6);
        it.Score = std::max(0.1, 1.0 - 0.05 * static_cast<double>(items.size()));
        items.push_back(std::move(it));
      }
      if (!items.empty() || e == prefix) break;
    }
    const std::string lq = text::ToLower(q);
    std::vector<std::string> tokens;
    for (auto& t : TokenizeToSlice(lq)) {
      // The whole query is left out here because the title is checked for it separately.
      // One-character tokens are dropped, as they are too common to count as a title hit.
      if (t != lq && text::RuneCount(t) > 1) tokens.push_back(t);
    }
    for (auto& it : items) {
      const std::string title = text::ToLower(it.Title);
      bool hit = title.find(lq) != std::string::npos;
      for (const auto& t : tokens) hit = hit || title.find(t) != std::string::npos;
      if (!hit) it.Score /= 2;
    }
    // The sort must be stable: from the 19th place on, scores share the floor of 0.1, and their
    // rank order has to survive.
    std::stable_sort(items.begin(), items.end(), [](const SearchItem& a, const SearchItem& b) { return a.Score > b.Score; });
    return items;
  };
  // Runs at once, because the reference reads through the connection that is moved into the
  // querier just below. The results are stored in the order of the two loops, which the comparison
  // must repeat.
  const auto want = [&] {
    std::vector<std::vector<SearchItem>> all;
    for (const char* query : kRankQueries) {
      for (int limit : {1, 8, 25}) all.push_back(reference(query, limit));
    }
    return all;
  }();
  AppDBQuerier db(std::move(conn));
  size_t k = 0;
  for (const char* query : kRankQueries) {
    for (int limit : {1, 8, 25}) {
      auto got = SearchPluginItemsDB(&db, query, limit);
      ASSERT_TRUE(got) << got.error().Text();
      const auto& w = want[k++];
      ASSERT_EQ(got->size(), w.size()) << query << " limit " << limit;
      for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ((*got)[i].Payload, w[i].Payload) << query << " limit " << limit << " #" << i;
        EXPECT_EQ((*got)[i].Title, w[i].Title);
        EXPECT_EQ((*got)[i].Subtitle, w[i].Subtitle);
        EXPECT_EQ((*got)[i].Provider, w[i].Provider);
        EXPECT_EQ((*got)[i].Action, w[i].Action);
        // Compared exactly, so the search has to compute its scores with the same arithmetic as
        // the reference, not merely close to it.
        EXPECT_EQ((*got)[i].Score, w[i].Score);
      }
    }
  }
  EXPECT_GT(want[1].size(), 5u);  // the corpus matches
}

}  // namespace
}  // namespace pelora::storage
