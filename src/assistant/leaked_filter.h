// The scan behind stripLeakedToolCalls (tool_calls.h): where the candidates of an answer lie (bare
// JSON objects, fenced blocks, an object or block left open at the end) and which of them a test
// drops. Kept free of the project's other headers so that fuzzing builds it alone.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace pelora::assistant {

enum class CandidateKind {
  kObject,      // a balanced object; its text starts with "{"
  kOpenObject,  // an object still open at the end of the answer
  kBlock,       // a fenced block, fences included (the closing one missing when left open)
};

// Whether a candidate is dropped.
using CandidateTest = bool (*)(std::string_view candidate, CandidateKind kind);

struct LeakedSpan {
  size_t begin = 0;  // the candidate's first byte ("{" or the first backtick of "```")
  size_t end = 0;    // one past its last byte
};

// The dropped candidates of `answer`, in order and disjoint. A "{" opens an object only when the next
// non-blank byte is a double quote; a run of three backticks opens a block that the next run of three
// closes; "}" and fewer backticks are plain text. Strings and escapes are honoured inside objects.
std::vector<LeakedSpan> FindLeakedSpans(std::string_view answer, CandidateTest test);

}  // namespace pelora::assistant
