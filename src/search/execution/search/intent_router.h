// The intent router: what kind of query the user typed, decided before any search runs. A web
// address, a file path, a request for the source of a quotation, a command ("打开", "搜索" ...), a
// question, a request for the assistant, or a plain search term. The search service hands
// question-like queries to the assistant instead of searching, skips the semantic side for
// addresses, paths and quotations, and strips the command word before it looks for plugin items.
//
// Everything here is a pure function of the query text over tables and patterns built once; safe
// for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace pelora::search {

enum class Intent : int {
  kUnknown = 0,   // "unknown": no rule matched, or the empty query
  kURL = 1,       // "url"
  kPath = 2,      // "path"
  kCitation = 3,  // "citation"
  kAction = 4,    // "action"
  kQuestion = 5,  // "question"
  kAI = 6,        // "ai"
};

// The name of an intent; "unknown" for any value outside the table.
std::string String(Intent intent);

struct IntentResult {
  search::Intent Intent = search::Intent::kUnknown;
  std::string Reason;         // the rule that decided, in English ("url with scheme")
  bool SkipSemantic = false;  // true for url, path and citation queries
};

class IntentRouter {
 public:
  // The first rule that applies to the trimmed query: empty, action prefix, URL (scheme, www,
  // loopback, bare domain with a trusted ending), path (drive, UNC, home, Posix), citation,
  // assistant request, question, otherwise unknown. Never fails: an internal failure answers
  // unknown with the reason "classify panic, fallback".
  IntentResult Classify(std::string_view query) const;
};

// The trimmed query without its leading command phrase (the first action prefix in table order,
// the rest trimmed; possibly empty); the trimmed query when it has none.
std::string StripActionPrefix(std::string_view query);

// The query kind used as the key of the search feedback counters: "exact_code" for part numbers and
// codes (isExactCodeQuery), "long" for more than 3 characters, otherwise (and for the empty query)
// "short".
std::string ClassifyQueryKind(std::string_view query);

// Only ASCII letters, digits, blank, tab, ideographic space and # - . / : _, with at least one
// digit. The query is taken as given (callers trim).
bool isExactCodeQuery(std::string_view query);

}  // namespace pelora::search
