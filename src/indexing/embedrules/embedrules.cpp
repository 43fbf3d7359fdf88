#include "indexing/embedrules/embedrules.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string.h>  // memrchr
#include <filesystem>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "runtime/same_bytes.h"
#include "runtime/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelora::indexing {
namespace {

using NameSet = std::unordered_set<std::string_view>;

const NameSet& blockedFolders() {
  static const NameSet kSet = {
      "runtime_cache", "temp", "cache", "logs", "log", "appdata", "windows", "program files",
      "program files (x86)", "programdata", "$recycle.bin", "system volume information", "config.msi",
      "msocache", "recovery", "node_modules", "__pycache__", "site-packages", "venv", "wxwork", "wechat",
      "wechat files", "xwechat_files", "tencent files", "dingtalk", "cefcache", "webstorage", "steamapps",
      "wegameapps", "rail_apps", "wegame", "tencent games", "epic games", "gog games", "gog galaxy",
      "battle.net", "blizzard entertainment", "riot games", "ubisoft game launcher", "ea games",
      "origin games", "xboxgames"};
  return kSet;
}

constexpr std::string_view kEmbeddableExts[] = {
      ".txt", ".md",   ".markdown", ".rst",  ".go",   ".py",   ".js",   ".ts",   ".tsx",    ".jsx",  ".java",
      ".c",   ".cpp",  ".h",        ".hpp",  ".cs",   ".rs",   ".rb",   ".php",  ".swift",  ".kt",   ".scala",
      ".lua", ".r",    ".sql",      ".html", ".htm",  ".css",  ".scss", ".less", ".xml",    ".json", ".yaml",
      ".yml", ".toml", ".ini",      ".cfg",  ".conf", ".env",  ".sh",   ".bash", ".zsh",    ".bat",  ".ps1",
      ".dockerfile",   ".makefile", ".cmake", ".csv", ".tsv",  ".pdf",  ".doc",  ".docx",   ".rtf",  ".xls",
      ".xlsx", ".ppt", ".pptx",     ".wps",  ".et",   ".dps",  ".odt",  ".ods",  ".odp",    ".vue",  ".svelte",
      ".astro"};

const NameSet& embeddableExts() {
  static const NameSet kSet(std::begin(kEmbeddableExts), std::end(kEmbeddableExts));
  return kSet;
}

const NameSet& embeddableBaseNames() {
  static const NameSet kSet = {"dockerfile", "makefile", "readme", "license", "changelog"};
  return kSet;
}

// The one separator that splits a path for the folder rule: "\" for Windows paths, "/" for Posix.
char splitSeparator(paths::PathStyle style) { return style == paths::PathStyle::kWindows ? '\\' : '/'; }

// The size to judge: the given one, or the file's own when negative (-1 when it cannot be read).
int64_t resolveSize(std::string_view path, int64_t size) {
  if (size >= 0) return size;
  std::error_code ec;
  auto n = std::filesystem::file_size(std::filesystem::path(std::string(path)), ec);
  if (ec) return -1;
  return static_cast<int64_t>(n);
}

// The lower case of `s` into `out` when it can equal a name of the sets above (all ASCII); false when
// it cannot. Only A-Z, U+0130 (to "i") and U+212A (to "k") lower into ASCII, so text holding any other
// non-ASCII byte never matches, and the character-by-character mapping is skipped for it: the host's
// file list is walked per request, and most names that are not ASCII are in no set.
bool lowerForAsciiNames(std::string_view s, std::string& out) {
  bool mapped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    // Byte by byte: a call to compare two or three bytes costs more than the compare.
    const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC4 && at(1) == 0xB0) {
      mapped = true;
      i += 1;
    } else if (c == 0xE2 && at(1) == 0x84 && at(2) == 0xAA) {
      mapped = true;
      i += 2;
    } else {
      return false;
    }
  }
  if (mapped) {
    out = text::ToLower(s);
    return true;
  }
  out.assign(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

// A name set with a quick refusal: the host's file list is walked on every request and nearly no
// path element is in a set, so the lengths and first letters the set's names have refuse most
// elements before any lower-casing or hashing; an element that passes is lowered into a buffer on
// the stack.
class AsciiNames {
 public:
  explicit AsciiNames(const NameSet& set) : set_(set) {
    for (std::string_view n : set) {
      if (n.size() < 64) lengths_ |= uint64_t{1} << n.size();
      firsts_[static_cast<unsigned char>(n.front())] = true;
      if (n.size() <= kPacked) short_[n.size()].push_back(pack(n));
    }
    for (auto& names : short_) std::sort(names.begin(), names.end());
  }

  // A path element whose bytes the caller has already seen: `ascii` says none is 0x80 or above, so
  // its lowered length is its length and the length filter can refuse it before any other work.
  bool ContainsElement(std::string_view s, bool ascii, std::string& scratch) const {
    if (!ascii) return Contains(s, scratch);
    if (s.size() >= 64 || (lengths_ & (uint64_t{1} << s.size())) == 0) return false;
    if (!firsts_[static_cast<unsigned char>(lowerAscii(s.front()))]) return false;
    char buf[64];
    for (size_t i = 0; i < s.size(); ++i) buf[i] = lowerAscii(s[i]);
    return containsLowered(std::string_view(buf, s.size()));
  }

  bool Contains(std::string_view s, std::string& scratch) const {
    if (s.empty()) return set_.contains(s);
    // An ASCII first letter lowers the same way whatever follows it, so it alone can refuse.
    const auto first = static_cast<unsigned char>(s.front());
    if (first < 0x80 && !firsts_[static_cast<unsigned char>(lowerAscii(static_cast<char>(first)))]) return false;
    char buf[64];
    if (s.size() >= sizeof buf) return slowContains(s, scratch);
    for (size_t i = 0; i < s.size(); ++i) {
      // U+0130 and U+212A lower into ASCII and shorten: such names take the general path. Any other
      // first byte above ASCII (CJK, invalid UTF-8) lowers into no name of a set.
      if (static_cast<unsigned char>(s[i]) >= 0x80) return lowersIntoAscii(s.substr(i)) && slowContains(s, scratch);
      buf[i] = lowerAscii(s[i]);
    }
    if ((lengths_ & (uint64_t{1} << s.size())) == 0) return false;
    return containsLowered(std::string_view(buf, s.size()));
  }

 private:
  // `lowered` is ASCII, lower case, of a length some name has.
  bool containsLowered(std::string_view lowered) const {
    if (lowered.size() > kPacked) return set_.contains(lowered);
    // Names of up to eight bytes (every extension but two) are found as one number among those of
    // their length, without hashing.
    const auto& names = short_[lowered.size()];
    return std::binary_search(names.begin(), names.end(), pack(lowered));
  }
  static constexpr size_t kPacked = 8;
  // Byte by byte: a copy of a length known only at run time is a library call.
  static uint64_t pack(std::string_view n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n.size(); ++i) v |= uint64_t{static_cast<unsigned char>(n[i])} << (8 * i);
    return v;
  }
  // True when `s` starts with U+0130 or U+212A, the only characters above ASCII that lower into it.
  static bool lowersIntoAscii(std::string_view s) {
    const auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    return (at(0) == 0xC4 && at(1) == 0xB0) || (at(0) == 0xE2 && at(1) == 0x84 && at(2) == 0xAA);
  }
  static char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  bool slowContains(std::string_view s, std::string& scratch) const {
    return lowerForAsciiNames(s, scratch) && set_.contains(scratch);
  }

  const NameSet& set_;
  uint64_t lengths_ = 0;
  bool firsts_[256] = {};
  std::vector<uint64_t> short_[kPacked + 1];  // the names of each length up to kPacked, packed and sorted
};

const AsciiNames& blockedFolderNames() {
  static const AsciiNames kNames(blockedFolders());
  return kNames;
}
const AsciiNames& embeddableExtNames() {
  static const AsciiNames kNames(embeddableExts());
  return kNames;
}
const AsciiNames& embeddableBaseNameSet() {
  static const AsciiNames kNames(embeddableBaseNames());
  return kNames;
}

// What paths::Ext answers, as a view into the path: from the last "." after the last "\\" or "/".
std::string_view extOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// What paths::Base answers, as a view, for the names a base-name set can hold: "" where Base answers
// "." or a lone separator (no set holds either).
std::string_view baseOf(std::string_view path, paths::PathStyle style) {
  const bool windows = style == paths::PathStyle::kWindows;
  const auto isSep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  if (windows) path.remove_prefix(paths::VolumeNameLength(path, style));
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  return path.substr(i);
}

// Moves `e` to the first `sep` at or after it (or to `end`), eight bytes at a time; true when every
// byte passed is ASCII.
bool scanElement(const char*& e, const char* end, char sep) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull, kLow = 0x7F7F7F7F7F7F7F7Full;
  uint64_t seen = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t seps = kOnes * static_cast<unsigned char>(sep);
    while (end - e >= 8) {
      uint64_t w;
      std::memcpy(&w, e, 8);
      // The high bit of each byte equal to `sep`, exactly (no borrow runs between bytes).
      const uint64_t x = w ^ seps;
      const uint64_t hit = ~(((x & kLow) + kLow) | x) & kHigh;
      if (hit != 0) {
        const int k = std::countr_zero(hit) / 8;  // the bytes before the separator
        if (k > 0) seen |= w & (~uint64_t{0} >> (64 - 8 * k));
        e += k;
        return (seen & kHigh) == 0;
      }
      seen |= w;
      e += 8;
    }
  }
  while (e != end && *e != sep) seen |= static_cast<unsigned char>(*e++);
  return (seen & kHigh) == 0;
}

bool hasEmbeddableType(std::string_view path, paths::PathStyle style) {
  std::string scratch;
  if (embeddableExtNames().Contains(extOf(path), scratch)) return true;
  return embeddableBaseNameSet().Contains(baseOf(path, style), scratch);
}

}  // namespace

namespace {

// True when an element of `rest` (split at `sep`, empty elements skipped) is hidden or a blocked folder.
bool anyBlockedElement(std::string_view rest, char sep) {
  const AsciiNames& blocked = blockedFolderNames();
  std::string scratch;
  // One pass over the bytes: each element's end and whether it is all ASCII are found together, so
  // the name sets refuse most elements by their length alone.
  const char* p = rest.data();
  const char* const end = p + rest.size();
  while (true) {
    const char* e = p;
    const bool ascii = scanElement(e, end, sep);
    const auto n = static_cast<size_t>(e - p);
    if (n != 0) {
      // Only "." lowers into "." (and nothing else does): a hidden folder shows in its first byte.
      if (*p == '.') {
        if (n > 2 || (n == 2 && p[1] != '.')) return true;
      } else if (blocked.ContainsElement(std::string_view(p, n), ascii, scratch)) {
        return true;
      }
    }
    if (e == end) return false;
    p = e + 1;
  }
}

// The length of the volume the folder rule sets aside: none for Posix paths.
size_t volumeLength(std::string_view path, paths::PathStyle style) {
  if (style != paths::PathStyle::kWindows) return 0;
  return std::min(paths::VolumeNameLength(path, style), path.size());
}

// anyBlockedElement for text holding no separator, one element: its end is known, so only its
// first byte is looked at for most names (a byte above ASCII other than the leads of U+0130 and
// U+212A starts no blocked name).
bool blockedElement(std::string_view e) {
  const size_t n = e.size();
  if (n == 0) return false;
  if (e[0] == '.') return n > 2 || (n == 2 && e[1] != '.');
  const auto first = static_cast<unsigned char>(e[0]);
  if (first >= 0x80 && first != 0xC4 && first != 0xE2) return false;
  std::string scratch;
  return blockedFolderNames().Contains(e, scratch);
}


}  // namespace

bool IsNonEmbeddablePath(std::string_view path, paths::PathStyle style) {
  return anyBlockedElement(path.substr(volumeLength(path, style)), splitSeparator(style));
}

bool IsIndexablePath(std::string_view path, int64_t size, paths::PathStyle style) {
  if (IsNonEmbeddablePath(path, style)) return false;
  if (resolveSize(path, size) <= 0) return false;
  return hasEmbeddableType(path, style);
}

std::string PathKey(std::string_view path, paths::PathStyle style) {
  std::string_view trimmed = text::TrimSpace(path);
  if (trimmed.empty()) return "";
  if (style == paths::PathStyle::kWindows) {
    std::string p(trimmed);
    std::replace(p.begin(), p.end(), '/', '\\');
    return text::ToLower(paths::Clean(p, style));
  }
  return paths::Clean(trimmed, style);
}

namespace {

// A path key as a scope root: the bare separator dropped, one trailing separator removed unless it
// directly follows the volume.
std::string scopeFolderKey(std::string_view folder, paths::PathStyle style) {
  std::string key = PathKey(folder, style);
  const char sep = paths::Separator(style);
  if (key.size() == 1 && key[0] == sep) return "";
  size_t vol = paths::VolumeNameLength(key, style);
  if (key.size() > vol + 1 && key.back() == sep) key.pop_back();
  return key;
}

}  // namespace

Scope CompileScope(const std::vector<std::string>& folders, paths::PathStyle style) {
  Scope scope;
  scope.style_ = style;
  for (const auto& f : folders) {
    std::string key = scopeFolderKey(f, style);
    if (key.empty()) continue;
    if (std::find(scope.roots_.begin(), scope.roots_.end(), key) != scope.roots_.end()) continue;
    scope.roots_.push_back(std::move(key));
  }
  return scope;
}

bool Scope::Contains(std::string_view path) const {
  if (roots_.empty()) return true;
  std::string key = PathKey(path, style_);
  if (key.empty()) return false;
  const char sep = paths::Separator(style_);
  for (const auto& root : roots_) {
    if (key == root) return true;
    std::string_view base = root;
    while (!base.empty() && base.back() == sep) base.remove_suffix(1);
    if (key.size() > base.size() && key.compare(0, base.size(), base) == 0 && key[base.size()] == sep) return true;
  }
  return false;
}

VerdictKind ClassifyKind(std::string_view path, int64_t size, const Scope* scope, paths::PathStyle style) {
  if (IsNonEmbeddablePath(path, style)) return VerdictKind::kSystemDir;
  if (resolveSize(path, size) <= 0) return VerdictKind::kEmpty;
  if (!hasEmbeddableType(path, style)) return VerdictKind::kExtension;
  if (scope != nullptr && !scope->Contains(path)) return VerdictKind::kOutOfScope;
  return VerdictKind::kOk;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;

// The high bit of each byte of `w` equal to `c`, exactly (no borrow runs between bytes).
uint64_t bytesEqual(uint64_t w, char c) {
  const uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & kLow) + kLow) | x) & kHigh;
}

// Whether `c` shows in the last `n` bytes of `path`. Eight bytes at a time; the last word is read as
// the path's last eight bytes, whose bytes before the ones asked are shifted out, so nothing past
// the path is read.
[[gnu::always_inline]] inline bool tailHolds(std::string_view path, size_t n, char c) {
  const char* p = path.data() + (path.size() - n);
  if constexpr (std::endian::native == std::endian::little) {
    if (path.size() >= 8 && n <= 16) {
      uint64_t last;
      std::memcpy(&last, path.data() + path.size() - 8, 8);
      if (n <= 8) return n != 0 && bytesEqual(last >> (8 * (8 - n)), c) != 0;  // zero bytes shifted in match no separator
      uint64_t first;  // the first eight bytes; the two words overlap when n < 16
      std::memcpy(&first, p, 8);
      return (bytesEqual(first, c) | bytesEqual(last, c)) != 0;
    }
  }
  for (; n > 0; --n, ++p) {
    if (*p == c) return true;
  }
  return false;
}

// The embeddable extensions of up to eight bytes as numbers, found by a multiplicative hash with
// linear probing: every extension met costs one multiply and a compare or two instead of a search.
class PackedExts {
 public:
  constexpr PackedExts() {
    for (std::string_view e : kEmbeddableExts) {
      if (e.size() > 8) continue;
      const uint64_t key = pack(e);
      size_t i = slot(key);
      while (keys_[i] != 0) i = (i + 1) % kSlots;
      keys_[i] = key;
      lengths_[i] = static_cast<uint8_t>(e.size());
    }
  }
  // `key` holds `len` lower-case ASCII bytes, the first a ".", zero above them.
  constexpr bool Contains(uint64_t key, size_t len) const {
    for (size_t i = slot(key);; i = (i + 1) % kSlots) {
      if (keys_[i] == 0) return false;
      if (keys_[i] == key && lengths_[i] == len) return true;
    }
  }
  static constexpr uint64_t pack(std::string_view n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n.size(); ++i) v |= uint64_t{static_cast<unsigned char>(n[i])} << (8 * i);
    return v;
  }

 private:
  static constexpr size_t kSlots = 256;  // four times the extensions: probes stay short
  static constexpr size_t slot(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 56); }
  uint64_t keys_[kSlots] = {};
  uint8_t lengths_[kSlots] = {};
};

constexpr PackedExts kPackedExts;

// Whether the extension (as it stands in the path, from its "." to the path's end) is embeddable.
// Short ASCII extensions, nearly all that a file list holds, are lowered as one word and looked up
// as a number; others go through the name set.
[[gnu::always_inline]] inline bool embeddableExt(std::string_view path, std::string_view ext) {
  if constexpr (std::endian::native == std::endian::little) {
    if (ext.size() <= 8 && path.size() >= 8) {
      uint64_t v;
      std::memcpy(&v, path.data() + path.size() - 8, 8);
      v >>= 8 * (8 - ext.size());  // ext is not empty: the shift is below 64
      if ((v & kHigh) == 0) {
        // A-Z gain 0x20: bytes at or above "A" and not above "Z" (ASCII sums do not carry).
        const uint64_t atLeastA = (v + kOnes * (0x80 - 'A')) & kHigh;
        const uint64_t aboveZ = (v + kOnes * (0x80 - 'Z' - 1)) & kHigh;
        v |= (atLeastA & ~aboveZ) >> 2;
        return kPackedExts.Contains(v, ext.size());
      }
    }
  }
  std::string scratch;
  return embeddableExtNames().Contains(ext, scratch);
}

// Whether the last `len` bytes of the path (1 to 8, an extension from its "."), which end the word
// `w` (the path's last eight bytes), are an embeddable extension: lowered as one word and looked up
// as a number when they are ASCII.
[[gnu::always_inline]] inline bool shortExtEmbeddable(std::string_view path, uint64_t w, size_t len) {
  uint64_t v = w >> (8 * (8 - len));
  if ((v & kHigh) == 0) {
    // A-Z gain 0x20: bytes at or above "A" and not above "Z" (ASCII sums do not carry).
    const uint64_t atLeastA = (v + kOnes * (0x80 - 'A')) & kHigh;
    const uint64_t aboveZ = (v + kOnes * (0x80 - 'Z' - 1)) & kHigh;
    v |= (atLeastA & ~aboveZ) >> 2;
    return kPackedExts.Contains(v, len);
  }
  std::string scratch;
  return embeddableExtNames().Contains(path.substr(path.size() - len), scratch);
}

// The size, type and scope checks of a path whose folders are not refused; `ext` as it stands in it.
[[gnu::always_inline]] inline VerdictKind afterFolders(std::string_view path, int64_t size, std::string_view ext,
                                                     paths::PathStyle style, const Scope* scope) {
  if ((size >= 0 ? size : resolveSize(path, size)) <= 0) return VerdictKind::kEmpty;
  if (!ext.empty()) {
    if (!embeddableExt(path, ext)) return VerdictKind::kExtension;
  } else {
    std::string scratch;
    if (!embeddableBaseNameSet().Contains(baseOf(path, style), scratch)) return VerdictKind::kExtension;
  }
  if (scope != nullptr && !scope->Contains(path)) return VerdictKind::kOutOfScope;
  return VerdictKind::kOk;
}

}  // namespace

WalkClassifier::WalkClassifier(const Scope* scope, paths::PathStyle style)
    : scope_(scope != nullptr && !scope->Empty() ? scope : nullptr), style_(style) {}

bool WalkClassifier::nonEmbeddable(std::string_view path) {
  const size_t vol = paths::VolumeNameLength(path, style_);
  const std::string_view rest = path.substr(vol);
  const char sep = splitSeparator(style_);
  const void* last = rest.empty() ? nullptr : ::memrchr(rest.data(), sep, rest.size());
  if (last == nullptr) return anyBlockedElement(rest, sep);
  // Splitting at one separator: the elements of the whole are those before it and those after it.
  const auto k = static_cast<size_t>(static_cast<const char*>(last) - rest.data());
  const std::string_view folder = path.substr(0, vol + k + 1);
  if (!has_folder_ || folder_volume_ != vol || !text::SameShortBytes(folder, folder_)) {
    folder_.assign(folder);
    folder_volume_ = vol;
    folder_blocked_ = anyBlockedElement(rest.substr(0, k), sep);
    has_folder_ = true;
  }
  return folder_blocked_ || blockedElement(rest.substr(k + 1));
}

[[gnu::always_inline]] inline bool WalkClassifier::shortExtKept(std::string_view path, uint64_t w, size_t len) {
  // The verdict on an extension rests on its bytes alone; `len` is 1 to 8.
  const uint64_t v = w >> (8 * (8 - len));
  if (ext_words_[len] != v) {
    ext_words_[len] = v;
    ext_embeddable_[len] = shortExtEmbeddable(path, w, len);
  }
  return ext_embeddable_[len];
}

VerdictKind WalkClassifier::Kind(std::string_view path, int64_t size) {
  const size_t f = folder_.size();
  const char sep = splitSeparator(style_);
  // Whether the file's own name, after the last folder's bytes, is hidden or blocked: a name that
  // begins with a byte above ASCII other than the leads of U+0130 and U+212A is neither.
  const auto nameBlocked = [&]() __attribute__((always_inline)) {
    if (folder_blocked_) return true;
    const auto first = static_cast<unsigned char>(path[f]);
    return (first < 0x80 || first == 0xC4 || first == 0xE2) && blockedElement(path.substr(f));
  };
  if constexpr (std::endian::native == std::endian::little) {
    // Most file names are short, end in a short extension and lie in the last folder. The path's last
    // eight bytes show the extension (from the last "." not followed by "/" or "\") and, with the
    // name's first eight, whether the split separator shows in the name; the folder's bytes, which
    // end in that separator, are then compared as a whole.
    const size_t n = path.size() - f;
#if defined(__SSE2__)
    // A path of sixteen bytes or more whose name is at most sixteen: its last sixteen bytes hold the
    // name, and one compare per kind of byte shows the separators and dots among all of them.
    if (has_folder_ && path.size() >= 16 && path.size() > f && n <= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + path.size() - 16));
      const auto lanes = [&](char c) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
      };
      const unsigned slashes = lanes('/');
      const unsigned backslashes = lanes('\\');
      const unsigned split = style_ == paths::PathStyle::kWindows ? backslashes : slashes;
      if ((split >> (16 - n)) == 0 && text::SameShortBytes(path.substr(0, f), folder_) &&
          paths::VolumeNameLength(path, style_) == folder_volume_) {
        if (nameBlocked()) return VerdictKind::kSystemDir;
        if ((size >= 0 ? size : resolveSize(path, size)) <= 0) return VerdictKind::kEmpty;
        const unsigned dots = lanes('.');
        const unsigned marks = dots | slashes | backslashes;
        bool embeddable;
        if (marks == 0) {
          embeddable = embeddableType(path);  // a long name: judged as the plain form does
        } else {
          // The last "." or separator: an extension when it is a dot, none when it is a separator.
          const int top = 31 - std::countl_zero(marks);
          if (((dots >> top) & 1) == 0) {
            std::string scratch;
            embeddable = embeddableBaseNameSet().Contains(baseOf(path, style_), scratch);
          } else if (top >= 8) {
            uint64_t w;
            std::memcpy(&w, path.data() + path.size() - 8, 8);
            embeddable = shortExtKept(path, w, static_cast<size_t>(16 - top));
          } else {
            embeddable = embeddableType(path);  // an extension longer than a word
          }
        }
        if (!embeddable) return VerdictKind::kExtension;
        if (scope_ != nullptr && !scope_->Contains(path)) return VerdictKind::kOutOfScope;
        return VerdictKind::kOk;
      }
    }
#endif
    if (has_folder_ && path.size() >= 8 && path.size() > f && n <= 16) {
      uint64_t w;
      std::memcpy(&w, path.data() + path.size() - 8, 8);
      const uint64_t slashes = bytesEqual(w, '/');
      const uint64_t backslashes = bytesEqual(w, '\\');
      const uint64_t split = style_ == paths::PathStyle::kWindows ? backslashes : slashes;
      bool splitInName;
      if (n < 8) {
        splitInName = (split >> (8 * (8 - n))) != 0;  // the word's bytes from 8 - n on are the name
      } else {
        uint64_t head;
        std::memcpy(&head, path.data() + f, 8);
        splitInName = (split | bytesEqual(head, sep)) != 0;
      }
      if (!splitInName && text::SameShortBytes(path.substr(0, f), folder_) &&
          paths::VolumeNameLength(path, style_) == folder_volume_) {
        if (nameBlocked()) return VerdictKind::kSystemDir;
        if ((size >= 0 ? size : resolveSize(path, size)) <= 0) return VerdictKind::kEmpty;
        const uint64_t dots = bytesEqual(w, '.');
        const uint64_t marks = dots | slashes | backslashes;
        bool embeddable;
        if (marks == 0) {
          // No "." in the last eight bytes: a longer extension or none, judged as the plain form does.
          embeddable = embeddableType(path);
        } else {
          // For a short name the folder's separator is a mark, so the last mark lies in the name.
          const int top = (63 - std::countl_zero(marks)) / 8;
          if (((dots >> (8 * top)) & 0x80) == 0) {
            std::string scratch;
            embeddable = embeddableBaseNameSet().Contains(baseOf(path, style_), scratch);
          } else {
            embeddable = shortExtKept(path, w, static_cast<size_t>(8 - top));
          }
        }
        if (!embeddable) return VerdictKind::kExtension;
        if (scope_ != nullptr && !scope_->Contains(path)) return VerdictKind::kOutOfScope;
        return VerdictKind::kOk;
      }
    }
  }
  // The path lies in the last folder when it begins with that folder's bytes, the split separator
  // does not show again after them and the volume is the same (a Windows volume can reach past the
  // folder's bytes, "\\host/share" after "\\"); then only the file's own name is left to judge.
  if (has_folder_ && path.size() > f && text::SameShortBytes(path.substr(0, f), folder_) &&
      !tailHolds(path, path.size() - f, sep) && paths::VolumeNameLength(path, style_) == folder_volume_) {
    if (nameBlocked()) return VerdictKind::kSystemDir;
  } else if (nonEmbeddable(path)) {
    return VerdictKind::kSystemDir;
  }
  return afterFolders(path, size, extOf(path), style_, scope_);
}

bool WalkClassifier::embeddableType(std::string_view path) const {
  const std::string_view ext = extOf(path);
  if (!ext.empty()) return embeddableExt(path, ext);
  // No extension-less name of the set holds a dot, so only a path without an extension can be one.
  std::string scratch;
  return embeddableBaseNameSet().Contains(baseOf(path, style_), scratch);
}

Verdict Classify(std::string_view path, int64_t size, const Scope* scope, paths::PathStyle style) {
  switch (ClassifyKind(path, size, scope, style)) {
    case VerdictKind::kSystemDir: return {false, "system_dir"};
    case VerdictKind::kEmpty: return {false, "empty"};
    case VerdictKind::kExtension: return {false, "extension"};
    case VerdictKind::kOutOfScope: return {false, "out_of_scope"};
    case VerdictKind::kOk: break;
  }
  return {true, "ok"};
}

}  // namespace pelora::indexing
