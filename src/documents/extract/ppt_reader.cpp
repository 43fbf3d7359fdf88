#include "documents/extract/ppt_reader.h"

#include <algorithm>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/extract.h"
#include "documents/extract/legacy_text.h"
#include "documents/extract/text_limiter.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

constexpr int kMaxDepth = 16;
constexpr uint16_t kTextCharsAtom = 0x0FA0, kTextBytesAtom = 0x0FA8;
constexpr uint16_t kSlide = 0x03EE, kSlideAtom = 0x03EF, kNotes = 0x03F0, kNotesAtom = 0x03F1, kMainMaster = 0x03F8,
                   kHandout = 0x0FC9;
// Layouts of the slide atom that belong to masters: the title master, the slide master, the notes
// master and the handout master.
constexpr uint32_t kTitleMasterLayout = 2, kMasterLayout = 3, kNotesMasterLayout = 4, kHandoutLayout = 6;

// Masters hold the placeholder texts of a layout ("Click to edit the title text format") that no
// slide shows: their containers are passed over. A slide container is a master when its slide atom
// names a master layout; a notes container is the notes master when it belongs to no slide.
bool isMaster(std::string_view stream, uint16_t type, uint64_t body, uint64_t end) {
  if (type == kMainMaster || type == kHandout) return true;
  if (type != kSlide && type != kNotes) return false;
  if (body + 8 > end) return false;
  const uint16_t child = le16(stream, body + 2);
  const uint64_t len = le32(stream, body + 4);
  if (body + 8 + len > end || len < 4) return false;
  const uint32_t first = le32(stream, body + 8);
  if (type == kSlide && child == kSlideAtom) {
    return first == kTitleMasterLayout || first == kMasterLayout || first == kNotesMasterLayout ||
           first == kHandoutLayout;
  }
  return type == kNotes && child == kNotesAtom && first == 0;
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

namespace {

// The walk's state: the buffer, and whether it holds a character other than white space yet (it only
// grows, so the answer, once yes, stays yes).
struct pptWalk {
  TextLimiter& out;
  bool seen;
};

bool holdsNonSpace(std::string_view s) { return !text::TrimSpace(s).empty(); }

void walk(std::string_view stream, uint64_t start, uint64_t end, pptWalk& w, int depth) {
  end = std::min<uint64_t>(end, stream.size());
  uint64_t pos = start;
  while (pos + 8 <= end) {
    const uint16_t verInst = le16(stream, pos);
    const uint16_t type = le16(stream, pos + 2);
    const uint64_t len = le32(stream, pos + 4);
    const uint64_t body = pos + 8;
    if (body + len > end) return;
    if ((verInst & 0x0F) == 0x0F) {
      if (depth < kMaxDepth && !isMaster(stream, type, body, body + len)) walk(stream, body, body + len, w, depth + 1);
    } else if (type == kTextCharsAtom || type == kTextBytesAtom) {
      const std::string_view bytes = stream.substr(body, len);
      auto emit = [&](std::string_view piece) {
        const std::string clean = cleanPptText(piece);
        w.out.Write(clean);
        if (!w.seen) w.seen = holdsNonSpace(clean);
        return !w.out.Full();
      };
      if (type == kTextCharsAtom) {
        decodeUTF16LEPieces(bytes, emit);
      } else {
        decodeGBKPieces(bytes, emit);
      }
      if (w.seen) w.out.Write("\n");
    }
    pos = body + len;
    if (w.out.Full()) return;
  }
}

}  // namespace

void walkPptRecords(std::string_view stream, uint64_t start, uint64_t end, TextLimiter& out, int depth) {
  pptWalk w{out, holdsNonSpace(out.str())};
  walk(stream, start, end, w, depth);
}

Result<std::string> extractPptFromCFB(const cfbReader& cfb) {
  auto streamed = cfb.stream("PowerPoint Document");
  if (!streamed) return Fail(Wrap(streamed.error(), "ppt"));
  const std::string data = std::move(*streamed);
  if (data.size() < 8) return Fail(ErrNoExtractableText);
  TextLimiter out;
  walkPptRecords(data, 0, data.size(), out, 0);
  return trimmedLegacyText(out);
}

Result<std::string> extractPptBinary(const std::string& path) {
  TRY(checkOfficeRawSize(path));
  auto file = TRY(FileReaderAt::Open(path));
  auto cfb = openCFB(file, file.Size());
  if (!cfb) return Fail(Wrap(cfb.error(), "ppt container"));
  return extractPptFromCFB(*cfb);
}

}  // namespace pelora::documents
