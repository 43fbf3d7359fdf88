#include "plugin_services/rpc/parent_rpc_records.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/json.h"
#include "runtime/same_bytes.h"

namespace pelora::plugin_services {

namespace {

// s[pos, pos + n), which the caller knows to lie inside `s`: without substr's range check, which the
// compiler leaves as a call of its own in loops that run for every file of a list.
std::string_view Inside(std::string_view s, size_t pos, size_t n) { return std::string_view(s.data() + pos, n); }

// The ASCII bytes json::AppendString writes as they are (HTML escaping on).
// `name` also refuses the two separators: a name holds none.
struct PlainAscii {
  bool byte[128];
  bool name[128];
  constexpr PlainAscii() : byte(), name() {
    for (int c = 0; c < 128; ++c) {
      byte[c] = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      name[c] = byte[c] && c != '/';
    }
  }
};
constexpr PlainAscii kPlainAscii;

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// True when json::AppendString copies every byte of `s` unchanged: ASCII it never escapes, and
// characters that are always whole and never escaped (two-byte ones, and three-byte ones led by
// E3..EC, EE or EF, which are neither surrogates nor U+2028/U+2029). False for anything else, which
// is then written by json::AppendString itself.
// With `name`, a separator ("/"; "\\" is never plain) makes it false as well.
bool PlainJsonText(std::string_view s, bool name = false) {
  const bool* plain = name ? kPlainAscii.name : kPlainAscii.byte;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!plain[b]) return false;
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n || !Continuation(s[i + 1])) return false;
      i += 2;
    } else if ((b >= 0xE3 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      if (i + 2 >= n || !Continuation(s[i + 1]) || !Continuation(s[i + 2])) return false;
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}


#if defined(__SSE2__)
// Sixteen bytes as bit masks, one bit a byte: the ASCII bytes PlainJsonText refuses, continuation
// bytes, the leads of the two- and three-byte characters it takes, and every other byte above ASCII.
struct PlainLanes {
  unsigned refused, cont, lead2, lead3, other;
};

template <bool kName>
[[gnu::always_inline]] inline PlainLanes PlainLanesOf(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Signed bytes: those above ASCII are -128..-1, so a range of them is two signed compares.
  const auto above = [&](int c) { return _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(c - 256))); };
  const auto below = [&](int c) { return _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(c - 256))); };
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
  // Below 0x20 holds the bytes above ASCII as well; `high` takes them out.
  __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), eq('"'));
  bad = _mm_or_si128(bad, _mm_or_si128(eq('\\'), eq('<')));
  bad = _mm_or_si128(bad, _mm_or_si128(eq('>'), eq('&')));
  if constexpr (kName) bad = _mm_or_si128(bad, eq('/'));
  PlainLanes l;
  l.refused = static_cast<unsigned>(_mm_movemask_epi8(bad)) & ~high;
  l.cont = static_cast<unsigned>(_mm_movemask_epi8(below(0xC0)));  // 0x80..0xBF
  l.lead2 = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(above(0xC1), below(0xE0))));
  // E3..EC, EE and EF: E3..EF without ED.
  l.lead3 = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(eq(static_cast<char>(0xED)),
                                                                     _mm_and_si128(above(0xE2), below(0xF0)))));
  l.other = high & ~(l.cont | l.lead2 | l.lead3);
  return l;
}

// The continuation bytes that the leads of a block ask of the lanes after them (bits past 15 fall
// into the next block).
[[gnu::always_inline]] inline uint32_t WantedContinuations(uint32_t lead2, uint32_t lead3) {
  return ((lead2 | lead3) << 1) | (lead3 << 2);
}

template <bool kName>
bool PlainJsonBlocks(std::string_view s, size_t from) {
  const size_t n = s.size();
  uint32_t carry = 0;  // continuations the last block's leads ask of the next one's first lanes
  size_t i = from;
  for (; i + 16 <= n; i += 16) {
    const PlainLanes l = PlainLanesOf<kName>(s.data() + i);
    const uint32_t want = WantedContinuations(l.lead2, l.lead3) | carry;
    if ((l.refused | l.other) != 0 || (want & 0xFFFF) != l.cont) return false;
    carry = want >> 16;
  }
  if (i == n) return carry == 0;
  // The block that ends the text; its first `k` lanes were taken already (or lie before `from`).
  const size_t k = i - (n - 16);
  const unsigned valid = (0xFFFFu << k) & 0xFFFFu;
  const PlainLanes l = PlainLanesOf<kName>(s.data() + n - 16);
  const uint32_t want = WantedContinuations(l.lead2 & valid, l.lead3 & valid) | (carry << k);
  return ((l.refused | l.other) & valid) == 0 && (want & 0xFFFF) == (l.cont & valid) && (want >> 16) == 0;
}
#endif

// PlainJsonText(s.substr(from), name), sixteen bytes at a time: the bytes of `s` before `from` may be
// read (the folder before a name) and count for nothing, so the last block can end where the text
// ends. Texts shorter than a block go byte by byte.
[[gnu::always_inline]] inline bool PlainJsonFrom(std::string_view s, size_t from, bool name) {
#if defined(__SSE2__)
  if (s.size() >= 16) return name ? PlainJsonBlocks<true>(s, from) : PlainJsonBlocks<false>(s, from);
#endif
  return PlainJsonText(Inside(s, from, s.size() - from), name);
}

}  // namespace

namespace {

// `n` bytes from `from` to `to`; paths are a few dozen bytes, copied in overlapping 16-byte moves
// rather than through a library call per path.
[[gnu::always_inline]] inline void CopySmall(char* to, const char* from, size_t n) {
#if defined(__SSE2__)
  if (n >= 16 && n <= 64) {
    const auto move = [&](size_t at) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
    };
    move(0);
    if (n > 32) move(16);
    if (n > 48) move(32);
    move(n - 16);
    return;
  }
#endif
  if (n >= 4 && n < 16) {
    // Names, extensions and kinds: two overlapping words of eight bytes, or of four.
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    }
    return;
  }
  std::memcpy(to, from, n);
}

// The digits of `v` as std::to_chars (so json::AppendInt) writes them, at `q`; answers their end.
// Two digits a step from a table: a size and a time per media file.
[[gnu::always_inline]] inline char* PutDecimal(char* q, int64_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *q++ = '-';
    u = 0 - u;
  }
  // The digit count from the bit count: bits times 1233 / 4096 (log10 of 2) is the count of digits
  // or one more, told apart by one compare with a power of ten.
  static constexpr uint64_t kPowers[] = {1ull,
                                         10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};
  const auto t = static_cast<size_t>((std::bit_width(u | 1) * 1233) >> 12);  // at most 19 for 64 bits
  const size_t digits = t + 1 - ((u | 1) < kPowers[t] ? 1 : 0);
  char* end = q + digits;
  char* p = end;
  while (u >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (u % 100), 2);
    u /= 100;
  }
  if (u >= 10) {
    std::memcpy(p - 2, kPairs + 2 * u, 2);
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return end;
}

}  // namespace

[[gnu::always_inline]] inline void JsonPathWriter::appendQuoted(std::string& out, std::string_view path, std::string_view lead) {
  const size_t at = out.size();
  const size_t size = at + lead.size() + path.size() + 2;
  // Grown by doubling, as appends grow it: resize_and_overwrite itself would reserve only the size.
  if (out.capacity() < size) out.reserve(std::max(size, 2 * out.capacity()));
  out.resize_and_overwrite(size, [&](char* p, size_t n) {
    char* q = p + at;
    if (lead.size() >= 8 && lead.size() <= 16) {
      // Two overlapping words: the leads are a separator and a key of nine to sixteen bytes.
      uint64_t head, tail;
      std::memcpy(&head, lead.data(), 8);
      std::memcpy(&tail, lead.data() + lead.size() - 8, 8);
      std::memcpy(q, &head, 8);
      std::memcpy(q + lead.size() - 8, &tail, 8);
      q += lead.size();
    } else {
      for (char c : lead) *q++ = c;
    }
    *q++ = '"';
    CopySmall(q, path.data(), path.size());
    p[n - 1] = '"';
    return n;
  });
}

// Out of line for other callers; the flattened writers below take it into their own frames.
bool JsonPathWriter::Plain(std::string_view path) {
  // A path that begins with the last folder and goes on with a plain name without separators lies
  // in that folder: no search for its last separator.
  if (has_folder_ && folder_plain_ && path.size() > folder_.size() &&
      text::SameShortBytes(Inside(path, 0, folder_.size()), folder_) && PlainJsonFrom(path, folder_.size(), true)) {
    return true;
  }
  size_t cut = path.size();
  while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != '\\') --cut;
  const std::string_view folder = Inside(path, 0, cut);
  if (!has_folder_ || !text::SameShortBytes(folder, folder_)) {
    folder_.assign(folder);
    folder_plain_ = PlainJsonFrom(folder, 0, false);
    has_folder_ = true;
  }
  return folder_plain_ && PlainJsonFrom(path, cut, false);
}

// Flattened: the string's growth and the copy stay in this one frame, which a walk enters once per path.
[[gnu::flatten]] bool JsonPathWriter::Append(std::string& out, std::string_view path, std::string_view lead) {
  if (Plain(path)) {
    appendQuoted(out, path, lead);
    return true;
  }
  out.append(lead);
  json::AppendString(out, path);
  return false;
}

void JsonPathWriter::AppendText(std::string& out, std::string_view text) {
  if (PlainJsonFrom(text, 0, false)) {
    appendQuoted(out, text);
  } else {
    json::AppendString(out, text);
  }
}

void JsonPathWriter::AppendTailOf(std::string& out, std::string_view plain, std::string_view text) {
  // The last bytes of a plain text, from a byte that begins a character, are whole plain characters.
  if (!text.empty() && text.size() <= plain.size() && (static_cast<unsigned char>(text[0]) & 0xC0) != 0x80 &&
      text::SameShortBytes(Inside(plain, plain.size() - text.size(), text.size()), text)) {
    appendQuoted(out, text);
    return;
  }
  AppendText(out, text);
}

namespace {

// Whether `text` needs no escape, known cheaply when it is the last bytes of `plain`, a text that
// needed none: the last bytes of a plain text, from a byte that begins a character, are whole plain
// characters.
[[gnu::always_inline]] inline bool PlainTail(std::string_view plain, std::string_view text) {
  if (!text.empty() && text.size() <= plain.size() && (static_cast<unsigned char>(text[0]) & 0xC0) != 0x80 &&
      text::SameShortBytes(Inside(plain, plain.size() - text.size(), text.size()), text)) {
    return true;
  }
  return PlainJsonFrom(text, 0, false);
}

// A media record whose texts all need no escape, nearly every one a walk writes: laid out in one
// step, the bytes of the piece-by-piece form below. False, with nothing written, for any other.
[[gnu::flatten]] bool AppendPlainMediaFile(std::string& out, std::string_view lead, std::string_view path,
                                           std::string_view name, int64_t size, int64_t mod_time,
                                           std::string_view ext, std::string_view kind, JsonPathWriter& paths) {
  if (!paths.Plain(path) || !PlainTail(path, name) || !PlainTail(path, ext) || !PlainJsonFrom(kind, 0, false)) {
    return false;
  }
  static constexpr std::string_view kName = "\",\"name\":\"", kSize = "\",\"size\":", kTime = ",\"mod_time\":",
                                    kExt = ",\"ext\":\"", kKind = "\",\"kind\":\"";
  const size_t at = out.size();
  // 20 bytes hold any integer with its sign.
  const size_t most = at + lead.size() + path.size() + name.size() + ext.size() + kind.size() + kName.size() +
                      kSize.size() + kTime.size() + kExt.size() + kKind.size() + 2 * 20 + 4;
  if (out.capacity() < most) out.reserve(std::max(most, 2 * out.capacity()));
  out.resize_and_overwrite(most, [&](char* p, size_t) {
    char* q = p + at;
    const auto put = [&](std::string_view s) {
      CopySmall(q, s.data(), s.size());
      q += s.size();
    };
    const auto literal = [&](std::string_view s) {
      std::memcpy(q, s.data(), s.size());  // a length known when compiling: moves, no call
      q += s.size();
    };
    put(lead);
    *q++ = '"';
    put(path);
    literal(kName);
    put(name);
    literal(kSize);
    q = PutDecimal(q, size);
    literal(kTime);
    q = PutDecimal(q, mod_time);
    literal(kExt);
    put(ext);
    literal(kKind);
    put(kind);
    *q++ = '"';
    *q++ = '}';
    return static_cast<size_t>(q - p);
  });
  return true;
}

}  // namespace

void AppendMediaFile(std::string& out, bool first, std::string_view path, std::string_view name, int64_t size,
                     int64_t mod_time, std::string_view ext, std::string_view kind, JsonPathWriter* paths) {
  using namespace std::string_view_literals;  // lengths known when compiling: no strlen per piece
  const std::string_view lead = first ? "{\"path\":"sv : ",{\"path\":"sv;
  if (paths != nullptr && AppendPlainMediaFile(out, lead, path, name, size, mod_time, ext, kind, *paths)) return;
  const bool plain_path = paths != nullptr && paths->Append(out, path, lead);
  if (paths == nullptr) {
    out.append(lead);
    json::AppendString(out, path);
  }
  // The short texts too are copied whole when they need no escape; the name and the extension are
  // nearly always the path's own last bytes, plain when the path was.
  const auto text = [&](std::string_view t) {
    if (paths != nullptr) {
      paths->AppendText(out, t);
    } else {
      json::AppendString(out, t);
    }
  };
  const auto tail = [&](std::string_view t) {
    if (plain_path) {
      JsonPathWriter::AppendTailOf(out, path, t);
    } else {
      text(t);
    }
  };
  out.append(",\"name\":"sv);
  tail(name);
  out.append(",\"size\":"sv);
  json::AppendInt(out, size);
  out.append(",\"mod_time\":"sv);
  json::AppendInt(out, mod_time);
  out.append(",\"ext\":"sv);
  tail(ext);
  out.append(",\"kind\":"sv);
  text(kind);
  out.push_back('}');
}

}  // namespace pelora::plugin_services
