#include "documents/extract/ppt_reader.h"

#include <algorithm>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/legacy_text.h"

namespace pelora::documents {

namespace {

constexpr int kMaxDepth = 16;
constexpr uint16_t kTextCharsAtom = 0x0FA0, kTextBytesAtom = 0x0FA8;

uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(le16(s, at)) | (static_cast<uint32_t>(le16(s, at + 2)) << 16);
}

}  // namespace

std::string cleanPptText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 32) {
      out.push_back(ch);
    } else if (c == 13 || c == 11 || c == 10) {
      out.push_back('\n');
    } else if (c == 7 || c == 9) {
      out.push_back('\t');
    }
  }
  return out;
}

void walkPptRecords(std::string_view stream, uint64_t start, uint64_t end, legacyTextBuffer& out, int depth) {
  end = std::min<uint64_t>(end, stream.size());
  uint64_t pos = start;
  while (pos + 8 <= end) {
    const uint16_t verInst = le16(stream, pos);
    const uint16_t type = le16(stream, pos + 2);
    const uint64_t len = le32(stream, pos + 4);
    const uint64_t body = pos + 8;
    if (body + len > end) return;
    if ((verInst & 0x0F) == 0x0F) {
      if (depth < kMaxDepth) walkPptRecords(stream, body, body + len, out, depth + 1);
    } else if (type == kTextCharsAtom || type == kTextBytesAtom) {
      const std::string_view bytes = stream.substr(body, len);
      auto emit = [&](std::string_view piece) {
        out.write(cleanPptText(piece));
        return !out.full();
      };
      if (type == kTextCharsAtom) {
        decodeUTF16LEPieces(bytes, emit);
      } else {
        decodeGBKPieces(bytes, emit);
      }
      if (out.hasText()) out.write("\n");
    }
    pos = body + len;
    if (out.full()) return;
  }
}

Result<std::string> extractPptFromCFB(const cfbReader& cfb) {
  auto streamed = cfb.stream("PowerPoint Document");
  if (!streamed) return Fail(Wrap(streamed.error(), "ppt"));
  const std::string data = std::move(*streamed);
  if (data.size() < 8) return Fail(ErrNoExtractableText);
  legacyTextBuffer out;
  walkPptRecords(data, 0, data.size(), out, 0);
  return std::move(out).finish();
}

Result<std::string> extractPptBinary(const std::string& path) {
  TRY(checkLegacyRawSize(path));
  auto file = TRY(FileReaderAt::Open(path));
  auto cfb = openCFB(file, file.Size());
  if (!cfb) return Fail(Wrap(cfb.error(), "ppt container"));
  return extractPptFromCFB(*cfb);
}

}  // namespace pelora::documents
