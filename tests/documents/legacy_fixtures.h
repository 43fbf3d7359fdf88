// The fixture generator of the 97-2003 office readers' tests and benchmark. The streams inside the
// fixtures (Word's file information block and piece table, BIFF8 records, PowerPoint record trees) are
// built here byte by byte; the compound-file containers around them are written with libgsf, a writer
// independent of the reader under test, which also reads them back to check our reader against.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::testing::legacy {

// Text conversions for building streams.
std::string toGBK(std::string_view utf8);
std::string toUTF16LE(std::string_view utf8);
std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);
std::string leDouble(double v);

// ---- containers (libgsf) ----
using StreamList = std::vector<std::pair<std::string, std::string>>;
// Writes a compound file holding `streams` at its root, with big blocks of `bigBlock` bytes.
// Aborts the test program when libgsf fails.
void writeCompoundFile(const std::string& path, const StreamList& streams, int bigBlock = 512);
// Every stream of the compound file at `path` by its path ("Storage/Name"), as libgsf reads it.
std::map<std::string, std::string> readCompoundStreams(const std::string& path);

// ---- Word ----
struct WordPiece {
  std::string text;  // UTF-8; may hold Word's control characters (13 paragraph end, 7 cell end)
  bool compressed = false;  // stored as GBK bytes, one character position per byte
  std::string raw;          // when set (compressed only): these bytes as they stand, not `text`
};
struct WordSpec {
  std::vector<WordPiece> main;   // the main text: ccpText counts these
  std::vector<WordPiece> after;  // pieces after the main text (as headers and footnotes would be)
  bool table1 = true;            // the flag naming "1Table" (else "0Table")
  std::string tableStreamName;   // the stream the table is written to; "" for the flag's name
  bool encrypted = false;
  uint16_t lid = 0;          // the language of the file information block (0: none)
  uint32_t ccpTxbx = 0;      // how many of the `after` characters are the text boxes' story
};
// The "WordDocument" stream and the table stream, with the text from offset 1024 (fcMin).
StreamList buildWord(const WordSpec& spec);

// ---- Excel ----
std::string biffRecord(uint16_t type, std::string_view body);
std::string biffBof(uint16_t version = 0x0600);
std::string biffString(std::string_view utf8, bool wide);  // 16-bit count, option byte, characters
std::string cellHead(uint16_t row, uint16_t col);          // row, column, format index 0
// A two-sheet workbook with an SST split by a CONTINUE that switches width, LABELSST, NUMBER, RK,
// MULRK, FORMULA + STRING and BOOLERR cells, and the text it must give.
std::pair<std::string, std::string> sampleWorkbook();

// ---- PowerPoint ----
std::string pptRecord(uint16_t verInst, uint16_t type, std::string_view body);
std::string pptContainer(uint16_t type, std::string_view children);
std::string pptCharsAtom(std::string_view utf8);  // 0x0FA0, UTF-16LE
std::string pptBytesAtom(std::string_view utf8);  // 0x0FA8, GBK
// Two slides (one title each, one text atom with paragraphs split by character 13) and the text.
std::pair<std::string, std::string> samplePresentation();

// ---- fixture files ----
// The small fixtures: sample.doc (Chinese and English, a table row, compressed GBK pieces, 1Table),
// sample0.doc (0Table), sample.xls, sample.ppt, their .wps/.et/.dps copies and sample.rtf. Answers
// the file names with the text each must give.
std::vector<std::pair<std::string, std::string>> writeSmallFixtures(const std::string& dir);
// A .doc of about `bytes` bytes of text (Chinese and English, GBK and UTF-16 pieces).
void writeLargeDoc(const std::string& path, size_t bytes);
// An .xls of about `bytes` bytes: SST strings and number cells over many rows.
void writeLargeXls(const std::string& path, size_t bytes);
// A .ppt with `slides` slides of text.
void writeLargePpt(const std::string& path, size_t slides);
// A Chinese RTF of about `bytes` bytes (hexadecimal GBK escapes, Unicode escapes, paragraphs).
std::string largeChineseRtf(size_t bytes);

}  // namespace pelora::testing::legacy
