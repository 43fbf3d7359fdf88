/*
 * Turns a file path into a fixed-length key and keeps one JSON record per key in the key-value
 * store. A path is trimmed, cleaned and hashed by CanonicalDigest, so that different spellings of
 * one file meet at the same key, and BuildFileHeatKey puts the family's prefix before the hex
 * form. HeatRepo writes records through MarshalHeatEntry and reads them back through
 * UnmarshalHeatEntry. The key itself is not in the JSON: Get and ScanAll set it on the entry after
 * decoding. Digest contexts are kept per thread, so hashing takes no lock here.
 */
#include "storage/repository/heat_repo.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "runtime/json_decode.h"

namespace pelora::storage {

using paths::PathStyle;

namespace {

constexpr std::string_view kLongPathPrefix = "\\\\?\\";

// Puts the database code on failures to encode or decode a record. Errors that come from the store
// itself are passed on by the methods below without it.
Error codedError(const Error& cause, std::string_view context) {
  return foundation::WrapWithCode(Wrap(cause, context), foundation::CodeDatabaseError);
}

// One digest context per thread: the key rule runs for every path of every ranked search, and a
// fresh context per call would cost an allocation each time.
struct DigestContext {
  // Either pointer is null when its OpenSSL call fails. digest16 tests both on every call, so a
  // thread where that happened gets false each time rather than a crash.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ~DigestContext() {
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
  }
};

// The first 16 bytes of the SHA-256 of `data`; false when the digest fails.
bool digest16(std::string_view data, HeatDigest& out) {
  // Made at a thread's first digest and freed when the thread ends. EVP_DigestInit_ex starts the
  // context afresh, so nothing from an earlier digest, finished or failed, gets into this one.
  thread_local DigestContext dc;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (dc.ctx == nullptr || dc.md == nullptr || EVP_DigestInit_ex(dc.ctx, dc.md, nullptr) != 1 ||
      EVP_DigestUpdate(dc.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(dc.ctx, digest.data(), &len) != 1 ||
      len < 16) {
    return false;
  }
  std::copy_n(digest.begin(), 16, out.begin());
  return true;
}

// True when Posix cleaning would give `p` back unchanged: an absolute path without empty, "." or
// ".." elements and without a trailing separator.
bool isCleanAbsolutePosix(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  size_t start = 1;
  // Walks the elements between separators. For "/a//b" the first is "a" (start 1, end 2), then
  // start and end are both 3, the element is empty and the answer is false. The last element has
  // no separator after it, so end becomes the size and start passes it, which ends the loop.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

// Upper-case digits give -1: DigestHex writes lower case, and accepting both would let two texts
// stand for one digest.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Full upper-case mapping, character by character (ASCII takes a fast path).
std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b));
      s.remove_prefix(1);
      continue;
    }
    auto [c, n] = text::DecodeRune(s);
    // u_toupper maps one code point to one code point, so a letter whose upper case needs several,
    // such as "ß", stays as it is.
    out += text::EncodeUtf8(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    s.remove_prefix(n);
  }
  return out;
}

// ---- JSON form ----

// A float32 as the heat store keeps it: the shortest text that reads back to the same float32, in plain
// notation for 1e-6 <= |x| < 1e21 and in exponent notation ("1e-7", "1e+21") otherwise.
bool appendFloat32(std::string& out, float v) {
  // JSON has no form for NaN or infinity. Nothing has been appended to the output at this point.
  if (!std::isfinite(v)) return false;
  std::array<char, 64> buf{};
  const float a = std::fabs(v);
  // Zero is tested apart because it is below 1e-6 and would otherwise be written with an exponent.
  const bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  // "1e-07" -> "1e-7": the stored form has no padded exponent.
  const size_t n = s.size();
  // For "1e-07" n is 5: the first three characters "1e-" are kept, the "0" is dropped and "7" is
  // added. "1e-10" has "1" in that place and passes unchanged. Positive exponents start at 21
  // here, so they have no padding to remove.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));
    out.push_back(s[n - 1]);
    return true;
  }
  out.append(s);
  return true;
}

// Reading: the rules of the JSON module for a record of these field types.
Status readText(const nlohmann::json& v, std::string_view key, std::string& out) {
  // A null leaves the target as it was, here and in the two readers below. For a field that is its
  // default; for a list item it is the empty or zero value readList starts from.
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(json::MismatchError("HeatEntry", key, "a string", v));
  out = v.get_ref<const std::string&>();
  return Ok();
}

Status readInt(const nlohmann::json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_number_integer()) {
    // The JSON library counts unsigned numbers as integers too, and reading 9223372036854775808 as
    // int64 would wrap to a negative number, so the range is tested first. A number written as 1.0
    // is a float to the library and is refused below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(json::MismatchError("HeatEntry", key, "a whole number within int64", v));
    }
    out = v.get<int64_t>();
    return Ok();
  }
  return Fail(json::MismatchError("HeatEntry", key, "a whole number within int64", v));
}

Status readFloat32(const nlohmann::json& v, std::string_view key, float& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Fail(json::MismatchError("HeatEntry", key, "a number", v));
  const double d = v.get<double>();
  // Numbers round to the nearest float32; only those beyond the largest float32 plus half a step overflow.
  constexpr double kFloat32Overflow = 3.4028235677973366e38;
  // The limit itself is refused, since a tie there rounds away from the largest float32 to
  // infinity. A value slightly above the largest float32 but below the limit still reads as that
  // largest value.
  if (std::fabs(d) >= kFloat32Overflow) {
    return Fail(json::MismatchError("HeatEntry", key, "a number within float32's range", v));
  }
  out = static_cast<float>(d);
  return Ok();
}

template <class T, class ReadOne>
Status readList(const nlohmann::json& v, std::string_view key, std::vector<T>& out, ReadOne read_one) {
  // The list is replaced, not added to, so a null value means an empty list. If an item fails, the
  // items before it are already in the output, and the caller has to discard them.
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(json::MismatchError("HeatEntry", key, "a list", v));
  out.reserve(v.size());
  for (const auto& item : v) {
    // A fresh value for each item: a null item then becomes "" or 0 and keeps its place, so the
    // positions of later items do not shift.
    T x{};
    TRY(read_one(item, key, x));
    out.push_back(std::move(x));
  }
  return Ok();
}

}  // namespace

// Answers false when the path names nothing or the digest fails, and the output is then left
// untouched. The style decides which spellings count as equal: the Windows rule ignores case and
// the kind of slash, while the Posix rule keeps case, so "/A" and "/a" get different keys.
// Changing any step changes the keys of records already stored, which would then no longer be
// found.
bool CanonicalDigest(std::string_view path, HeatDigest& out, PathStyle style) {
  std::string_view trimmed = text::TrimSpace(path);
  std::string cleaned;
  if (style == PathStyle::kWindows) {
    // The prefix is removed before the slashes are turned, so it is matched in its backslash form.
    // "\\?\C:/Dir" becomes "C:/Dir", then "C:\Dir", and after lower-casing has the same digest as
    // "c:\dir".
    if (trimmed.size() >= kLongPathPrefix.size() && trimmed.substr(0, kLongPathPrefix.size()) == kLongPathPrefix) {
      trimmed.remove_prefix(kLongPathPrefix.size());
    }
    std::string slashed(trimmed);
    for (char& c : slashed) {
      if (c == '/') c = '\\';
    }
    cleaned = paths::Clean(slashed, PathStyle::kWindows);
  } else {
    // Most paths met here are absolute and already clean: hash them as they are.
    if (isCleanAbsolutePosix(trimmed)) return digest16(trimmed, out);
    cleaned = paths::Clean(trimmed, PathStyle::kPosix);
  }
  // An empty or blank path must not be hashed, or all such paths would share one key.
  if (cleaned.empty() || cleaned == ".") return false;
  if (style == PathStyle::kWindows) cleaned = text::ToLower(cleaned);
  return digest16(cleaned, out);
}

std::string DigestHex(const HeatDigest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0x0f];
  }
  return out;
}

// Reads back what DigestHex writes. When a bad digit turns up midway, the bytes before it have
// already been overwritten, so the output is usable only after true.
bool ParseDigestHex(std::string_view key, HeatDigest& out) {
  if (key.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hexValue(key[2 * i]);
    const int lo = hexValue(key[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Answers "" when there is no digest. Apply skips entries and deletions with an empty key, so such
// a path never leads to a write there.
std::string CanonicalKey(std::string_view path, PathStyle style) {
  HeatDigest d;
  if (!CanonicalDigest(path, d, style)) return "";
  return DigestHex(d);
}

std::string BuildFileHeatKey(std::string_view key) {
  std::string out;
  out.reserve(kHeatKeyPrefix.size() + key.size());
  out.append(kHeatKeyPrefix).append(key);
  return out;
}

// With the Windows style "c:\Docs\a.txt" gives "C" and "\Docs\a.txt". A volume that does not end
// in a colon is kept whole, and a path without one comes back unchanged as the second part. The
// path is not trimmed or cleaned here.
std::pair<std::string, std::string> SplitVolumePath(std::string_view path, PathStyle style) {
  const std::string volume = paths::VolumeName(path, style);
  if (volume.empty()) return {"", std::string(path)};
  std::string upper = toUpper(volume);
  if (!upper.empty() && upper.back() == ':') upper.pop_back();
  return {std::move(upper), std::string(path.substr(volume.size()))};
}

// The duplicate test comes before the capacity test, so a variant already in a full list answers
// with neither flag set, and `full` means that a new one was turned away. Variants are compared
// byte for byte.
VariantAppend AppendHeatVariant(std::vector<std::string>& paths, std::string_view variant) {
  for (const auto& p : paths) {
    if (p == variant) return {};
  }
  if (paths.size() >= kMaxHeatVariants) return {.added = false, .full = true};
  paths.emplace_back(variant);
  return {.added = true, .full = false};
}

// Leaves out members that are empty, zero or false, so a default entry becomes "{}";
// UnmarshalHeatEntry gives absent members their defaults again. The short member names are the
// stored format and must match those read there.
Result<std::string> MarshalHeatEntry(const HeatEntry& e) {
  std::string out;
  out.reserve(64 + e.Paths.size() * 48 + e.Times.size() * 24);
  out.push_back('{');
  bool first = true;
  // Writes the comma before each member but the first, so it may be called only once the member is
  // certain to be written.
  auto member = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out.append("\":");
  };
  if (!e.Paths.empty()) {
    member("ps");
    out.push_back('[');
    for (size_t i = 0; i < e.Paths.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, e.Paths[i]);
    }
    out.push_back(']');
  }
  if (!e.Drive.empty()) {
    member("d");
    json::AppendString(out, e.Drive);
  }
  if (!e.VolumeSerial.empty()) {
    member("v");
    json::AppendString(out, e.VolumeSerial);
  }
  if (!e.RelPath.empty()) {
    member("rp");
    json::AppendString(out, e.RelPath);
  }
  if (!e.Times.empty()) {
    member("k");
    out.push_back('[');
    for (size_t i = 0; i < e.Times.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendInt(out, e.Times[i]);
    }
    out.push_back(']');
  }
  if (!e.Weights.empty()) {
    member("w");
    out.push_back('[');
    for (size_t i = 0; i < e.Weights.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (!appendFloat32(out, e.Weights[i])) {
        return Fail(json::UnwritableNumber(e.Weights[i]));
      }
    }
    out.push_back(']');
  }
  // NaN and the infinities have to enter this branch so that they fail instead of being left out
  // as if the score were zero.
  if (e.Score != 0 || std::isnan(e.Score)) {
    if (!std::isfinite(e.Score)) return Fail(json::UnwritableNumber(e.Score));
    member("s");
    json::AppendDouble(out, e.Score);
  }
  if (e.UpdatedAt != 0) {
    member("u");
    json::AppendInt(out, e.UpdatedAt);
  }
  if (e.Offline) {
    member("off");
    out.append("true");
  }
  out.push_back('}');
  return out;
}

// Members with unknown names are ignored, while a known member of the wrong type fails the whole
// record. The text "null" gives a default entry.
Result<HeatEntry> UnmarshalHeatEntry(std::string_view text) {
  const nlohmann::json j = TRY(json::Parse(text));
  HeatEntry e;
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(json::MismatchError("HeatEntry", "", "an object", j));
  for (const auto& [key, v] : j.items()) {
    if (key == "ps") {
      TRY(readList(v, key, e.Paths, readText));
    } else if (key == "d") {
      TRY(readText(v, key, e.Drive));
    } else if (key == "v") {
      TRY(readText(v, key, e.VolumeSerial));
    } else if (key == "rp") {
      TRY(readText(v, key, e.RelPath));
    } else if (key == "k") {
      TRY(readList(v, key, e.Times, readInt));
    } else if (key == "w") {
      TRY(readList(v, key, e.Weights, readFloat32));
    } else if (key == "s") {
      if (!v.is_null()) {
        if (!v.is_number()) return Fail(json::MismatchError("HeatEntry", "s", "a number", v));
        e.Score = v.get<double>();
      }
    } else if (key == "u") {
      TRY(readInt(v, key, e.UpdatedAt));
    } else if (key == "off") {
      if (!v.is_null()) {
        if (!v.is_boolean()) return Fail(json::MismatchError("HeatEntry", "off", "true or false", v));
        e.Offline = v.get<bool>();
      }
    }
  }
  return e;
}

HeatRepo::HeatRepo(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}

Result<std::shared_ptr<HeatRepo>> HeatRepo::NewHeatRepo(std::shared_ptr<storage::DB> db) {
  // The methods use the handle without testing it, so a null one is refused here.
  if (!db) return Fail("NewHeatRepo: db is nil");
  return std::shared_ptr<HeatRepo>(new HeatRepo(std::move(db)));
}

// Three outcomes: the entry, an empty optional when the key is not stored, or an error when the
// store fails or the record cannot be decoded.
Result<std::optional<HeatEntry>> HeatRepo::Get(std::string_view key) {
  auto value = db_->Get(BuildFileHeatKey(key));
  if (!value) {
    if (Is(value.error(), storage::ErrNotFound())) return std::optional<HeatEntry>();
    return Fail(value.error());
  }
  auto entry = UnmarshalHeatEntry(*value);
  if (!entry) return Fail(codedError(entry.error(), fmt::format("unmarshal heat entry {}", key)));
  entry->Key = std::string(key);
  return std::optional<HeatEntry>(std::move(*entry));
}

// Answers the entries read so far together with the first error met, so a caller that needs the
// complete set must look at `error` too. Records that do not decode are skipped without a mark,
// unlike in Get, so one bad record does not end the scan.
HeatScan HeatRepo::ScanAll() {
  HeatScan scan;
  auto iter = db_->NewIter({.lower_bound = std::string(kHeatKeyPrefix),
                            .upper_bound = storage::PrefixUpperBound(kHeatKeyPrefix)});
  if (!iter) {
    scan.error = iter.error();
    return scan;
  }
  scan.entries.reserve(kHeatScanCapacity);
  for (bool ok = iter->First(); ok; ok = iter->Next()) {
    auto entry = UnmarshalHeatEntry(iter->Value());
    if (!entry) continue;
    entry->Key = std::string(iter->Key().substr(kHeatKeyPrefix.size()));
    scan.entries.push_back(std::move(*entry));
  }
  // The loop ends in the same way at the end of the range and on a failed read; the iterator's
  // error tells them apart. An error from closing is reported only when the read had none.
  if (auto st = iter->Error(); !st) scan.error = st.error();
  if (auto st = iter->Close(); !st && !scan.error) scan.error = st.error();
  return scan;
}

// Gathers all sets and deletions in one batch and commits it once. Any failure before the commit
// returns early, and then none of the changes is written.
Status HeatRepo::Apply(const std::vector<HeatEntry>& entries, const std::vector<std::string>& deletes) {
  if (entries.empty() && deletes.empty()) return Ok();
  auto batch = db_->NewBatch();
  if (!batch) return Fail(batch.error());
  // The batch closes itself on every way out (its destructor drops what was not committed).
  for (const auto& e : entries) {
    if (e.Key.empty()) continue;
    auto value = MarshalHeatEntry(e);
    if (!value) return Fail(codedError(value.error(), fmt::format("marshal heat entry {}", e.Key)));
    TRY(batch->Set(BuildFileHeatKey(e.Key), *value));
  }
  // Deletions are added after the sets, so the order within the batch matters for a key found in
  // both lists.
  for (const auto& key : deletes) {
    if (key.empty()) continue;
    TRY(batch->Delete(BuildFileHeatKey(key)));
  }
  auto committed = batch->Commit(true);
  (void)batch->Close();  // the commit's answer is what counts; closing only releases the batch
  return committed;
}

}  // namespace pelora::storage
