/*
 * Turns a Word 97-2003 file into plain text. The header fields at the start of the "WordDocument"
 * stream give offsets and character counts, and the piece table in the table stream maps character
 * positions to byte ranges of "WordDocument". Those ranges are decoded in parts, passed through a
 * WordTextCleaner and collected in one TextLimiter, which ends the walk once it is full. When no
 * pieces can be read, the text is taken as one contiguous run at fcMin instead.
 */
#include "documents/extract/doc_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/extract.h"
#include "documents/extract/legacy_text.h"
#include "documents/extract/text_limiter.h"

namespace pelora::documents {

namespace {

// Decodes a run into the buffer part by part, so that a long run never stands decoded whole in
// memory and reading stops once the buffer is full. `codepage` below 0: UTF-16LE.
void writeRun(TextLimiter& out, WordTextCleaner& cleaner, std::string_view run, int codepage) {
  // The false returned on a full buffer is what makes the decoders stop. The cleaner outlives the
  // parts, so a field cut by a part boundary keeps its state.
  auto emit = [&](std::string_view piece) {
    out.Write(cleaner.Clean(piece));
    return !out.Full();
  };
  if (codepage >= 0) {
    decodeCodepagePieces(run, codepage, emit);
  } else {
    decodeUTF16LEPieces(run, emit);
  }
}

}  // namespace

std::string WordTextCleaner::Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == 19) {  // field begin: its instruction follows
      // in_instruction_ equals the number of true entries in fields_, so text is kept only while
      // no enclosing field is in its instruction. The bytes 19 "DATE" 20 "5 May" 21 leave "5 May".
      fields_.push_back(true);
      ++in_instruction_;
    } else if (c == 20) {  // separator: the result follows
      // A stray separator, or a second one in the same field, changes nothing; without the back()
      // test the unsigned counter could drop below zero.
      if (!fields_.empty() && fields_.back()) {
        fields_.back() = false;
        --in_instruction_;
      }
    } else if (c == 21) {  // field end
      if (!fields_.empty()) {
        // A field may end without a separator. Its count must be given back here, or the rest of
        // the story would be dropped as instruction text.
        if (fields_.back()) --in_instruction_;
        fields_.pop_back();
      }
    } else if (in_instruction_ > 0) {
      continue;
    } else if (c >= 32) {
      out.push_back(ch);
    } else if (c == 7 || c == 9) {
      out.push_back('\t');
    } else if (c >= 10 && c <= 14) {
      out.push_back('\n');
    }
  }
  return out;
}

std::string cleanWordText(std::string_view text) { return WordTextCleaner().Clean(text); }

int wordCodepage(uint16_t lid) {
  switch (lid) {
    case 0: case 0x0804: case 0x1004: return 936;
    case 0x0404: case 0x0C04: case 0x1404: return 950;
    case 0x0411: return 932;
    case 0x0412: return 949;
    default: return 1252;
  }
}

Result<std::vector<docPiece>> parseDocPieces(std::string_view table, uint32_t fcClx, uint32_t lcbClx) {
  // The sum is made in 64 bits because two large 32-bit fields would wrap and pass the range
  // check.
  const uint64_t end = static_cast<uint64_t>(fcClx) + lcbClx;
  if (lcbClx == 0 || table.size() < end) return Fail("doc: clx out of range");
  uint64_t pos = fcClx;
  while (pos < end && table[pos] == 0x01) {
    if (end - pos < 3) return Fail("doc: truncated prc");
    // Skips one block: a tag byte, a two-byte size and that many bytes. A size of 10 moves pos by
    // 13.
    pos += 3 + static_cast<uint64_t>(le16(table, pos + 1));
  }
  if (pos >= end || table[pos] != 0x02 || end - pos < 5) return Fail("doc: missing pcdt");
  const uint64_t declared = le32(table, pos + 1);
  const uint64_t start = pos + 5;
  const std::string_view data = table.substr(start, std::min(end - start, declared));
  if (data.size() < 16) return Fail("doc: plc too short");

  // n pieces take n + 1 four-byte positions followed by n eight-byte descriptors, 12n + 4 bytes
  // together. 28 bytes give n = 2, with the descriptors at byte 12.
  const size_t n = (data.size() - 4) / 12;
  const size_t descriptors = 4 * (n + 1);
  std::vector<docPiece> pieces;
  pieces.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t raw = le32(data, descriptors + 8 * i + 2);
    docPiece p;
    p.cpStart = le32(data, 4 * i);
    p.cpEnd = le32(data, 4 * (i + 1));
    p.compressed = (raw & 0x40000000u) != 0;
    const uint32_t value = raw & 0x3FFFFFFFu;
    // Bit 30 marks one-byte text, whose offset is stored doubled: raw 0x40000800 gives value 0x800
    // and byte offset 0x400.
    p.fc = p.compressed ? value / 2 : value;
    pieces.push_back(p);
  }
  return pieces;
}

Result<std::string> extractDocFromCFB(const cfbReader& cfb, std::string_view baseName) {
  auto streamed = cfb.stream("WordDocument");
  if (!streamed) return Fail(Wrap(streamed.error(), "doc"));
  const std::string wd = std::move(*streamed);
  // This minimum also covers the fixed header reads below, the last of which ends at byte 426.
  if (wd.size() < 512) return Failf("doc: WordDocument stream too short ({})", wd.size());
  const uint16_t ident = le16(wd, 0);
  if (ident != 0xA5EC && ident != 0xA5DC) return Failf("doc: bad FIB magic 0x{:04X}", ident);
  const uint16_t flags = le16(wd, 10);
  if (flags & 0x0100) return Fail(Error::WithCause(fmt::format("{}: {}", errDocumentEncrypted.Text(), baseName), errDocumentEncrypted));
  const uint64_t fcMin = le32(wd, 24);
  const uint64_t ccpText = le32(wd, 76);
  const uint32_t fcClx = le32(wd, 418);
  const uint32_t lcbClx = le32(wd, 422);
  const int codepage = wordCodepage(le16(wd, 6));

  std::vector<docPiece> pieces;
  if (lcbClx > 0) {
    auto table = cfb.stream((flags & 0x0200) ? "1Table" : "0Table");
    // A missing table stream or a malformed piece table is not an error here: pieces stays empty
    // and the contiguous branch below runs.
    if (table) {
      auto parsed = parseDocPieces(*table, fcClx, lcbClx);
      if (parsed) pieces = std::move(*parsed);
    }
  }

  TextLimiter out;
  const uint64_t size = wd.size();
  // Writes the characters [from, to) of the character stream: one story.
  auto writeRange = [&](uint64_t from, uint64_t to) {
    // Each story starts with a fresh cleaner, so a field left open in the main text cannot swallow
    // the text boxes.
    WordTextCleaner cleaner;
    for (const docPiece& p : pieces) {
      if (out.Full()) return;
      const uint64_t start = std::max<uint64_t>(p.cpStart, from);
      const uint64_t end = std::min<uint64_t>(p.cpEnd, to);
      // Also passes over pieces whose end lies before their start, which keeps the subtractions
      // below from wrapping.
      if (end <= start) continue;
      const uint64_t skip = start - p.cpStart;
      const uint64_t k = end - start;
      // For a two-byte piece covering 100 to 200 and a range starting at 150, skip is 50, so
      // reading starts 100 bytes past fc and takes 100 bytes.
      const uint64_t at = p.fc + (p.compressed ? skip : 2 * skip);
      const uint64_t bytes = p.compressed ? k : 2 * k;
      // A piece reaching past the stream is left out whole, and later pieces are still read.
      if (at + bytes > size) continue;
      writeRun(out, cleaner, std::string_view(wd).substr(at, bytes), p.compressed ? codepage : -1);
    }
  };
  if (!pieces.empty()) {
    if (ccpText > 0) {
      writeRange(0, ccpText);
      // The text boxes' story follows those of the footnotes, headers, comments and endnotes.
      uint64_t before = ccpText;
      // Positions run on from story to story, so the counts add up to the start: 1000 main
      // characters and 50 in the next story put the text boxes at 1050 if the other counts are 0.
      for (size_t at : {80, 84, 88, 92, 96}) before += le32(wd, at);
      const uint64_t ccpTxbx = le32(wd, 100);
      if (ccpTxbx > 0 && !out.Full()) {
        out.WriteByte('\n');
        writeRange(before, before + ccpTxbx);
      }
    } else {
      writeRange(0, UINT64_MAX);
    }
  } else {
    WordTextCleaner cleaner;
    if (ccpText == 0 || fcMin == 0 || fcMin >= size) return Fail(ErrNoExtractableText);
    if (fcMin + 2 * ccpText <= size) {
      writeRun(out, cleaner, std::string_view(wd).substr(fcMin, 2 * ccpText), -1);
    } else if (fcMin + ccpText <= size) {
      writeRun(out, cleaner, std::string_view(wd).substr(fcMin, ccpText), codepage);
    } else {
      return Fail(ErrNoExtractableText);
    }
  }
  return trimmedLegacyText(out);
}

Result<std::string> extractDocBinary(const std::string& path) {
  TRY(checkOfficeRawSize(path));
  auto file = TRY(FileReaderAt::Open(path));
  auto cfb = openCFB(file, file.Size());
  if (!cfb) return Fail(Wrap(cfb.error(), "doc container"));
  return extractDocFromCFB(*cfb, baseName(path));
}

}  // namespace pelora::documents
