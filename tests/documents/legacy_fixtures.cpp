/*
 * Builds binary office documents and RTF text as byte strings, and pairs the small ones with the
 * plain text a reader must extract from them. Little-endian and text-conversion helpers feed the
 * record builders, whose records are joined into whole streams; these go to libgsf, which wraps
 * them in a compound file on disk. The RTF fixtures skip the container, as they are plain strings.
 * Nothing is kept between calls beyond what libgsf sets up for itself, and a failure that is
 * detected ends the process, so callers get no error value to check.
 */
#include "legacy_fixtures.h"

#include <gsf/gsf.h>
#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace pelora::testing::legacy {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "legacy fixtures: %s\n", what.c_str());
  std::abort();
}

// Converts in one ICU call with no retry, so the buffer must be large enough beforehand. Four
// output bytes per input byte leaves ample room for both targets used here: one ASCII byte becomes
// two in UTF-16LE, and a three-byte Chinese character becomes two in either encoding. The result
// is then cut to the length ICU reports.
std::string convert(const char* to, const char* from, std::string_view in) {
  UErrorCode st = U_ZERO_ERROR;
  std::string out(in.size() * 4 + 8, '\0');
  int32_t n = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), in.data(),
                           static_cast<int32_t>(in.size()), &st);
  if (U_FAILURE(st)) die(std::string("convert to ") + to);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The stream state is tested once, after the write, which catches a failed open as well, because
// writing to an unopened stream also sets the error state.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) die("write " + path);
}

void collect(GsfInfile* dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  const int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    GsfInput* child = gsf_infile_child_by_index(dir, i);
    const std::string name = prefix + gsf_input_name(child);
    // libgsf hands out the plain streams of a compound file as infile objects too, so the type
    // test alone can't tell a stream from a storage. The child count does: it is negative for a
    // stream, while an empty storage gives 0 and is still descended into.
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      collect(GSF_INFILE(child), name + "/", out);
    } else {
      std::string bytes(static_cast<size_t>(gsf_input_size(child)), '\0');
      size_t done = 0;
      while (done < bytes.size()) {
        // Reads at most 1 MiB at a time. An empty stream skips the loop and is still entered in
        // the map with an empty value.
        size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 20);
        if (gsf_input_read(child, chunk, reinterpret_cast<guint8*>(bytes.data() + done)) == nullptr) {
          die("gsf read " + name);
        }
        done += chunk;
      }
      out[name] = std::move(bytes);
    }
    // The child lookup returns a reference owned by this loop, so it is released on both branches.
    g_object_unref(child);
  }
}

}  // namespace

std::string toGBK(std::string_view utf8) { return convert("windows-936", "UTF-8", utf8); }
std::string toUTF16LE(std::string_view utf8) { return convert("UTF-16LE", "UTF-8", utf8); }

// Low byte first, whatever the host's byte order: 0xA5EC becomes EC A5. The wider versions are
// built from this one by narrowing casts that keep the low half and then the high half.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
// Copies the bit pattern rather than converting the value, so the exact double reaches the file.
std::string leDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return le64(bits);
}

// ---- containers ----

void writeCompoundFile(const std::string& path, const StreamList& streams, int bigBlock) {
  gsf_init();
  GError* err = nullptr;
  GsfOutput* sink = gsf_output_stdio_new(path.c_str(), &err);
  if (sink == nullptr) die("gsf open " + path);
  // The last argument is the small block size, 64 bytes; only the big block size varies between
  // fixtures.
  GsfOutfile* ole = gsf_outfile_msole_new_full(sink, static_cast<guint>(bigBlock), 64);
  if (ole == nullptr) die("gsf msole " + path);
  for (const auto& [name, bytes] : streams) {
    GsfOutput* child = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    size_t done = 0;
    while (done < bytes.size()) {
      size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 20);
      if (!gsf_output_write(child, chunk, reinterpret_cast<const guint8*>(bytes.data() + done))) {
        die("gsf write " + name);
      }
      done += chunk;
    }
    gsf_output_close(child);
    g_object_unref(child);
  }
  // Each child is closed before the container, since the container's close writes the directory
  // and allocation tables that describe the finished streams. The sink is released last because
  // the container writes through it.
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(sink);
}

std::map<std::string, std::string> readCompoundStreams(const std::string& path) {
  gsf_init();
  GError* err = nullptr;
  GsfInput* in = gsf_input_stdio_new(path.c_str(), &err);
  if (in == nullptr) die("gsf input " + path);
  GsfInfile* ole = gsf_infile_msole_new(in, &err);
  if (ole == nullptr) die("gsf msole read " + path);
  std::map<std::string, std::string> out;
  collect(ole, "", out);
  g_object_unref(ole);
  g_object_unref(in);
  return out;
}

// ---- Word ----

StreamList buildWord(const WordSpec& spec) {
  constexpr uint32_t kFcMin = 1024;
  std::string wd(kFcMin, '\0');
  // Piece boundaries in character positions, starting at 0. Each piece adds its end, so n pieces
  // give n + 1 boundaries but n file offsets.
  std::vector<uint32_t> cps{0};
  std::vector<uint32_t> fcs;
  uint32_t ccpText = 0;
  // Appends one piece to the stream and records where it lies. In the sample, "Hello 世界\r" is 9
  // UTF-16 units at offset 1024, so the boundaries become 0, 9; the GBK piece after it starts at
  // 1042 and counts 21 bytes, giving 30. Pieces outside the main text get boundaries too but leave
  // ccpText alone, which is how a reader knows where to stop.
  auto addPiece = [&](const WordPiece& p, bool main) {
    const std::string bytes = p.compressed ? (p.raw.empty() ? toGBK(p.text) : p.raw) : toUTF16LE(p.text);
    const uint32_t offset = static_cast<uint32_t>(wd.size());
    const uint32_t chars = static_cast<uint32_t>(p.compressed ? bytes.size() : bytes.size() / 2);
    wd += bytes;
    // A compressed piece stores its offset doubled, with bit 30 set as the mark: 1042 becomes
    // 0x40000824. The doubled offset must stay below that bit, so a compressed piece has to start
    // below 512 MiB.
    fcs.push_back(p.compressed ? (0x40000000u | (offset * 2)) : offset);
    cps.push_back(cps.back() + chars);
    if (main) ccpText += chars;
  };
  for (const auto& p : spec.main) addPiece(p, true);
  for (const auto& p : spec.after) addPiece(p, false);

  // Table stream: some leading bytes, then the complex part: one property record and the piece table.
  std::string plc;
  // All boundaries come first, then one 8-byte descriptor per piece with the offset in its middle.
  // A reader derives the piece count from the size alone: five pieces take 6 * 4 + 5 * 8 = 64
  // bytes.
  for (uint32_t cp : cps) plc += le32(cp);
  for (uint32_t fc : fcs) plc += le16(0) + le32(fc) + le16(0);
  // Tag 1 opens a property block of two zero bytes, which a reader must step over by its length;
  // tag 2 opens the piece table with a 32-bit length. The explicit string lengths matter, because
  // a zero byte would otherwise end the literal.
  std::string clx = std::string("\x01", 1) + le16(2) + std::string("\x00\x00", 2) + std::string("\x02", 1) +
                    le32(static_cast<uint32_t>(plc.size())) + plc;
  // The filler moves the complex part to offset 64, so a reader that ignores fcClx and starts at 0
  // meets bytes of 5A instead of a valid tag.
  std::string table(64, '\x5A');
  const uint32_t fcClx = static_cast<uint32_t>(table.size());
  table += clx;

  // Header fields are overwritten in the zeroed first 1024 bytes after the text is in place, since
  // ccpText and the table size are known only then. Each replacement has the length of what it
  // replaces, so no text offset moves.
  auto put16 = [&](size_t at, uint16_t v) { wd.replace(at, 2, le16(v)); };
  auto put32 = [&](size_t at, uint32_t v) { wd.replace(at, 4, le32(v)); };
  put16(0, 0xA5EC);
  uint16_t flags = 0;
  if (spec.table1) flags |= 0x0200;
  // Only the flag is set; the text itself stays unencrypted.
  if (spec.encrypted) flags |= 0x0100;
  put16(10, flags);
  put32(24, kFcMin);
  put16(6, spec.lid);
  put32(76, ccpText);
  put32(100, spec.ccpTxbx);
  put32(418, fcClx);
  put32(422, static_cast<uint32_t>(clx.size()));
  // An explicit name wins over the flag, so a spec can make the header point to one table stream
  // while the data sits in another.
  std::string tableName = spec.tableStreamName.empty() ? (spec.table1 ? "1Table" : "0Table") : spec.tableStreamName;
  return {{"WordDocument", wd}, {tableName, table}};
}

// ---- Excel ----

std::string biffRecord(uint16_t type, std::string_view body) {
  // The length field has 16 bits and leaves out the 4-byte header, so a body must stay under
  // 65,536 bytes. Longer data has to be split by the caller into CONTINUE records.
  return le16(type) + le16(static_cast<uint16_t>(body.size())) + std::string(body);
}
std::string biffBof(uint16_t version) {
  return biffRecord(0x0809, le16(version) + le16(0x0010) + le32(0) + le32(0) + le32(0));
}
std::string biffString(std::string_view utf8, bool wide) {
  const std::string chars = wide ? toUTF16LE(utf8) : toGBK(utf8);
  // The count is in UTF-16 units for wide text but in bytes for GBK, so a Chinese character counts
  // as two there: "名字" gives 2 when wide and 4 when not.
  const uint16_t count = static_cast<uint16_t>(wide ? chars.size() / 2 : chars.size());
  return le16(count) + std::string(1, wide ? '\x01' : '\x00') + chars;
}
std::string cellHead(uint16_t row, uint16_t col) { return le16(row) + le16(col) + le16(0); }

namespace {
// Packs a 30-bit integer above two flag bits: bit 1 marks an integer, bit 0 a division by 100.
// rkInt(300, true) is 1200 | 3 = 1203, which reads back as 3.
uint32_t rkInt(int32_t v, bool div100) { return (static_cast<uint32_t>(v) << 2) | 2u | (div100 ? 1u : 0u); }
// The FF FF at the end of the 8-byte result says it isn't a number, and the leading 0 says the
// text follows in a STRING record. The caller must therefore write that record directly after this
// one.
std::string formulaString(uint16_t row, uint16_t col) {
  return biffRecord(0x0006, cellHead(row, col) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) +
                                le16(0) + le32(0) + le16(0));
}
std::string formulaNumber(uint16_t row, uint16_t col, double v) {
  return biffRecord(0x0006, cellHead(row, col) + leDouble(v) + le16(0) + le32(0) + le16(0));
}
}  // namespace

std::pair<std::string, std::string> sampleWorkbook() {
  std::string s;
  s += biffBof();
  // Shared strings: "Name", "名字" (UTF-16), and "ABC中文" whose first three characters are 8-bit in
  // the SST record and whose last two are UTF-16 in a CONTINUE record that starts with its option byte.
  std::string sst = le32(3) + le32(3) + biffString("Name", false) + biffString("名字", true) + le16(5) +
                    std::string("\x00", 1) + "ABC";
  s += biffRecord(0x00FC, sst);
  // The string's count of 5 covers both parts, three characters before the break and two here. The
  // option byte of 1 switches the rest to UTF-16.
  s += biffRecord(0x003C, std::string("\x01", 1) + toUTF16LE("中文"));
  // Row 0: LABELSST, NUMBER, RK 12345 with both low bits (123.45).
  s += biffRecord(0x00FD, cellHead(0, 0) + le32(0));
  s += biffRecord(0x0203, cellHead(0, 1) + leDouble(2.5));
  s += biffRecord(0x027E, cellHead(0, 2) + le32((12345u << 2) | 3u));
  // Row 1: LABELSST of the wide string, MULRK of 1, 2, 3 (the 3 as 300 / 100).
  s += biffRecord(0x00FD, cellHead(1, 0) + le32(1));
  // Row and first column come first, then three pairs of format index and RK value, then the last
  // column. The columns 1 to 3 must agree with the number of pairs.
  s += biffRecord(0x00BD, le16(1) + le16(1) + le16(0) + le32(rkInt(1, false)) + le16(0) +
                              le32(rkInt(2, false)) + le16(0) + le32(rkInt(300, true)) + le16(3));
  // Row 2: FORMULA with a text result and its STRING, BOOLERR true, the split shared string; a
  // LABELSST past the table writes nothing; a BOOLERR error value writes nothing.
  s += formulaString(2, 0);
  s += biffRecord(0x0207, biffString("OK", false));
  // The first byte is the value and the second tells whether it is an error code, so 01 00 is TRUE
  // while 07 01 further down is an error.
  s += biffRecord(0x0205, cellHead(2, 1) + std::string("\x01\x00", 2));
  s += biffRecord(0x00FD, cellHead(2, 2) + le32(2));
  s += biffRecord(0x00FD, cellHead(2, 3) + le32(5));
  s += biffRecord(0x0205, cellHead(2, 4) + std::string("\x07\x01", 2));
  // Row 3: a numeric formula result of 1e15, a NUMBER of 0.30000000000000004.
  s += formulaNumber(3, 0, 1e15);
  // The sum isn't exactly 0.3, so the expected text needs all 17 significant digits; the 1e15
  // before it must come out without an exponent.
  s += biffRecord(0x0203, cellHead(3, 1) + leDouble(0.1 + 0.2));
  s += biffRecord(0x000A, "");
  // Sheet 2: an 8-bit GBK LABEL at row 0 and a NUMBER.
  s += biffBof();
  s += biffRecord(0x0204, cellHead(0, 0) + biffString("第二表 sheet", false));
  s += biffRecord(0x0203, cellHead(0, 1) + leDouble(1));
  s += biffRecord(0x000A, "");
  // Cells are joined by tabs, and rows as well as sheets by single newlines. The two cells that
  // write nothing at the end of row 2 leave no trailing tabs.
  return {s, "Name\t2.5\t123.45\n名字\t1\t2\t3\nOK\tTRUE\tABC中文\n1000000000000000\t0.30000000000000004\n"
             "第二表 sheet\t1"};
}

// ---- PowerPoint ----

std::string pptRecord(uint16_t verInst, uint16_t type, std::string_view body) {
  // The length counts the body without the 8-byte header, so nested records are built from the
  // inside out.
  return le16(verInst) + le16(type) + le32(static_cast<uint32_t>(body.size())) + std::string(body);
}
// The low four bits set to F mark a record whose body is itself a run of records.
std::string pptContainer(uint16_t type, std::string_view children) { return pptRecord(0x000F, type, children); }
std::string pptCharsAtom(std::string_view utf8) { return pptRecord(0, 0x0FA0, toUTF16LE(utf8)); }
std::string pptBytesAtom(std::string_view utf8) { return pptRecord(0, 0x0FA8, toGBK(utf8)); }

std::pair<std::string, std::string> samplePresentation() {
  const std::string textHeader = pptRecord(0, 0x0F9F, le32(0));
  std::string slide1 = pptContainer(0x03EE, pptRecord(0, 0x03EF, std::string(24, '\0')) + textHeader +
                                                pptCharsAtom("第一页 Title One"));
  // Holds a GBK atom and a UTF-16 atom in one slide. Both character 13 and the vertical tab must
  // come out as a newline, while the tab stays.
  std::string slide2 = pptContainer(0x03EE, textHeader + pptBytesAtom("第二页") + textHeader +
                                                pptCharsAtom("Para one\rPara two\x0bline\tcell"));
  std::string doc = pptContainer(0x03E8, pptRecord(0, 0x03E9, std::string(40, '\0')) +
                                             pptContainer(0x0FF0, slide1 + slide2));
  return {doc, "第一页 Title One\n第二页\nPara one\nPara two\nline\tcell"};
}

// ---- fixture files ----

namespace {
WordSpec sampleWordSpec(bool table1) {
  WordSpec w;
  // Neighbouring pieces switch encoding, so a reader must change its decoding at each boundary.
  // The table row's literal is split in two because "\x07b" would be read as the single character
  // 0x7B.
  w.main = {{"Hello 世界\r", false},
            {"中文段落，GBK 压缩。\r", true},
            {"a\x07" "b\x07\x07", false},
            {"English text.\r", true}};
  // Lies beyond ccpText, so the expected text must not contain it.
  w.after = {{"HEADER TEXT\r", false}};
  w.table1 = table1;
  return w;
}
// Character 13 becomes a newline and each character 7 a tab, so the two at the row's end give two
// tabs and no newline before "English". The final paragraph end leaves nothing behind.
constexpr const char* kWordText = "Hello 世界\n中文段落，GBK 压缩。\na\tb\t\tEnglish text.";
// The font name and the title must not appear in the output. The four hexadecimal escapes are two
// GBK characters, and the question mark after the Unicode escape is its fallback, which a reader
// drops.
constexpr const char* kRtf =
    "{\\rtf1\\ansi\\ansicpg936{\\fonttbl{\\f0 SimSun;}}{\\info{\\title T}}"
    "\\pard Hello \\'d6\\'d0\\'ce\\'c4\\par \\u20013?World\\tab end}";
constexpr const char* kRtfText = "Hello 中文\n中World\tend";
}  // namespace

// The directory must already exist, as nothing here creates it. Files come back in the order they
// are written.
std::vector<std::pair<std::string, std::string>> writeSmallFixtures(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> out;
  const StreamList doc = buildWord(sampleWordSpec(true));
  const StreamList doc0 = buildWord(sampleWordSpec(false));
  const auto [wb, wbText] = sampleWorkbook();
  const auto [pres, presText] = samplePresentation();
  const StreamList xls = {{"Workbook", wb}};
  const StreamList ppt = {{"PowerPoint Document", pres}, {"Current User", std::string(20, '\0')}};
  auto emit = [&](const std::string& name, const StreamList& streams, const std::string& text, int bb = 512) {
    writeCompoundFile((fs::path(dir) / name).string(), streams, bb);
    out.emplace_back(name, text);
  };
  emit("sample.doc", doc, kWordText);
  emit("sample0.doc", doc0, kWordText);
  // The same streams as sample.doc in larger blocks, so a difference in the extracted text points
  // to the container code and not to the Word reader.
  emit("sample4k.doc", doc, kWordText, 4096);
  emit("sample.xls", xls, wbText);
  emit("sample.ppt", ppt, presText);
  emit("sample.wps", doc, kWordText);
  emit("sample.et", xls, wbText);
  emit("sample.dps", ppt, presText);
  writeFile((fs::path(dir) / "sample.rtf").string(), kRtf);
  out.emplace_back("sample.rtf", kRtfText);
  return out;
}

void writeLargeDoc(const std::string& path, size_t bytes) {
  WordSpec w;
  size_t total = 0;
  for (size_t i = 0; total < bytes; ++i) {
    std::string en, zh;
    for (int k = 0; k < 200; ++k) en += "The quick brown fox jumps over the lazy dog. ";
    for (int k = 0; k < 200; ++k) zh += "中文文档的内容，包括表格和段落。";
    w.main.push_back({en + "\r", false});
    w.main.push_back({zh + "\r", true});
    // Counts bytes as stored, not as UTF-8: two per character of the ASCII paragraph, and the GBK
    // size of the Chinese one, each with its paragraph end. One turn adds 18,002 + 6,401 = 24,403
    // bytes, so the text overshoots the request by less than that; a request of 0 gives no pieces.
    total += 2 * (en.size() + 1) + toGBK(zh).size() + 1;
  }
  writeCompoundFile(path, buildWord(w));
}

void writeLargeXls(const std::string& path, size_t bytes) {
  // The shared strings: 2,000 strings split over CONTINUE records of at most 8,224 bytes.
  std::vector<std::string> strs;
  for (int i = 0; i < 2000; ++i) strs.push_back(biffString("表格字符串 number " + std::to_string(i), i % 2 == 0));
  std::string s = biffBof();
  std::string body = le32(2000) + le32(2000);
  bool first = true;
  for (const auto& one : strs) {
    // Breaks only between strings, so no string is split and a CONTINUE record here starts with a
    // fresh string, without the extra option byte the small sample needs.
    if (body.size() + one.size() > 8224) {
      s += biffRecord(first ? 0x00FC : 0x003C, body);
      first = false;
      body.clear();
    }
    body += one;
  }
  // Writes what the loop left in the buffer; without it the last strings would be missing from the
  // table.
  s += biffRecord(first ? 0x00FC : 0x003C, body);
  // The size already includes the shared strings, so a small request may give no rows at all. Each
  // turn adds 69 bytes.
  for (uint32_t row = 0; s.size() < bytes; ++row) {
    const uint16_t r = static_cast<uint16_t>(row);
    s += biffRecord(0x00FD, cellHead(r, 0) + le32(row % 2000));
    s += biffRecord(0x0203, cellHead(r, 1) + leDouble(row * 1.25));
    s += biffRecord(0x027E, cellHead(r, 2) + le32(rkInt(static_cast<int32_t>(row), true)));
    s += biffRecord(0x0204, cellHead(r, 3) + biffString("label 标签", false));
  }
  s += biffRecord(0x000A, "");
  writeCompoundFile(path, {{"Workbook", s}});
}

void writeLargePpt(const std::string& path, size_t slides) {
  std::string list;
  for (size_t i = 0; i < slides; ++i) {
    // Each slide pairs a UTF-16 title with a GBK body of three paragraphs, so both atom types are
    // decoded throughout the file.
    list += pptContainer(0x03EE, pptCharsAtom("Slide " + std::to_string(i) + " 幻灯片标题") +
                                     pptBytesAtom("正文内容第一段\r第二段 body text\r第三段"));
  }
  writeCompoundFile(path, {{"PowerPoint Document", pptContainer(0x03E8, pptContainer(0x0FF0, list))}});
}

std::string largeChineseRtf(size_t bytes) {
  std::string s = "{\\rtf1\\ansi\\ansicpg936\\deff0{\\fonttbl{\\f0\\fnil\\fcharset134 SimSun;}}\n";
  std::string para = "\\pard\\plain\\f0 ";
  const std::string gbk = toGBK("中文富文本段落，包含标点和数字123。");
  // The bytes are taken as unsigned so that the comparison with 0x80 works and the hexadecimal
  // form has two digits. D6 becomes \'d6, while the digits 123 are copied as they are.
  for (unsigned char c : gbk) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\'%02x", c);
    para += (c < 0x80) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  para += " English words \\u20013? \\u25991?\\par\n";
  while (s.size() < bytes) s += para;
  // Closes the group opened by the header. The result passes the requested size by less than one
  // paragraph plus this brace, unless the header alone already exceeds it.
  s += "}";
  return s;
}

}  // namespace pelora::testing::legacy
