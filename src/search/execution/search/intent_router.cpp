/*
 * Sorts a query into one intent by walking a fixed ladder of phrase tables and regular
 * expressions, where the first rule that matches decides. The order of the ladder carries meaning,
 * because many queries would satisfy several rules. Command stripping uses the same prefix lookup
 * as the ladder, so both settle on the same phrase. The query kind for the feedback counters is
 * worked out separately, from the character set and length alone. The only shared state is
 * constant tables and one pattern set built on first use.
 */
#include "search/execution/search/intent_router.h"

#include <array>
#include <exception>
#include <memory>

#include <re2/re2.h>

#include "runtime/text.h"

namespace pelora::search {
namespace {

// The first match wins, so long phrases stand before their short forms.
constexpr std::array<std::string_view, 33> kActionPrefixes = {
    "打开所在文件夹", "打开所在目录", "打开文件夹", "打开文件", "帮我找一下", "帮我找", "帮我搜一下",
    "帮我搜",         "帮我打开",     "搜索一下",   "搜一下",   "搜索",       "搜一搜", "查找一下",
    "查找",           "查一下",       "查下",       "找一下",   "找下",       "找到",   "打开",
    "开启",           "启动",         "运行",       "执行",     "定位",       "前往",   "跳转到",
    "跳转",           "删除",         "删掉",       "清理",     "清空"};

constexpr std::array<std::string_view, 33> kQuestionMarkers = {
    "怎么",     "如何",     "为什么",   "为何",     "是什么",     "什么是",     "怎么办",   "多少",
    "哪些",     "哪个",     "哪种",     "是否",     "能否",       "能不能",     "可不可以", "可以吗",
    "有没有",   "请问",     "帮我写",   "帮我总结", "帮我翻译",   "帮我润色",   "帮我解释", "帮我分析",
    "总结一下", "解释一下", "介绍一下", "翻译一下", "润色一下",   "分析一下",   "有什么区别",
    "有什么不同", "是什么原因"};

// The closing blank means another word must follow: a trimmed "why" alone does not match. Entries
// are compared with lower-cased text, so they must stay in lower case.
constexpr std::array<std::string_view, 7> kEnglishOpeners = {"how to ", "what is ", "what are ", "why ",
                                                             "how do ", "how can ", "how does "};

// These count at any length, while the next two tables are consulted only for queries of 7 to 10
// characters.
constexpr std::array<std::string_view, 5> kAIMarkers = {"怎么", "如何", "什么", "为什么", "为何"};
constexpr std::array<std::string_view, 3> kAILongMarkers = {"帮我", "总结", "介绍"};
constexpr std::array<std::string_view, 4> kAIParticles = {"的", "地", "得", "了"};

// Separates hosts from file names of the same shape: "main.cpp" fits the bare domain pattern, but
// "cpp" is not listed here. Entries must be lower case.
constexpr std::array<std::string_view, 24> kTrustedEndings = {
    "com", "net", "org",  "cn",    "edu",  "gov",   "io",     "co",   "me",  "info", "top", "xyz",
    "cc",  "club", "shop", "store", "site", "online", "wang", "tv",   "app", "dev",  "ai",  "cloud"};

// The patterns are run as partial matches, so each one carries its own ^ and $ where position
// matters.
struct Patterns {
  RE2 scheme{R"(^(?i:https?|ftp)://\S+$)"};
  RE2 www{R"(^(?i:www)\.[^\s/\\]+(?::\d{1,5})?(?:/\S*)?$)"};
  RE2 bare_domain{
      R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*\.[a-z]{2,24}(?::\d{1,5})?(?:/\S*)?$)"};
  RE2 loopback{R"(^(?:127\.0\.0\.1|localhost)(?::\d{1,5})?(?:/\S*)?$)"};
  RE2 drive{R"(^[a-zA-Z]:[\\/])"};
  RE2 unc{R"(^\\{2}[^\\/]+)"};
  // The second character must exist and not be a slash, so "/" and "//x" are not paths.
  RE2 posix{R"(^/[^/])"};
  RE2 home{R"(^~[\\/])"};
  RE2 citation{
      R"((?i)(出自(哪里|哪本书|哪篇文章|何处)|求出处|出处(是|在)|引自|哪篇文章(里|中)|哪本书(里|中)|原文(出自|来自)|where\s+is\s+this\s+from|source\s+of\s+this))"};
  RE2 extension{R"((?i)\.[a-z0-9]{1,8}$)"};
};

// Built once, even under concurrent first calls, and never deleted, so no destructor runs at
// program exit while another thread may still be matching.
const Patterns& patterns() {
  static const auto* p = new Patterns();
  return *p;
}

bool containsAny(std::string_view s, const auto& table) {
  for (auto t : table) {
    if (s.find(t) != std::string_view::npos) return true;
  }
  return false;
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto t : suffixes) {
    if (s.ends_with(t)) return true;
  }
  return false;
}

bool partial(std::string_view s, const RE2& re) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

// The first action prefix the query starts with, or "".
std::string_view actionPrefixOf(std::string_view q) {
  for (auto p : kActionPrefixes) {
    if (q.starts_with(p)) return p;
  }
  return {};
}

// Looks at the host only: "example.com:8080/a.txt" is cut to "example.com" and yields "com".
// Without the cut, the last dot would yield "txt".
bool hasTrustedEnding(std::string_view q) {
  const size_t cut = q.find_first_of(":/");
  if (cut != std::string_view::npos) q = q.substr(0, cut);
  const size_t dot = q.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= q.size()) return false;
  const std::string ending = text::ToLower(q.substr(dot + 1));
  for (auto t : kTrustedEndings) {
    if (ending == t) return true;
  }
  return false;
}

// The extension test comes first so that a long file name such as "2024 annual budget.xlsx" is not
// taken for a request. Lengths are in characters, not bytes: 11 or more always pass, and up to 6
// pass only with a marker from kAIMarkers.
bool looksLikeAIRequest(std::string_view q) {
  if (partial(q, patterns().extension)) return false;
  const size_t n = text::RuneCount(q);
  if (n > 10) return true;
  if (containsAny(q, kAIMarkers)) return true;
  if (n <= 6) return false;
  return containsAny(q, kAILongMarkers) || containsAny(q, kAIParticles);
}

// Within classify this sees only what the assistant rule let through: "how to fix" (10 characters)
// becomes a question, whereas "how to cook" (11) has already gone to the assistant.
bool looksLikeQuestion(std::string_view q) {
  if (endsWithAny(q, {"?", "？", "吗", "呢"})) return true;
  if (partial(q, patterns().extension)) return false;
  if (containsAny(q, kQuestionMarkers)) return true;
  return containsAny(text::ToLower(q), kEnglishOpeners);
}

IntentResult classify(std::string_view raw) {
  // Patterns read characters, so bytes that are not UTF-8 are read as U+FFFD first.
  const std::string valid = text::ToValidUtf8(raw);
  // q is a view into valid, which must therefore live until the end of the function.
  const std::string_view q = text::TrimSpace(valid);
  const Patterns& re = patterns();
  if (q.empty()) return {Intent::kUnknown, "empty query", false};
  // Stands before the address and path rules, so a command word followed by a URL is still an
  // action.
  if (auto p = actionPrefixOf(q); !p.empty()) return {Intent::kAction, "action prefix: " + std::string(p), false};
  if (partial(q, re.scheme)) return {Intent::kURL, "url with scheme", true};
  if (partial(q, re.www)) return {Intent::kURL, "url www prefix", true};
  if (partial(q, re.loopback)) return {Intent::kURL, "url loopback host", true};
  if (partial(q, re.bare_domain) && hasTrustedEnding(q)) return {Intent::kURL, "url bare domain", true};
  if (partial(q, re.drive)) return {Intent::kPath, "path windows drive", true};
  if (partial(q, re.unc)) return {Intent::kPath, "path unc", true};
  if (partial(q, re.home)) return {Intent::kPath, "path home tilde", true};
  if (partial(q, re.posix)) return {Intent::kPath, "path posix absolute", true};
  // Must precede the assistant rule, which would otherwise claim any such query longer than 10
  // characters.
  if (partial(q, re.citation)) return {Intent::kCitation, "citation: excerpt source lookup", true};
  if (looksLikeAIRequest(q)) return {Intent::kAI, "ai: long query or question marker", false};
  if (looksLikeQuestion(q)) return {Intent::kQuestion, "question marker", false};
  // Plain file names end here: "report.docx" has no trusted ending, and its extension makes both
  // preceding rules decline.
  return {Intent::kUnknown, "no rule matched", false};
}

}  // namespace

std::string String(Intent intent) {
  switch (intent) {
    case Intent::kURL: return "url";
    case Intent::kPath: return "path";
    case Intent::kCitation: return "citation";
    case Intent::kAction: return "action";
    case Intent::kQuestion: return "question";
    case Intent::kAI: return "ai";
    default: return "unknown";
  }
}

IntentResult IntentRouter::Classify(std::string_view query) const {
  try {
    return classify(query);
  } catch (const std::exception&) {
    return {Intent::kUnknown, "classify panic, fallback", false};
  }
}

// Removes one phrase only, so a second command word stays in the result. "打开 report" gives
// "report", and "打开" alone gives an empty string.
std::string StripActionPrefix(std::string_view query) {
  const std::string_view q = text::TrimSpace(query);
  const std::string_view p = actionPrefixOf(q);
  if (p.empty()) return std::string(q);
  return std::string(text::TrimSpace(q.substr(p.size())));
}

bool isExactCodeQuery(std::string_view query) {
  bool digit = false;
  // Decoding first lets the ideographic space, several bytes in UTF-8, be compared as one
  // character.
  for (char32_t c : text::DecodeUtf8(query)) {
    if (c >= U'0' && c <= U'9') {
      digit = true;
      continue;
    }
    const bool ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U' ' || c == U'\t' ||
                    c == 0x3000 || c == U'#' || c == U'-' || c == U'.' || c == U'/' || c == U':' || c == U'_';
    if (!ok) return false;
  }
  // "A-1024" and "2024" qualify; "A-B" and the empty query do not, for want of a digit.
  return digit;
}

std::string ClassifyQueryKind(std::string_view query) {
  const std::string_view q = text::TrimSpace(query);
  if (q.empty()) return "short";
  // Tested before the length, so "7" is "exact_code" rather than "short".
  if (isExactCodeQuery(q)) return "exact_code";
  if (text::RuneCount(q) > 3) return "long";
  return "short";
}

}  // namespace pelora::search
