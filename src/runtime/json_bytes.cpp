#include "runtime/json_bytes.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/json_escape.h"
#include "runtime/text.h"

namespace pelora::json {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxDepth = 10000;

// Where a decoded string goes: a string of its own, or the text's own buffer, written from its
// start (an escape never decodes to more bytes than it takes, so writing stays behind reading).
struct ToString {
  std::string& s;
  void reserve(size_t n) { s.reserve(n); }
  void append(const char* p, size_t n) { s.append(p, n); }
  void add(char c) { s += c; }
  void add(std::string_view v) { s += v; }
};
struct InPlace {
  char* base;
  size_t size = 0;
  void reserve(size_t) {}
  void append(const char* p, size_t n) {
    std::memmove(base + size, p, n);
    size += n;
  }
  void add(char c) { base[size++] = c; }
  void add(std::string_view v) { append(v.data(), v.size()); }
};

// One pass over the text. With `build` false nothing is allocated: the text is only checked.
class Reader {
 public:
  // `strict`: every surrogate escape must be half of a pair, as the usual reader wants.
  Reader(std::string_view text, bool build, bool strict = false) : s_(text), build_(build), strict_(strict) {}

  // With a size: a string item of the top-level array of at least that many bytes of text, and more
  // than half the text, is checked but left empty, its place kept for DecodeDeferred.
  void DeferStringsFrom(size_t bytes) { defer_from_ = bytes; }
  struct Deferred {
    size_t index;    // its place in the top-level array
    size_t open_at;  // its opening quote in the text
  };
  const std::optional<Deferred>& deferred() const { return deferred_; }

  // Decodes the string whose opening quote is at `open_at` (already checked) to the start of
  // `base`, which holds the text; its size.
  size_t DecodeInPlace(char* base, size_t open_at) {
    at_ = open_at;
    InPlace out{base};
    (void)string(out);
    return out.size;
  }

  Status Run(Json& root) {
    skipSpace();
    if (!value(root)) return failure();
    while (!stack_.empty()) {
      skipSpace();
      if (at_ >= s_.size()) return fail("unexpected end of input");
      Frame& top = stack_.back();
      const char c = s_[at_];
      if (top.fresh || c == ',') {
        if (!top.fresh) ++at_;
        top.fresh = false;
        skipSpace();
        Json* slot = top.is_object ? member(top) : element(top);
        if (slot == nullptr || !value(*slot)) return failure();
      } else if (c == (top.is_object ? '}' : ']')) {
        ++at_;
        stack_.pop_back();
      } else {
        return fail(top.is_object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
    skipSpace();
    if (at_ != s_.size()) return fail("unexpected data after the value");
    return Ok();
  }

 private:
  struct Frame {
    Json* container;  // null when only checking
    bool is_object;
    bool fresh = true;  // its first item is still to be read
  };

  Status failure() const { return std::unexpected<Error>(*error_); }
  Status fail(std::string_view why) {
    if (!error_) error_ = Error::New(fmt::format("invalid JSON: {} at byte {}", why, at_ + 1));
    return failure();
  }
  bool stop(std::string_view why) {
    (void)fail(why);
    return false;
  }

  void skipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  // The next element of an array, after its ','.
  Json* element(Frame& f) {
    if (!build_) return &scratch_;
    auto& arr = f.container->get_ref<Json::array_t&>();
    arr.emplace_back();
    return &arr.back();
  }

  // The key of the next member and its ':', then the member's slot (a repeated key: the last wins).
  Json* member(Frame& f) {
    if (at_ >= s_.size() || s_[at_] != '"') {
      (void)stop("expected a key");
      return nullptr;
    }
    std::string key;
    ToString sink{key};
    if (!string(sink)) return nullptr;
    skipSpace();
    if (at_ >= s_.size() || s_[at_] != ':') {
      (void)stop("expected ':'");
      return nullptr;
    }
    ++at_;
    skipSpace();
    if (!build_) return &scratch_;
    return &(*f.container)[key];
  }

  bool open(Json& slot, bool is_object) {
    if (stack_.size() >= kMaxDepth) return stop("exceeded max depth");
    ++at_;
    if (build_) slot = is_object ? Json::object() : Json::array();
    skipSpace();
    if (at_ < s_.size() && s_[at_] == (is_object ? '}' : ']')) {
      ++at_;
      return true;
    }
    stack_.push_back(Frame{build_ ? &slot : nullptr, is_object});
    return true;
  }

  // A value at the reader's place; a container is only opened, its items are read by Run's loop,
  // so nesting costs no stack.
  bool value(Json& slot) {
    if (at_ >= s_.size()) return stop("unexpected end of input");
    switch (s_[at_]) {
      case '{': return open(slot, true);
      case '[': return open(slot, false);
      case '"': {
        if (!build_) {
          std::string none;
          ToString sink{none};
          return string(sink);
        }
        if (defer_from_ > 0 && !deferred_ && stack_.size() == 1 && !stack_[0].is_object) {
          const size_t open_at = at_;
          build_ = false;
          std::string none;
          ToString sink{none};
          const bool ok = string(sink);
          build_ = true;
          const size_t raw = at_ - open_at;
          if (ok && raw >= defer_from_ && raw > s_.size() / 2) {
            slot = std::string();
            deferred_ = Deferred{stack_[0].container->size() - 1, open_at};
            return true;
          }
          if (!ok) return false;
          at_ = open_at;
        }
        slot = std::string();
        ToString sink{slot.get_ref<std::string&>()};
        return string(sink);
      }
      case 't': return literal("true", slot, Json(true));
      case 'f': return literal("false", slot, Json(false));
      case 'n': return literal("null", slot, Json(nullptr));
      default: return number(slot);
    }
  }

  bool literal(std::string_view word, Json& slot, Json v) {
    if (s_.substr(at_, word.size()) != word) return stop("invalid literal");
    at_ += word.size();
    if (build_) slot = std::move(v);
    return true;
  }

  bool number(Json& slot) {
    const size_t begin = at_;
    auto digits = [&] {
      const size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return stop("invalid number");
    }
    bool whole = true;
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      whole = false;
      if (digits() == 0) return stop("invalid number");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      whole = false;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (digits() == 0) return stop("invalid number");
    }
    const char* b = s_.data() + begin;
    const char* e = s_.data() + at_;
    // As the usual reader types numbers: whole ones as unsigned when not negative, signed when
    // negative, and as floating point when they do not fit.
    if (whole) {
      if (*b == '-') {
        int64_t v = 0;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          if (build_) slot = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          if (build_) slot = v;
          return true;
        }
      }
    }
    double d = 0;
    if (auto r = std::from_chars(b, e, d); r.ec != std::errc() || r.ptr != e) {
      d = std::strtod(std::string(b, e).c_str(), nullptr);  // out of range: zero, or an infinity
      if (!std::isfinite(d)) return stop("number overflow");
    }
    if (build_) slot = d;
    return true;
  }

  // A string at the reader's place (at its '"'), decoded into `out`, which is sized once: what is
  // read never grows past the text it came from.
  template <class Out>
  bool string(Out& out) {
    const size_t open_at = at_++;
    size_t end = at_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    if (end >= s_.size()) {
      at_ = open_at;
      return stop("unterminated string");
    }
    if (build_) out.reserve(end - at_);
    size_t run = at_;  // first byte not yet copied
    auto flush = [&] {
      if (build_ && at_ > run) out.append(s_.data() + run, at_ - run);
    };
    while (at_ < end) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c < 0x20) return stop("control character in string");
      if (c != '\\') {
        ++at_;
        continue;
      }
      flush();
      // A pair's low half counts only inside this string.
      const Escape esc = ReadEscape(s_.substr(0, end), at_);
      at_ = esc.end;
      if (!esc.ok) return stop("invalid escape");
      if (IsSurrogate(esc.cp)) {
        if (strict_) return stop("lone surrogate");
        if (build_) {
          if (esc.cp >= 0xDC80 && esc.cp <= 0xDCFF) {
            out.add(static_cast<char>(esc.cp - 0xDC00));  // a byte carried through, see the header
          } else {
            out.add(std::string_view("\xEF\xBF\xBD"));  // U+FFFD
          }
        }
      } else if (build_) {
        char utf8[4];
        out.append(utf8, PutUtf8(esc.cp, utf8));
      }
      run = at_;
    }
    flush();
    at_ = end + 1;
    return true;
  }

  std::string_view s_;
  bool build_;
  bool strict_;
  size_t at_ = 0;
  std::vector<Frame> stack_;
  Json scratch_;  // the slot values go to when only checking
  std::optional<Error> error_;
  size_t defer_from_ = 0;
  std::optional<Deferred> deferred_;
};

}  // namespace

Result<nlohmann::json> ParseKeepingBytes(std::string_view text) {
  Json root;
  Reader r(text, true);
  if (Status st = r.Run(root); !st) return std::unexpected<Error>(st.error());
  return root;
}

Result<nlohmann::json> ParseSized(std::string_view text) {
  if (text::IsValidUtf8(text)) {
    Json root;
    if (Reader(text, true, true).Run(root)) return root;
  }
  // Whatever this reader refuses (or a text with bytes that are not UTF-8) goes the usual way, which
  // gives the usual value or error.
  return Parse(text);
}

Result<nlohmann::json> ParseKeepingBytesTaking(std::string& buffer, std::string_view text, size_t items) {
  const bool inside = !buffer.empty() && text.data() >= buffer.data() && text.data() + text.size() <= buffer.data() + buffer.size();
  if (!inside || text.size() < kTakeFrom) return ParseKeepingBytes(text);
  Json root;
  Reader r(text, true);
  r.DeferStringsFrom(kTakeFrom);
  if (Status st = r.Run(root); !st) return std::unexpected<Error>(st.error());
  if (!r.deferred()) return root;
  if (!root.is_array() || root.size() != items) return ParseKeepingBytes(text);  // the buffer stays whole
  const size_t size = r.DecodeInPlace(buffer.data(), r.deferred()->open_at);
  buffer.resize(size);
  root[r.deferred()->index] = std::move(buffer);
  buffer = std::string();
  return root;
}

bool AcceptKeepingBytes(std::string_view text) {
  Json none;
  return Reader(text, false).Run(none).has_value();
}

}  // namespace pelora::json
