// Text decoding for the notes tool's imports and the repair of misread text.
//
// DecodeTextFileEx guesses the encoding of a file's bytes (byte-order marks, UTF-16 by its zero
// bytes, UTF-8, then the legacy CJK code pages scored by how plausible their text reads) and says
// whether the guess is confident. DecodeBytesWith decodes with a named encoding or with that guess.
// DemojibakeText finds, line by line, runs of characters that are UTF-8 bytes shown as GBK
// characters and turns them back into the text they were.
//
// The legacy converters are ICU's, picked to match the web's encoding tables: GB18030 for every GB
// name, Big5-HKSCS for Big5, Windows-31J for Shift_JIS, Windows-949 for EUC-KR. Bytes a decoder
// cannot map become U+FFFD; decoding never fails on bad bytes.
//
// Every function is pure apart from one process-wide cache of GBK bytes per character, which has its
// own lock: all of them are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::tool_runtime::textdecode {

struct DecodedText {
  std::string text;      // UTF-8
  std::string encoding;  // the name answered
  bool confident = false;
};

// Guesses the encoding of `bytes` and decodes them. Names answered: "UTF-8", "UTF-16LE",
// "UTF-16BE", "GB18030", "Big5", "Shift_JIS", "EUC-KR". Never fails: bytes no candidate reads
// plausibly come back as UTF-8 with one U+FFFD per invalid run, not confident.
DecodedText DecodeTextFileEx(std::string_view bytes);

// Decodes `bytes` with `name` (trimmed, any case): "" or "auto" guesses (confidence dropped);
// "UTF-8" drops a leading byte-order mark and turns each invalid run into one U+FFFD; "UTF-16LE",
// "UTF-16BE"; the legacy names GBK, GB2312, GB18030, GB-18030, BIG5, BIG-5, SJIS, SHIFT-JIS,
// SHIFT_JIS, EUCKR, EUC-KR, which answer `name` exactly as given. Any other name fails with
// "不支持的编码：<name>".
struct Decoded {
  std::string text;
  std::string encoding;
};
Result<Decoded> DecodeBytesWith(std::string_view bytes, std::string_view name);

// Repairs misread runs line by line; answers the text and the number of runs repaired. A text with
// nothing to repair comes back unchanged with 0.
struct Demojibaked {
  std::string text;
  int repairs = 0;
};
Demojibaked DemojibakeText(std::string_view text);

// How plausible `text` reads as natural text, from 0 to 1 (0 when it holds nothing to count).
double TextPlausibility(std::string_view text);

// ---- Pieces, exposed for tests ----

// "UTF-16LE", "UTF-16BE" or "" from the zero bytes at even and odd offsets (8 bytes at least).
std::string SniffUTF16(std::string_view bytes);
// UTF-16 in the given order; a leading FF FE or FE FF is dropped; unpaired halves and a trailing odd
// byte become U+FFFD.
std::string DecodeUTF16(std::string_view bytes, bool big_endian);
// The GBK bytes of `c` (GBK encoder, then GB18030), cached; "" when neither can encode it or for
// U+FFFD.
std::string GbkBytesOf(char32_t c);
// True when `bytes` follow UTF-8 bit patterns, only the last sequence possibly cut short.
bool Utf8Extendable(std::string_view bytes);
// The length of the longest valid UTF-8 prefix of `bytes`.
size_t ValidUTF8PrefixLen(std::string_view bytes);
// The ICU converter behind a legacy name ("" for a name it does not know).
std::string LegacyConverterFor(std::string_view name);

}  // namespace pelora::tool_runtime::textdecode
