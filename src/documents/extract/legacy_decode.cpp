#include "documents/extract/legacy_decode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <memory>

#include "runtime/text.h"

namespace pelora::documents {

void appendUtf8(std::string& out, char32_t c) { out += text::EncodeUtf8(c); }

std::string decodeUTF16LE(std::string_view bytes) {
  std::string out;
  const size_t units = bytes.size() / 2;
  out.reserve(units + units / 2);
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                 (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(out, u);  // an unpaired half comes out as U+FFFD
  }
  return out;
}

namespace {

// Every byte that does not start a valid character (illegal, unassigned or cut short) becomes one
// U+FFFD; ICU's own substitute would give U+001A for some single bytes.
void toUReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar kRepl = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kRepl, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// One converter per thread: opening one costs more than decoding a short cell text.
UConverter* gbkConverter() {
  thread_local std::unique_ptr<UConverter, ConverterCloser> conv = [] {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* c = ucnv_open("windows-936", &status);
    if (U_FAILURE(status)) return std::unique_ptr<UConverter, ConverterCloser>();
    ucnv_setToUCallBack(c, toUReplacement, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
      ucnv_close(c);
      return std::unique_ptr<UConverter, ConverterCloser>();
    }
    return std::unique_ptr<UConverter, ConverterCloser>(c);
  }();
  return conv.get();
}

std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendUtf8(out, b);
  return out;
}

}  // namespace

namespace {

constexpr size_t kPieceUnits = 32768;

bool allAscii(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (b >= 0x80) return false;
  }
  return true;
}

// Streams `bytes` through the GBK converter; false when the converter is unavailable or fails (the
// pieces emitted so far stay emitted).
bool gbkStream(std::string_view bytes, const TextPieceFn& emit) {
  UConverter* conv = gbkConverter();
  if (conv == nullptr) return false;
  ucnv_reset(conv);
  UChar units[kPieceUnits];
  const char* src = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  std::string out;
  char16_t high = 0;  // a high surrogate left at the end of the previous piece
  for (;;) {
    UChar* dst = units;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(conv, &dst, units + kPieceUnits, &src, end, nullptr, true, &status);
    const bool more = status == U_BUFFER_OVERFLOW_ERROR;
    if (U_FAILURE(status) && !more) return false;
    out.clear();
    for (const UChar* p = units; p < dst; ++p) {
      const char16_t u = *p;
      if (high != 0) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
          high = 0;
          continue;
        }
        appendUtf8(out, 0xFFFD);
        high = 0;
      }
      if (u < 0x80) {
        out.push_back(static_cast<char>(u));
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        high = u;
      } else {
        appendUtf8(out, u);
      }
    }
    if (!more && high != 0) appendUtf8(out, 0xFFFD);
    if (!out.empty() && !emit(out)) return true;
    if (!more) return true;
  }
}

}  // namespace

void decodeUTF16LEPieces(std::string_view bytes, const TextPieceFn& emit) {
  size_t pos = 0;
  const size_t even = bytes.size() & ~size_t{1};
  while (pos < even) {
    size_t len = std::min(even - pos, 2 * kPieceUnits);
    // Never split a surrogate pair between two pieces.
    const unsigned char hi = static_cast<unsigned char>(bytes[pos + len - 1]);
    if (pos + len < even && hi >= 0xD8 && hi <= 0xDB) len += 2;
    if (!emit(decodeUTF16LE(bytes.substr(pos, len)))) return;
    pos += len;
  }
}

void decodeGBKPieces(std::string_view bytes, const TextPieceFn& emit) {
  if (bytes.empty()) return;
  if (allAscii(bytes)) {
    for (size_t pos = 0; pos < bytes.size(); pos += kPieceUnits) {
      if (!emit(bytes.substr(pos, kPieceUnits))) return;
    }
    return;
  }
  bool emitted = false;
  const bool ok = gbkStream(bytes, [&](std::string_view piece) {
    emitted = true;
    return emit(piece);
  });
  if (!ok && !emitted) emit(latin1(bytes));
}

std::string decodeGBK(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (allAscii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const bool ok = gbkStream(bytes, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!ok || out.empty()) return latin1(bytes);
  return out;
}

}  // namespace pelora::documents
