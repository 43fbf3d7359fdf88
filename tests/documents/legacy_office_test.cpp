// The Word, Excel and PowerPoint 97-2003 readers over fixtures from the generator, and their edge
// cases as tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cfb_builder.h"
#include "documents/extract/cfb_reader.h"
#include "documents/extract/doc_reader.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/extract.h"
#include "documents/extract/ppt_reader.h"
#include "documents/extract/rtf_reader.h"
#include "documents/extract/xls_reader.h"
#include "legacy_fixtures.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace lf = pelora::testing::legacy;
using Reader = Result<std::string> (*)(const std::string&);

// Picks a reader by the text from the last dot on. The name must contain a dot, since substr
// throws when rfind finds none. An extension outside the three tests falls through to the RTF
// reader, which is how big.rtf reaches it in the size test below.
Reader readerFor(const std::string& name) {
  const std::string ext = name.substr(name.rfind('.'));
  if (ext == ".doc" || ext == ".wps") return extractDocBinary;
  if (ext == ".xls" || ext == ".et") return extractXlsBinary;
  if (ext == ".ppt" || ext == ".dps") return extractPptBinary;
  return extractRtfText;
}

// Folds success and failure into one string, so a table needs a single expected column: plain text
// for a document that reads, "error: " and the message for one that does not.
std::string show(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// Each fixture through its reader and through the extractor's entry (which picks the WPS family's
// reader by the streams it finds).
TEST(LegacyOffice, SmallFixturesGiveTheirText) {
  pelora::testing::TempDir dir;
  for (const auto& [name, text] : lf::writeSmallFixtures(dir.str())) {
    // Names the fixture in the failure output, as the two checks below are the same lines for each
    // one.
    SCOPED_TRACE(name);
    EXPECT_EQ(show(readerFor(name)((dir / name).string())), text);
    EXPECT_EQ(show(ExtractDocumentText((dir / name).string())), text);
  }
}

TEST(LegacyOffice, WpsFamilyChoosesByStream) {
  pelora::testing::TempDir dir;
  // The first half of the pair is the raw workbook stream, the second the text expected from it.
  const std::string wb = lf::sampleWorkbook().first;
  struct Case {
    const char* name;
    lf::StreamList streams;
    std::string text;
  };
  // The second case names its stream in lower case, so the match on stream names must ignore case.
  // The third holds neither a workbook nor another stream with a reader and gets the filename-only
  // error.
  const Case cases[] = {
      {"book.wps", {{"Workbook", wb}}, lf::sampleWorkbook().second},  // the stream decides, not the name
      {"lower.et", {{"book", wb}}, lf::sampleWorkbook().second},
      {"other.wps", {{"Contents", "x"}, {"SummaryInformation", "y"}},
       "error: legacy binary office document (filename-only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lf::writeCompoundFile((dir / c.name).string(), c.streams);
    EXPECT_EQ(show(ExtractDocumentText((dir / c.name).string())), c.text);
  }
  // The table compares only message text. Callers can also test for the error value itself, so its
  // identity is checked once here.
  auto r = ExtractDocumentText((dir / "other.wps").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errLegacyBinaryOffice));
  // A broken compound file under a WPS name.
  pelora::testing::WriteFile(dir / "broken.dps", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  // The eight signature bytes are right, so the container is recognised and parsing goes on to the
  // header, which is all zeros. A sector size is stored as a power of two, and 2^0 gives the 1/1
  // in the message.
  EXPECT_EQ(show(ExtractDocumentText((dir / "broken.dps").string())), "error: ole container: cfb: invalid sector size (1/1)");
}

// ---- Word ----

std::string wordFile(const pelora::testing::TempDir& dir, const std::string& name, const lf::StreamList& streams) {
  // The path is returned so that a call can stand directly inside a call to the reader.
  const std::string path = (dir / name).string();
  lf::writeCompoundFile(path, streams);
  return path;
}

TEST(LegacyOffice, WordEdges) {
  pelora::testing::TempDir dir;
  struct Case {
    const char* what;
    // In a piece, the flag after the text says whether it is stored compressed, one byte a
    // character, or as UTF-16.
    lf::WordSpec spec;
    const char* text;  // or the error text after "error: "
  };
  std::vector<Case> cases;
  {
    lf::WordSpec w;  // a compressed first piece at 1024: its raw value is bit 30 with 2048
    // The closing \r is a paragraph mark. It becomes a line break, and those at the end of the
    // text are trimmed, so the expected text has none.
    w.main = {{"压缩 GBK\r", true}};
    cases.push_back({"compressed piece", w, "压缩 GBK"});
  }
  {
    lf::WordSpec w;  // bytes D6 D0 read as GBK, not as the Windows-1252 letters "ÖÐ"
    w.main = {{"中", true}};
    cases.push_back({"8-bit text is GBK", w, "中"});
  }
  {
    lf::WordSpec w;
    w.main = {{"main\r", false}};
    // These pieces are in the piece table like the main one, so only the character count ccpText
    // keeps them out. A reader that walked the whole table would add the footnote and the header.
    w.after = {{"footnote text\r", false}, {"header\r", true}};
    cases.push_back({"pieces past ccpText", w, "main"});
  }
  {
    lf::WordSpec w;  // the flag names 1Table but only 0Table exists: fcMin and ccpText are read
    w.main = {{"Fallback 文本\r", false}};
    w.tableStreamName = "0Table";
    cases.push_back({"1Table flag with 0Table only", w, "Fallback 文本"});
  }
  {
    lf::WordSpec w;
    // The paragraph mark alone leaves nothing after trimming, and empty text is reported as an
    // error, not as an empty success.
    w.main = {{"\r", false}};
    cases.push_back({"one empty paragraph", w, "error: no extractable text"});
  }
  {
    lf::WordSpec w;
    // The literal is split because \x07 followed by b would be read as one longer hex escape. The
    // marks end cell a, cell b and the row; each gives a tab, and the two at the end are trimmed.
    w.main = {{"a\x07" "b\x07\x07", false}};
    cases.push_back({"a table row", w, "a\tb"});
  }
  {
    lf::WordSpec w;
    // Here text follows the row, so its tabs stay: one after a, two after b. The field's
    // instruction between \x13 and \x14 is dropped and its result "link" kept, while \x0b and \x0c
    // both become line breaks.
    w.main = {{"a\x07" "b\x07\x07" "\x13 HYPERLINK x \x14" "link\x15\x0b" "next\x0c" "page", false}};
    cases.push_back({"cells, field marks, breaks", w, "a\tb\t\tlink\nnext\npage"});
  }
  {
    lf::WordSpec w;  // nested fields: only the results stay; a field without separator shows nothing
    // Traced: the first field gives "Value", then comes " on ". The DATE field has a REF field
    // inside its instruction, and the \x15 closing REF must not end DATE, whose own \x14 then
    // starts "today". SHAPE has no \x14, so it gives nothing before the full stop. A single
    // in-field flag would fail here; the nesting has to be tracked.
    w.main = {{"\x13 DOCVARIABLE GroupField1 \x14Value\x15 on \x13 DATE \\@ \"d\" \x13 REF x \x15\x14today\x15"
               "\x13 SHAPE  \\* MERGEFORMAT \x15.\r",
               false}};
    cases.push_back({"field instructions are left out", w, "Value on today."});
  }
  {
    lf::WordSpec w;  // a field whose instruction runs across two pieces
    // The first piece is UTF-16 and the second one-byte, so the field state must outlive the
    // change of piece and of decoding. If it were reset, "PE " would appear in the text. The \x01
    // in the result stands for an object and is dropped too.
    w.main = {{"a\x13 SHA", false}, {"PE \x14\x01\x15" "b\r", true}};
    cases.push_back({"a field across pieces", w, "ab"});
  }
  {
    lf::WordSpec w;  // a business card: the main text holds only the text boxes' anchors
    // \x08 anchors a drawn object and has no text of its own, so the main text comes out empty and
    // everything expected must come from the text boxes.
    w.main = {{"\x13 SHAPE \x14\x08\x15\r", false}};
    w.after = {{"Jane Doe\rEngineer\r", false}, {"header\r", false}};
    // "Jane Doe\r" and "Engineer\r" are 9 characters each, 18 together. The count ends the text
    // box part there, so the "header" piece behind it stays out.
    w.ccpTxbx = 18;
    cases.push_back({"text boxes are read after the main text", w, "Jane Doe\nEngineer"});
  }
  {
    lf::WordSpec w;  // an English document's one-byte pieces are Windows-1252
    w.lid = 0x0409;
    // The third member gives the stored bytes directly. 0x93 and 0x94 are curly quotes in
    // Windows-1252 but control codes in Latin-1, so they tell the two apart. The literal is split
    // after \xF6 because d is a hex digit.
    w.main = {{"", true, "G\xF6" "del caf\xE9 \x93" "ok\x94\r"}};
    cases.push_back({"one-byte pieces use the language's code page", w, "Gödel café “ok”"});
  }
  {
    lf::WordSpec w;  // a Chinese document's are GBK
    w.lid = 0x0804;
    w.main = {{"中文\r", true}};
    cases.push_back({"a Chinese language is GBK", w, "中文"});
  }
  {
    lf::WordSpec w;
    w.main = {{"secret\r", false}};
    // The error ends with the file's name, which is why the loop below gives this case a fixed
    // one.
    w.encrypted = true;
    cases.push_back({"encrypted", w, "error: document is encrypted: encrypted.doc"});
  }
  // Numbers the files, so that no case can read what an earlier one wrote.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.what) == "encrypted" ? "encrypted.doc" : "w" + std::to_string(i++) + ".doc";
    const std::string path = wordFile(dir, name, lf::buildWord(c.spec));
    EXPECT_EQ(show(extractDocBinary(path)), c.text);
  }
}

TEST(LegacyOffice, WordCompressedOffsetUsesBit30) {
  lf::WordSpec w;
  w.main = {{"abc", true}};
  const auto streams = lf::buildWord(w);
  // buildWord returns the WordDocument stream first and the table stream second.
  const std::string& table = streams[1].second;
  // The piece table data starts at offset 64 of the generated table stream and runs to its end.
  auto pieces = parseDocPieces(table, 64, static_cast<uint32_t>(table.size() - 64));
  ASSERT_TRUE(pieces) << pieces.error().Text();
  ASSERT_EQ(pieces->size(), 1u);
  // The last piece descriptor is 8 bytes: 2 of flags, the 4-byte offset, then 2 more. The offset
  // therefore starts 6 bytes before the end. This pins what the generator wrote, so that the next
  // two checks test the decoding alone.
  EXPECT_EQ(table.substr(table.size() - 6, 4), lf::le32(0x40000000u | 2048));
  EXPECT_TRUE((*pieces)[0].compressed);
  // With bit 30 cleared 2048 is left, and a compressed offset is stored doubled: 2048 / 2 = 1024.
  EXPECT_EQ((*pieces)[0].fc, 1024u);
}

TEST(LegacyOffice, WordPieceTableFailures) {
  // Filler in front of the clx, so that it starts at a non-zero offset, as in a generated file.
  const std::string head = std::string(64, 'x');
  struct Case {
    std::string clx;
    uint32_t lcb;  // 0: the clx's size
    const char* error;
  };
  // In order: an empty clx; 100 bytes claimed where the table has 69 and the clx starts at 64; a
  // 0x01 block with one byte of its two-byte size; a whole 0x01 block of size 1, followed by 0x03
  // where the 0x02 block should start; and a 0x02 block of 8 bytes, where even one piece takes two
  // 4-byte positions and an 8-byte descriptor, 16 in all.
  const Case cases[] = {
      {"", 0, "doc: clx out of range"},
      {"\x02\x10\x00\x00\x00", 100, "doc: clx out of range"},
      {std::string("\x01\x05", 2), 0, "doc: truncated prc"},
      {std::string("\x01\x01\x00\x00\x03", 5), 0, "doc: missing pcdt"},
      {std::string("\x02\x08\x00\x00\x00", 5) + std::string(8, '\0'), 0, "doc: plc too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string table = head + c.clx;
    // A zero lcb takes the clx's own size, which for the empty clx is still 0.
    const uint32_t lcb = c.lcb ? c.lcb : static_cast<uint32_t>(c.clx.size());
    auto r = parseDocPieces(table, 64, lcb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(LegacyOffice, WordStreamFailures) {
  pelora::testing::TempDir dir;
  auto w = lf::buildWord({.main = {{"x\r", false}}});
  // 100 zero bytes would also fail the magic check, so the expected message shows that the length
  // is tested first.
  lf::StreamList shortStream = {{"WordDocument", std::string(100, '\0')}};
  std::string badMagic = w[0].second;
  // The magic is little-endian: 0x34 then 0x12 reads as 0x1234.
  badMagic[0] = 0x34;
  badMagic[1] = 0x12;
  EXPECT_EQ(show(extractDocBinary(wordFile(dir, "short.doc", shortStream))),
            "error: doc: WordDocument stream too short (100)");
  // This file has no table stream, yet the error is about the magic, which must be checked before
  // a table stream is looked up.
  EXPECT_EQ(show(extractDocBinary(wordFile(dir, "magic.doc", {{"WordDocument", badMagic}}))),
            "error: doc: bad FIB magic 0x1234");
  EXPECT_EQ(show(extractDocBinary(wordFile(dir, "none.doc", {{"Other", "x"}}))),
            "error: doc: cfb: stream \"WordDocument\" not found");
  pelora::testing::WriteFile(dir / "zip.doc", std::string("PK\x03\x04", 4) + std::string(600, 'z'));
  // "doc container:" marks a file that could not be opened as a compound file, while "doc:" marks
  // a fault inside one that could.
  EXPECT_EQ(show(extractDocBinary((dir / "zip.doc").string())), "error: doc container: cfb: bad signature");
}

// ---- Excel ----

std::string xlsFile(const pelora::testing::TempDir& dir, const std::string& name, const std::string& stream,
                    const std::string& streamName = "Workbook") {
  const std::string path = (dir / name).string();
  lf::writeCompoundFile(path, {{streamName, stream}});
  return path;
}

TEST(LegacyOffice, ExcelEdges) {
  pelora::testing::TempDir dir;
  using lf::biffRecord, lf::cellHead, lf::leDouble, lf::le32;
  // A shared string table of three 8-bit strings after its two counts, so the valid indexes are 0
  // to 2.
  const std::string sst3 = biffRecord(0x00FC, le32(3) + le32(3) + lf::biffString("a", false) +
                                                  lf::biffString("b", false) + lf::biffString("c", false));
  struct Case {
    const char* what;
    // Most streams here have no BOF record and are still read; a BOF matters when it names a
    // version that is not supported.
    std::string stream;
    const char* text;
  };
  // RK: bit 1 marks an integer and bit 0 a division by 100, so 12345 gives 123.45. With both clear
  // the value is the top half of a double, and 0x3FF00000 is 1. LABELSST: index 5 is dropped
  // before its row 1 takes effect, so the next cell, again in row 0, still joins "a" with a tab.
  // FF FF at the end of a formula result marks it as not a number. The truncated record claims 255
  // bytes and has none; cells read before it are kept.
  const Case cases[] = {
      {"A1 1, B1 2.5, A2 text",
       lf::biffBof() + biffRecord(0x0203, cellHead(0, 0) + leDouble(1)) +
           biffRecord(0x0203, cellHead(0, 1) + leDouble(2.5)) +
           biffRecord(0x0204, cellHead(1, 0) + lf::biffString("text", false)),
       "1\t2.5\ntext"},
      {"RK 12345 with bits 0 and 1", biffRecord(0x027E, cellHead(0, 0) + le32((12345u << 2) | 3u)), "123.45"},
      {"RK as a float", biffRecord(0x027E, cellHead(0, 0) + le32(0x3FF00000u)), "1"},
      {"LABELSST 5 of 3 writes nothing and keeps the row",
       sst3 + biffRecord(0x00FD, cellHead(0, 0) + le32(0)) + biffRecord(0x00FD, cellHead(1, 0) + le32(5)) +
           biffRecord(0x00FD, cellHead(0, 1) + le32(2)),
       "a\tc"},
      {"blanks and NULs write nothing",
       biffRecord(0x0204, cellHead(0, 0) + lf::biffString("x", false)) +
           biffRecord(0x0204, cellHead(1, 0) + lf::le16(3) + std::string("\x00 \x00 ", 4)),
       "x"},
      {"formula with a boolean result", biffRecord(0x0006, cellHead(0, 0) + std::string("\x01\x00\x01\x00\x00\x00\xFF\xFF", 8) + std::string(8, '\0')) +
           biffRecord(0x0204, cellHead(0, 1) + lf::biffString("y", false)), "y"},
      {"short cell passed over, truncated record ends the walk",
       biffRecord(0x0203, cellHead(0, 0)) + biffRecord(0x0204, cellHead(0, 1) + lf::biffString("z", false)) +
           std::string("\x03\x02\xFF\x00", 4),
       "z"},
      {"BIFF5", lf::biffBof(0x0500) + biffRecord(0x0203, cellHead(0, 0) + leDouble(1)),
       "error: xls: unsupported BIFF version 0x0500"},
      {"stream under 4 bytes", "abc", "error: no extractable text"},
      // Excel writes CODEPAGE 1200 and 8-bit strings as the low bytes of UTF-16: Latin-1.
      {"CODEPAGE 1200: 8-bit strings are Latin-1",
       lf::biffBof() + biffRecord(0x0042, lf::le16(1200)) +
           biffRecord(0x00FC, le32(1) + le32(1) + lf::le16(9) + std::string("\0Zsa G\xE1" "bor", 10)) +
           biffRecord(0x00FD, cellHead(0, 0) + le32(0)) +
           biffRecord(0x0204, cellHead(0, 1) + lf::le16(8) + std::string("\0Fran\xE7" "ais", 9)),
       "Zsa Gábor\tFrançais"},
      {"CODEPAGE 1251", biffRecord(0x0042, lf::le16(1251)) +
                            biffRecord(0x0204, cellHead(0, 0) + lf::le16(3) + std::string("\0\xCC\xE8\xF0", 4)),
       "Мир"},
      {"CODEPAGE 936", biffRecord(0x0042, lf::le16(936)) +
                           biffRecord(0x0204, cellHead(0, 0) + lf::le16(4) + std::string("\0\xD6\xD0\xCE\xC4", 5)),
       "中文"},
      {"no CODEPAGE: GBK", biffRecord(0x0204, cellHead(0, 0) + lf::le16(4) + std::string("\0\xD6\xD0\xCE\xC4", 5)),
       "中文"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(extractXlsBinary(xlsFile(dir, "x" + std::to_string(i++) + ".xls", c.stream))), c.text);
  }
  // A workbook stream named "Book" (Excel 5 containers, WPS) is read when "Workbook" is absent.
  EXPECT_EQ(show(extractXlsBinary(xlsFile(dir, "book.xls", biffRecord(0x027E, cellHead(0, 0) + le32(42u << 2 | 2u)), "Book"))),
            "42");
}

TEST(LegacyOffice, ExcelNumbers) {
  // Numbers print as the shortest digits that read back to the same double, in full and without an
  // exponent: 0.1 + 0.2 needs 17 digits, 1e21 gets all its zeros. Negative zero loses its sign.
  const std::pair<double, const char*> cases[] = {
      {1, "1"},
      {-3, "-3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1000000000000000"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(formatExcelNumber(v), text) << v;
}

// ---- PowerPoint ----

std::string nest(int levels, const std::string& inner) {
  // Each pass wraps the result of the one before, so the inner bytes end up inside that many
  // containers; zero levels return them unchanged.
  std::string s = inner;
  for (int i = 0; i < levels; ++i) s = lf::pptContainer(0x0FF0, s);
  return s;
}

TEST(LegacyOffice, PowerPointEdges) {
  pelora::testing::TempDir dir;
  using lf::pptCharsAtom, lf::pptContainer, lf::pptRecord;
  // The first 4 bytes of an atom hold its version and type. The length after them is replaced by
  // 1000, which runs far past the container's end. "kept" comes before the bad atom and must
  // survive it.
  std::string overrun = lf::pptContainer(0x03EE, pptCharsAtom("kept") + lf::pptCharsAtom("lost").substr(0, 4) +
                                                     lf::le32(1000) + "lost");
  struct Case {
    const char* what;
    std::string stream;
    const char* text;
  };
  // In the masters case the container type does not decide alone. Of two 0x03EE containers, the
  // one whose 0x03EF atom starts with 2 is dropped and the one starting with 1 is read; of two
  // 0x03F0 containers, the one whose 0x03F1 atom starts with 0 is dropped and the one with 256
  // read. The last case has 7 bytes, one short of a record header.
  const Case cases[] = {
      // 16 containers put the atom at depth 16: read. 16 containers around a container put that
      // container at depth 16: passed over whole.
      {"atom at depth 16", nest(16, pptCharsAtom("deep")), "deep"},
      {"container at depth 16", nest(16, pptContainer(0x0FF0, pptCharsAtom("too deep"))) + pptCharsAtom("after"),
       "after"},
      {"overrun stops only its container", overrun + pptCharsAtom("next"), "kept\nnext"},
      {"blank atoms before text add no lines, after text an empty line",
       pptCharsAtom("  ") + pptCharsAtom("\r") + pptCharsAtom("one") + pptCharsAtom(" ") + pptCharsAtom("two"),
       "one\n \ntwo"},
      {"other atoms are passed over", pptRecord(0, 0x0F9F, lf::le32(0)) + pptCharsAtom("t"), "t"},
      // Masters hold the placeholder texts of the layouts, which no slide shows.
      {"masters are passed over",
       pptContainer(0x03F8, pptRecord(2, 0x03EF, lf::le32(3) + std::string(20, '\0')) +
                                pptCharsAtom("Click to edit Master title style")) +
           pptContainer(0x03EE, pptRecord(2, 0x03EF, lf::le32(2) + std::string(20, '\0')) +
                                    pptCharsAtom("Click to edit the title text format")) +
           pptContainer(0x03F0, pptRecord(1, 0x03F1, lf::le32(0) + lf::le32(0)) + pptCharsAtom("Notes master")) +
           pptContainer(0x0FC9, pptCharsAtom("Handout")) +
           pptContainer(0x03EE, pptRecord(2, 0x03EF, lf::le32(1) + std::string(20, '\0')) + pptCharsAtom("Real title")) +
           pptContainer(0x03F0, pptRecord(1, 0x03F1, lf::le32(256) + lf::le32(0)) + pptCharsAtom("Speaker note")),
       "Real title\nSpeaker note"},
      {"no text", pptRecord(0, 0x0F9F, lf::le32(0)), "error: no extractable text"},
      {"under 8 bytes", "1234567", "error: no extractable text"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir / ("p" + std::to_string(i++) + ".ppt")).string();
    lf::writeCompoundFile(path, {{"PowerPoint Document", c.stream}});
    EXPECT_EQ(show(extractPptBinary(path)), c.text);
  }
}

// ---- shared ----

// A file of 200 MiB + 1 byte (sparse) is refused by every reader without being read.
TEST(LegacyOffice, RawFilesOver200MiBAreRefusedUnread) {
  pelora::testing::TempDir dir;
  for (const char* name : {"big.doc", "big.xls", "big.ppt", "big.rtf"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    pelora::testing::WriteFile(path, "");
    // Sets the length without writing data: 200 * 1024 * 1024 + 1 = 209715201, the first size over
    // the cap.
    ASSERT_EQ(::truncate(path.c_str(), 209715201), 0);
    auto r = readerFor(name)(path);
    // Ends the test here if the file was accepted, as the lines below need an error to look at.
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errDocumentTooLarge));
    EXPECT_EQ(r.error().Text(), "document exceeds size cap: 209715201 bytes");
  }
}

}  // namespace
}  // namespace pelora::documents
