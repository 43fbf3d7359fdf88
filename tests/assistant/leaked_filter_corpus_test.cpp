// The fuzzing corpus of the leaked tool-call scan, run through the real filter: its spans keep the
// scan's properties, the output is the input minus exactly those spans, and text without "{" and
// "```" comes back unchanged.
#include <filesystem>

#include <gtest/gtest.h>

#include "assistant/tool_calls.h"
#include "fuzz/leaked_filter_check.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

bool realTest(std::string_view c, CandidateKind kind) {
  switch (kind) {
    case CandidateKind::kObject:
      return isLeakedToolCallJSON(c);
    default:
      return isLeakedToolCallJSON(c) || looksLikeToolCallPrefix(c);
  }
}

TEST(LeakedFilterCorpus, EveryInputKeepsTheProperties) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PELORA_LEAKED_FILTER_CORPUS)) {
    const std::string in = pelora::testing::ReadFile(entry.path());
    ++files;
    for (CandidateTest test : {fuzzcheck::DropAll, fuzzcheck::DropNamed, realTest}) {
      EXPECT_EQ(fuzzcheck::CheckSpans(in, test), "") << entry.path();
    }
    const StrippedAnswer out = stripLeakedToolCalls(in);
    std::string expected;
    size_t kept = 0;
    for (const LeakedSpan& s : findLeakedToolCallSpans(in)) {
      expected.append(in, kept, s.begin - kept);
      kept = s.end;
    }
    expected.append(in, kept);
    EXPECT_EQ(out.text, expected) << entry.path();
    EXPECT_EQ(out.removed, !findLeakedToolCallSpans(in).empty()) << entry.path();
    if (in.find('{') == std::string::npos && in.find("```") == std::string::npos) {
      EXPECT_EQ(out.text, in) << entry.path();
      EXPECT_FALSE(out.removed) << entry.path();
    }
  }
  EXPECT_GE(files, 10u);
}

}  // namespace
}  // namespace pelora::assistant
