#include "documents/extract/doc_reader.h"

#include <fmt/format.h>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/extract.h"
#include "documents/extract/legacy_text.h"
#include "documents/extract/text_limiter.h"

namespace pelora::documents {

namespace {

// Decodes a run into the buffer part by part, so that a long run never stands decoded whole in
// memory and reading stops once the buffer is full.
void writeRun(TextLimiter& out, std::string_view run, bool gbk) {
  auto emit = [&](std::string_view piece) {
    out.Write(cleanWordText(piece));
    return !out.Full();
  };
  if (gbk) {
    decodeGBKPieces(run, emit);
  } else {
    decodeUTF16LEPieces(run, emit);
  }
}


}  // namespace

std::string cleanWordText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 32) {
      out.push_back(ch);
    } else if (c == 7 || c == 9) {
      out.push_back('\t');
    } else if (c >= 10 && c <= 14) {
      out.push_back('\n');
    }
  }
  return out;
}

Result<std::vector<docPiece>> parseDocPieces(std::string_view table, uint32_t fcClx, uint32_t lcbClx) {
  const uint64_t end = static_cast<uint64_t>(fcClx) + lcbClx;
  if (lcbClx == 0 || table.size() < end) return Fail("doc: clx out of range");
  uint64_t pos = fcClx;
  while (pos < end && table[pos] == 0x01) {
    if (end - pos < 3) return Fail("doc: truncated prc");
    pos += 3 + static_cast<uint64_t>(le16(table, pos + 1));
  }
  if (pos >= end || table[pos] != 0x02 || end - pos < 5) return Fail("doc: missing pcdt");
  const uint64_t declared = le32(table, pos + 1);
  const uint64_t start = pos + 5;
  const std::string_view data = table.substr(start, std::min(end - start, declared));
  if (data.size() < 16) return Fail("doc: plc too short");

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
    p.fc = p.compressed ? value / 2 : value;
    pieces.push_back(p);
  }
  return pieces;
}

Result<std::string> extractDocFromCFB(const cfbReader& cfb, std::string_view baseName) {
  auto streamed = cfb.stream("WordDocument");
  if (!streamed) return Fail(Wrap(streamed.error(), "doc"));
  const std::string wd = std::move(*streamed);
  if (wd.size() < 512) return Failf("doc: WordDocument stream too short ({})", wd.size());
  const uint16_t ident = le16(wd, 0);
  if (ident != 0xA5EC && ident != 0xA5DC) return Failf("doc: bad FIB magic 0x{:04X}", ident);
  const uint16_t flags = le16(wd, 10);
  if (flags & 0x0100) return Fail(Error::WithCause(fmt::format("{}: {}", errDocumentEncrypted.Text(), baseName), errDocumentEncrypted));
  const uint64_t fcMin = le32(wd, 24);
  const uint64_t ccpText = le32(wd, 76);
  const uint32_t fcClx = le32(wd, 418);
  const uint32_t lcbClx = le32(wd, 422);

  std::vector<docPiece> pieces;
  if (lcbClx > 0) {
    auto table = cfb.stream((flags & 0x0200) ? "1Table" : "0Table");
    if (table) {
      auto parsed = parseDocPieces(*table, fcClx, lcbClx);
      if (parsed) pieces = std::move(*parsed);
    }
  }

  TextLimiter out;
  const uint64_t size = wd.size();
  if (!pieces.empty()) {
    for (const docPiece& p : pieces) {
      uint64_t cpEnd = p.cpEnd;
      if (ccpText > 0) {
        if (p.cpStart >= ccpText) break;
        cpEnd = std::min<uint64_t>(cpEnd, ccpText);
      }
      if (cpEnd <= p.cpStart || out.Full()) continue;
      const uint64_t k = cpEnd - p.cpStart;
      const uint64_t bytes = p.compressed ? k : 2 * k;
      if (p.fc + bytes > size) continue;
      const std::string_view run = std::string_view(wd).substr(p.fc, bytes);
      writeRun(out, run, p.compressed);
    }
  } else {
    if (ccpText == 0 || fcMin == 0 || fcMin >= size) return Fail(ErrNoExtractableText);
    if (fcMin + 2 * ccpText <= size) {
      writeRun(out, std::string_view(wd).substr(fcMin, 2 * ccpText), false);
    } else if (fcMin + ccpText <= size) {
      writeRun(out, std::string_view(wd).substr(fcMin, ccpText), true);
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
