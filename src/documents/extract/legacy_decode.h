// The text decoders of the 97-2003 office and RTF readers. 8-bit text inside these documents is
// decoded with the code page the document declares (a workbook's CODEPAGE record, an RTF file's
// \ansicpg and font charsets, a Word file's language); GBK (code page 936) only where the document
// declares it or declares nothing: the documents this program meets without a declaration are
// Chinese, and guessing a code page from short runs of text picks wrong more often than right.
//
// Both functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pelora::documents {

// UTF-16LE bytes as UTF-8: an odd last byte is dropped, surrogate pairs are joined and unpaired
// halves become U+FFFD. Empty input gives "".
std::string decodeUTF16LE(std::string_view bytes);

// GBK bytes as UTF-8 (the byte 0x80 is the euro sign). All-ASCII input comes back unchanged; a byte
// that does not start a valid GBK character becomes U+FFFD and decoding goes on with the next byte;
// should the decoder fail or give nothing, each byte becomes the character of the same number.
std::string decodeGBK(std::string_view bytes);

// 8-bit bytes under a Windows code page: 0 (none declared) and 936 are GBK, 1200 (a BIFF8 workbook's
// "Unicode", whose 8-bit strings are the low bytes of UTF-16) and 28591 are Latin-1, 32768 the Mac's
// Roman; others as ICU knows them ("cp<n>"). A code page ICU does not know decodes as Windows-1252.
std::string decodeCodepage(std::string_view bytes, int codepage);

// The same decoders in pieces of bounded size, for long runs: `emit` gets the UTF-8 text piece by
// piece (the pieces joined are the text the whole-run decoder gives) and answers false to stop early.
using TextPieceFn = std::function<bool(std::string_view)>;
void decodeUTF16LEPieces(std::string_view bytes, const TextPieceFn& emit);
void decodeGBKPieces(std::string_view bytes, const TextPieceFn& emit);
void decodeCodepagePieces(std::string_view bytes, int codepage, const TextPieceFn& emit);

// The Windows code page of an RTF font charset (\fcharset), or 0 for the ANSI and default charsets,
// which take the document's own code page.
int codepageOfCharset(int charset);

// Little-endian 16- and 32-bit values at byte `at` of `s`; the caller has checked that they fit.
inline uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
inline uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(le16(s, at)) | (static_cast<uint32_t>(le16(s, at + 2)) << 16);
}

// Appends the UTF-8 form of `c` to `out`; a surrogate half or a value beyond U+10FFFF is U+FFFD.
void appendUtf8(std::string& out, char32_t c);

}  // namespace pelora::documents
