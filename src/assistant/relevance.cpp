/*
 * Decides from scores, file names and query text which search hits are worth keeping and what sort
 * of question was asked. The gate, the citation floor and the cliff treat a score of 0 or less as
 * missing rather than as bad. The keyword tests share one path: relevanceKeywords lower-cases the
 * query and cuts it into fields and ideograph pairs, then matchAnyKeyword looks for them in
 * lower-cased text. The intent and media tests search fixed word lists by substring, and
 * classifyQueryIntent also attaches the rewrite that shortQueryRewrites finds.
 */
#include "assistant/relevance.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "assistant/archassist/arch_detect.h"
#include "runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr std::array<std::string_view, 11> kGeneralSignals = {
    "怎么", "如何", "为什么", "为何", "是什么", "什么是", "方法论", "最佳实践", "一般", "通常", "原理"};

// Latin entries must be lower case, because isMediaQuery lower-cases the query before it searches
// this list.
constexpr std::array<std::string_view, 25> kMediaWords = {
    "截图", "照片", "图片", "图像", "壁纸", "海报", "头像", "相册", "风景", "封面", "动图", "自拍", "插画",
    "logo", "icon", "找图", "画面", "视频", "影片", "短片", "镜头", "摄影", "音频", "录音", "音乐"};

// Order matters: shortQueryRewrites tries each entry once, on what the earlier ones left. "我想问"
// stands before "我想", otherwise a stray "问" would stay at the front.
constexpr std::array<std::string_view, 6> kPolitePrefixes = {"请问", "请帮我", "帮我", "我想问", "我想", "想问"};
constexpr std::array<std::string_view, 6> kQuestionPrefixes = {"什么是", "是什么", "怎么", "如何", "为什么", "为何"};
constexpr std::array<std::string_view, 9> kQuestionSuffixes = {"是什么", "怎么办", "怎么做", "怎么处理", "？",
                                                               "?",      "。",     "！",     "!"};

constexpr std::array<std::string_view, 12> kNonDocMarkers = {"node_modules", ".git",  "pkg/mod",     "go/pkg",
                                                             "vendor",       ".vscode", ".idea",     "__pycache__",
                                                             ".cache",       "dist",  "build",       "target"};

// The program's own source tree is a CMake project: its manifest and the cache file CMake writes
// beside a build are no documents.
constexpr std::array<std::string_view, 17> kNonDocNames = {
    "license",      "license.md",        "license.txt", "cmakelists.txt", "cmakecache.txt", "package.json",
    "package-lock.json", "cargo.toml",   "cargo.lock",  "makefile",       "dockerfile",     ".gitignore",
    ".gitattributes",    ".editorconfig", "tags.txt",   "tags",           "readme.md"};

// Entries are lower case and start with the dot, the form in which isNonDocFile cuts the extension
// out of the lowered name.
constexpr std::array<std::string_view, 84> kNonDocExts = {
    // source code and configuration
    ".go", ".mod", ".sum", ".ts", ".js", ".tsx", ".jsx", ".py", ".java", ".c", ".cpp", ".h", ".hpp", ".rs",
    ".rb", ".php", ".swift", ".kt", ".proto", ".json", ".yaml", ".yml", ".xml", ".toml", ".lock", ".css",
    ".scss", ".less",
    // binaries and archives
    ".dll", ".so", ".dylib", ".exe", ".rar", ".zip", ".7z", ".tar", ".gz", ".tgz", ".bz2", ".xz", ".zst",
    ".cab", ".iso", ".jar", ".war", ".apk", ".ipa", ".dmg",
    // images
    ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".heic", ".heif", ".svg", ".ico",
    ".psd", ".raw", ".cr2", ".nef",
    // video
    ".mp4", ".mkv", ".avi", ".mov", ".wmv", ".flv", ".webm", ".m4v", ".rmvb", ".mpg", ".mpeg",
    // audio
    ".mp3", ".wav", ".flac", ".aac", ".m4a", ".ogg", ".wma", ".ape", ".opus"};

// An empty word would match every text, since find succeeds for it at position 0. The declared
// size of a word list must therefore equal its number of entries: a larger size compiles and fills
// the rest with empty views.
template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The fields of `s` between runs of query separators.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    // Separators are compared as code points, because the full-width ones take several bytes in
    // UTF-8. The decoded length n moves the index on, so a character is copied whole or skipped
    // whole.
    auto [c, n] = text::DecodeRune(s.substr(i));
    if (isQuerySeparator(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clear makes it a reliable empty start for
      // the next field.
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// A letter or digit of ASCII followed by at least one letter, digit, "_", "-" or ".".
bool hasAsciiToken(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Writing the bound as i + 1 < size keeps it right for an empty text, where size - 1 would wrap
  // around.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const char next = s[i + 1];
    if (alnum(s[i]) && (alnum(next) || next == '_' || next == '-' || next == '.')) return true;
  }
  return false;
}

}  // namespace

double effectiveRelevanceGate(std::string_view query, double gate) {
  if (gate <= 0) gate = kDefaultRelevanceGate;
  // With the default gate, a query of 4 characters is held to 0.6 * 0.78 = 0.468, and one of 5
  // characters to the full 0.6.
  if (text::RuneCount(text::TrimSpace(query)) <= kShortQueryChars) return gate * kShortQueryGateFactor;
  return gate;
}

bool belowRelevanceGate(double top, double gate) {
  if (gate <= 0) gate = kDefaultRelevanceGate;
  return top > 0 && top < gate;
}

bool belowCitationFloor(double score) { return score > 0 && score < kCitationFloor; }

size_t cliffKeepCount(const std::vector<double>& scores) {
  const size_t n = scores.size();
  if (n <= 2) return n;
  if (std::any_of(scores.begin(), scores.end(), [](double s) { return s <= 0; })) return n;
  // Trace for 0.9, 0.85, 0.8, 0.62: the bar is 0.675, the fourth score is the first below it, and
  // min(3, 2) keeps two entries. For 0.9, 0.65, 0.62 the second already falls short and one entry
  // stays. The scores must come best first, as scores[0] is taken for the top.
  const double bar = kCliffRatio * scores[0];
  for (size_t j = 1; j < n; ++j) {
    if (scores[j] < bar) return std::min<size_t>(j, 2);
  }
  return n;
}

bool isQuerySeparator(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\r': case U' ': case U'!': case U'(': case U')': case U',': case U'.':
    case U':': case U';': case U'?': case U'[': case U']':
    case U'、': case U'。': case U'【': case U'】': case U'！': case U'（': case U'）': case U'，': case U'：':
    case U'；': case U'？':
      return true;
    default:
      return false;
  }
}

bool isCJK(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

std::vector<std::string> relevanceKeywords(std::string_view query) {
  const std::string q = text::ToLower(text::TrimSpace(query));
  std::vector<std::string> out;
  if (q.empty()) return out;
  std::unordered_set<std::string> seen;
  for (const std::string& field : splitFields(q)) {
    std::string f(text::TrimSpace(field));
    if (text::RuneCount(f) < 2 || seen.contains(f)) continue;
    seen.insert(f);
    out.push_back(std::move(f));
  }
  // The pairs come from the whole query, not from the fields, but a separator is no ideograph and
  // so breaks a pair. "年度报告" gives the field itself and then "年度", "度报" and "报告", which lets a
  // file that names only part of the phrase match.
  const std::u32string runes = text::DecodeUtf8(q);
  for (size_t i = 0; i + 1 < runes.size(); ++i) {
    if (!isCJK(runes[i]) || !isCJK(runes[i + 1])) continue;
    std::string bigram = text::EncodeUtf8(std::u32string_view(runes).substr(i, 2));
    if (seen.insert(bigram).second) out.push_back(std::move(bigram));
  }
  return out;
}

bool matchAnyKeyword(std::string_view t, const std::vector<std::string>& keywords) {
  const std::string lower = text::ToLower(t);
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return lower.find(k) != std::string::npos; });
}

bool keepRelevantHit(std::string_view source_file, std::string_view title, std::string_view query, double score) {
  if (score >= kKeepWithoutTest) return true;
  if (score < kDropWithoutTest) return false;
  const std::string_view src = text::TrimSpace(source_file);
  const std::string_view ttl = text::TrimSpace(title);
  if (src.empty() && ttl.empty()) return true;
  const std::vector<std::string> keywords = relevanceKeywords(query);
  // Without a keyword nothing can confirm a borderline hit, so it is dropped. A query of one
  // character ends here.
  if (keywords.empty()) return false;
  const size_t cut = src.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? src : src.substr(cut + 1);
  std::string hay;
  hay.append(src).append(" ").append(ttl).append(" ").append(base);
  return matchAnyKeyword(hay, keywords);
}

std::vector<foundation::FileInfo> filterFallbackMaterialFiles(const std::vector<foundation::FileInfo>& files,
                                                              std::string_view query) {
  if (files.size() < 2) return files;
  const std::vector<std::string> keywords = relevanceKeywords(query);
  // The first file enters without a keyword test, so a list of two or more never filters down to
  // nothing; the keywords only decide which file joins it.
  std::vector<foundation::FileInfo> out{files[0]};
  for (size_t i = 1; i < files.size() && out.size() < kFallbackMaterialFiles; ++i) {
    if (keywords.empty() || matchAnyKeyword(files[i].Name + " " + files[i].Path, keywords)) out.push_back(files[i]);
  }
  return out;
}

bool isNonDocFile(std::string_view path) {
  std::string norm = text::ToLower(path);
  std::replace(norm.begin(), norm.end(), '\\', '/');
  const size_t cut = norm.find_last_of('/');
  const std::string name = cut == std::string::npos ? norm : norm.substr(cut + 1);
  if (containsAny(norm, kNonDocMarkers)) return true;
  if (std::find(kNonDocNames.begin(), kNonDocNames.end(), name) != kNonDocNames.end()) return true;
  // Only the last dot counts: "a.tar.gz" is judged by ".gz". A name without a dot that passed the
  // marker and name tests counts as a document.
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot);
  return std::find(kNonDocExts.begin(), kNonDocExts.end(), ext) != kNonDocExts.end();
}

std::vector<std::string> shortQueryRewrites(std::string_view query) {
  const std::string_view q = text::TrimSpace(query);
  if (q.empty() || text::RuneCount(q) > kRewriteMaxChars) return {};
  std::string_view rest = q;
  // Trace for "请问如何备份": "请问" goes in this loop, "如何" in the next, no suffix fits, and "备份" is
  // returned with its 2 characters.
  for (std::string_view p : kPolitePrefixes) {
    if (text::HasPrefix(rest, p)) rest.remove_prefix(p.size());
  }
  for (std::string_view p : kQuestionPrefixes) {
    if (text::HasPrefix(rest, p)) rest.remove_prefix(p.size());
  }
  for (std::string_view s : kQuestionSuffixes) {
    if (text::HasSuffix(rest, s)) rest.remove_suffix(s.size());
  }
  rest = text::TrimSpace(rest);
  // A rewrite equal to the trimmed query would only repeat the same search, so it is not reported.
  if (rest.empty() || rest == q || text::RuneCount(rest) < 2) return {};
  return {std::string(rest)};
}

bool containsAnySignal(std::string_view t, const std::vector<std::string_view>& signals) {
  return std::any_of(signals.begin(), signals.end(), [&](std::string_view s) { return t.find(s) != std::string_view::npos; });
}

QueryIntent classifyQueryIntent(std::string_view query) {
  const std::string_view q = text::TrimSpace(query);
  QueryIntent out;
  if (q.empty()) return out;
  if (archassist::HasProjectSignal(q)) {
    out.kind = "project";
  } else if (text::RuneCount(q) < kMaterialIntentChars) {
    // Below 80 characters a message is "general" only when it holds a general signal and is no
    // architecture keyword. The keyword test comes first and so wins over a signal such as "如何".
    out.kind = (archassist::IsArchKeyword(q) || !containsAny(q, kGeneralSignals)) ? "ambiguous" : "general";
  } else {
    out.kind = "material";
  }
  out.rewrites = shortQueryRewrites(q);
  return out;
}

bool hasHanChar(std::string_view t) {
  const std::u32string runes = text::DecodeUtf8(t);
  return std::any_of(runes.begin(), runes.end(), [](char32_t c) { return text::IsHan(c); });
}

bool isMediaQuery(std::string_view query) {
  const std::string_view q = text::TrimSpace(query);
  // Line breaks, tabs and code fences mark pasted text, which is ruled out before a media word
  // inside it could match.
  if (q.empty() || q.find_first_of("\r\n\t") != std::string_view::npos || q.find("```") != std::string_view::npos) {
    return false;
  }
  if (containsAny(std::string_view(text::ToLower(q)), kMediaWords)) return true;
  if (containsAny(q, kGeneralSignals)) return false;
  // An ASCII token mixed with Han characters, such as "v2" beside Chinese words, rules media out.
  // What passes all these tests counts as a media query by its length alone, up to 30 characters.
  if (hasAsciiToken(q) && hasHanChar(q)) return false;
  return text::RuneCount(q) <= kMediaQueryMaxChars;
}

}  // namespace pelora::assistant
