/*
 * Checks two feedback counters that persist as JSON. Store counts clicks, likes and dislikes under
 * "query|modality" keys and derives from the votes a factor weighing semantic against keyword
 * results. AIStore keeps just one pair of like and dislike totals. Accepted records are written
 * out at once, so the tests read the file directly or open a second store on the same path to see
 * what survived.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/feedback/ai_store.h"
#include "foundation/feedback/store.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

void Repeat(Store& s, std::string_view query, std::string_view modality, std::string_view action, int n) {
  for (int i = 0; i < n; ++i) s.Record(query, modality, action);
}

// The expected factor is 1 + 0.3 * (semantic share - keyword share), kept within 0.85 and 1.15. A
// share is likes / (likes + dislikes), or 0.5 for a side without votes, and five or fewer votes
// over both sides give 1.0. Semantic 3:0 against keyword 0:3 has six votes and yields 1.3, capped
// to 1.15; semantic 6:4 against 5:5 yields 1.03.
TEST(FeedbackStoreTest, BiasTable) {
  struct Side {
    int likes, dislikes, clicks;
  };
  struct Case {
    const char* name;
    std::optional<Side> semantic, keyword;
    double want;
  } cases[] = {
      {"semantic loved, keyword hated: capped high", Side{3, 0, 0}, Side{0, 3, 0}, 1.15},
      {"mirror: capped low", Side{0, 3, 0}, Side{3, 0, 0}, 0.85},
      {"exactly five votes say nothing", Side{5, 0, 0}, std::nullopt, 1.0},
      {"five votes split", Side{0, 2, 0}, Side{3, 0, 0}, 1.0},
      {"clicks alone never move it", Side{0, 0, 100}, Side{0, 0, 50}, 1.0},
      {"semantic only, keyword counts as 0.5", Side{4, 2, 0}, std::nullopt, 1.0 + 0.3 * (4.0 / 6.0 - 0.5)},
      {"keyword only", std::nullopt, Side{6, 0, 9}, 1.0 + 0.3 * (0.5 - 1.0)},
      {"within range", Side{6, 4, 0}, Side{5, 5, 0}, 1.0 + 0.3 * (0.6 - 0.5)},
      {"no counters", std::nullopt, std::nullopt, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since a store loads whatever its file already holds.
    TempDir dir;
    Store s((dir / "search_feedback.json").string());
    for (auto [side, modality] : {std::pair{c.semantic, "semantic"}, std::pair{c.keyword, "keyword"}}) {
      // An absent side gets no counter at all, which is a different input from a counter of zeros.
      if (!side) continue;
      Repeat(s, "short", modality, "like", side->likes);
      Repeat(s, "short", modality, "dislike", side->dislikes);
      Repeat(s, "short", modality, "click", side->clicks);
    }
    EXPECT_NEAR(s.ModalityBias("short"), c.want, 1e-9);
    EXPECT_NEAR(s.ModalityBias("  short "), c.want, 1e-9);
    EXPECT_EQ(s.ModalityBias("long"), 1.0);
    EXPECT_EQ(s.ModalityBias("   "), 1.0);
  }
}

TEST(FeedbackStoreTest, HybridAndMediaCountersAreRecordedButNotRead) {
  TempDir dir;
  Store s((dir / "f.json").string());
  // Ten likes are well past the five-vote limit, so a result of 1.0 means the modality was
  // ignored, not that votes were too few.
  Repeat(s, "short", "hybrid", "like", 10);
  Repeat(s, "short", "media", "dislike", 10);
  EXPECT_EQ(s.ModalityBias("short"), 1.0);
  EXPECT_EQ(s.Snapshot().size(), 2u);
}

TEST(FeedbackStoreTest, RecordNormalisesAndIgnoresInvalidInput) {
  TempDir dir;
  Store s((dir / "search_feedback.json").string());
  // The first three records differ in spacing and case but land on one key, one for each action.
  // The next four are dropped: empty query, blank modality, unknown action, empty action.
  s.Record("  short ", " semantic ", "  Like ");
  s.Record("short", "semantic", "CLICK");
  s.Record("short", "semantic", "dislike");
  s.Record("", "semantic", "like");
  s.Record("short", "  ", "like");
  s.Record("short", "semantic", "love");
  s.Record("short", "semantic", "");
  auto snap = s.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap["short|semantic"], (Counters{1, 1, 1}));
}

TEST(FeedbackStoreTest, FileLayoutAndReload) {
  TempDir dir;
  // Neither parent folder exists yet, so the store has to create them before it can save.
  const fs::path path = dir / "nested" / "data" / "search_feedback.json";
  {
    Store s(path.string());
    s.Record("short", "semantic", "like");
    s.Record("exact_code", "keyword", "click");
    s.Record("long", "hybrid", "dislike");
  }
  // Keys come out sorted, not in the order recorded, and the file ends without a newline.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"exact_code|keyword\": {\n    \"clicks\": 1,\n    \"likes\": 0,\n    \"dislikes\": 0\n  },\n"
            "  \"long|hybrid\": {\n    \"clicks\": 0,\n    \"likes\": 0,\n    \"dislikes\": 1\n  },\n"
            "  \"short|semantic\": {\n    \"clicks\": 0,\n    \"likes\": 1,\n    \"dislikes\": 0\n  }\n"
            "}");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  Store again(path.string());
  // The likes are the second member of Counters, whereas Side in the bias table puts them first.
  EXPECT_EQ(again.Snapshot()["short|semantic"], (Counters{0, 1, 0}));
}

TEST(FeedbackStoreTest, DamagedFileStartsFromZeroAndIsReplacedOnNextRecord) {
  TempDir dir;
  const fs::path path = dir / "search_feedback.json";
  // Cut off after a complete first entry. Had its nine likes been salvaged, the bias would be 1.15
  // instead of 1.0.
  WriteFile(path, "{\"short|semantic\": {\"likes\": 9, \"dislikes\": 0}, \"short|keyword\": ");
  Store s(path.string());
  EXPECT_EQ(s.ModalityBias("short"), 1.0);
  EXPECT_TRUE(s.Snapshot().empty());
  s.Record("short", "keyword", "like");
  EXPECT_EQ(ReadFile(path), "{\n  \"short|keyword\": {\n    \"clicks\": 0,\n    \"likes\": 1,\n    \"dislikes\": 0\n  }\n}");

  // A file holding null reads as an empty map; a wrong type anywhere reads as nothing at all.
  WriteFile(dir / "null.json", "null");
  EXPECT_TRUE(Store((dir / "null.json").string()).Snapshot().empty());
  // The entry "a|b" is well formed, but the bad type in "c|d" discards it as well.
  WriteFile(dir / "typed.json", R"({"a|b": {"likes": 2}, "c|d": {"likes": "many"}})");
  EXPECT_TRUE(Store((dir / "typed.json").string()).Snapshot().empty());
}

TEST(FeedbackStoreTest, UnwritableFolderKeepsCountsInMemory) {
  TempDir dir;
  // A regular file where the folder should be makes saving fail whatever the user's permissions,
  // even for root.
  WriteFile(dir / "blocker", "x");
  Store s((dir / "blocker" / "search_feedback.json").string());
  Repeat(s, "short", "semantic", "like", 6);
  EXPECT_EQ(s.Snapshot()["short|semantic"].Likes, 6);
  EXPECT_NEAR(s.ModalityBias("short"), 1.15, 1e-9);

  Store mem("");
  mem.Record("q", "keyword", "like");
  EXPECT_EQ(mem.Snapshot().size(), 1u);
}

TEST(FeedbackStoreTest, ConcurrentRecordsAreAllCounted) {
  TempDir dir;
  Store s((dir / "f.json").string());
  {
    // Each jthread joins when the vector is destroyed, so the closing brace of this block waits
    // for all 4 * 25 records.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          s.Record("short", "semantic", "like");
          (void)s.ModalityBias("short");
        }
      });
    }
  }
  EXPECT_EQ(s.Snapshot()["short|semantic"].Likes, 100);
  // The file must hold 100 too, which would fail if an older state were written over a newer one.
  EXPECT_EQ(Store((dir / "f.json").string()).Snapshot()["short|semantic"].Likes, 100);
}

TEST(AIFeedbackStoreTest, CountsExactActionsAndWritesCompactFile) {
  TempDir dir;
  const fs::path path = dir / "data" / "ai_feedback.json";
  AIStore s(path.string());
  EXPECT_EQ(s.Snapshot(), (AICounters{0, 0}));
  // Opening a store writes nothing; the file and its folder appear with the first accepted record.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(s.Record("like"));
  EXPECT_TRUE(s.Record("dislike"));
  EXPECT_TRUE(s.Record("like"));
  // Unlike Store, AIStore neither trims nor folds case, and it reports a refusal through its
  // return value. Refused actions leave both the totals and the file as they were.
  for (const char* bad : {"Like", " like", "LIKE", "", "click"}) EXPECT_FALSE(s.Record(bad)) << bad;
  EXPECT_EQ(s.Snapshot(), (AICounters{2, 1}));
  EXPECT_EQ(ReadFile(path), R"({"likes":2,"dislikes":1})");

  AIStore again(path.string());
  EXPECT_EQ(again.Snapshot(), (AICounters{2, 1}));
  WriteFile(path, "garbage");
  AIStore damaged(path.string());
  EXPECT_EQ(damaged.Snapshot(), (AICounters{0, 0}));
  // An unreadable file counts as zero, and the next accepted record replaces it whole.
  EXPECT_TRUE(damaged.Record("dislike"));
  EXPECT_EQ(ReadFile(path), R"({"likes":0,"dislikes":1})");
}

}  // namespace
}  // namespace pelora::foundation
