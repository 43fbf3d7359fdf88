/*
 * Converts the one-byte, double-byte and UTF-16LE text of legacy documents to UTF-8, either as a
 * whole string or in pieces handed to a callback that returns false to stop. Pure ASCII input is
 * passed on unchanged without touching ICU. Other code-page text goes through convStream with a
 * converter cached per thread, and a Latin-1 reading takes over when that conversion yields
 * nothing. The converters are reused between calls, so convStream resets them before each run.
 */
#include "documents/extract/legacy_decode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/text.h"

namespace pelora::documents {

void appendUtf8(std::string& out, char32_t c) { out += text::EncodeUtf8(c); }

std::string decodeUTF16LE(std::string_view bytes) {
  std::string out;
  // An odd last byte is no full unit and is ignored.
  const size_t units = bytes.size() / 2;
  out.reserve(units + units / 2);
  auto unit = [&](size_t i) {
    // The casts to uint8_t matter: a plain char of 0x80 or more may be negative, and its sign bits
    // would spoil the other half of the unit.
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
        // Each half carries ten bits above the base. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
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
  // The reasons up to UCNV_IRREGULAR describe bad input; the later ones are notices about the
  // converter itself.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar kRepl = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kRepl, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr openConverter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &status);
  if (U_FAILURE(status) || c == nullptr) return ConverterPtr();
  ucnv_setToUCallBack(c, toUReplacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    ucnv_close(c);
    return ConverterPtr();
  }
  return ConverterPtr(c);
}

// One converter per thread: opening one costs more than decoding a short cell text.
UConverter* gbkConverter() {
  // A failed opening is cached too: the pointer stays null for the life of the thread, and the
  // callers fall back to Latin-1.
  thread_local ConverterPtr conv = openConverter("windows-936");
  return conv.get();
}

// The converter of a code page other than GBK, one per thread and code page; Windows-1252 for a
// code page ICU does not know.
UConverter* codepageConverter(int codepage) {
  thread_local std::vector<std::pair<int, ConverterPtr>> convs;
  for (auto& [cp, conv] : convs)
    if (cp == codepage) return conv.get();
  std::string name = codepage == 32768 || codepage == 10000 ? "macintosh" : "cp" + std::to_string(codepage);
  if (codepage >= 1250 && codepage <= 1258) name = "windows-" + std::to_string(codepage);
  ConverterPtr conv = openConverter(name.c_str());
  // The substitute is stored under the requested number, so an unknown code page is not looked up
  // in ICU again while its slot lasts.
  if (!conv) conv = openConverter("windows-1252");
  // The raw pointer is taken before the move. It stays valid when the vector grows, because the
  // converter itself does not move.
  UConverter* raw = conv.get();
  // At most 16 converters are held per thread. After that the last slot is overwritten and its
  // converter closed, so a returned pointer must not be kept across a later call.
  if (convs.size() < 16) convs.emplace_back(codepage, std::move(conv));
  else convs.back() = {codepage, std::move(conv)};
  return raw;
}

std::string latin1(std::string_view bytes) {
  std::string out;
  // Bytes from 0x80 up take two bytes in UTF-8, so twice the input is the upper bound.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendUtf8(out, b);
  return out;
}

}  // namespace

namespace {

// The unit count of one piece. It also sizes convStream's stack buffer, which at two bytes a unit
// takes 64 KiB, so raising it costs stack.
constexpr size_t kPieceUnits = 32768;

bool allAscii(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (b >= 0x80) return false;
  }
  return true;
}

// Streams `bytes` through `conv`; false when the converter is unavailable or fails (the pieces
// emitted so far stay emitted).
bool convStream(UConverter* conv, std::string_view bytes, const TextPieceFn& emit) {
  if (conv == nullptr) return false;
  // An earlier call may have stopped halfway and left pending characters in the shared converter;
  // they would otherwise appear at the start of this text.
  ucnv_reset(conv);
  UChar units[kPieceUnits];
  const char* src = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  std::string out;
  char16_t high = 0;  // a high surrogate left at the end of the previous piece
  for (;;) {
    UChar* dst = units;
    UErrorCode status = U_ZERO_ERROR;
    // The flush flag is true from the first call because src to end is the entire input. A
    // character cut short at the end is thus reported to the callback instead of being held back.
    ucnv_toUnicode(conv, &dst, units + kPieceUnits, &src, end, nullptr, true, &status);
    // A full buffer is the normal sign that more output follows; ICU has advanced src, so the next
    // round continues from there.
    const bool more = status == U_BUFFER_OVERFLOW_ERROR;
    if (U_FAILURE(status) && !more) return false;
    out.clear();
    for (const UChar* p = units; p < dst; ++p) {
      const char16_t u = *p;
      // A high surrogate waits here for its partner, even across two buffers. If another unit
      // follows, U+FFFD is written for the lone half and that unit is then handled normally.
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
    // Stopping at the callback's wish counts as success, so the callers do not start their Latin-1
    // fallback.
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
    // The high byte of the last unit shows whether it is the first half of a pair. If so, the
    // piece grows by one unit, to at most 32769, and takes in the unit that follows.
    if (pos + len < even && hi >= 0xD8 && hi <= 0xDB) len += 2;
    if (!emit(decodeUTF16LE(bytes.substr(pos, len)))) return;
    pos += len;
  }
}

void decodeGBKPieces(std::string_view bytes, const TextPieceFn& emit) {
  if (bytes.empty()) return;
  // ASCII bytes are the same in GBK and UTF-8, so slices of the input can be emitted directly and
  // cut anywhere.
  if (allAscii(bytes)) {
    for (size_t pos = 0; pos < bytes.size(); pos += kPieceUnits) {
      if (!emit(bytes.substr(pos, kPieceUnits))) return;
    }
    return;
  }
  bool emitted = false;
  const bool ok = convStream(gbkConverter(), bytes, [&](std::string_view piece) {
    emitted = true;
    return emit(piece);
  });
  // The fallback runs only if nothing has been emitted; after a partial conversion it would repeat
  // text the receiver already has.
  if (!ok && !emitted) emit(latin1(bytes));
}

std::string decodeGBK(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (allAscii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const bool ok = convStream(gbkConverter(), bytes, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!ok || out.empty()) return latin1(bytes);
  return out;
}

namespace {

bool isGbk(int codepage) { return codepage == 0 || codepage == 936; }
bool isLatin1(int codepage) { return codepage == 1200 || codepage == 28591; }

}  // namespace

std::string decodeCodepage(std::string_view bytes, int codepage) {
  if (isGbk(codepage)) return decodeGBK(bytes);
  if (bytes.empty()) return {};
  if (allAscii(bytes)) return std::string(bytes);
  if (isLatin1(codepage)) return latin1(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const bool ok = convStream(codepageConverter(codepage), bytes, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!ok || out.empty()) return latin1(bytes);
  return out;
}

void decodeCodepagePieces(std::string_view bytes, int codepage, const TextPieceFn& emit) {
  if (isGbk(codepage)) return decodeGBKPieces(bytes, emit);
  if (bytes.empty()) return;
  if (codepage == 932 || codepage == 949 || codepage == 950 || codepage == 1361) {
    // The entire run is decoded in memory and emitted once, so the callback's answer has nothing
    // left to stop.
    emit(decodeCodepage(bytes, codepage));  // two-byte characters: not cut
    return;
  }
  // Single-byte code pages never join bytes: cut anywhere.
  for (size_t pos = 0; pos < bytes.size(); pos += kPieceUnits) {
    // Each slice gets its own ASCII test in decodeCodepage, so a slice without high bytes skips
    // the converter even if others need it.
    if (!emit(decodeCodepage(bytes.substr(pos, kPieceUnits), codepage))) return;
  }
}

int codepageOfCharset(int charset) {
  switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    // A charset without a row gives 0, which the decoders here treat as GBK.
    default: return 0;
  }
}

}  // namespace pelora::documents
