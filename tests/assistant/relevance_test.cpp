// The relevance rules and the query readers, as tables of cases.
#include "assistant/relevance.h"

#include <gtest/gtest.h>

#include "assistant/archassist/arch_detect.h"
#include "search/execution/search/chunk_id.h"

namespace pelora::assistant {
namespace {

// Pins down the thresholds and word rules that decide which search hits are kept and how a
// question is classed, and also the clock text and chunk IDs of media files. The functions are
// called on literal inputs, with no engine, files or state shared between tests, so a failure
// points at one rule. Most tests loop over a table and print the failing input. Many rows sit
// right beside a limit, so changing a constant or the order of two rules shows up as a particular
// row.
TEST(RelevanceGate, ShortQueriesGetALowerGate) {
  EXPECT_DOUBLE_EQ(effectiveRelevanceGate("合同", 0.6), 0.6 * 0.78);
  EXPECT_DOUBLE_EQ(effectiveRelevanceGate("季度报销流程", 0), 0.6);
  EXPECT_DOUBLE_EQ(effectiveRelevanceGate("0123456789", 0.5), 0.5);
  EXPECT_DOUBLE_EQ(effectiveRelevanceGate("  合同  ", -1), 0.6 * 0.78);  // trimmed, then counted
}

TEST(RelevanceGate, GateFloorAndCliff) {
  struct Case {
    double top, gate;
    bool below;
  };
  // A score below the gate fails and one equal to it passes. A top score of 0 or -1 is not
  // reported as below, so a missing score does not reject the results.
  for (const Case& c : {Case{0, 0.6, false}, Case{0.59, 0.6, true}, Case{0.6, 0.6, false},
                        Case{0.59, 0, true} /* 0 counts as 0.6 */, Case{-1, 0.6, false}}) {
    EXPECT_EQ(belowRelevanceGate(c.top, c.gate), c.below) << c.top << " vs " << c.gate;
  }
  // The floor is fixed at 0.6 and treats the edge, 0 and -1 as the gate does.
  EXPECT_FALSE(belowCitationFloor(0.6));
  EXPECT_TRUE(belowCitationFloor(0.59));
  EXPECT_FALSE(belowCitationFloor(-1));
  EXPECT_FALSE(belowCitationFloor(0));

  struct Cliff {
    std::vector<double> scores;
    size_t keep;
  };
  // The count is how many leading scores stay: in {0.9, 0.6, 0.5} the fall to 0.6 cuts it and
  // everything after it. A ratio alone does not decide, since 0.01 after 0.2 is kept although it
  // is a twentieth of it.
  for (const Cliff& c : {Cliff{{0.9, 0.8}, 2}, Cliff{{0.9, 0.6, 0.5}, 1}, Cliff{{0.9, 0.8, 0.7, 0.6}, 2},
                         Cliff{{0.9, 0.85, 0.8}, 3}, Cliff{{0.9, 0.0, 0.1}, 3} /* a 0 switches the rule off */,
                         Cliff{{0.2, 0.01}, 2}, Cliff{{}, 0}}) {
    EXPECT_EQ(cliffKeepCount(c.scores), c.keep) << ::testing::PrintToString(c.scores);
  }
}

TEST(RelevanceKeywords, FieldsThenBigramsWithoutDuplicates) {
  // The whole field comes first without its punctuation, then its overlapping pairs: four
  // characters give three bigrams.
  EXPECT_EQ(relevanceKeywords("报销流程？"), (std::vector<std::string>{"报销流程", "报销", "销流", "流程"}));
  // The bigrams equal the Chinese fields and are not added twice; "OK" is lower-cased.
  EXPECT_EQ(relevanceKeywords("OK 合同 模板"), (std::vector<std::string>{"ok", "合同", "模板"}));
  // A one-character field is never a keyword.
  EXPECT_EQ(relevanceKeywords("a b"), std::vector<std::string>{});
  EXPECT_EQ(relevanceKeywords("   "), std::vector<std::string>{});
}

// The rows show three bands: 0.29 is dropped even with a match, 0.31 and 0.35 need a keyword in
// the file name or title, and 0.4 is kept without one. In the middle band a hit with neither
// source nor title is kept, but a query that yields no keywords drops it.
TEST(KeepRelevantHit, BorderlineHitsNeedAKeyword) {
  struct Case {
    const char* source;
    const char* title;
    const char* query;
    double score;
    bool keep;
  };
  const Case cases[] = {
      {R"(D:\docs\报销制度.docx)", "", "报销流程", 0.35, true},  // bigram 报销 in the file name
      {R"(D:\docs\报销制度.docx)", "", "差旅", 0.35, false},
      {"", "  ", "差旅", 0.35, true},  // nothing to test against
      {"/home/u/x.txt", "", "差旅", 0.4, true},
      {"/home/u/差旅.txt", "", "差旅", 0.29, false},
      {"/home/u/a.txt", "Travel Policy", "travel", 0.31, true},  // title, letter case ignored
      {"/home/u/a.txt", "", "?", 0.35, false},                   // no keywords
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keepRelevantHit(c.source, c.title, c.query, c.score), c.keep) << c.source << " / " << c.query;
  }
}

TEST(FallbackMaterial, KeepsTheFirstAndMatchingFiles) {
  auto file = [](const char* name) {
    foundation::FileInfo f;
    f.Name = name;
    f.Path = std::string("/d/") + name;
    return f;
  };
  auto names = [](const std::vector<foundation::FileInfo>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.Name);
    return out;
  };
  // The first file stays although it does not match, b.txt is dropped, and 报销2.txt matches but
  // comes after the two places are filled.
  EXPECT_EQ(names(filterFallbackMaterialFiles({file("a.txt"), file("b.txt"), file("报销.txt"), file("报销2.txt")}, "报销")),
            (std::vector<std::string>{"a.txt", "报销.txt"}));
  // Without keywords there is nothing to match, so the first two files are taken in their order.
  EXPECT_EQ(names(filterFallbackMaterialFiles({file("a.txt"), file("b.txt"), file("c.txt")}, "?")),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(names(filterFallbackMaterialFiles({file("x.txt")}, "报销")), (std::vector<std::string>{"x.txt"}));
}

TEST(IsNonDocFile, WindowsAndPosixPaths) {
  struct Case {
    const char* path;
    bool non_doc;
  };
  // Both path styles must work on whatever system runs the test, so backslashes have to be treated
  // as separators even where the platform does not do so. Markers are found as substrings, and a
  // full name such as CMakeLists.txt counts even though .txt alone is accepted.
  const Case cases[] = {
      {R"(C:\work\dist\说明.docx)", true},  // marker "dist"
      {R"(D:\targets.docx)", true},         // marker "target" inside a file name
      {R"(D:\README.md)", true},            // exact name
      {R"(E:\a\photo.JPG)", true},          // extension, any case
      {R"(D:\notes.txt)", false},
      {R"(D:\notes)", false},  // no extension, not an exact name
      {"/home/u/project/node_modules/x/readme.txt", true},
      {"/home/u/src/CMakeLists.txt", true},
      {"/home/u/.cache/a.pdf", true},
      {"/home/u/报告.pdf", false},
      {"/home/u/Makefile", true},
      {"/home/u/song.FLAC", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isNonDocFile(c.path), c.non_doc) << c.path;
}

TEST(ShortQueryRewrites, StripsPoliteAndQuestionWords) {
  struct Case {
    const char* query;
    std::vector<std::string> rewrites;
  };
  // A rewrite is returned only if it differs from the query and has at least two characters: 如何报销？
  // loses 如何 and the question mark and leaves 报销, while 为何a leaves one letter and gives nothing.
  const Case cases[] = {
      {"如何报销？", {"报销"}},
      {"报销", {}},                       // nothing changes
      {"请问是什么", {}},                 // nothing is left
      {"如何报销差旅费用呢吗", {}},       // 10 characters: too long
      {"请帮我找合同。", {"找合同"}},
      {"  怎么报销?  ", {"报销"}},
      {"为何a", {}},                      // one character left
  };
  for (const Case& c : cases) EXPECT_EQ(shortQueryRewrites(c.query), c.rewrites) << c.query;
}

TEST(ClassifyQueryIntent, Kinds) {
  std::string paragraph;
  for (int i = 0; i < 120; ++i) paragraph += "文";
  struct Case {
    std::string query;
    const char* kind;
  };
  // The rows fix the order of the rules. A project signal beats length, and an architecture
  // keyword keeps 如何做数据库迁移 from being general despite its question word. A blank query has an
  // empty kind.
  const Case cases[] = {
      {"报销怎么走流程", "general"},
      {"合同模板", "ambiguous"},         // no general-question signal
      {"如何做数据库迁移", "ambiguous"},  // architecture keyword
      {paragraph, "material"},
      {"本项目" + paragraph, "project"},  // a project signal wins whatever the length
      {"TOLVANE 怎么用", "project"},      // signals are tested lower-cased
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyQueryIntent(c.query).kind, c.kind) << c.query;
  // The rewrites of a short query are returned together with its kind.
  EXPECT_EQ(classifyQueryIntent("如何报销？").rewrites, std::vector<std::string>{"报销"});
}

TEST(IsMediaQuery, Cases) {
  std::string long31;
  // One character over the longest query this test expects to be refused for its length alone.
  for (int i = 0; i < 31; ++i) long31 += "文";
  struct Case {
    std::string query;
    bool media;
  };
  // A short query without other signals counts as media, as 合同 does. A line break or a code fence
  // rules it out even when a media word is present.
  const Case cases[] = {
      {"海边日落照片", true},
      {"如何截图", true},  // a media word wins over the question signal
      {"怎么写周报", false},
      {"report2024 汇总", false},  // an ASCII token beside Han characters
      {"合同", true},
      {long31, false},
      {"海边\n照片", false},
      {"```照片", false},
      {"", false},
      {"LOGO 设计稿", true},  // media words are tested lower-cased
  };
  for (const Case& c : cases) EXPECT_EQ(isMediaQuery(c.query), c.media) << c.query;
}

TEST(ArchDetection, KeywordAndSignal) {
  // Both parts are needed: an architecture word, here 插件, and a sign that the user's own project
  // is meant, here 我们的. The next two lines each take one of them away.
  EXPECT_TRUE(archassist::IsArchQuery("我们的插件怎么隔离"));
  EXPECT_FALSE(archassist::IsArchQuery("插件怎么隔离"));
  EXPECT_FALSE(archassist::IsArchQuery("本项目的进度"));
  EXPECT_TRUE(archassist::HasProjectSignal("TOLVANE 的索引"));
  EXPECT_FALSE(archassist::IsArchKeyword("  "));
}

TEST(MediaClock, FormatClockAndChunkIDs) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // 3725000 ms is 3725 s, or 1 h 2 min 5 s. Parts of a second are cut off, not rounded, negative
  // times become zero, and hours may grow past two digits.
  for (const Case& c : {Case{5000, "00:00:05"}, Case{3725000, "01:02:05"}, Case{-1, "00:00:00"},
                        Case{360000000, "100:00:00"}, Case{59999, "00:00:59"}}) {
    EXPECT_EQ(search::FormatClock(c.ms), c.text) << c.ms;
  }
  // The parts are file, the marker av, kind, index and a start-end range in milliseconds.
  auto d = search::DecodeChunkID("C:/v/talk.mp4#av#v#3#12000-18000");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.file_id, "C:/v/talk.mp4");
  EXPECT_EQ(d.kind, "v");
  EXPECT_EQ(d.index, 3);
  EXPECT_EQ(d.start_ms, 12000);
  EXPECT_EQ(d.end_ms, 18000);
  // The escape is undone once: %25 becomes % and leaves a%23. A second pass would turn that into
  // a#.
  EXPECT_EQ(search::DecodeChunkID("a%2523#av#a#0#0-0").file_id, "a%23");
  EXPECT_TRUE(search::DecodeChunkID("#av#a#0#0-0").ok);
  // In order: two unknown kinds, a negative index, a range without an end, an end before its
  // start, an extra field, and a plain path without any marker.
  for (const char* bad : {"x#av#x#0#0-1", "x#av#av#0#0-1", "x#av#a#-1#0-1", "x#av#a#0#5000", "x#av#a#0#9-1",
                          "x#av#a#0#0-1#2", "/plain/path.mp4"}) {
    EXPECT_FALSE(search::DecodeChunkID(bad).ok) << bad;
  }
}

}  // namespace
}  // namespace pelora::assistant
