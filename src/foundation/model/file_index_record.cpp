/*
 * Converts file index records, index requests, run results and the index status to and from JSON.
 * Requests and results go through one member list each, shared by writing and reading, while the
 * status is coded by hand because one of its members needs a conversion. A file record has two
 * routes that must agree: the member list behind ToJson and FromJson, and a direct route over
 * bytes. Writing bytes goes straight through AppendFileIndexRecord; reading them tries FastDecoder
 * first and falls back to a full parse when it gives up. A new record member therefore belongs in
 * three places: the list, the appender and the decoder's key switch.
 */
#include "foundation/model/file_index_record.h"

#include <chrono>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "foundation/model/fields.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using nlohmann::ordered_json;

bool IsDeleted(const FileIndexRecord* r) { return r != nullptr && r->Deleted; }
bool IsDeleted(const std::optional<FileIndexRecord>& r) { return r.has_value() && r->Deleted; }

// The order here is the key order of the written JSON, and AppendFileIndexRecord must repeat it
// exactly to yield the same bytes. The lambda is generic because the record is const when a Writer
// visits it and mutable when a Reader does.
constexpr auto kFileIndexRecordFields = [](auto& v, auto& r) {
  v.Field("path", r.Path);
  v.Field("name", r.Name);
  v.Field("lower_path", r.LowerPath);
  v.Field("lower_name", r.LowerName);
  v.Field("size", r.Size);
  v.Field("modified_time", r.ModifiedTime);
  v.Field("created_time", r.CreatedTime);
  v.Field("file_type", r.FileType);
  v.Field("extension", r.Extension);
  v.Field("attributes", r.Attributes);
  v.Field("drive", r.Drive);
  v.Field("volume_serial", r.VolumeSerial);
  v.Field("indexed_at", r.IndexedAt);
  v.FieldOmitEmpty("deleted", r.Deleted);
  v.FieldOmitEmpty("deleted_at", r.DeletedAt);
  v.FieldOmitEmpty("fts_indexed", r.FTSIndexed);
  v.FieldOmitEmpty("lancedb_indexed", r.LanceDBIndexed);
  v.FieldOmitEmpty("index_version", r.IndexVersion);
  v.FieldOmitEmpty("extract_status", r.ExtractStatus);
};

ordered_json ToJson(const FileIndexRecord& r) { return fields::Write(r, kFileIndexRecordFields); }

Status FromJson(const nlohmann::json& j, FileIndexRecord* out) {
  return fields::Read(j, "FileIndexRecord", *out, kFileIndexRecordFields);
}

// ---- the byte-level encoder and decoder of stored records ----

std::string MarshalFileIndexRecord(const FileIndexRecord& r) {
  std::string out;
  // Path and Name are each stored twice, as found and in lower case, hence the factor two. A
  // 60-byte path with a 12-byte name reserves 200 + 144 = 344 bytes. This is only an estimate; the
  // string still grows if escapes or long values need more.
  out.reserve(200 + 2 * (r.Path.size() + r.Name.size()));
  AppendFileIndexRecord(out, r);
  return out;
}

void AppendFileIndexRecord(std::string& out, const FileIndexRecord& r) {
  // The key literal is copied raw, so it must bring its own quotes, colon and leading brace or
  // comma. Only the value is escaped.
  auto str = [&out](const char* key, const std::string& v) {
    out += key;
    json::AppendString(out, v);
  };
  auto num = [&out](const char* key, int64_t v) {
    out += key;
    json::AppendInt(out, v);
  };
  // Path is written unconditionally and opens the object, so each later member can start with a
  // comma, whichever optional ones are left out.
  str("{\"path\":", r.Path);
  str(",\"name\":", r.Name);
  str(",\"lower_path\":", r.LowerPath);
  str(",\"lower_name\":", r.LowerName);
  num(",\"size\":", r.Size);
  num(",\"modified_time\":", r.ModifiedTime);
  num(",\"created_time\":", r.CreatedTime);
  str(",\"file_type\":", r.FileType);
  str(",\"extension\":", r.Extension);
  // Widening the unsigned 32-bit value to int64_t keeps its top bit from turning into a sign:
  // 0x80000000 is written as 2147483648.
  num(",\"attributes\":", r.Attributes);
  str(",\"drive\":", r.Drive);
  str(",\"volume_serial\":", r.VolumeSerial);
  num(",\"indexed_at\":", r.IndexedAt);
  // From here on, members with a false, zero or empty value are left out, as FieldOmitEmpty does
  // in the list. The flags can be fixed text because only true is ever written for them.
  if (r.Deleted) out += ",\"deleted\":true";
  if (r.DeletedAt != 0) num(",\"deleted_at\":", r.DeletedAt);
  if (r.FTSIndexed) out += ",\"fts_indexed\":true";
  if (r.LanceDBIndexed) out += ",\"lancedb_indexed\":true";
  if (r.IndexVersion != 0) num(",\"index_version\":", r.IndexVersion);
  if (!r.ExtractStatus.empty()) str(",\"extract_status\":", r.ExtractStatus);
  out += '}';
}

namespace {

// A decoder for the plain shape the encoder writes (and the usual variations: any member order,
// white space, null, escapes). It gives up (answers false) on anything else — an unknown key, a
// value of another type, a number that is not a plain integer, text that is not valid UTF-8 — and
// the caller then takes the general path, which gives the answer or error for such input. So it
// never accepts what the general path would refuse, and never reads differently.
class FastDecoder {
 public:
  // Keeps pointers into the caller's bytes without copying, so the buffer must outlive the
  // decoder.
  explicit FastDecoder(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // Resets the record first, so members missing from the input hold their defaults. With duplicate
  // keys the last one wins, as each read overwrites the member. On false the record may be partly
  // filled and must be discarded.
  bool Decode(FileIndexRecord* out) {
    *out = FileIndexRecord{};
    skipWs();
    if (!eat('{')) return false;
    skipWs();
    if (eat('}')) return finish();
    for (;;) {
      std::string_view key;
      if (!readKey(&key)) return false;
      skipWs();
      if (!eat(':')) return false;
      skipWs();
      if (!readField(key, out)) return false;
      skipWs();
      // After a comma the loop goes back to readKey, which insists on a quote, so a trailing comma
      // as in {"size":1,} is refused.
      if (eat(',')) {
        skipWs();
        continue;
      }
      if (eat('}')) return finish();
      return false;
    }
  }

 private:
  // Only white space may follow the closing brace; any other trailing byte sends the input to the
  // general path.
  bool finish() {
    skipWs();
    return p_ == end_;
  }

  void skipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Moves the cursor only on a full match, so a caller can try another literal after a failure. It
  // does not look at the next byte: "nullx" matches here, and Decode then refuses the x because it
  // expects a comma or brace.
  bool eatLiteral(std::string_view lit) {
    if (static_cast<size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) {
      return false;
    }
    p_ += lit.size();
    return true;
  }
  // A match also consumes the word, so the caller must then treat the value as read.
  bool isNull() {
    return eatLiteral("null");
  }

  // A key without escapes (keys of this record never need any).
  bool readKey(std::string_view* key) {
    // The key is returned as a view into the input. Bytes from 0x80 up are not checked, because a
    // key holding one matches no name in readField and is given up there.
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    *key = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads exactly four hex digits, most significant first, so 00e9 gives 0xE9. The cursor stays
  // put on failure.
  bool readHex4(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexVal(p_[i]);
      if (h < 0) return false;
      r = r << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    *v = r;
    return true;
  }

  // The length of the valid UTF-8 character at p_ (a non-ASCII lead byte), 0 when it is not valid.
  size_t validSequence() const {
    // Lead bytes E0 and ED are kept out of the shortcut because their second byte has a narrower
    // range: E0 could start an overlong form and ED a surrogate. These, like two- and four-byte
    // characters, go to DecodeRune.
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    // Most non-ASCII text in paths is CJK: a lead byte E3..EC, EE or EF with two continuation
    // bytes is always valid.
    if (end_ - p_ >= 3 && ((u[0] >= 0xE3 && u[0] <= 0xEC) || u[0] >= 0xEE) && u[0] <= 0xEF &&
        (u[1] & 0xC0) == 0x80 && (u[2] & 0xC0) == 0x80) {
      return 3;
    }
    const auto [rune, size] = text::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    // A replacement character of size 1 marks a bad byte. U+FFFD really present in the text takes
    // three bytes, so the size test keeps it valid.
    return rune == text::kReplacementChar && size == 1 ? 0 : size;
  }

  // A string value (or null, read as ""), escapes resolved.
  bool readString(std::string* out) {
    if (isNull()) {
      out->clear();
      return true;
    }
    if (!eat('"')) return false;
    const char* start = p_;
    // Plain run first: most values have no escapes.
    while (p_ < end_) {
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        out->assign(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      // Leaves the backslash unread, so the second loop below starts with that escape.
      if (b == '\\') break;
      if (b < 0x20) return false;
      if (b < 0x80) {
        ++p_;
        continue;
      }
      const size_t size = validSequence();
      if (size == 0) return false;
      p_ += size;
    }
    // The first loop ends either at a backslash or at the end of the input; the latter means the
    // closing quote is missing.
    if (p_ == end_) return false;
    // The run before the first escape is copied in one go, and this also replaces any old content.
    // The loop below only appends.
    out->assign(start, static_cast<size_t>(p_ - start));
    while (p_ < end_) {
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        ++p_;
        if (p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
          case '"': *out += '"'; break;
          case '\\': *out += '\\'; break;
          case '/': *out += '/'; break;
          case 'b': *out += '\b'; break;
          case 'f': *out += '\f'; break;
          case 'n': *out += '\n'; break;
          case 'r': *out += '\r'; break;
          case 't': *out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (!readHex4(&cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t lo = 0;
              // A high surrogate must be followed at once by an escaped low one. D83D then DE00
              // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Half a pair is no character and
              // cannot be encoded as UTF-8, so it is given up.
              if (!eatLiteral("\\u") || !readHex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            *out += text::EncodeUtf8(static_cast<char32_t>(cp));
            break;
          }
          default: return false;
        }
        continue;
      }
      if (b < 0x80) {
        *out += static_cast<char>(b);
        ++p_;
        continue;
      }
      const size_t size = validSequence();
      if (size == 0) return false;
      out->append(p_, size);
      p_ += size;
    }
    // Reached when the input ends before the closing quote.
    return false;
  }

  // A plain JSON integer within [min, max] (or null, read as 0). A fraction or exponent gives up.
  bool readInt(int64_t* out, int64_t min, int64_t max) {
    // Null gives 0 without a range check, which holds because both callers' ranges include 0.
    if (isNull()) {
      *out = 0;
      return true;
    }
    bool neg = eat('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;  // leading zero
    uint64_t v = 0;
    int digits = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      // Nineteen digits hold every int64_t magnitude, and even nineteen nines stay below 2^64, so
      // v cannot wrap before the range checks below.
      if (++digits > 19) return false;
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
      ++p_;
    }
    // Without this test, 1.5 would stop at the point with 1 already taken as the value.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (neg) {
      // The negative side reaches one further than the positive: a magnitude of 2^63 is the
      // smallest int64_t.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
      // Negating in unsigned arithmetic avoids signed overflow at that smallest value. For 5, 0 -
      // v wraps to 2^64 - 5, which converts to -5.
      const int64_t r = v == 0 ? 0 : static_cast<int64_t>(0 - v);
      if (r < min) return false;
      *out = r;
    } else {
      // The cast of max is sound only for a non-negative max, which both callers pass.
      if (v > static_cast<uint64_t>(max)) return false;
      *out = static_cast<int64_t>(v);
    }
    return true;
  }
  bool readInt64(int64_t* out) {
    return readInt(out, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  }
  bool readUint32(uint32_t* out) {
    int64_t v = 0;
    // The range is checked before narrowing, so 4294967296 is refused instead of becoming 0, and
    // so is -1.
    if (!readInt(&v, 0, std::numeric_limits<uint32_t>::max())) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool readBool(bool* out) {
    if (eatLiteral("true")) {
      *out = true;
      return true;
    }
    if (eatLiteral("false") || isNull()) {
      *out = false;
      return true;
    }
    return false;
  }

  // Choosing by key length first leaves at most five names to compare. A new key must go under the
  // case of its exact byte length; under another it would never match, and each record holding it
  // would take the slower general path. An unknown key or a value of the wrong type answers false
  // here and ends the fast decode.
  bool readField(std::string_view key, FileIndexRecord* r) {
    switch (key.size()) {
      case 4:
        if (key == "path") return readString(&r->Path);
        if (key == "name") return readString(&r->Name);
        if (key == "size") return readInt64(&r->Size);
        return false;
      case 5:
        if (key == "drive") return readString(&r->Drive);
        return false;
      case 7:
        if (key == "deleted") return readBool(&r->Deleted);
        return false;
      case 9:
        if (key == "file_type") return readString(&r->FileType);
        if (key == "extension") return readString(&r->Extension);
        return false;
      case 10:
        if (key == "lower_path") return readString(&r->LowerPath);
        if (key == "lower_name") return readString(&r->LowerName);
        if (key == "attributes") return readUint32(&r->Attributes);
        if (key == "indexed_at") return readInt64(&r->IndexedAt);
        if (key == "deleted_at") return readInt64(&r->DeletedAt);
        return false;
      case 11:
        if (key == "fts_indexed") return readBool(&r->FTSIndexed);
        return false;
      case 12:
        if (key == "created_time") return readInt64(&r->CreatedTime);
        return false;
      case 13:
        if (key == "modified_time") return readInt64(&r->ModifiedTime);
        if (key == "volume_serial") return readString(&r->VolumeSerial);
        if (key == "index_version") return readInt64(&r->IndexVersion);
        return false;
      case 14:
        if (key == "extract_status") return readString(&r->ExtractStatus);
        return false;
      case 15:
        if (key == "lancedb_indexed") return readBool(&r->LanceDBIndexed);
        return false;
      default:
        return false;
    }
  }

  // The next unread byte; it stays between the start of the input and end_, which is one past the
  // last byte and must not be read.
  const char* p_;
  const char* end_;
};

}  // namespace

namespace detail {
bool FastDecodeFileIndexRecord(std::string_view data, FileIndexRecord* out) {
  return FastDecoder(data).Decode(out);
}
}  // namespace detail

Result<FileIndexRecord> UnmarshalFileIndexRecord(std::string_view data) {
  FileIndexRecord rec;
  if (detail::FastDecodeFileIndexRecord(data, &rec)) return rec;
  // The refused attempt may have set some members before it gave up, for example when an unknown
  // key comes last, so the general path starts from a fresh record. Errors come only from this
  // path.
  rec = FileIndexRecord{};
  nlohmann::json j = TRY(json::Parse(data));
  TRY(FromJson(j, &rec));
  return rec;
}

// ---- index requests, results and state ----

constexpr auto kIndexRequestFields = [](auto& v, auto& r) {
  v.Field("scope", r.Scope);
  v.Field("path", r.Path);
  v.Field("strategy", r.Strategy);
  v.FieldOmitEmpty("timeout", r.Timeout);
};

ordered_json ToJson(const IndexRequest& r) { return fields::Write(r, kIndexRequestFields); }

Status FromJson(const nlohmann::json& j, IndexRequest* out) {
  return fields::Read(j, "IndexRequest", *out, kIndexRequestFields);
}

constexpr auto kIndexResultFields = [](auto& v, auto& r) {
  v.Field("success", r.Success);
  v.Field("indexed_files", r.IndexedFiles);
  v.Field("indexed_drives", r.IndexedDrives);
  v.Field("failed_drives", r.FailedDrives);
  v.Field("duration", r.Duration);
  v.FieldOmitEmpty("error_message", r.ErrorMessage);
};

ordered_json ToJson(const IndexResult& r) { return fields::Write(r, kIndexResultFields); }

Status FromJson(const nlohmann::json& j, IndexResult* out) {
  return fields::Read(j, "IndexResult", *out, kIndexResultFields);
}

namespace {

// The text and the number below must name the same instant: 719162 days of 86400 seconds before
// 1970 is -62135596800. FormatRebuildTime writes the text and ParseRebuildTime compares with the
// number.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Seconds from the Unix epoch to 0001-01-01T00:00:00Z, the instant an unset time stands for.
constexpr int64_t kZeroTimeUnix = -62135596800;

// Reads exactly n decimal digits at pos and checks the bounds itself. On failure *out is left
// unset, so callers must not use it.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRebuildTime(const std::optional<WallTime>& t) {
  if (!t) return std::string(kZeroTime);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t frac = ns % 1000000000;
  // The remainder takes the sign of the count, so it is negative for times before 1970. -250000000
  // ns becomes 750000000, the fraction counted forward from the earlier whole second.
  if (frac < 0) frac += 1000000000;
  std::string s = format::FormatRFC3339Local(*t);  // "YYYY-MM-DDTHH:MM:SS" then the zone
  if (frac != 0 && s.size() >= 19) {
    // Nine padded digits keep leading zeros: 50000000 ns gives .050000000, trimmed to .05. As frac
    // is not zero, the trimming stops at a digit before it reaches the point.
    std::string digits = fmt::format(".{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    // Position 19 is just after the seconds, so the fraction lands between them and the zone.
    s.insert(19, digits);
  }
  return s;
}

Result<std::optional<WallTime>> ParseRebuildTime(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\": not an RFC 3339 time", s); };
  int year, month, day, hour, minute, second;
  // The shortest valid text has 20 characters, date and time plus Z. The size test must come
  // before the separators are indexed, and it also makes the unchecked s[19] below valid.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded, which also keeps the number
      // from overflowing.
      if (n < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: .5 has one digit, so 5 is multiplied by ten eight
    // times, giving 500000000.
    for (int i = n; i < 9; ++i) frac_ns *= 10;
  }
  int64_t offset_s = 0;
  // The zone must end the text: either a single Z or exactly six characters such as +08:00.
  // Anything after it is refused.
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    offset_s = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() &&
             s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) return bad();
    // The sign covers hours and minutes together: -05:30 gives -(18000 + 1800) = -19800 seconds.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // ok() refuses days the calendar lacks, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 1970-01-01T08:00:00+08:00 gives 28800 -
  // 28800 = 0.
  const int64_t unix_s = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  // Compares the instant, not the text, so 0001-01-01T08:00:00+08:00 also reads as unset. This
  // must come before the range check, which would refuse the year 1.
  if (unix_s == kZeroTimeUnix && frac_ns == 0) return std::optional<WallTime>();
  // The wall clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit is 9223372035 seconds, one below the largest whole count, which leaves room for the
  // fraction added below without overflowing 64-bit nanoseconds.
  if (unix_s > kLimit || unix_s < -kLimit) {
    return Failf("parsing time \"{}\": year out of range", s);
  }
  const auto since = std::chrono::seconds(unix_s) + std::chrono::nanoseconds(frac_ns);
  return std::optional<WallTime>(WallTime(std::chrono::duration_cast<WallTime::duration>(since)));
}

// Keys are listed by hand here and again in FromJson below, so a new member must be added to both.
// The order of the calls is the order of the written keys.
ordered_json ToJson(const IndexStatus& r) {
  ordered_json j = ordered_json::object();
  Put(j, "is_built", r.IsBuilt);
  Put(j, "total_files", r.TotalFiles);
  Put(j, "sorted_words_count", r.SortedWordsCount);
  Put(j, "file_id_to_path_count", r.FileIDToPathCount);
  Put(j, "rebuild_status", r.RebuildStatus);
  Put(j, "last_rebuild_time", r.LastRebuildTime);
  Put(j, "progress", r.Progress);
  Put(j, "current_file", r.CurrentFile);
  Put(j, "error_message", r.ErrorMessage);
  Put(j, "version", r.Version);
  Put(j, "min_compatible_version", r.MinCompatibleVersion);
  Put(j, "last_rebuild", FormatRebuildTime(r.LastRebuild));
  Put(j, "vector_status", r.VectorStatus);
  Put(j, "vector_count", r.VectorCount);
  Put(j, "vector_text_count", r.VectorTextCount);
  Put(j, "vector_image_count", r.VectorImageCount);
  Put(j, "vector_media_count", r.VectorMediaCount);
  Put(j, "vector_total", r.VectorTotal);
  Put(j, "vector_status_error", r.VectorStatusError);
  Put(j, "vector_phase", r.VectorPhase);
  Put(j, "vector_batch_no", r.VectorBatchNo);
  Put(j, "vector_total_batches", r.VectorTotalBatches);
  Put(j, "vector_remaining_files", r.VectorRemainingFiles);
  Put(j, "vector_speed_per_min", r.VectorSpeedPerMin);
  Put(j, "vector_eta_seconds", r.VectorEtaSeconds);
  Put(j, "vector_started_at_ms", r.VectorStartedAtMs);
  Put(j, "pushed_sites", r.PushedSites);
  return j;
}

Status FromJson(const nlohmann::json& j, IndexStatus* out) {
  FieldReader f(j, "IndexStatus");
  f.Read("is_built", out->IsBuilt);
  f.Read("total_files", out->TotalFiles);
  f.Read("sorted_words_count", out->SortedWordsCount);
  f.Read("file_id_to_path_count", out->FileIDToPathCount);
  f.Read("rebuild_status", out->RebuildStatus);
  f.Read("last_rebuild_time", out->LastRebuildTime);
  f.Read("progress", out->Progress);
  f.Read("current_file", out->CurrentFile);
  f.Read("error_message", out->ErrorMessage);
  f.Read("version", out->Version);
  f.Read("min_compatible_version", out->MinCompatibleVersion);
  // Held as text until the other members are read; a missing key leaves it empty.
  std::string last_rebuild;
  f.Read("last_rebuild", last_rebuild);
  f.Read("vector_status", out->VectorStatus);
  f.Read("vector_count", out->VectorCount);
  f.Read("vector_text_count", out->VectorTextCount);
  f.Read("vector_image_count", out->VectorImageCount);
  f.Read("vector_media_count", out->VectorMediaCount);
  f.Read("vector_total", out->VectorTotal);
  f.Read("vector_status_error", out->VectorStatusError);
  f.Read("vector_phase", out->VectorPhase);
  f.Read("vector_batch_no", out->VectorBatchNo);
  f.Read("vector_total_batches", out->VectorTotalBatches);
  f.Read("vector_remaining_files", out->VectorRemainingFiles);
  f.Read("vector_speed_per_min", out->VectorSpeedPerMin);
  f.Read("vector_eta_seconds", out->VectorEtaSeconds);
  f.Read("vector_started_at_ms", out->VectorStartedAtMs);
  f.Read("pushed_sites", out->PushedSites);
  // Type errors are reported before the time text is parsed. On this early return LastRebuild
  // keeps its old value, though other members may already have been overwritten.
  TRY(f.Finish());
  // Clearing first makes missing or empty text read as nullopt rather than leave an older time in
  // a reused status.
  out->LastRebuild.reset();
  if (!last_rebuild.empty()) {
    auto t = ParseRebuildTime(last_rebuild);
    // The wrap names the member in the error. By now the other members are filled in, so a caller
    // should not use *out after a failure.
    if (!t) return Fail(Wrap(t.error(), "IndexStatus.last_rebuild"));
    out->LastRebuild = *t;
  }
  return Ok();
}

}  // namespace pelora::foundation
