// The properties of the leaked tool-call scan that fuzzing checks, for any candidate test: spans are
// ordered, disjoint and inside the answer; each begins where a candidate may begin ("{" followed by a
// quoted key, or "```"); an object span ends with "}" unless it runs to the end; an answer without "{"
// and "```" has no span. Returns a description of the first broken property, or "" when all hold.
// Depends on nothing but the scan, so the clang fuzzing build and the GCC corpus test share it.
#pragma once

#include <string>
#include <string_view>

#include "assistant/leaked_filter.h"

namespace pelora::assistant::fuzzcheck {

inline std::string CheckSpans(std::string_view in, CandidateTest test) {
  const auto spans = FindLeakedSpans(in, test);
  size_t prev_end = 0;
  for (const LeakedSpan& s : spans) {
    if (s.begin < prev_end || s.end <= s.begin || s.end > in.size()) return "span out of order or out of range";
    const std::string_view text = in.substr(s.begin, s.end - s.begin);
    if (text.front() == '{') {
      const size_t key = text.find_first_not_of(" \t\n\r\f\v", 1);
      if (key == std::string_view::npos || text[key] != '"') return "object span without a quoted key";
      if (s.end != in.size() && text.back() != '}') return "closed object span not ending in }";
    } else if (text.substr(0, 3) != "```") {
      return "span starting neither with { nor ```";
    }
    prev_end = s.end;
  }
  if (in.find('{') == std::string_view::npos && in.find("```") == std::string_view::npos && !spans.empty()) {
    return "span in text without { and ```";
  }
  return "";
}

// A test that drops every candidate: every reachable span is then checked.
inline bool DropAll(std::string_view, CandidateKind) { return true; }
// A test that drops what names "tool_calls", close to the real one without a JSON reader.
inline bool DropNamed(std::string_view c, CandidateKind) { return c.find("\"tool_calls\"") != std::string_view::npos; }

}  // namespace pelora::assistant::fuzzcheck
