#include "search/execution/ranker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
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

constexpr uint8_t kNoise = 1;       // a path-noise fragment
constexpr uint8_t kUserFolder = 2;  // a user-folder fragment

// Both fragment tables of one style, found in one reading of a lower-cased path: after each byte
// the last four bytes read are looked up (every fragment is at least four bytes long), and a hit is
// confirmed by comparing the whole fragment ending there. A path is read once for all 33 fragments
// instead of once per fragment, and a reading can stop at a folder's end and go on later from the
// state kept there.
struct PathFragments {
  struct Fragment {
    std::string text;
    uint8_t flag = 0;
  };
  static constexpr int kSlotBits = 10;
  std::vector<Fragment> fragments;  // grouped by their last four bytes
  std::array<uint32_t, 1u << kSlotBits> key{};  // per slot, the last four bytes of its fragments (0: none)
  std::array<uint8_t, 1u << kSlotBits> first{};
  std::array<uint8_t, 1u << kSlotBits> count{};
  uint32_t mul = 0;

  uint32_t slot(uint32_t k) const { return (k * mul) >> (32 - kSlotBits); }
};

// The last four bytes of `s` as the reading keeps them (the last byte lowest).
uint32_t lastFour(std::string_view s) {
  uint32_t k = 0;
  for (size_t i = s.size() - 4; i < s.size(); ++i) k = (k << 8) | static_cast<unsigned char>(s[i]);
  return k;
}

PathFragments buildFragments(paths::PathStyle style) {
  PathFragments out;
  auto add = [&](const auto& table, uint8_t flag) {
    for (auto f : table) {
      std::string text(f);
      if (style == paths::PathStyle::kPosix) std::replace(text.begin(), text.end(), '\\', '/');
      out.fragments.push_back({std::move(text), flag});
    }
  };
  add(kNoiseFragments, kNoise);
  add(kUserFolderFragments, kUserFolder);
  std::stable_sort(out.fragments.begin(), out.fragments.end(),
                   [](const auto& a, const auto& b) { return lastFour(a.text) < lastFour(b.text); });
  std::vector<uint32_t> keys;
  for (const auto& f : out.fragments) {
    if (f.text.size() < 4) std::abort();  // every fragment is found by its last four bytes
    if (keys.empty() || keys.back() != lastFour(f.text)) keys.push_back(lastFour(f.text));
  }
  // A multiplier that gives every key a slot of its own.
  for (uint32_t mul = 0x9E3779B1u;; mul += 2) {
    out.mul = mul;
    out.key.fill(0);
    bool clash = false;
    for (uint32_t k : keys) {
      auto& slot = out.key[out.slot(k)];
      if (slot != 0) {
        clash = true;
        break;
      }
      slot = k;
    }
    if (!clash) break;
  }
  for (size_t i = 0; i < out.fragments.size(); ++i) {
    const uint32_t s = out.slot(lastFour(out.fragments[i].text));
    if (out.count[s] == 0) out.first[s] = static_cast<uint8_t>(i);
    ++out.count[s];
  }
  return out;
}

const PathFragments& pathFragments(paths::PathStyle style) {
  static const auto* win = new PathFragments(buildFragments(paths::PathStyle::kWindows));
  static const auto* posix = new PathFragments(buildFragments(paths::PathStyle::kPosix));
  return style == paths::PathStyle::kWindows ? *win : *posix;
}

// Where a reading of a lower-cased path stands: its last four bytes, the fragments found so far and
// the separators counted so far.
struct PathReading {
  uint32_t last = 0;
  uint8_t flags = 0;
  int depth = 0;
};

// Whether s[i] begins a Han character (the CJK unified ideographs and their first extension) in
// three well-formed bytes: such a character has no lower case, is neither white space nor a name
// separator, and holds no byte any fragment holds.
inline bool hanAt(const unsigned char* s, size_t i, size_t n) {
  if (i + 2 >= n) return false;
  const unsigned b0 = s[i], b1 = s[i + 1], b2 = s[i + 2];
  if (b0 < 0xE3 || b0 > 0xE9 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
  const unsigned r = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF);
}

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Reads in[from, to) into out[from, to): lower-cased when `kLower` (ASCII and Han only: false at the
// first other character, which text::ToLower of the whole text must then handle), else copied as
// it is; the fragments ending in that stretch (out holds the lower-cased text before `from`) and
// the separators are added to `r`.
template <bool kLower>
bool readPath(const char* in, size_t from, size_t to, char* out, const PathFragments& pf, PathReading& r) {
  const auto* u = reinterpret_cast<const unsigned char*>(in);
  uint32_t last = r.last;
  uint8_t flags = r.flags;
  int depth = r.depth;
  for (size_t i = from; i < to; ++i) {
    unsigned char c = u[i];
    if (kLower && c >= 0x80) {
      if (!hanAt(u, i, to)) return false;
      out[i] = static_cast<char>(c);
      out[i + 1] = in[i + 1];
      out[i + 2] = in[i + 2];
      last = (last << 24) | (static_cast<uint32_t>(c) << 16) | (static_cast<uint32_t>(u[i + 1]) << 8) | u[i + 2];
      i += 2;
      continue;
    }
    if (kLower) {
      c = static_cast<unsigned char>(lowerAscii(static_cast<char>(c)));
      out[i] = static_cast<char>(c);
    }
    last = (last << 8) | c;
    depth += (c == '\\') | (c == '/');
    const uint32_t s = pf.slot(last);
    if (pf.key[s] == last) [[unlikely]] {
      for (size_t k = pf.first[s], end = k + pf.count[s]; k < end; ++k) {
        const auto& f = pf.fragments[k];
        if (i + 1 >= f.text.size() && std::memcmp(out + i + 1 - f.text.size(), f.text.data(), f.text.size()) == 0) {
          flags |= f.flag;
        }
      }
    }
  }
  r = {last, flags, depth};
  return true;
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

// The position of the last "\\" or "/" of `path`, or npos.
size_t lastSeparator(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '\\' || path[i] == '/') return i;
  }
  return std::string_view::npos;
}

// The last path element (after the last "\\" or "/").
std::string_view lastElement(std::string_view path) {
  const size_t cut = lastSeparator(path);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether `s` holds only ASCII and Han characters: those lowerPlainInto lowers.
bool isPlainText(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (size_t i = 0; i < s.size();) {
    while (i + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, u + i, 8);
      if (x & kHigh) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    if (!hanAt(u, i, s.size())) return false;
    i += 3;
  }
  return true;
}

// text::ToLower(s) into `out` when `s` holds only ASCII and Han characters, lowered byte for byte;
// false for any other text (`out` then holds nothing of use).
bool lowerPlainInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  char* o = out.data();
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: a byte below 0x80 plus 0x25 reaches 0x80 exactly when it is
    // above 'Z', plus 0x3F when it is 'A' or above, with no carry into the next byte; the upper-case
    // letters take 0x20.
    constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
    while (i + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, u + i, 8);
      if (x & kHigh) break;
      const uint64_t upper = ((x + kOnes * (0x80 - 'A')) & ~(x + kOnes * (0x7F - 'Z'))) & kHigh;
      x |= upper >> 2;
      std::memcpy(o + i, &x, 8);
      i += 8;
    }
    if (i >= s.size()) break;
    if (u[i] < 0x80) {
      out[i] = lowerAscii(s[i]);
      ++i;
      continue;
    }
    if (!hanAt(u, i, s.size())) return false;
    // Byte by byte, as normalizeInto stores them.
    out[i] = s[i];
    out[i + 1] = s[i + 1];
    out[i + 2] = s[i + 2];
    i += 3;
  }
  return true;
}

// text::ToLower(s) into `out`, whose room is reused from call to call. ASCII and Han characters
// are lowered in place, byte for byte; a text with any other character takes text::ToLower itself.
const std::string& lowerInto(std::string_view s, std::string& out) {
  if (!lowerPlainInto(s, out)) out = text::ToLower(s);
  return out;
}

// Per ASCII byte, what a normalised name holds for it: the byte lower-cased, or 0 for blanks and
// separators (and for the zero byte, which is kept all the same). Read without a branch per byte:
// where separators fall in a name cannot be guessed.
constexpr std::array<unsigned char, 128> kNormAscii = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool drop = c == ' ' || (c >= '\t' && c <= '\r') || c == '-' || c == '_' || c == '.';
    t[c] = drop ? 0 : static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return t;
}();

// normalizeFilenameForMatch(s) into `out`, whose room is reused from call to call. ASCII and Han
// characters are handled here (Han ones are kept as they are); a text with any other character
// takes normalizeFilenameForMatch itself.
const std::string& normalizeInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  size_t o = 0;
  for (size_t i = 0; i < s.size();) {
    if (u[i] < 0x80) {
      const unsigned char t = kNormAscii[u[i]];
      out[o] = static_cast<char>(t);
      o += static_cast<size_t>((t != 0) | (u[i] == 0));
      ++i;
      continue;
    }
    if (!hanAt(u, i, s.size())) {
      out = normalizeFilenameForMatch(s);
      return out;
    }
    // Three bytes stored one by one: a copy of a length the compiler does not fold becomes a call.
    out[o] = s[i];
    out[o + 1] = s[i + 1];
    out[o + 2] = s[i + 2];
    i += 3;
    o += 3;
  }
  out.resize(o);
  return out;
}

// The extension table keyed by the lower-cased extension's bytes packed into a number (every key
// is at most eight bytes), sorted for a binary search.
const std::vector<std::pair<uint64_t, double>>& packedExtensionWeights() {
  static const auto* table = [] {
    auto* out = new std::vector<std::pair<uint64_t, double>>;
    for (const auto& [ext, w] : extensionWeights()) {
      if (ext.size() > 8) std::abort();
      uint64_t k = 0;
      for (char c : ext) k = (k << 8) | static_cast<unsigned char>(c);
      out->emplace_back(k, w);
    }
    std::sort(out->begin(), out->end());
    return out;
  }();
  return *table;
}

// The table's weight of the lower-cased `ext`, or 1 when it has none.
double extensionWeight(std::string_view ext, std::string& buf) {
  bool ascii = ext.size() <= 8;
  uint64_t k = 0;
  for (size_t i = 0; ascii && i < ext.size(); ++i) {
    const auto c = static_cast<unsigned char>(ext[i]);
    ascii = c != 0 && c < 0x80;  // a zero byte would vanish in the packed number
    k = (k << 8) | static_cast<unsigned char>(lowerAscii(static_cast<char>(c)));
  }
  if (ascii) {
    // Lower-cased ASCII is as long as the extension, so a text over eight bytes has no weight.
    const auto& table = packedExtensionWeights();
    auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(k, 0.0),
                               [](const auto& x, const auto& y) { return x.first < y.first; });
    return it != table.end() && it->first == k ? it->second : 1.0;
  }
  // Lower-casing a character outside ASCII may give an ASCII one.
  const auto& weights = extensionWeights();
  auto it = weights.find(lowerInto(ext, buf));
  return it != weights.end() ? it->second : 1.0;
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

// Whether every token is in the normalised query: a name holding the query then holds every token,
// and tierOf finds its tier from the tokens alone.
bool tokensInQuery(std::string_view norm_query, const std::vector<std::string>& tokens) {
  if (tokens.empty()) return false;
  for (const auto& t : tokens)
    if (!contains(norm_query, t)) return false;
  return true;
}

// `tokens_tell` is tokensInQuery(norm_query, tokens), so that the whole query is looked for only
// where the tokens may not tell the tier.
int tierOf(std::string_view norm_stem, std::string_view norm_query, const std::vector<std::string>& tokens,
           bool tokens_tell) {
  if (!tokens_tell && !norm_query.empty() && contains(norm_stem, norm_query)) return 2;
  if (tokens.empty()) return 0;
  size_t hits = 0;
  for (const auto& t : tokens) {
    if (contains(norm_stem, t)) ++hits;
  }
  if (hits == 0) return 0;
  return hits == tokens.size() ? 2 : 1;
}

// The weights of the extensions met lately, by the extension's own bytes: a tree names few
// extensions, and a look here costs less than lowering and searching the table for each file.
class ExtensionWeightCache {
 public:
  double Weight(std::string_view ext, std::string& buf) {
    if (ext.size() > 8) return extensionWeight(ext, buf);
    uint64_t bytes = 0;
    if (!ext.empty()) std::memcpy(&bytes, ext.data(), ext.size());
    // The length tells apart extensions whose bytes differ only by trailing zero bytes.
    const uint64_t key = bytes ^ (uint64_t{ext.size()} << 59);
    Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (slot.len != ext.size() || slot.bytes != bytes) {
      slot.bytes = bytes;
      slot.len = static_cast<uint8_t>(ext.size());
      slot.weight = extensionWeight(ext, buf);
    }
    return slot.weight;
  }

 private:
  static constexpr unsigned kBits = 5;
  struct Slot {
    uint64_t bytes = 0;
    uint8_t len = 0xFF;  // no extension has this length: the slot is empty
    double weight = 1.0;
  };
  std::array<Slot, size_t{1} << kBits> slots_{};
};

// The room one thread reuses for the texts it lower-cases and normalises while ranking.
struct Scratch {
  std::string path, name, ext, stem, tail;
  std::string folder;  // the raw folder whose lowered form `path` begins with (see Scorer)
  ExtensionWeightCache ext_weights;
};

// Tiers and weights of many files for one query, equal to FilenameTier and CalcFileWeight file by
// file. What depends only on a file's folder (its fragments, its separators, whether it holds the
// query) is worked out once for a run of files of the same folder, and what depends only on the
// query and an extension's length (the query without the extension a file names) once per list.
class Scorer {
 public:
  Scorer(const RankQuery& q, paths::PathStyle style, int64_t now_ms, Scratch& scratch)
      : q_(q),
        pf_(pathFragments(style)),
        now_(now_ms),
        s_(scratch),
        one_word_(q.tokens.size() == 1 && q.tokens[0] == q.lower),
        tokens_tell_(tokensInQuery(q.norm, q.tokens)) {
    s_.folder.clear();
  }

  int Tier(std::string_view path) {
    if (q_.trimmed.empty() || path.empty()) return 0;
    return TierOfElement(lastElement(path));
  }

  // Tier of a path's last element (which holds no separator); `lower`, when not empty, is
  // text::ToLower(base), so that a plain element is not lowered again.
  int TierOfElement(std::string_view base, std::string_view lower = {}) {
    lowered_ = {};
    word_in_stem_ = false;
    if (q_.trimmed.empty() || base.empty()) return 0;
    const size_t dot = base.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
    const std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
    const std::string_view query = q_.trimmed;
    // Only a query with "." where the extension would begin can end with it (no other character
    // folds to "."), so most files skip the comparison.
    if (!ext.empty() && query.size() > ext.size() && query[query.size() - ext.size()] == '.' &&
        text::EqualFold(query.substr(query.size() - ext.size()), ext)) {
      // The query names the file's own extension: compare without it.
      const auto& cut = cutQuery(query.size() - ext.size());
      const std::string& norm_stem = normalizeInto(stem, s_.stem);
      return norm_stem.empty() ? 0 : tierOf(norm_stem, cut.norm, cut.tokens, cut.tokens_tell);
    }
    // Normalising only drops blanks and separators, which no token holds: a lowered stem that holds
    // every token as it stands holds each of them normalised too, and its tier is 2. The last
    // element stays lowered for UpperWeight. Where most names lack some token (a query of several
    // words matched mostly by folder) the lowering is wasted, and is no longer tried once the
    // first names show that.
    const bool try_lowered = tries_ < kTrialNames || 2 * found_ >= tries_;
    // The stem is cut from the lowered element where it ends in `base`: only plain text, whose
    // lowering keeps every byte in place, is read lowered.
    const auto plain_lowered = [&] {
      if (lower.empty()) {
        if (!lowerPlainInto(base, s_.tail)) return false;
        lowered_text_ = s_.tail;
        return true;
      }
      if (lower.size() != base.size() || !isPlainText(base)) return false;
      lowered_text_ = lower;
      return true;
    };
    if (try_lowered && !q_.tokens.empty() && plain_lowered()) {
      ++tries_;
      lowered_ = base;
      const std::string_view lowered_stem = lowered_text_.substr(0, stem.size());
      bool all = true;
      for (const auto& t : q_.tokens) {
        if (!contains(lowered_stem, t)) {
          all = false;
          break;
        }
      }
      word_in_stem_ = all && one_word_;
      if (all) {
        ++found_;
        return 2;
      }
    }
    const std::string& norm_stem = normalizeInto(stem, s_.stem);
    if (norm_stem.empty()) return 0;
    return tierOf(norm_stem, q_.norm, q_.tokens, tokens_tell_);
  }

  double Weight(const foundation::FileInfo& file) {
    const std::string_view path = file.Path;
    const bool by_folder = lowerPath(path);
    const std::string_view p = s_.path;
    double w = 1.0;
    if (!q_.raw.empty()) {
      const size_t base = cut_ == std::string_view::npos ? 0 : cut_ + 1;
      // The name is most often the path's last element, already lowered with the path.
      const std::string_view n = by_folder && path.substr(base) == file.Name ? p.substr(base)
                                                                             : std::string_view(lowerInto(file.Name, s_.name));
      const std::string& q = q_.lower;
      const bool in_name = contains(n, q);
      w = nameFactor(n, q, in_name);
      if (!in_name && pathHolds(q, by_folder)) w *= 0.7;
      w *= coverFactor(n, q);
    }

    w *= s_.ext_weights.Weight(file.Extension, s_.ext);

    if (reading_.flags & kNoise) w *= 0.15;
    if (reading_.flags & kUserFolder) w *= 1.5;

    const int depth = by_folder ? reading_.depth
                                : static_cast<int>(std::count_if(path.begin(), path.end(),
                                                                 [](char c) { return c == '\\' || c == '/'; }));
    if (depth <= 3) {
      w *= 1.3;
    } else if (depth > 8) {
      w *= 0.7;
    }

    w *= ageFactor(file.ModifiedTime);
    return w;
  }

  // A weight no lower than Weight(file), from the name, the extension and the age alone: the
  // factors that need the path (×0.7 for a query found only in the path, the noise and user-folder
  // fragments, the depth) are taken at their largest. Multiplied in Weight's order, each step
  // rounds a product no smaller than Weight's to a number no smaller than Weight's, so the bound
  // holds in floating point as well.
  double UpperWeight(const foundation::FileInfo& file) {
    return UpperWeight(file.Name, file.Extension, file.ModifiedTime);
  }
  double UpperWeight(std::string_view name, std::string_view ext, int64_t modified) {
    return upperWeight(lowerInto(name, s_.name), false, ext, modified);
  }
  // UpperWeight of a glanced file whose last element `tail` TierOfElement just read: a name that is
  // that element is not lowered again, and a one-word query found in its stem is known to be in it.
  double UpperWeightAfterTier(std::string_view tail, std::string_view name, std::string_view ext, int64_t modified) {
    if (lowered_.data() == tail.data() && lowered_.size() == tail.size() && name == tail) {
      return upperWeight(lowered_text_, word_in_stem_, ext, modified);
    }
    return UpperWeight(name, ext, modified);
  }

 private:
  // UpperWeight with the name lowered (`n`); `in_name` true when it is known to hold the query.
  double upperWeight(std::string_view n, bool in_name, std::string_view ext, int64_t modified) {
    double w = 1.0;
    if (!q_.raw.empty()) {
      const std::string& q = q_.lower;
      in_name = in_name || contains(n, q);
      w = nameFactor(n, q, in_name);
      w *= coverFactor(n, q);
    }
    w *= s_.ext_weights.Weight(ext, s_.ext);
    w *= 1.5;  // a user folder
    w *= 1.3;  // a shallow path
    w *= ageFactor(modified);
    return w;
  }

  // The name's own factor: 3 for a name starting with the query, 1.5 for one holding it later,
  // doubled for an equal name.
  static double nameFactor(std::string_view n, std::string_view q, bool in_name) {
    const double w = n.starts_with(q) ? 3 : (in_name ? 1.5 : 1.0);
    return n == q ? w * 2 : w;
  }
  // ×1.3 when the query is over 80 % of the name's bytes.
  static double coverFactor(std::string_view n, std::string_view q) {
    return !q.empty() && !n.empty() && static_cast<double>(q.size()) / static_cast<double>(n.size()) > 0.8 ? 1.3 : 1.0;
  }
  // The age factor; multiplying by 1 when none applies leaves a weight as it was, bit for bit.
  double ageFactor(int64_t modified) const {
    int64_t days = (now_ - modified) / 86400000;
    if (days < 0) days = 0;
    if (days < 7) return 1.3;
    if (days < 30) return 1.1;
    if (days > 365) return 0.8;
    return 1.0;
  }

  struct CutQuery {
    bool ready = false;
    std::string norm;
    std::vector<std::string> tokens;
    bool tokens_tell = false;  // tokensInQuery(norm, tokens)
  };

  const CutQuery& cutQuery(size_t len) {
    if (cuts_.size() <= len) cuts_.resize(len + 1);
    auto& c = cuts_[len];
    if (!c.ready) {
      const std::string_view cut = std::string_view(q_.trimmed).substr(0, len);
      c = {true, normalizeFilenameForMatch(cut), filenameQueryTokens(cut)};
      c.tokens_tell = tokensInQuery(c.norm, c.tokens);
    }
    return c;
  }

  // Lowers `path` into s_.path and reads its fragments and separators into reading_. True when the
  // lowered path keeps the path's byte offsets and its folder (the text before cut_, the last
  // separator) is the one s_.folder names, so that folder_ describes it; false when the path has
  // no separator or took text::ToLower.
  bool lowerPath(std::string_view path) {
    cut_ = lastSeparator(path);
    s_.path.resize(path.size());
    char* out = s_.path.data();
    if (cut_ != std::string_view::npos) {
      const std::string_view folder = path.substr(0, cut_);
      if (!folder_ok_ || folder != s_.folder) {
        // A new folder: read it once for the files of it that follow.
        folder_ok_ = false;
        folder_ = {};
        if (readPath<true>(path.data(), 0, cut_, out, pf_, folder_)) {
          s_.folder.assign(folder);
          folder_ok_ = true;
          q_in_folder_ = -1;
        }
      }
      if (folder_ok_) {
        reading_ = folder_;
        if (readPath<true>(path.data(), cut_, path.size(), out, pf_, reading_)) return true;
      }
    } else {
      folder_ok_ = false;  // s_.path no longer begins with the folder's lowered form
      reading_ = {};
      if (readPath<true>(path.data(), 0, path.size(), out, pf_, reading_)) return false;
    }
    // A character outside ASCII and Han: the whole path takes text::ToLower, whose bytes need not
    // line up with the path's, so the folder read no longer describes s_.path.
    folder_ok_ = false;
    s_.path = text::ToLower(path);
    reading_ = {};
    readPath<false>(s_.path.data(), 0, s_.path.size(), s_.path.data(), pf_, reading_);
    return false;
  }

  // Whether the lowered path holds `q`: within its folder (known once per folder), or in a stretch
  // that reaches past the folder's end.
  bool pathHolds(const std::string& q, bool by_folder) {
    const std::string_view p = s_.path;
    if (!by_folder) return contains(p, q);
    if (q_in_folder_ < 0) q_in_folder_ = contains(p.substr(0, cut_), q) ? 1 : 0;
    if (q_in_folder_ == 1) return true;
    return p.find(q, cut_ + 1 >= q.size() ? cut_ + 1 - q.size() : 0) != std::string_view::npos;
  }

  const RankQuery& q_;
  const PathFragments& pf_;
  int64_t now_;
  Scratch& s_;
  std::vector<CutQuery> cuts_;
  size_t cut_ = std::string_view::npos;  // the last separator of the path being weighed
  PathReading reading_;                   // of the path being weighed
  bool folder_ok_ = false;                // s_.folder was read and s_.path begins with its lowered form
  PathReading folder_;                    // s_.folder's reading
  int q_in_folder_ = -1;                  // whether s_.folder, lowered, holds the query (-1: not yet known)
  bool one_word_ = false;                 // the lowered query is its one token
  bool tokens_tell_ = false;              // tokensInQuery(q_.norm, q_.tokens)
  std::string_view lowered_;              // the last element TierOfElement read lowered, as it was given
  std::string_view lowered_text_;         // that element lowered: s_.tail or the text given with it
  bool word_in_stem_ = false;             // TierOfElement found a one-word query in that element's stem
  // Names TierOfElement lowered to find every token, and those that held them all.
  static constexpr size_t kTrialNames = 64;
  size_t tries_ = 0, found_ = 0;
};

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

int FilenameTier(const RankQuery& q, std::string_view path) {
  Scratch& scratch = threadScratch();
  return Scorer(q, paths::NativeStyle(), 0, scratch).Tier(path);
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
  return Scorer(query, style_, now_ms, threadScratch()).Weight(file);
}

void OrderRankKeys(std::vector<RankKey>& keys, const std::vector<foundation::FileInfo>& files, size_t want,
                   const std::function<bool(uint32_t, uint32_t)>* earlier) {
  // Every key differs from every other at least by its position, so this order is total and its
  // first `want` are the same whichever sort finds them.
  const auto better = [&files, earlier](const RankKey& a, const RankKey& b) {
    if (a.tier != b.tier) return a.tier > b.tier;
    if (a.cov != b.cov) return a.cov > b.cov;
    if (a.w != b.w) return a.w > b.w;
    if (const int c = files[a.at].Path.compare(files[b.at].Path); c != 0) return c < 0;
    return earlier && *earlier ? (*earlier)(a.at, b.at) : a.at < b.at;
  };
  want = std::min(want, keys.size());
  if (want == keys.size()) {
    std::sort(keys.begin(), keys.end(), better);
  } else {
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(want), keys.end(), better);
  }
}

std::vector<uint32_t> Ranker::RelevanceOrder(const RankQuery& q, const std::vector<foundation::FileInfo>& files,
                                             const std::vector<int>* coverage,
                                             const std::unordered_map<std::string, double>* heat, size_t want,
                                             int64_t now_ms) const {
  return relevanceOrder(q, files, coverage, heat, nullptr, want, now_ms);
}

std::vector<uint32_t> Ranker::RelevanceOrder(const RankQuery& q, const std::vector<foundation::FileInfo>& files,
                                             const std::vector<int>* coverage, const LateFiles& late, size_t want,
                                             int64_t now_ms) const {
  return relevanceOrder(q, files, coverage, nullptr, &late, want, now_ms);
}

namespace {

// The (tier, coverage) groups of a list's keys, numbered so that a better group has a higher number.
struct Groups {
  int min_cov = 0;
  int64_t span = 1;
  size_t Of(const RankKey& k) const { return static_cast<size_t>(k.tier) * span + (k.cov - min_cov); }
};

// The heat factor a file can have at most: scores are at most 1.
constexpr double kMostHeat = 1 + 0.3 * 1.0;

// The files' texts lie apart in memory: each is fetched a few files ahead of its use.
constexpr size_t kAhead = 4;

// Each file's tier and coverage, its weight still to come. A late file's Path is its last element,
// which is all the tier reads; a glanced file (`glancing` set) shows it. A glanced file of the best
// group a list can have (tier 2 and the highest coverage) also gets its weight's bound (UpperWeight)
// in `upper` (by position; NaN for the others): when a query has more such files than it wants, that
// group is the one whose files are bounded, and its rows are then not glanced at a second time.
std::vector<RankKey> TierKeys(Scorer& scorer, const std::vector<foundation::FileInfo>& files,
                              const std::vector<int>* coverage, const LateFiles* glancing,
                              std::vector<double>& upper) {
  const size_t n = files.size();
  std::vector<RankKey> keys(n);
  if (glancing) {
    int top_cov = 0;
    for (size_t i = 0; coverage && i < n; ++i) top_cov = i == 0 ? (*coverage)[i] : std::max(top_cov, (*coverage)[i]);
    upper.assign(n, std::numeric_limits<double>::quiet_NaN());
    glancing->glance(nullptr, [&](uint32_t i, const FileGlance& g) {
      if (i >= n) return;
      const int cov = coverage ? (*coverage)[i] : 0;
      keys[i] = RankKey{scorer.TierOfElement(g.tail, g.lower_tail), cov, 0, i};
      if (keys[i].tier == 2 && cov == top_cov) {
        upper[i] = scorer.UpperWeightAfterTier(g.tail, g.name, g.ext, g.modified);
      }
    });
    return keys;
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) __builtin_prefetch(&files[i + 2 * kAhead]);
    if (i + kAhead < n) __builtin_prefetch(files[i + kAhead].Path.data() + files[i + kAhead].Path.size() - 1);
    keys[i] = RankKey{scorer.Tier(files[i].Path), coverage ? (*coverage)[i] : 0, 0, static_cast<uint32_t>(i)};
  }
  return keys;
}

// Calls bound_of(j, UpperWeight of the file) for each key j of `members` (glanced files): from
// `early` (TierKeys) where it holds one, else from a second glance at the rows of the others.
template <class BoundOf>
void GlanceBounds(Scorer& scorer, const LateFiles& late, const std::vector<RankKey>& keys,
                  const std::vector<uint32_t>& members, const std::vector<double>& early, const BoundOf& bound_of) {
  std::vector<uint32_t> unbound, at;
  for (const uint32_t j : members) {
    const double u = early[keys[j].at];
    if (!std::isnan(u)) {
      bound_of(j, u);
      continue;
    }
    unbound.push_back(j);
    at.push_back(keys[j].at);
  }
  if (at.empty()) return;
  size_t m = 0;
  late.glance(&at, [&](uint32_t, const FileGlance& g) {
    if (m < unbound.size()) bound_of(unbound[m++], scorer.UpperWeight(g.name, g.ext, g.modified));
  });
}

}  // namespace

std::vector<uint32_t> Ranker::relevanceOrder(const RankQuery& q, const std::vector<foundation::FileInfo>& files,
                                             const std::vector<int>* coverage,
                                             const std::unordered_map<std::string, double>* heat,
                                             const LateFiles* late, size_t want, int64_t now_ms) const {
  const size_t n = files.size();
  std::vector<uint32_t> order;
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) order.push_back(static_cast<uint32_t>(i));
    if (late && n > 0) late->fill(order);
    return order;
  }
  want = std::min(want, n);
  if (want == 0) return order;
  Scorer scorer(q, style_, now_ms, threadScratch());
  const bool glanced = late && late->glance;
  std::vector<double> early_bound;  // by position: bounds taken with the tiers (glanced files only)
  std::vector<RankKey> keys = TierKeys(scorer, files, coverage, glanced ? late : nullptr, early_bound);
  int min_cov = 0, max_cov = 0;
  for (size_t i = 0; i < n; ++i) {
    const int cov = keys[i].cov;
    min_cov = i == 0 ? cov : std::min(min_cov, cov);
    max_cov = i == 0 ? cov : std::max(max_cov, cov);
  }
  // Tier and coverage come before the weight, so a file whose (tier, coverage) group ranks below
  // the group holding the `want`-th place cannot reach the first `want`: only the files of that
  // group and the groups above it are weighed and put in order.
  const Groups groups{min_cov, static_cast<int64_t>(max_cov) - min_cov + 1};
  size_t boundary = 0;  // the group holding the `want`-th place
  size_t need = 0;      // how many of its files are among the first `want`
  bool prune = false;   // whether some files of it can be left out
  if (want < n && groups.span <= 4096) {
    std::vector<uint32_t> count(3 * static_cast<size_t>(groups.span), 0);
    for (const auto& k : keys) ++count[groups.Of(k)];
    size_t seen = 0;
    boundary = count.size();
    while (seen < want) seen += count[--boundary];
    need = want - (seen - count[boundary]);
    prune = need < count[boundary];
    std::erase_if(keys, [&](const RankKey& k) { return groups.Of(k) < boundary; });
  }

  // Each file's heat factor, 1 without a score. Late files get theirs with their paths, just before
  // they are weighed.
  std::vector<double> heat_factor(keys.size(), 1.0);
  if (!late && heat && !heat->empty()) {
    for (size_t j = 0; j < keys.size(); ++j) {
      if (auto h = heat->find(files[keys[j].at].Path); h != heat->end()) heat_factor[j] = 1 + 0.3 * h->second;
    }
  }
  // Makes the keys `js` ready to weigh.
  std::vector<uint32_t> at;
  const auto ready = [&](const std::vector<uint32_t>& js) {
    if (!late || js.empty()) return;
    at.resize(js.size());
    for (size_t k = 0; k < js.size(); ++k) at[k] = keys[js[k]].at;
    const auto scores = late->fill(at);
    if (scores.empty()) return;
    for (const uint32_t j : js) {
      if (auto h = scores.find(files[keys[j].at].Path); h != scores.end()) heat_factor[j] = 1 + 0.3 * h->second;
    }
  };
  // (A weight times 1 is that weight: a file without heat keeps it unchanged.)
  const auto weigh = [&](size_t j) { return scorer.Weight(files[keys[j].at]) * heat_factor[j]; };
  std::vector<uint8_t> state(keys.size(), 0);  // 0: to weigh, 1: weighed, 2: left out
  std::vector<uint32_t> rest;                  // keys to weigh after the boundary group's picks
  if (prune) {
    // In the boundary group only the best `need` count. Each file gets a bound on its weight from
    // its name, extension and age (no path read); once `need` files of the group are known to weigh
    // at least some floor, a file whose bound is below it ranks below all of them and is left out.
    // A late file's heat is not known yet: its bound takes the most heat can give.
    std::vector<double> bound(keys.size(), 0);
    std::vector<uint32_t> members;
    for (size_t j = 0; j < keys.size(); ++j) {
      if (groups.Of(keys[j]) != boundary) {
        rest.push_back(static_cast<uint32_t>(j));
        continue;
      }
      members.push_back(static_cast<uint32_t>(j));
    }
    // A factor that is not positive would turn the bound round: such a file is always weighed.
    const auto boundOf = [&](size_t j, double upper) {
      const double f = late ? (late->heat ? kMostHeat : 1.0) : heat_factor[j];
      bound[j] = f > 0 ? upper * f : std::numeric_limits<double>::infinity();
    };
    // The floor is the `need`-th best weight among a few more files than `need` with the highest
    // bounds: the bounds overrate a file by up to 1.95 (a user folder, a shallow path), so the
    // `need` highest alone often hold some far lower weights. A group of no more files than that
    // is weighed whole, without bounds.
    const size_t picks = std::min(members.size(), 4 * need + 64);
    if (picks < members.size()) {
      if (glanced) {
        GlanceBounds(scorer, *late, keys, members, early_bound, boundOf);
      } else {
        for (size_t m = 0; m < members.size(); ++m) {
          const uint32_t j = members[m];
          if (m + kAhead < members.size()) __builtin_prefetch(files[keys[members[m + kAhead]].at].Name.data());
          boundOf(j, scorer.UpperWeight(files[keys[j].at]));
        }
      }
      const auto by_bound = [&](uint32_t a, uint32_t b) { return bound[a] > bound[b]; };
      std::nth_element(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(picks - 1), members.end(),
                       by_bound);
    }
    ready(std::vector<uint32_t>(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(picks)));
    std::vector<double> picked(picks);
    for (size_t i = 0; i < picks; ++i) {
      const uint32_t j = members[i];
      keys[j].w = weigh(j);
      state[j] = 1;
      picked[i] = keys[j].w;
    }
    std::nth_element(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(need - 1), picked.end(),
                     std::greater<>());
    const double floor = picked[need - 1];
    for (size_t i = picks; i < members.size(); ++i) {
      if (bound[members[i]] < floor) {
        state[members[i]] = 2;
      } else {
        rest.push_back(members[i]);
      }
    }
  } else {
    rest.resize(keys.size());
    for (size_t j = 0; j < keys.size(); ++j) rest[j] = static_cast<uint32_t>(j);
  }
  ready(rest);
  for (size_t j = 0; j < keys.size(); ++j) {
    if (j + kAhead < keys.size() && state[j + kAhead] == 0) {
      const auto& next = files[keys[j + kAhead].at];
      __builtin_prefetch(next.Path.data());
      __builtin_prefetch(next.Path.data() + next.Path.size() - 1);
      __builtin_prefetch(next.Name.data());
    }
    if (state[j] == 0) keys[j].w = weigh(j);
  }
  if (prune) {
    size_t kept = 0;
    for (size_t j = 0; j < keys.size(); ++j) {
      if (state[j] != 2) keys[kept++] = keys[j];
    }
    keys.resize(kept);
  }
  OrderRankKeys(keys, files, want, late ? &late->earlier : nullptr);
  order.resize(want);
  for (size_t i = 0; i < want; ++i) order[i] = keys[i].at;
  return order;
}

void Ranker::SortByWeight(std::vector<foundation::FileInfo>& files, std::string_view query) const {
  const auto order = RelevanceOrder(RankQuery(query), files, nullptr, nullptr, files.size(), clock_.NowUnixMillis());
  std::vector<foundation::FileInfo> sorted;
  sorted.reserve(files.size());
  for (uint32_t i : order) sorted.push_back(std::move(files[i]));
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
