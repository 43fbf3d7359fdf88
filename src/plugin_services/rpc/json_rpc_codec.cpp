#include "plugin_services/rpc/json_rpc_codec.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "plugin_services/rpc/json_scan.h"

namespace pelora::plugin_services {

namespace {

constexpr size_t kMaxKeyBytes = 16;   // longer keys are never "id"
constexpr size_t kMaxIdBytes = 1024;  // a longer id is answered as null

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char FoldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  }
  return true;
}

// The first position from `i` on holding a quote or a backslash (s.size() when none): the bytes
// inside a string that the splitter has no need to look at one by one.
size_t NextQuoteOrBackslash(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  uint64_t w;
  while (i + 8 <= s.size() &&
         (std::memcpy(&w, s.data() + i, 8), (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0)) {
    i += 8;
  }
  while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string starting at s[i] == '"' (one past the closing quote).
size_t SkipString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    i = NextQuoteOrBackslash(s, i);
    if (i >= s.size()) break;
    if (s[i] == '"') return i + 1;
    i += 2;  // the escape's backslash and the character after it
  }
  return s.size();
}

// The end of the value starting at s[i] in text already known to be valid JSON.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

// The text of a key string s[b, e) (quotes included), escapes resolved.
std::string KeyText(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto parsed = json::Parse(quoted);
  if (!parsed || !parsed->is_string()) return "";
  return parsed->get<std::string>();
}

// Visits the members of an object text known to be valid JSON.
template <class F>
void ForEachMember(std::string_view s, F&& visit) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const size_t kend = SkipString(s, i);
    const std::string key = KeyText(s.substr(i, kend - i));
    i = SkipSpace(s, kend);
    if (i >= s.size() || s[i] != ':') return;
    i = SkipSpace(s, i + 1);
    const size_t vend = SkipValue(s, i);
    visit(key, s.substr(i, vend - i));
    i = SkipSpace(s, vend);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
}

}  // namespace

void JsonStreamSplitter::endScalarIfAny() {
  if (depth_ == 1 && member_ == Member::kInScalar) {
    member_ = Member::kAfterValue;
    capturing_id_ = false;
  }
}

#if defined(__SSE2__)
namespace {

// Bit k set when an odd number of the bits 0..k of `x` are set.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Where the 64-byte blocks of a nested value stand: the bytes of a block that count, one bit a byte.
struct BlockMasks {
  uint64_t slashes, quotes, opens, closes;
};

// The nested value's depth and string state across blocks of 64 bytes without a backslash: every
// quote in them opens or closes a string, so the bytes inside strings are known from the quotes
// alone, and a block whose closing brackets are too few to bring the value back to the top level is
// passed by counting its brackets. Answers the offset of the bracket that closes the value back to
// the top level, or npos with `i` where the blocks stop (a backslash, or fewer than 64 bytes left).
struct NestedBlocks {
  int& depth;
  bool& in_string;

  // `inside_of` turns a block's quotes into its bytes inside strings.
  template <class InsideOf>
  [[gnu::always_inline]] inline size_t take(const BlockMasks& m, size_t i, InsideOf inside_of) {
    const uint64_t inside = inside_of(m.quotes) ^ (in_string ? ~uint64_t{0} : 0);
    const uint64_t opens = m.opens & ~inside;
    const uint64_t closes = m.closes & ~inside;
    if (__builtin_popcountll(closes) + 1 >= depth) {
      // A closing bracket here may end the nested value: the brackets are taken in order.
      for (uint64_t b = opens | closes; b != 0; b &= b - 1) {
        const int at = __builtin_ctzll(b);
        if ((opens >> at) & 1) {
          ++depth;
        } else if (depth == 2) {
          in_string = false;
          return i + static_cast<size_t>(at);
        } else {
          --depth;
        }
      }
    } else {
      depth += __builtin_popcountll(opens) - __builtin_popcountll(closes);
    }
    in_string = (inside >> 63) != 0;
    return std::string_view::npos;
  }

  size_t Sse2(const char* p, size_t n, size_t& i) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // "[" and "{" differ in one bit (0x20), as "]" and "}" do: one compare each after setting it.
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    for (; i + 64 <= n; i += 64) {
      BlockMasks m{0, 0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
        const __m128i folded = _mm_or_si128(v, fold);
        const int shift = 16 * k;
        const auto bits = [&](__m128i eq) {
          return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << shift;
        };
        m.slashes |= bits(_mm_cmpeq_epi8(v, backslash));
        m.quotes |= bits(_mm_cmpeq_epi8(v, quote));
        m.opens |= bits(_mm_cmpeq_epi8(folded, open));
        m.closes |= bits(_mm_cmpeq_epi8(folded, close));
      }
      if (m.slashes != 0) break;  // escapes are taken byte by byte
      if (const size_t end = take(m, i, PrefixXor); end != std::string_view::npos) return end;
    }
    return std::string_view::npos;
  }

  // The same blocks 32 bytes a compare, the bytes inside strings found by one carry-less multiply.
  __attribute__((target("avx2,pclmul"))) size_t Avx2(const char* p, size_t n, size_t& i) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i fold = _mm256_set1_epi8(0x20);
    const __m256i open = _mm256_set1_epi8('{');
    const __m256i close = _mm256_set1_epi8('}');
    const auto prefix_xor = [](uint64_t x) __attribute__((target("avx2,pclmul"))) {
      const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
      return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)), all, 0)));
    };
    for (; i + 64 <= n; i += 64) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      const auto bits = [](__m256i a, __m256i b) __attribute__((target("avx2"))) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(a))) |
               (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32);
      };
      if (bits(_mm256_cmpeq_epi8(lo, backslash), _mm256_cmpeq_epi8(hi, backslash)) != 0) break;
      const __m256i flo = _mm256_or_si256(lo, fold);
      const __m256i fhi = _mm256_or_si256(hi, fold);
      const BlockMasks m{0, bits(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote)),
                         bits(_mm256_cmpeq_epi8(flo, open), _mm256_cmpeq_epi8(fhi, open)),
                         bits(_mm256_cmpeq_epi8(flo, close), _mm256_cmpeq_epi8(fhi, close))};
      if (const size_t end = take(m, i, prefix_xor); end != std::string_view::npos) return end;
    }
    return std::string_view::npos;
  }
};

bool SplitterHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
  return has;
}

}  // namespace
#endif

size_t JsonStreamSplitter::skipNested(std::string_view data, size_t i) {
  // Below the top level only strings and brackets count: no key, colon, comma or scalar there
  // changes what is known of the object.
  const char* p = data.data();
  const size_t n = data.size();
#if defined(__SSE2__)
  if (!escape_) {
    NestedBlocks blocks{depth_, in_string_};
    const size_t end = SplitterHasAvx2() ? blocks.Avx2(p, n, i) : blocks.Sse2(p, n, i);
    if (end != std::string_view::npos) return end;
  }
#endif
  // The bytes that count are found 16 at a time and each block's are taken in order from its mask,
  // without a look at the bytes between them.
  bool in_string = in_string_;
  int depth = depth_;
  size_t skip_to = escape_ ? i + 1 : i;  // a byte right after a backslash in a string counts for nothing
  auto take = [&](size_t at) {  // false when `at` closes the value back to the top level
    if (at < skip_to) return true;
    const char c = p[at];
    if (in_string) {
      if (c == '\\') skip_to = at + 2;
      else if (c == '"') in_string = false;
      return true;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 2) return false;
      --depth;
    }
    return true;  // a backslash outside a string changes nothing here; the library refuses the text later
  };
  size_t stop = n;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // "[" and "{" differ in one bit (0x20), as "]" and "}" do: one compare each after setting it.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (; i + 16 <= n && stop == n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i folded = _mm_or_si128(v, fold);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (!take(at)) {
        stop = at;
        break;
      }
    }
  }
#endif
  for (; i < n && stop == n; ++i) {
    const char c = p[i];
    if ((c == '"' || c == '\\' || (c | 0x20) == '{' || (c | 0x20) == '}') && !take(i)) stop = i;
  }
  in_string_ = in_string;
  depth_ = depth;
  escape_ = skip_to > stop;  // only when the data ended right after a backslash
  return stop;
}

void JsonStreamSplitter::Feed(std::string_view data, const std::function<void(Item&&)>& emit) {
  if (invalid_) return;
  cut(data, &emit, nullptr, 0);
}

namespace {
constexpr size_t kFeedChunk = 64 * 1024;
// Values at least this long are read to where the next one like them would end.
constexpr size_t kLongValue = 16 * 1024;
// What is read on once a value has passed the length expected of it.
constexpr size_t kMinRoom = 4 * 1024;
constexpr size_t kMaxRoom = 4 << 20;
}  // namespace

size_t JsonStreamSplitter::roomFor(size_t held) const {
  if (last_value_ < kLongValue) return kFeedChunk;
  // The line feed after the last value first, alone, so that the next value begins the next read.
  if (held == 0 && space_due_) return 1;
  const size_t expect = last_value_ + 1;  // a value as long as the last, and the line feed after it
  return expect > held ? std::min(expect - held, kMaxRoom) : kMinRoom;
}

ptrdiff_t JsonStreamSplitter::FeedFrom(const std::function<ptrdiff_t(char*, size_t)>& read,
                                       const std::function<void(Item&&)>& emit) {
  const size_t held = buf_.size();  // the bytes of the value being cut, from its "{"
  const size_t room = roomFor(held);
  ptrdiff_t got = 0;
  buf_.resize_and_overwrite(held + room, [&](char* p, size_t) {
    got = read(p + held, room);
    return held + (got > 0 ? static_cast<size_t>(got) : 0);
  });
  if (got <= 0) return got;
  if (invalid_) {
    buf_.clear();
    return got;
  }
  placed_.clear();
  value_begin_ = 0;
  cut(std::string_view(buf_).substr(held), nullptr, &placed_, held);
  space_due_ = !in_value_ && !placed_.empty() && placed_.back().end == buf_.size();
  // What a value still being cut keeps for the next read.
  const size_t tail = in_value_ && !oversize_ ? value_begin_ : buf_.size();
  // A long value that begins the bytes held and fills at least half of them takes them as they are;
  // a short one is copied, and the room stays for the next read.
  const bool hand_on = !placed_.empty() && placed_[0].item.kind == Kind::kValue && placed_[0].begin == 0 &&
                       placed_[0].end >= kLongValue && 2 * placed_[0].end >= buf_.size();
  for (size_t k = hand_on ? 1 : 0; k < placed_.size(); ++k) {
    Placed& p = placed_[k];
    if (p.item.kind == Kind::kValue) p.item.text.assign(buf_, p.begin, p.end - p.begin);
  }
  if (hand_on) {
    std::string next;
    if (tail < buf_.size()) {
      const size_t kept = buf_.size() - tail;
      next.reserve(kept + roomFor(kept));  // the next read does not move it again
      next.assign(buf_, tail);
    }
    buf_.resize(placed_[0].end);
    placed_[0].item.text = std::move(buf_);
    buf_ = std::move(next);
  } else if (tail < buf_.size()) {
    buf_.erase(0, tail);
  } else {
    buf_.clear();
  }
  // A long value cut out of the bytes by a copy leaves its room behind: not kept for short ones.
  if (buf_.capacity() > std::max(4 * kFeedChunk, 2 * (buf_.size() + roomFor(buf_.size())))) buf_.shrink_to_fit();
  value_begin_ = 0;
  for (Placed& p : placed_) emit(std::move(p.item));
  placed_.clear();
  return got;
}

JsonStreamSplitter::Item JsonStreamSplitter::endedValue(bool copied, size_t end) {
  Item item;
  if (oversize_) {
    item.kind = Kind::kOversize;
    const size_t b = id_.find_first_not_of(" \t\r\n");
    const size_t e = id_.find_last_not_of(" \t\r\n");
    const std::string id = b == std::string::npos ? "" : id_.substr(b, e - b + 1);
    item.id = (id_seen_ && !id.empty() && id.size() <= kMaxIdBytes) ? id : "null";
    return item;
  }
  item.kind = Kind::kValue;
  if (copied) {
    item.text = std::move(buf_);
    last_value_ = item.text.size();
  } else {
    last_value_ = end - value_begin_;
  }
  if (id_keys_ == 1 && !escaped_key_ && id_.size() <= kMaxIdBytes) {
    const size_t b = id_.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) item.sole_id = id_.substr(b, id_.find_last_not_of(" \t\r\n") - b + 1);
  }
  return item;
}

void JsonStreamSplitter::cut(std::string_view data, const std::function<void(Item&&)>* emit,
                             std::vector<Placed>* placed, size_t base) {
  size_t span_begin = 0;  // start of the current value's bytes within `data`
  auto keep = [&](size_t end) {
    if (oversize_ || end <= span_begin) return;
    if (placed != nullptr) {
      if (base + end - value_begin_ > max_) oversize_ = true;
      return;
    }
    if (buf_.size() + (end - span_begin) > max_) {
      oversize_ = true;
      std::string().swap(buf_);
      return;
    }
    buf_.append(data.substr(span_begin, end - span_begin));
  };
  auto out = [&](Item&& item, size_t begin, size_t end) {
    if (placed != nullptr) {
      placed->push_back(Placed{std::move(item), begin, end});
    } else {
      (*emit)(std::move(item));
    }
  };
  for (size_t i = 0; i < data.size(); ++i) {
    if (in_value_ && depth_ >= 2 && !capturing_id_) {
      i = skipNested(data, i);
      if (i >= data.size()) break;
    }
    if (in_string_ && !escape_ && !capturing_id_ && !(depth_ == 1 && member_ == Member::kInKey)) {
      i = NextQuoteOrBackslash(data, i);
      if (i >= data.size()) break;
    }
    const char c = data[i];
    if (!in_value_) {
      if (IsSpace(c)) continue;
      if (c != '{') {
        invalid_ = true;
        out(Item{Kind::kInvalid, {}, {}}, 0, 0);
        return;
      }
      in_value_ = true;
      oversize_ = false;
      depth_ = 1;
      in_string_ = escape_ = false;
      member_ = Member::kExpectKey;
      key_.clear();
      capturing_id_ = id_seen_ = escaped_key_ = false;
      id_keys_ = 0;
      id_.clear();
      if (placed == nullptr) buf_.clear();
      value_begin_ = base + i;
      span_begin = i;
      continue;
    }
    if (capturing_id_ && id_.size() < kMaxIdBytes + 1) {
      // A scalar ends before its delimiter, which is not part of it.
      const bool delimiter = depth_ == 1 && member_ == Member::kInScalar && (c == ',' || c == '}' || IsSpace(c));
      if (!delimiter) id_.push_back(c);
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 1 && member_ == Member::kInKey) {
          member_ = Member::kExpectColon;
        } else if (depth_ == 1 && member_ == Member::kInString) {
          member_ = Member::kAfterValue;
          capturing_id_ = false;
        }
        continue;
      }
      if (depth_ == 1 && member_ == Member::kInKey) {
        if (key_.size() <= kMaxKeyBytes) key_.push_back(c);
        if (c == '\\') escaped_key_ = true;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && member_ == Member::kExpectKey) {
          member_ = Member::kInKey;
          key_.clear();
        } else if (depth_ == 1 && member_ == Member::kExpectValue) {
          member_ = Member::kInString;
        }
        break;
      case '{':
      case '[':
        if (depth_ == 1 && member_ == Member::kExpectValue) member_ = Member::kInNested;
        ++depth_;
        break;
      case '}':
      case ']':
        endScalarIfAny();
        --depth_;
        if (depth_ == 1 && member_ == Member::kInNested) {
          member_ = Member::kAfterValue;
          capturing_id_ = false;
        }
        if (depth_ <= 0) {
          keep(i + 1);
          Item item = endedValue(placed == nullptr, base + i + 1);
          if (placed == nullptr) buf_.clear();
          in_value_ = false;
          oversize_ = false;
          capturing_id_ = false;
          span_begin = i + 1;
          out(std::move(item), value_begin_, base + i + 1);
        }
        break;
      case ':':
        if (depth_ == 1 && member_ == Member::kExpectColon) {
          member_ = Member::kExpectValue;
          if (EqualFoldASCII(key_, "id")) {
            ++id_keys_;
            capturing_id_ = true;
            id_seen_ = true;
            id_.clear();
          }
        }
        break;
      case ',':
        endScalarIfAny();
        if (depth_ == 1) member_ = Member::kExpectKey;
        break;
      default:
        if (IsSpace(c)) {
          endScalarIfAny();
        } else if (depth_ == 1 && member_ == Member::kExpectValue) {
          member_ = Member::kInScalar;
        }
        break;
    }
  }
  if (in_value_) keep(data.size());
}

namespace {

// Above this a parameter is cut out of the request's buffer rather than copied.
constexpr size_t kParamsInPlaceBytes = 64 * 1024;

// `owned`, when given, holds `text` and may be taken for the parameter.
Result<WireRequest> decodeRequest(std::string_view text, std::string* owned) {
  if (!AcceptJson(text)) return Fail(kErrNotJSON);
  const size_t start = SkipSpace(text, 0);
  if (start >= text.size() || text[start] != '{') return Fail("request is not an object");
  WireRequest req;
  std::optional<std::string_view> method, params, id;
  bool method_exact = false, params_exact = false, id_exact = false;
  // An exact key wins; otherwise the last key equal without regard to case.
  auto take = [](const std::string& key, std::string_view raw, std::string_view name,
                 std::optional<std::string_view>& slot, bool& exact) {
    if (key == name) {
      slot = raw;
      exact = true;
    } else if (!exact && EqualFoldASCII(key, name)) {
      slot = raw;
    }
  };
  ForEachMember(text, [&](const std::string& key, std::string_view raw) {
    take(key, raw, "method", method, method_exact);
    take(key, raw, "params", params, params_exact);
    take(key, raw, "id", id, id_exact);
  });
  if (id) req.id = std::string(*id);
  if (!method || (*method).empty() || (*method)[0] != '"') return Fail("request has no method");
  req.method = KeyText(*method);
  if (params && *params != "null") {
    if ((*params)[0] != '[') return Fail("request params are not a list");
    auto elems = RawElements(*params);
    if (!elems.empty()) {
      if (owned != nullptr && elems.front().size() > kParamsInPlaceBytes) {
        // The parameter is most of the request: the request's own buffer becomes it, so a message
        // near the cap is never held twice.
        const size_t at = static_cast<size_t>(elems.front().data() - owned->data());
        const size_t len = elems.front().size();
        owned->erase(at + len);
        owned->erase(0, at);
        req.params = std::move(*owned);
      } else {
        req.params = std::string(elems.front());
      }
    }
  }
  return req;
}

}  // namespace

Result<WireRequest> DecodeRequest(std::string_view text) { return decodeRequest(text, nullptr); }

Result<WireRequest> DecodeOwnedRequest(std::string&& text) {
  const std::string_view view = text;
  return decodeRequest(view, &text);
}

std::string RequestIDOf(std::string_view text) {
  if (!AcceptJson(text)) return "null";
  std::optional<std::string_view> raw = RawMember(text, "id");
  return raw ? std::string(*raw) : "null";
}

std::string EncodeRequest(std::string_view method, uint64_t id, std::string_view params_json) {
  std::string out;
  out.reserve(40 + method.size() + params_json.size());
  out.append("{\"method\":");
  json::AppendString(out, method);
  out.append(",\"params\":[");
  out.append(params_json);
  out.append("],\"id\":");
  json::AppendUint(out, id);
  out.push_back('}');
  return out;
}

std::string EncodeReply(std::string_view id, std::optional<std::string_view> result_json,
                        const std::optional<std::string>& error_text) {
  std::string out;
  out.reserve(32 + id.size() + (result_json ? result_json->size() : 4));
  out.append("{\"id\":");
  out.append(id.empty() ? std::string_view("null") : id);
  out.append(",\"result\":");
  out.append(result_json && !error_text ? *result_json : std::string_view("null"));
  out.append(",\"error\":");
  if (error_text) {
    json::AppendString(out, *error_text);
  } else {
    out.append("null");
  }
  out.append("}\n");
  return out;
}

Result<WireReply> DecodeReply(std::string_view text) {
  auto placed = TRY(DecodeReplyPlaced(text));
  WireReply reply;
  reply.id = placed.id;
  if (placed.result) reply.result = std::string(text.substr(placed.result->first, placed.result->second));
  reply.error = std::move(placed.error);
  return reply;
}

Result<PlacedReply> DecodeReplyPlaced(std::string_view text) {
  PlacedReply reply;
  // The check of the whole text finds all three members in the same walk (a reply's result can be
  // megabytes long): the same members RawMember finds for each key, a member spelled exactly before
  // one in another letter case.
  struct Found {
    std::string_view key;
    std::optional<std::string_view> exact, folded;
    std::optional<std::string_view> Get() const { return exact ? exact : folded; }
  };
  Found found[3] = {{"id", {}, {}}, {"result", {}, {}}, {"error", {}, {}}};
  const MemberVisitor visit = [&](std::string_view k, std::string_view raw) {
    for (Found& f : found) {
      if (k == f.key) f.exact = raw;
      else if (EqualFoldASCII(k, f.key)) f.folded = raw;
    }
  };
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    // A reply led by a byte-order mark is valid JSON, but its members are not read past the mark.
    if (!AcceptJson(text)) return Fail("invalid JSON reply");
  } else if (!AcceptJsonMembers(text, &visit)) {
    return Fail("invalid JSON reply");
  }
  if (auto raw = found[0].Get()) reply.id = ReplyIDOf(*raw);
  if (auto raw = found[1].Get()) reply.result = std::pair{static_cast<size_t>(raw->data() - text.data()), raw->size()};
  if (auto raw = found[2].Get(); raw && *raw != "null") {
    auto v = json::Parse(*raw);
    if (v && v->is_string()) {
      reply.error = v->get<std::string>();
    } else {
      reply.error = std::string(*raw);
    }
  }
  return reply;
}

std::optional<std::pair<size_t, size_t>> PlainReplyResult(std::string_view text, uint64_t id) {
  static constexpr std::string_view kHead = "{\"id\":";
  static constexpr std::string_view kResult = ",\"result\":";
  static constexpr std::string_view kTail = ",\"error\":null}";
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  const std::string_view id_text(digits, static_cast<size_t>(end - digits));
  const size_t head = kHead.size() + id_text.size() + kResult.size();
  if (text.size() < head + kTail.size() + 1 || !text.starts_with(kHead) || !text.ends_with(kTail) ||
      text.substr(kHead.size(), id_text.size()) != id_text ||
      text.substr(kHead.size() + id_text.size(), kResult.size()) != kResult) {
    return std::nullopt;
  }
  return std::pair{head, text.size() - head - kTail.size()};
}

std::optional<uint64_t> ReplyIDOf(std::string_view raw) {
  // The ids this client writes: decimal digits without a leading zero, read without the library.
  if (!raw.empty() && raw.size() <= 20 && (raw[0] != '0' || raw.size() == 1) &&
      std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
    if (ec == std::errc() && end == raw.data() + raw.size()) return id;
  }
  auto v = json::Parse(raw);
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string_view> RawMember(std::string_view object, std::string_view key) {
  std::optional<std::string_view> exact, folded;
  ForEachMember(object, [&](const std::string& k, std::string_view raw) {
    if (k == key) exact = raw;
    else if (EqualFoldASCII(k, key)) folded = raw;
  });
  return exact ? exact : folded;
}

std::vector<std::string_view> RawElements(std::string_view array) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return out;
  i = SkipSpace(array, i + 1);
  while (i < array.size() && array[i] != ']') {
    const size_t end = SkipValue(array, i);
    if (end == i) break;
    out.push_back(array.substr(i, end - i));
    i = SkipSpace(array, end);
    if (i < array.size() && array[i] == ',') i = SkipSpace(array, i + 1);
  }
  return out;
}

namespace {

// The folding of ReadKeysFolded and FoldedFields; `Obj` is a const or a movable reference.
template <class Obj>
nlohmann::json foldKeys(Obj&& obj, std::span<const std::string_view> fields, bool keep_others = true) {
  if (obj.is_null()) return nlohmann::json::object();
  if (!obj.is_object()) return std::forward<Obj>(obj);
  nlohmann::json out = nlohmann::json::object();
  std::vector<std::string> exact;  // fields given with their exact spelling
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (std::string_view f : fields) {
      if (it.key() == f) exact.emplace_back(f);
    }
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string name = it.key();
    bool named = false;
    for (std::string_view f : fields) {
      if (name == f) {
        named = true;
        break;
      }
      if (EqualFoldASCII(name, f)) {
        if (std::find(exact.begin(), exact.end(), f) != exact.end()) {
          name.clear();  // the exact spelling is present and wins
        } else {
          name = std::string(f);
        }
        named = true;
        break;
      }
    }
    if (name.empty() || (!named && !keep_others)) continue;
    if constexpr (std::is_const_v<std::remove_reference_t<Obj>>) {
      out[name] = it.value();
    } else {
      out[name] = std::move(it.value());
    }
  }
  return out;
}

}  // namespace

nlohmann::json ReadKeysFolded(const nlohmann::json& obj, std::span<const std::string_view> fields) {
  return foldKeys(obj, fields);
}

nlohmann::json ReadKeysFolded(nlohmann::json&& obj, std::span<const std::string_view> fields) {
  return foldKeys(std::move(obj), fields);
}

nlohmann::json FoldedFields(const nlohmann::json& obj, std::initializer_list<std::string_view> fields) {
  return foldKeys(obj, std::span<const std::string_view>(fields.begin(), fields.size()), false);
}

bool KeysExact(const nlohmann::json& obj, std::initializer_list<std::string_view> fields) {
  if (!obj.is_object()) return false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(fields.begin(), fields.end(), std::string_view(it.key())) == fields.end()) return false;
  }
  return true;
}

nlohmann::json ReadKeysFolded(const nlohmann::json& obj, std::initializer_list<std::string_view> fields) {
  return ReadKeysFolded(obj, std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace pelora::plugin_services
