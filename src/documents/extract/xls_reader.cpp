/*
 * Turns the workbook stream of a compound file into plain text in one forward pass over its
 * records. extractXlsBinary opens the container, extractXlsFromCFB picks the stream and loops, and
 * handleRecord decodes each record and writes its cells to the TextLimiter. The loop and parseSST
 * pull from the same biffIter, so the records that continue the string table are used up before
 * the loop goes on. Order matters: the code page and the shared strings must be met before the
 * cells that need them, and a formula's text arrives in a later record.
 */
#include "documents/extract/xls_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/extract.h"
#include "documents/extract/legacy_text.h"
#include "documents/extract/text_limiter.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

constexpr uint16_t kCodepage = 0x0042, kFormula = 0x0006, kContinue = 0x003C, kMulRk = 0x00BD, kRString = 0x00D6,
                   kSst = 0x00FC, kLabelSst = 0x00FD, kNumber = 0x0203, kLabel = 0x0204,
                   kBoolErr = 0x0205, kString = 0x0207, kRk = 0x027E, kBof = 0x0809;
constexpr uint32_t kMaxSstCount = 4194304;

double leDouble(std::string_view s, size_t at) {
  uint64_t bits = le32(s, at) | (static_cast<uint64_t>(le32(s, at + 4)) << 32);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Bit 1 chooses a signed 30-bit integer over the top 30 bits of a double whose other bits are
// zero; bit 0 then divides by 100. 0x134B is 4939: shifted right by two it gives 1234, and with
// bit 0 set 12.34. 0x3FF00000 has neither flag and gives 1.
double rkNumber(uint32_t rk) {
  double v;
  if (rk & 0x02) {
    // The cast to signed comes before the shift so that the sign is kept: 0xFFFFFFFE gives -1.
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (rk & 0x01) v /= 100;
  return v;
}

// `body` points into the stream's bytes, which must outlive the record.
struct biffRecord {
  uint16_t type;
  std::string_view body;
};

// The record stream and the read position.
struct biffIter {
  std::string_view data;
  size_t pos = 0;
  // The next whole record; nullopt at the end or when a record's stated length runs past the end.
  std::optional<biffRecord> next() {
    // `pos` moves only past whole records, so it never exceeds the size and the subtraction cannot
    // wrap. After a failure it stays put, and a further call fails again.
    if (data.size() - pos < 4) return std::nullopt;
    const uint16_t type = le16(data, pos);
    const size_t len = le16(data, pos + 2);
    if (data.size() - pos - 4 < len) return std::nullopt;
    biffRecord r{type, data.substr(pos + 4, len)};
    pos += 4 + len;
    return r;
  }
};

// Reads the shared-string table across the SST record and the CONTINUE records after it.
class sstCursor {
 public:
  sstCursor(biffIter& it, std::string_view first, int codepage)
      : it_(it), seg_(first), pos_(8), codepage_(codepage) {}

  // Moves to the next segment; false when the next record is not a CONTINUE (it is consumed).
  bool advance() {
    auto r = it_.next();
    if (!r || r->type != kContinue) return false;
    seg_ = r->body;
    pos_ = 0;
    return true;
  }
  bool byte(uint8_t& b) {
    // A loop, since a CONTINUE body may be empty. No option byte is expected here, so a number
    // split between two segments is joined from its plain bytes.
    while (pos_ >= seg_.size()) {
      if (!advance()) return false;
    }
    b = static_cast<uint8_t>(seg_[pos_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    uint8_t a, b;
    if (!byte(a) || !byte(b)) return false;
    v = static_cast<uint16_t>(a | (b << 8));
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    v = a | (static_cast<uint32_t>(b) << 16);
    return true;
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      while (pos_ >= seg_.size()) {
        if (!advance()) return false;
      }
      const uint64_t take = std::min<uint64_t>(n, seg_.size() - pos_);
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // `count` characters, starting in the current segment with width `wide`; each later segment starts
  // with an option byte that sets the width from there on.
  bool readChars(uint32_t count, bool wide, std::string& out) {
    // `count` is in characters, not bytes. With 10 narrow characters wanted and 6 bytes left, 6
    // are decoded; if the next segment's option byte is 1, the other 4 take 8 bytes there.
    while (count > 0) {
      if (pos_ >= seg_.size()) {
        if (!advance() || seg_.empty()) return false;
        wide = (static_cast<uint8_t>(seg_[0]) & 0x01) != 0;
        pos_ = 1;
        continue;
      }
      const size_t left = seg_.size() - pos_;
      if (wide) {
        const size_t n = std::min<size_t>(count, left / 2);
        out += decodeUTF16LE(seg_.substr(pos_, 2 * n));
        pos_ += 2 * n;
        count -= static_cast<uint32_t>(n);
        // Without this step a single leftover byte would give n = 0 on every turn and the loop
        // would not end.
        if (count > 0 && seg_.size() - pos_ == 1) ++pos_;  // a stray byte at the segment's end
      } else {
        const size_t n = std::min<size_t>(count, left);
        out += decodeCodepage(seg_.substr(pos_, n), codepage_);
        pos_ += n;
        count -= static_cast<uint32_t>(n);
      }
    }
    return true;
  }

 private:
  biffIter& it_;
  std::string_view seg_;
  size_t pos_;
  int codepage_;
};

// Cells refer to strings by position, so reading stops at the first string that fails instead of
// passing over it; those before it keep their indexes. Empty strings are stored for the same
// reason.
std::vector<std::string> parseSST(biffIter& it, std::string_view body, int codepage) {
  std::vector<std::string> strings;
  if (body.size() < 8) return strings;
  const uint32_t count = le32(body, 4);
  // The stated count only bounds the loop; nothing is reserved from it.
  if (count < 1 || count > kMaxSstCount) return strings;
  sstCursor cur(it, body, codepage);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t cch;
    uint8_t opt;
    uint16_t runs = 0;
    uint32_t ext = 0;
    if (!cur.u16(cch) || !cur.byte(opt)) break;
    if ((opt & 0x08) && !cur.u16(runs)) break;
    if ((opt & 0x04) && !cur.u32(ext)) break;
    std::string s;
    if (!cur.readChars(cch, (opt & 0x01) != 0, s)) break;
    // The formatting runs (4 bytes each) and the extension follow the characters. The sum is
    // 64-bit because an extension near 2^32 plus the runs would wrap in 32.
    if (!cur.skip(4 * static_cast<uint64_t>(runs) + ext)) break;
    strings.push_back(std::move(s));
  }
  return strings;
}

// The walk's row state: the row of the last cell written (-1 before the first) and the row of a
// formula whose text result is still to come.
struct xlsWalk {
  TextLimiter& out;
  int lastRow = -1;
  // Kept across unrelated records until a kString takes it or another such formula replaces it.
  std::optional<int> pendingFormulaRow;
  int codepage = 0;  // the workbook's CODEPAGE record; 0 before one is met
  void cell(int row, std::string_view text) { lastRow = emitXlsCell(out, row, lastRow, text); }
};

// Needs 12 bytes or more. The body is row, first column, six-byte entries with the number in their
// last four, and a last column: 18 bytes give n = 2, read at 6 and 12. Separators are written here
// because the whole run shares one row.
void mulrk(xlsWalk& w, std::string_view body) {
  const int row = le16(body, 0);
  if (row != w.lastRow && w.lastRow >= 0) w.out.Write("\n");
  const size_t n = (body.size() - 6) / 6;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 || row == w.lastRow) w.out.Write("\t");
    w.out.Write(formatExcelNumber(rkNumber(le32(body, 6 + 6 * i))));
  }
  w.lastRow = row;
}

void handleRecord(xlsWalk& w, biffIter& it, std::vector<std::string>& sst, const biffRecord& r) {
  const std::string_view b = r.body;
  switch (r.type) {
    case kFormula:
      if (b.size() < 14) return;
      // Two 0xFF bytes at the top of the result field mark a result that is not a number. Read as
      // a double it would be a NaN, so this test must come first.
      if (static_cast<uint8_t>(b[12]) == 0xFF && static_cast<uint8_t>(b[13]) == 0xFF) {
        w.pendingFormulaRow = le16(b, 0);
      } else {
        w.cell(le16(b, 0), formatExcelNumber(leDouble(b, 6)));
      }
      return;
    case kMulRk:
      if (b.size() >= 12) mulrk(w, b);
      return;
    case kCodepage:
      if (b.size() >= 2) w.codepage = le16(b, 0);
      return;
    case kRString:
    case kLabel:
      // Nine is the six bytes of cell header plus the three that decodeBiffString needs.
      if (b.size() >= 9) w.cell(le16(b, 0), decodeBiffString(b.substr(6), w.codepage));
      return;
    case kSst:
      // Replaces the table, decoded with the code page known at this point; a later CODEPAGE
      // record does not change it.
      if (b.size() >= 8) sst = parseSST(it, b, w.codepage);
      return;
    case kLabelSst:
      if (b.size() >= 10) {
        const uint32_t idx = le32(b, 6);
        if (idx < sst.size()) w.cell(le16(b, 0), sst[idx]);
      }
      return;
    case kNumber:
      if (b.size() >= 14) w.cell(le16(b, 0), formatExcelNumber(leDouble(b, 6)));
      return;
    case kBoolErr:
      // A nonzero b[7] marks an error value, which writes nothing.
      if (b.size() >= 8 && b[7] == 0) w.cell(le16(b, 0), b[6] != 0 ? "TRUE" : "FALSE");
      return;
    case kString:
      if (w.pendingFormulaRow) {
        w.cell(*w.pendingFormulaRow, decodeBiffString(b, w.codepage));
        w.pendingFormulaRow.reset();
      }
      return;
    case kRk:
      if (b.size() >= 10) w.cell(le16(b, 0), formatExcelNumber(rkNumber(le32(b, 6))));
      return;
    default:
      return;
  }
}

}  // namespace

std::string formatExcelNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The bound keeps the cast within int64_t; negative zero comes out as "0".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  char buf[400];  // the longest fixed form of a double is 309 digits and a sign
  // Without a precision, to_chars gives the shortest digits that read back. 5e-324 takes 326
  // characters, which still fit.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string decodeBiffString(std::string_view body, int codepage) {
  if (body.size() < 3) return {};
  const uint32_t cch = le16(body, 0);
  const uint8_t opt = static_cast<uint8_t>(body[2]);
  size_t start = 3;
  if (opt & 0x08) start += 2;
  if (opt & 0x04) start += 4;
  if (body.size() < start) return {};
  const std::string_view chars = body.substr(start);
  // The count is cut to the bytes present, so a short body yields the characters it has. With
  // option byte 0x09 and a count of 3, up to 6 bytes are read from offset 5.
  if (opt & 0x01) return decodeUTF16LE(chars.substr(0, std::min<size_t>(2 * cch, chars.size())));
  return decodeCodepage(chars.substr(0, std::min<size_t>(cch, chars.size())), codepage);
}

int emitXlsCell(TextLimiter& out, int row, int lastRow, std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // NULs go first, since one beside a space would stop the trim.
  for (char c : text) {
    if (c != '\0') clean.push_back(c);
  }
  std::string_view t = text::TrimSpace(clean);
  // The old row is returned, so a blank cell leaves no separator: "a" in row 0, a blank in row 1
  // and "b" in row 2 give "a", one line feed, "b".
  if (t.empty()) return lastRow;
  if (row == lastRow) {
    out.Write("\t");
  } else if (lastRow >= 0) {
    out.Write("\n");
  }
  out.Write(t);
  return row;
}

Result<std::string> extractXlsFromCFB(const cfbReader& cfb) {
  auto streamed = cfb.stream(cfb.hasStream("Workbook") ? "Workbook" : "Book");
  if (!streamed) return Fail(Wrap(streamed.error(), "xls"));
  // The iterator and its records are views into this string, so it must live until the walk ends.
  const std::string data = std::move(*streamed);
  if (data.size() < 4) return Fail(ErrNoExtractableText);
  // Only a stream that opens with this record type has its version checked; version 0x0500 is
  // refused, while a stream starting otherwise is walked as it is.
  if (le16(data, 0) == kBof) {
    // A BOF too short to hold its version is not a BIFF8 BOF either.
    const uint16_t version = data.size() >= 6 ? le16(data, 4) : 0;
    if (version != 0x0600) return Failf("xls: unsupported BIFF version 0x{:04X}", version);
  }
  TextLimiter out;
  xlsWalk w{out};
  std::vector<std::string> sst;
  biffIter it{data};
  while (!out.Full()) {
    auto r = it.next();
    if (!r) break;
    handleRecord(w, it, sst, *r);
  }
  return trimmedLegacyText(out);
}

Result<std::string> extractXlsBinary(const std::string& path) {
  TRY(checkOfficeRawSize(path));
  auto file = TRY(FileReaderAt::Open(path));
  auto cfb = openCFB(file, file.Size());
  if (!cfb) return Fail(Wrap(cfb.error(), "xls container"));
  return extractXlsFromCFB(*cfb);
}

}  // namespace pelora::documents
