#include "search/execution/ranker.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "foundation/runtime/format.h"
#include "foundation/runtime/json.h"
#include "foundation/runtime/text.h"
#include "search/ports/plugin_host.h"

namespace pelora::search {
namespace {

const std::unordered_map<std::string, double>& extensionWeights() {
  static const auto* table = new std::unordered_map<std::string, double>{
      {".doc", 1.5},   {".docx", 1.5}, {".pdf", 1.5},                                     //
      {".xls", 1.4},   {".xlsx", 1.4},                                                    //
      {".ppt", 1.3},   {".pptx", 1.3},                                                    //
      {".txt", 1.2},   {".md", 1.2},   {".csv", 1.2},                                     //
      {".json", 1.0},  {".xml", 1.0},  {".html", 1.0}, {".htm", 1.0},                     //
      {".jpg", 0.9},   {".jpeg", 0.9}, {".png", 0.9},  {".svg", 0.9},                     //
      {".gif", 0.8},   {".bmp", 0.8},                                                     //
      {".mp4", 0.8},   {".avi", 0.8},  {".mkv", 0.8},  {".mp3", 0.8}, {".wav", 0.8},      //
      {".flac", 0.8},                                                                     //
      {".zip", 0.7},   {".rar", 0.7},  {".7z", 0.7},   {".tar", 0.7}, {".gz", 0.7},       //
      {".iso", 0.6},                                                                      //
      {".exe", 0.5},   {".dll", 0.5},  {".msi", 0.5},                                     //
      {".sys", 0.3},                                                                      //
      {".log", 0.15},                                                                     //
      {".tmp", 0.1},   {".temp", 0.1}, {".bak", 0.1},  {".cache", 0.1}, {".part", 0.1}};
  return *table;
}

constexpr std::array<std::string_view, 25> kNoiseFragments = {
    "\\cache", "\\temp",   "\\tmp",         "\\appdata",  "\\programdata", "\\windows",  "\\prefetch",
    "\\cookies", "\\history", "\\recent",   "thumbcache", "iconcache",     "\\.gradle",  "\\.npm",
    "\\.nuget", "\\.cargo", "\\node_modules", "\\.git",   "__pycache__",   "\\.venv",    "venv",
    "\\.m2",   "\\obj\\",  "\\bin\\debug",  "\\bin\\release"};

constexpr std::array<std::string_view, 8> kUserFolderFragments = {
    "\\desktop", "\\documents", "\\downloads", "\\pictures", "\\videos", "\\music", "\\onedrive", "\\dropbox"};

// The fragments as matched in one style.
std::vector<std::string> fragmentsFor(paths::PathStyle style, const auto& table) {
  std::vector<std::string> out;
  for (auto f : table) {
    std::string s(f);
    if (style == paths::PathStyle::kPosix) std::replace(s.begin(), s.end(), '\\', '/');
    out.push_back(std::move(s));
  }
  return out;
}

// A fragment table of one style, split so that a path is read once per separator rather than once
// per fragment: most fragments begin with the separator and can only occur where the path has one.
struct Fragments {
  char sep = '\\';
  std::vector<std::string> at_sep;    // fragments beginning with `sep`
  std::vector<std::string> anywhere;  // the others
  // Per byte, the fragments of at_sep whose second byte it is.
  std::array<std::vector<uint8_t>, 256> by_next;
};

Fragments splitFragments(paths::PathStyle style, const auto& table) {
  Fragments out;
  out.sep = style == paths::PathStyle::kPosix ? '/' : '\\';
  for (auto& f : fragmentsFor(style, table)) {
    if (f.size() >= 2 && f.front() == out.sep) {
      out.by_next[static_cast<unsigned char>(f[1])].push_back(static_cast<uint8_t>(out.at_sep.size()));
      out.at_sep.push_back(std::move(f));
    } else {
      out.anywhere.push_back(std::move(f));
    }
  }
  return out;
}

const Fragments& noiseFragments(paths::PathStyle style) {
  static const auto* win = new Fragments(splitFragments(paths::PathStyle::kWindows, kNoiseFragments));
  static const auto* posix = new Fragments(splitFragments(paths::PathStyle::kPosix, kNoiseFragments));
  return style == paths::PathStyle::kWindows ? *win : *posix;
}

const Fragments& userFolderFragments(paths::PathStyle style) {
  static const auto* win = new Fragments(splitFragments(paths::PathStyle::kWindows, kUserFolderFragments));
  static const auto* posix = new Fragments(splitFragments(paths::PathStyle::kPosix, kUserFolderFragments));
  return style == paths::PathStyle::kWindows ? *win : *posix;
}

// Whether `p` holds any fragment of `f`.
bool holdsAny(std::string_view p, const Fragments& f) {
  for (const auto& s : f.anywhere) {
    if (p.find(s) != std::string_view::npos) return true;
  }
  for (size_t i = p.find(f.sep); i != std::string_view::npos && i + 1 < p.size(); i = p.find(f.sep, i + 1)) {
    const std::string_view rest = p.substr(i);
    for (uint8_t k : f.by_next[static_cast<unsigned char>(p[i + 1])]) {
      if (rest.starts_with(f.at_sep[k])) return true;
    }
  }
  return false;
}

bool isNameSeparator(char32_t c) {
  switch (c) {
    case U'-':
    case U'_':
    case U'.':
    case 0x00B7:
    case 0x2014:
    case 0x2013:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The last path element (after the last "\" or "/").
std::string_view lastElement(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// text::ToLower(s) into `out`, whose room is reused from call to call. Han characters (the CJK
// unified ideographs and their first extension) have no lower case and keep their three bytes;
// a text with any other character outside ASCII takes text::ToLower itself.
const std::string& lowerInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out[i++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      continue;
    }
    const auto [r, n] = text::DecodeRune(s.substr(i));
    if (n != 3 || !((r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF))) {
      out = text::ToLower(s);
      return out;
    }
    std::copy_n(s.data() + i, 3, out.data() + i);
    i += 3;
  }
  return out;
}

// normalizeFilenameForMatch(s) into `out`, whose room is reused from call to call.
const std::string& normalizeInto(std::string_view s, std::string& out) {
  if (!isAscii(s)) {
    out = normalizeFilenameForMatch(s);
    return out;
  }
  out.clear();
  for (char c : s) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '-' || c == '_' || c == '.') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  return out;
}

}  // namespace

std::string normalizeFilenameForMatch(std::string_view s) {
  if (isAscii(s)) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      if (c == ' ' || (c >= '\t' && c <= '\r') || c == '-' || c == '_' || c == '.') continue;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    }
    return out;
  }
  std::u32string out;
  for (char32_t c : text::DecodeUtf8(text::ToLower(s))) {
    if (text::IsSpace(c) || isNameSeparator(c)) continue;
    out.push_back(c);
  }
  return text::EncodeUtf8(out);
}

std::vector<std::string> filenameQueryTokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    std::string t = normalizeFilenameForMatch(text::EncodeUtf8(piece));
    if (!t.empty()) tokens.push_back(std::move(t));
    piece.clear();
  };
  for (char32_t c : text::DecodeUtf8(query)) {
    if (text::IsSpace(c) || isNameSeparator(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return tokens;
}

RankQuery::RankQuery(std::string_view query)
    : raw(query),
      lower(text::ToLower(query)),
      trimmed(text::TrimSpace(query)),
      norm(normalizeFilenameForMatch(trimmed)),
      tokens(filenameQueryTokens(trimmed)) {}

namespace {

int tierOf(std::string_view norm_stem, std::string_view norm_query, const std::vector<std::string>& tokens) {
  if (!norm_query.empty() && contains(norm_stem, norm_query)) return 2;
  if (tokens.empty()) return 0;
  size_t hits = 0;
  for (const auto& t : tokens) {
    if (contains(norm_stem, t)) ++hits;
  }
  if (hits == 0) return 0;
  return hits == tokens.size() ? 2 : 1;
}

}  // namespace

int FilenameTier(const RankQuery& q, std::string_view path) {
  if (q.trimmed.empty() || path.empty()) return 0;
  const std::string_view base = lastElement(path);
  const size_t dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  const std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  thread_local std::string norm_buf;
  const std::string& norm_stem = normalizeInto(stem, norm_buf);
  if (norm_stem.empty()) return 0;
  const std::string_view query = q.trimmed;
  if (!ext.empty() && query.size() > ext.size() && text::EqualFold(query.substr(query.size() - ext.size()), ext)) {
    // The query names the file's own extension: compare without it.
    const std::string_view cut = query.substr(0, query.size() - ext.size());
    return tierOf(norm_stem, normalizeFilenameForMatch(cut), filenameQueryTokens(cut));
  }
  return tierOf(norm_stem, q.norm, q.tokens);
}

int FilenameTier(std::string_view query, std::string_view path) { return FilenameTier(RankQuery(query), path); }

Ranker::Ranker(std::shared_ptr<foundation::Logger> logger, Clock& clock, paths::PathStyle style)
    : logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()), clock_(clock), style_(style) {}

double Ranker::CalcFileWeight(std::string_view query, const foundation::FileInfo& file) const {
  return CalcFileWeight(RankQuery(query), file);
}

double Ranker::CalcFileWeight(const RankQuery& query, const foundation::FileInfo& file) const {
  return CalcFileWeight(query, file, clock_.NowUnixMillis());
}

double Ranker::CalcFileWeight(const RankQuery& query, const foundation::FileInfo& file, int64_t now_ms) const {
  // Lists of ten thousand files are weighed per search: the lower-cased texts go into buffers kept
  // by the thread instead of new strings.
  thread_local std::string path_buf, name_buf, ext_buf;
  double w = 1.0;
  const std::string& p = lowerInto(file.Path, path_buf);
  if (!query.raw.empty()) {
    const std::string& n = lowerInto(file.Name, name_buf);
    const std::string& q = query.lower;
    const bool in_name = contains(n, q);
    if (n.starts_with(q)) {
      w = 3;
    } else if (in_name) {
      w = 1.5;
    }
    if (n == q) w *= 2;
    if (!in_name && contains(p, q)) w *= 0.7;
    if (!q.empty() && !n.empty() && static_cast<double>(q.size()) / static_cast<double>(n.size()) > 0.8) w *= 1.3;
  }

  const auto& weights = extensionWeights();
  if (auto it = weights.find(lowerInto(file.Extension, ext_buf)); it != weights.end()) w *= it->second;

  if (holdsAny(p, noiseFragments(style_))) w *= 0.15;
  if (holdsAny(p, userFolderFragments(style_))) w *= 1.5;

  const auto depth = std::count_if(file.Path.begin(), file.Path.end(), [](char c) { return c == '\\' || c == '/'; });
  if (depth <= 3) {
    w *= 1.3;
  } else if (depth > 8) {
    w *= 0.7;
  }

  int64_t days = (now_ms - file.ModifiedTime) / 86400000;
  if (days < 0) days = 0;
  if (days < 7) {
    w *= 1.3;
  } else if (days < 30) {
    w *= 1.1;
  } else if (days > 365) {
    w *= 0.8;
  }
  return w;
}

void OrderRankKeys(std::vector<RankKey>& keys, const std::vector<foundation::FileInfo>& files, size_t want) {
  // Every key differs from every other at least by its position, so this order is total and its
  // first `want` are the same whichever sort finds them.
  const auto better = [&files](const RankKey& a, const RankKey& b) {
    if (a.tier != b.tier) return a.tier > b.tier;
    if (a.cov != b.cov) return a.cov > b.cov;
    if (a.w != b.w) return a.w > b.w;
    if (const int c = files[a.at].Path.compare(files[b.at].Path); c != 0) return c < 0;
    return a.at < b.at;
  };
  want = std::min(want, keys.size());
  if (want == keys.size()) {
    std::sort(keys.begin(), keys.end(), better);
  } else {
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(want), keys.end(), better);
  }
}

void Ranker::SortByWeight(std::vector<foundation::FileInfo>& files, std::string_view query) const {
  const RankQuery q(query);
  const int64_t now = clock_.NowUnixMillis();
  std::vector<RankKey> keys(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    keys[i] = RankKey{FilenameTier(q, files[i].Path), 0, CalcFileWeight(q, files[i], now), static_cast<uint32_t>(i)};
  }
  OrderRankKeys(keys, files, keys.size());
  std::vector<foundation::FileInfo> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(std::move(files[k.at]));
  files = std::move(sorted);
}

std::vector<foundation::FileInfo> Ranker::RerankResults(std::string_view query, std::vector<foundation::FileInfo> files,
                                                   search::SearchHost* manager) const {
  constexpr std::string_view kHook = "rerank.rerank";
  if (manager == nullptr || files.size() <= 1) return files;
  if (!manager->HasHooks(kHook)) return files;

  const size_t n = std::min<size_t>(files.size(), 20);
  nlohmann::ordered_json body;
  json::Put(body, "query", query);
  nlohmann::ordered_json docs = nlohmann::ordered_json::array();
  for (size_t i = 0; i < n; ++i) docs.push_back(files[i].Name);
  body["documents"] = std::move(docs);
  body["top_n"] = static_cast<int64_t>(n);

  const std::string reply = manager->TriggerHookContext(Context::Background(), kHook, json::Dump(body));
  if (reply.empty()) return files;
  auto parsed = json::Parse(reply);
  if (!parsed || !parsed->is_object()) return files;
  auto it = parsed->find("results");
  if (it == parsed->end() || !it->is_array() || it->empty()) return files;

  std::vector<foundation::FileInfo> out;
  out.reserve(files.size());
  std::vector<bool> taken(n, false);
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    auto idx = r.find("index");
    if (idx == r.end() || !idx->is_number_integer()) continue;
    const int64_t i = idx->get<int64_t>();
    // An index named twice keeps its first place: a file is never listed twice.
    if (i < 0 || i >= static_cast<int64_t>(n) || taken[i]) continue;
    taken[i] = true;
    out.push_back(files[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!taken[i]) out.push_back(files[i]);
  }
  for (size_t i = n; i < files.size(); ++i) out.push_back(std::move(files[i]));
  logger_->Infof("[Execution] Reranker reordered {}/{} results for query={}", n, out.size(), format::Quote(query));
  return out;
}

}  // namespace pelora::search
