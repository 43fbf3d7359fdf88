/*
 * Turns nlohmann values into JSON text and back, and moves single fields between records and JSON
 * objects. Writing recurses over the value and appends to one string, with a style that sets HTML
 * escaping and indentation. Parsing checks the nesting depth first and retries with repaired UTF-8
 * when the bytes were invalid. A FieldReader holds one object and the first error met; after an
 * error its later reads only reset their targets, so the caller reads the fields in turn and then
 * asks Finish for the outcome.
 */
#include "foundation/runtime/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "foundation/runtime/text.h"

namespace pelora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Exactly 10000 open brackets still pass; the 10001st is refused.
constexpr int kMaxDepth = 10000;

// ASCII bytes written as they are (with and without HTML escaping).
struct SafeTables {
  // Both tables are filled at compile time and have 128 entries, so a caller must rule out bytes
  // of 0x80 and above before indexing.
  bool plain[128];
  bool html[128];
  constexpr SafeTables() : plain(), html() {
    for (int c = 0; c < 128; ++c) {
      plain[c] = c >= 0x20 && c != '"' && c != '\\';
      html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTables kSafe;

void AppendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 6);
    }
  }
}

// ---- the serializer, for both object flavours ----

struct Style {
  bool escape_html = true;
  // A view, not a copy: the caller's indent text must live until the dump is finished.
  std::string_view indent;  // empty: compact
};

template <class J>
void Write(std::string& out, const J& v, const Style& st, int depth);

void Newline(std::string& out, const Style& st, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out.append(st.indent);
}

// Three bytes form a 24-bit number that is cut into four 6-bit indexes. A rest of one or two bytes
// is filled with zero bits and padded with '='. The single byte 0x4D gives n = 0x4D0000, indexes
// 19 and 16, and so "TQ==".
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    // No mask is needed here: n has 24 bits, so the shift leaves at most 63.
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

template <class J>
void Write(std::string& out, const J& v, const Style& st, int depth) {
  // An empty indent means compact output: no line breaks, and no space after the colon.
  const bool pretty = !st.indent.empty();
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    // A discarded value has no JSON form of its own and is written as null, which keeps the
    // surrounding text well formed.
    case nlohmann::detail::value_t::discarded:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get_ref<const typename J::boolean_t&>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      AppendInt(out, v.template get_ref<const typename J::number_integer_t&>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      AppendUint(out, v.template get_ref<const typename J::number_unsigned_t&>());
      return;
    case nlohmann::detail::value_t::number_float:
      AppendDouble(out, v.template get_ref<const typename J::number_float_t&>());
      return;
    case nlohmann::detail::value_t::string:
      AppendString(out, v.template get_ref<const typename J::string_t&>(), st.escape_html);
      return;
    case nlohmann::detail::value_t::binary:
      // A byte string is written as base64 text.
      AppendBase64(out, v.template get_ref<const typename J::binary_t&>());
      return;
    case nlohmann::detail::value_t::array: {
      const auto& arr = v.template get_ref<const typename J::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, st, depth + 1);
        Write(out, item, st, depth + 1);
      }
      // The closing bracket goes on its own line at the parent's depth, but only after at least
      // one item, so an empty array stays "[]" even when indented.
      if (pretty && !arr.empty()) Newline(out, st, depth);
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      out += '{';
      bool first = true;
      // Members come in the container's own order: sorted by key for json, in insertion order for
      // ordered_json.
      for (const auto& [key, item] : obj) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, st, depth + 1);
        AppendString(out, key, st.escape_html);
        out += pretty ? ": " : ":";
        Write(out, item, st, depth + 1);
      }
      if (pretty && !obj.empty()) Newline(out, st, depth);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string DumpWith(const J& v, const Style& st) {
  std::string out;
  Write(out, v, st, 0);
  return out;
}

// Refuses nesting deeper than kMaxDepth before the text reaches the parser, so that nothing built
// from outside input can exhaust the stack of the recursive code that later walks the value.
bool DepthWithinLimit(std::string_view s) {
  // Counts brackets in one pass without recursion, so the check itself uses no stack however deep
  // the text is. Brackets inside strings must not count, which is why quotes are followed too.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return false;
        break;
      case ']':
      // Surplus closing brackets take the depth below zero; the parser then rejects the text at
      // the first of them.
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

std::string ParseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  // Drop nlohmann's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    // Without a "] " the text is kept whole.
    if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "invalid JSON: " + std::string(what);
}

std::string_view TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: return "binary";
    // Signed, unsigned and floating numbers share one name in error texts.
    default: return "number";
  }
}

}  // namespace

// ---- writing ----

namespace {
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// Non-zero when some byte of v is zero.
constexpr uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
// XOR with c repeated in all eight bytes turns each byte equal to c into zero, which reduces the
// search to the zero test. For c = '"' (0x22) the pattern is 0x2222222222222222.
constexpr uint64_t hasByte(uint64_t v, unsigned char c) { return hasZeroByte(v ^ (kOnes * c)); }
// True when none of the eight bytes needs a look: all ASCII, none below 0x20, no quote or backslash
// (and with HTML escaping no "<", ">" or "&").
constexpr bool plainBlock(uint64_t w, bool html) {
  // Subtracting 0x20 from each byte sets the high bit of a byte below 0x20: 0x1F becomes 0xFF,
  // while 0x20 becomes 0. A borrow can mark a higher byte wrongly, but it only starts at a byte
  // that is a real hit, so the yes-or-no answer stays right.
  if ((w & kHighs) || ((w - kOnes * 0x20) & ~w & kHighs) || hasByte(w, '"') || hasByte(w, '\\')) return false;
  return !html || !(hasByte(w, '<') || hasByte(w, '>') || hasByte(w, '&'));
}
}  // namespace

// Bytes that need no escape are not copied one by one: [start, i) is the pending run, and it is
// appended only when an escape interrupts it or the text ends. Each branch that writes an escape
// must therefore flush the run first and then set start past the bytes it replaced.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        // Plain ASCII (names, addresses, numbers in text) goes eight bytes at a time.
        ++i;
        // memcpy reads the eight bytes without any alignment demand, and the bounds test stands
        // before it in the condition, so nothing past the end is read. Byte order does not matter,
        // as plainBlock asks the same of each byte. A block with one special byte goes back to the
        // outer loop, which finds the exact place.
        uint64_t w;
        while (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), plainBlock(w, escape_html))) i += 8;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscapedByte(out, b);
      start = ++i;
      continue;
    }
    // Most non-ASCII text here is CJK: a lead byte E3..EC, EE or EF with two continuation bytes is
    // always a valid character that needs no escape.
    if (i + 2 < s.size() && ((b >= 0xE3 && b <= 0xEC) || b >= 0xEE) && b <= 0xEF &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
      // Only i moves, so the character joins the pending run. The lead bytes left out need the
      // full decoder: E0 can start an overlong form, ED a surrogate, and E2 80 A8 and E2 80 A9 are
      // the two separators escaped below.
      i += 3;
      continue;
    }
    const auto [rune, size] = text::DecodeRune(s.substr(i));
    // Size 1 marks a byte that could not be decoded. A real U+FFFD in the text is the three bytes
    // EF BF BD, which the branch above has already let through unescaped.
    if (rune == text::kReplacementChar && size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      // Moves on by a single byte, so decoding resumes at the very next one and a broken sequence
      // costs no valid text after it.
      start = ++i;
      continue;
    }
    // The line and paragraph separators are legal in JSON strings but were line ends in older
    // JavaScript; they are escaped whether or not HTML escaping is on.
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  // Text that needed no escape at all is copied here in a single append.
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code need not be looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes the shortest digits that read back as the same double. Whole numbers get no decimal
// point: 1.0 becomes "1", which parses as an integer, and the double overload of Read accepts
// that.
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no notation for NaN or infinity. A field written this way reads back as 0, since
    // null counts as missing.
    out += "null";
    return;
  }
  char buf[40];
  const double a = std::fabs(v);
  // Sizes from 1e-6 up to but not including 1e21 are written in plain digits: 0.000001 stays as it
  // is, while 1e21 becomes "1e+21". Zero is tested apart because it lies below 1e-6 but must not
  // get an exponent.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // Only a two-digit negative exponent with a leading zero matches. For "1e-07" n is 5, so the 7
  // moves over the 0 and n drops to 4; in "1e-10" the digit is 1, and in "1e-100" the 'e' stands
  // one place further left, so both stay.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" -> "1e-7": exponents are not padded.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string Dump(const nlohmann::json& v) { return DumpWith(v, Style{}); }
std::string Dump(const nlohmann::ordered_json& v) { return DumpWith(v, Style{}); }
std::string DumpNoEscape(const nlohmann::json& v) { return DumpWith(v, Style{.escape_html = false}); }
std::string DumpNoEscape(const nlohmann::ordered_json& v) {
  return DumpWith(v, Style{.escape_html = false});
}
// An empty indent gives the same compact text as Dump.
std::string DumpIndent(const nlohmann::json& v, std::string_view indent) {
  return DumpWith(v, Style{.escape_html = true, .indent = indent});
}
std::string DumpIndent(const nlohmann::ordered_json& v, std::string_view indent) {
  return DumpWith(v, Style{.escape_html = true, .indent = indent});
}

// ---- reading ----

Result<nlohmann::json> Parse(std::string_view text) {
  // Must come before the parser runs.
  if (!DepthWithinLimit(text)) return Fail("invalid JSON: exceeded max depth");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Valid UTF-8 means the JSON itself is at fault and a repair could not help. Otherwise control
    // leaves the handler and goes on to the second attempt below.
    if (text::IsValidUtf8(text)) return Fail(ParseErrorText(e));
  }
  // Text from outside may carry bytes that are not UTF-8; they read as U+FFFD rather than failing
  // the whole value.
  const std::string valid = text::ToValidUtf8(text);
  try {
    // Parses the repaired copy, so positions in an error from here count in that copy and can
    // differ from those in the caller's text.
    return nlohmann::json::parse(valid);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseErrorText(e));
  }
}

// ---- field helpers: writing ----

void Put(nlohmann::ordered_json& obj, std::string_view key, const std::string& v) {
  // A key that is already present keeps its place in the object and gets the new value, so putting
  // a key twice does not duplicate it.
  obj[std::string(key)] = v;
}
void Put(nlohmann::ordered_json& obj, std::string_view key, std::string_view v) {
  obj[std::string(key)] = std::string(v);
}
void Put(nlohmann::ordered_json& obj, std::string_view key, const char* v) {
  // A null pointer is written as an empty string, since std::string must not be built from one.
  obj[std::string(key)] = std::string(v ? v : "");
}
void Put(nlohmann::ordered_json& obj, std::string_view key, int64_t v) { obj[std::string(key)] = v; }
void Put(nlohmann::ordered_json& obj, std::string_view key, uint32_t v) {
  obj[std::string(key)] = static_cast<uint64_t>(v);
}
void Put(nlohmann::ordered_json& obj, std::string_view key, double v) { obj[std::string(key)] = v; }
void Put(nlohmann::ordered_json& obj, std::string_view key, bool v) { obj[std::string(key)] = v; }
void Put(nlohmann::ordered_json& obj, std::string_view key,
         const std::optional<std::vector<std::string>>& v) {
  // Keeps "no list" and "empty list" apart: an absent optional gives null, a present one without
  // items gives [].
  auto& slot = obj[std::string(key)];
  if (v) {
    // Set before the loop: a new slot is null and would stay null for an empty list, and a slot
    // that already held a list would grow instead of being replaced.
    slot = nlohmann::ordered_json::array();
    for (const auto& s : *v) slot.push_back(s);
  } else {
    slot = nullptr;
  }
}
void PutValue(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json v) {
  obj[std::string(key)] = std::move(v);
}

// The PutOmitEmpty overloads leave the key out for "", 0, false or an empty list. The reader gives
// those same values for a missing key, so they survive a write and a read.
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, const std::string& v) {
  if (!v.empty()) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, int64_t v) {
  if (v != 0) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, uint32_t v) {
  if (v != 0) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, double v) {
  if (v != 0) Put(obj, key, v);  // -0.0 counts as empty too
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, bool v) {
  if (v) Put(obj, key, v);
}
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, const std::vector<std::string>& v) {
  // Wrapped in an optional to reach the list overload of Put, at the price of one copy of the
  // list.
  if (!v.empty()) Put(obj, key, std::optional<std::vector<std::string>>(v));
}

// ---- field helpers: reading ----

FieldReader::FieldReader(const nlohmann::json& j, std::string_view record) : record_(record) {
  // Keeps a pointer to j, so j must outlive the reader. Null is accepted as a record with no
  // fields; any other non-object is an error that Finish reports.
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    error_ = Errorf("json: cannot unmarshal {} into {}", TypeName(j), record_);
  }
}

// Returns nullptr alike for a missing key, a null value and a reader that already failed. Callers
// set their default before asking, so in each of these cases the field ends up empty or zero, and
// the first error is not overwritten.
const nlohmann::json* FieldReader::find(std::string_view key) {
  if (error_ || obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json* FieldReader::findArray(std::string_view key) {
  const nlohmann::json* v = find(key);
  if (v && !v->is_array()) {
    error_ = Errorf("json: cannot unmarshal {} into {}.{} of type list", TypeName(*v), record_, key);
    return nullptr;
  }
  return v;
}

size_t FieldReader::arraySize(const nlohmann::json& arr) { return arr.size(); }
const nlohmann::json& FieldReader::arrayAt(const nlohmann::json& arr, size_t i) { return arr[i]; }

// Takes over the outcome of a nested read. Only the first failure is kept, but the return value
// still tells the caller about this one.
bool FieldReader::note(const Status& st) {
  if (st) return true;
  if (!error_) error_ = st.error();
  return false;
}

// The Read methods return nothing, so a type error shows only here. Call it after the last field.
Status FieldReader::Finish() const {
  if (error_) return Fail(*error_);
  return Ok();
}

void FieldReader::Read(std::string_view key, std::string& out) {
  // Cleared first, so that a reused record does not keep an old value when the key is missing.
  out.clear();
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (!v->is_string()) {
    error_ = Errorf("json: cannot unmarshal {} into {}.{} of type string", TypeName(*v), record_, key);
    return;
  }
  out = v->get_ref<const std::string&>();
}

void FieldReader::Read(std::string_view key, int64_t& out) {
  out = 0;
  const nlohmann::json* v = find(key);
  if (!v) return;
  // is_number_integer is true for unsigned values as well, hence the second test. The parser
  // stores non-negative integers as unsigned, so parsed numbers reach this branch only when
  // negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  // 9223372036854775807 still fits; one more falls through to the error instead of wrapping to a
  // negative number.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return;
  }
  // Reached by integers out of range and by floats: 1.0 is refused too, although it is whole. The
  // number goes into the message because its type alone would not explain the refusal.
  if (v->is_number()) {
    error_ = Errorf("json: cannot unmarshal number {} into {}.{} of type int64", Dump(*v), record_, key);
  } else {
    error_ = Errorf("json: cannot unmarshal {} into {}.{} of type int64", TypeName(*v), record_, key);
  }
}

void FieldReader::Read(std::string_view key, uint32_t& out) {
  out = 0;
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return;
  }
  // Serves values built in code from a signed integer, as parsed non-negative numbers take the
  // branch above. The test for >= 0 must precede the cast, or -1 would turn into 4294967295.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
      v->get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<int64_t>());
    return;
  }
  if (v->is_number()) {
    error_ = Errorf("json: cannot unmarshal number {} into {}.{} of type uint32", Dump(*v), record_, key);
  } else {
    error_ = Errorf("json: cannot unmarshal {} into {}.{} of type uint32", TypeName(*v), record_, key);
  }
}

void FieldReader::Read(std::string_view key, double& out) {
  out = 0;
  const nlohmann::json* v = find(key);
  if (!v) return;
  // Integers are welcome here: 7 reads as 7.0.
  if (!v->is_number()) {
    error_ = Errorf("json: cannot unmarshal {} into {}.{} of type float64", TypeName(*v), record_, key);
    return;
  }
  out = v->get<double>();
}

void FieldReader::Read(std::string_view key, bool& out) {
  out = false;
  const nlohmann::json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) {
    error_ = Errorf("json: cannot unmarshal {} into {}.{} of type bool", TypeName(*v), record_, key);
    return;
  }
  out = v->get<bool>();
}

void FieldReader::Read(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  Read(key, list);
  // For callers that need no difference between a missing, null or empty list: all three give an
  // empty vector.
  out = list ? std::move(*list) : std::vector<std::string>{};
}

void FieldReader::Read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  out.reset();
  const nlohmann::json* v = findArray(key);
  if (!v) return;
  // Collected aside and moved to out at the end, so a wrong item leaves out without a value rather
  // than half filled.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null item becomes "", which keeps the positions of the items after it.
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      error_ = Errorf("json: cannot unmarshal {} into {}.{} of type string", TypeName(item), record_,
                      key);
      return;
    }
  }
  out = std::move(items);
}

// Takes a value of any type, so it adds no error of its own. Object keys arrive sorted, because
// the source json does not keep the order of the text.
void FieldReader::ReadValue(std::string_view key, nlohmann::ordered_json& out) {
  out = nullptr;
  if (const nlohmann::json* v = find(key)) out = nlohmann::ordered_json(*v);
}

}  // namespace pelora::json
