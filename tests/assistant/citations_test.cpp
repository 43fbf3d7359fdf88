// The turn's one numbering of "[来源N]" labels: merging, relabelling, cleaning the answer and the final
// selection with its remap.
#include "assistant/citations.h"

#include <future>

#include <gtest/gtest.h>

namespace pelora::assistant {
namespace {

using foundation::Reference;

Reference refTo(const std::string& file, int64_t index = 0) {
  Reference r;
  r.SourceFile = file;
  r.Index = index;
  return r;
}

// Reference i has file /f<i> and index i, so label N in an answer means /f<N-1>.
std::vector<Reference> numbered(size_t n) {
  std::vector<Reference> out;
  for (size_t i = 0; i < n; ++i) out.push_back(refTo("/f" + std::to_string(i), static_cast<int64_t>(i)));
  return out;
}

TEST(TurnCitations, MergesAndNumbers) {
  TurnCitations c;
  // Append returns the labels of its batch in input order, counted from 1, so a tool can relabel
  // its own text with them.
  EXPECT_EQ(c.Append({refTo("/a/One.txt"), refTo("/b"), refTo("/c")}, 0.8), (std::vector<int>{1, 2, 3}));
  // the same file in other letter case with a trailing blank, between two new ones
  EXPECT_EQ(c.Append({refTo("/d"), refTo("/B "), refTo("/e")}, 0.5), (std::vector<int>{4, 2, 5}));
  // Label N becomes the Nth number of the list: 1 to 4, 2 to 2, 3 to 5. Bare "[2]" is left alone.
  EXPECT_EQ(remapSourceLabels("见[来源1]、[来源 2]与[来源3]，[2]不动", {4, 2, 5}), "见[来源4]、[来源2]与[来源5]，[2]不动");
  EXPECT_EQ(c.Append({refTo(""), refTo("")}, 0), (std::vector<int>{6, 7}));  // no file: never merged
  auto [refs, conf] = c.Snapshot();
  ASSERT_EQ(refs.size(), 7u);
  // Index counts from 0 while labels count from 1, so label 4 is index 3.
  EXPECT_EQ(refs[3].Index, 3);
  // Each batch weighs as many as the new references it brought: three at 0.8 and two at 0.5, with
  // the repeated /B left out. The two added with confidence 0 do not lower the mean, so the
  // divisor is 5 and not 7.
  EXPECT_NEAR(conf, (0.8 * 3 + 0.5 * 2) / 5, 1e-9);
}

TEST(TurnCitations, ConfidenceCountsNewReferencesOnly) {
  TurnCitations c;
  c.Append({refTo("/x"), refTo("/y")}, 0.8);
  c.Append({refTo("/z"), refTo("/x")}, 0.5);
  // (0.8 * 2 + 0.5 * 1) / 3 = 0.7. Counting the repeated /x as well would give 0.65.
  EXPECT_NEAR(c.Snapshot().second, 0.7, 1e-9);
}

TEST(TurnCitations, OneContainerFedByEightTasks) {
  TurnCitations c;
  std::vector<std::future<std::vector<int>>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(std::async(std::launch::async, [&c] {
      std::vector<int> got;
      // Each task adds the same 50 files in the same order, so 400 calls must leave 50 references.
      // A task that reaches file i has already added those before it, which keeps the numbering
      // free of gaps.
      for (int i = 0; i < 50; ++i) got.push_back(c.Append({refTo("/shared/" + std::to_string(i))}, 0.5).front());
      return got;
    }));
  }
  std::vector<std::vector<int>> all;
  for (auto& t : tasks) all.push_back(t.get());
  for (const auto& got : all) EXPECT_EQ(got, all.front());  // every task sees the same numbers
  const auto [refs, conf] = c.Snapshot();
  ASSERT_EQ(refs.size(), 50u);
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].Index, static_cast<int64_t>(i));
  EXPECT_NEAR(conf, 0.5, 1e-9);
}

TEST(Citations, SanitizeAnswer) {
  struct Case {
    std::string answer;
    size_t refs;
    std::string want;
  };
  // Numbers are normalised ("01" becomes 1), and labels beyond the reference count are removed,
  // including one too large for an integer. "[123]" has three digits and "[来源]" has none, so
  // neither is taken for a citation.
  const Case cases[] = {
      {"见[来源 3]和[来源9]。", 3, "见[来源3]和。"},
      {"见[2]与[7]", 5, "见[2]与"},              // bare labels only without full ones
      {"[来源1]，另见[12]", 3, "[来源1]，另见[12]"},  // a full label leaves bare ones alone
      {"[来源01]", 1, "[来源1]"},
      {"[来源99999999999999999999]", 1, ""},
      {"", 3, ""},
      {"[123] 和 [来源]", 2, "[123] 和 [来源]"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeAnswerCitations(c.answer, numbered(c.refs)), c.want) << c.answer;
}

TEST(Citations, FinalSelection) {
  struct Case {
    std::string answer;
    size_t refs;
    std::vector<int64_t> indexes;  // of the kept references, after renumbering
    std::vector<std::string> files;
    std::optional<std::vector<int>> remap;
  };
  // A remap is indexed by the old index and gives the new one, or -1 for a dropped reference; it
  // may end at the last one kept, as {-1, 0, 1} does for five references. An uncited answer keeps
  // everything, while one saying that nothing was found locally drops everything despite its
  // label, both without a remap.
  const Case cases[] = {
      {"没有引用", 3, {0, 1, 2}, {"/f0", "/f1", "/f2"}, std::nullopt},
      {"见[来源2]和[来源3]", 5, {0, 1}, {"/f1", "/f2"}, std::vector<int>{-1, 0, 1}},
      {"本地没有找到，但[来源1]", 3, {}, {}, std::nullopt},
      {"见[来源8]", 3, {}, {}, std::vector<int>{-1, -1, -1}},  // cites nothing that exists
      {"见[2]", 3, {0}, {"/f1"}, std::vector<int>{-1, 0}},
      {"见[来源1]", 0, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const RenumberedRefs got = finalReferenceSelection(c.answer, numbered(c.refs));
    std::vector<int64_t> idx;
    std::vector<std::string> files;
    for (const auto& r : got.refs) {
      idx.push_back(r.Index);
      files.push_back(r.SourceFile);
    }
    EXPECT_EQ(idx, c.indexes) << c.answer;
    EXPECT_EQ(files, c.files) << c.answer;
    EXPECT_EQ(got.remap, c.remap) << c.answer;
  }
  EXPECT_FALSE(declinesLocalRefs("   "));
  EXPECT_TRUE(declinesLocalRefs("资料中未提及此事"));
  // One full label is enough for the bare "[4]" to be ignored; without any, as in the next line,
  // bare numbers of one or two digits count.
  EXPECT_EQ(citedNumbers("[来源 3][来源x][4]"), (std::vector<int64_t>{3}));
  EXPECT_EQ(citedNumbers("[4] [123] [05]"), (std::vector<int64_t>{4, 5}));
}

TEST(Citations, ReplaceAndFinalOutsideATurn) {
  auto c = std::make_shared<TurnCitations>();
  Context ctx = WithTurnCitations(Context::Background(), c);
  c->Append({refTo("/a")}, 0.9);
  // Replaces what the turn had collected, /a included, and resets the confidence of 0.9 to 0.
  replaceTurnRefs(ctx, {refTo("/x", 4), refTo("/y", 7)});
  auto [refs, conf] = finalTurnRefs(ctx);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[1].Index, 7);  // indexes unchanged
  EXPECT_EQ(conf, 0);
  // A context without a citation container gives an empty list.
  EXPECT_TRUE(finalTurnRefs(Context::Background()).first.empty());
}

}  // namespace
}  // namespace pelora::assistant
