/*
 * Checks the test whether a file's content fits its extension, which yields a verdict, a reason
 * and a confidence. CheckFile and CheckFileWithLimit run on real files in a temporary folder,
 * while Check takes the extension, size, first bytes and read error as arguments and needs no
 * disk. Results are compared as a whole, so a changed reason or confidence fails a test just as a
 * changed verdict does.
 */
#include "foundation/contentcheck/content_check.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

const CheckResult kEmpty{false, "empty_file", 0};
const CheckResult kReadError{false, "read_error", 0};
const CheckResult kMismatch{false, "magic_mismatch", 0};
const CheckResult kBinary{false, "binary_content", 0};
// This one is a pass that still carries a reason, so a non-empty reason alone does not mean
// failure.
const CheckResult kUnverified{true, "unverified", 0.5};

CheckResult Ok(double confidence) { return CheckResult{true, "", confidence}; }

// Puts `what` at offset `at` and 64 filler bytes behind it, so that the marker is not at the end
// of the file.
std::string Padded(size_t at, std::string_view what, char fill = 'x') {
  std::string s(at, fill);
  s += what;
  s += std::string(64, fill);
  return s;
}

// Takes ASCII only: each character becomes its own byte followed by a zero byte, which is its
// little-endian UTF-16 form.
std::string Utf16LE(std::string_view ascii, bool bom) {
  std::string s = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

// An MPEG transport stream: `packets` packets of `size` bytes, each starting with the sync byte
// (after a 4-byte time code when `size` is 192), the rest binary.
std::string TransportStream(int packets, size_t size = 188) {
  std::string s;
  for (int p = 0; p < packets; ++p) {
    std::string packet(size, '\0');
    // For three packets the sync bytes fall at 0, 188 and 376, or at 4, 196 and 388 with the time
    // code.
    packet[size == 192 ? 4 : 0] = 0x47;
    packet[size == 192 ? 5 : 1] = 0x40;
    s += packet;
  }
  return s;
}

TEST(ContentCheckTest, FilesOnDisk) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: a folder of that name
    CheckResult want;
  };
  // With 50 bytes, one control byte (2%) still passes as text and two (4%) do not.
  std::string fifty(50, 'a');
  std::string fifty_one_control = fifty;
  fifty_one_control[10] = '\x01';
  std::string fifty_two_control = fifty_one_control;
  fifty_two_control[20] = '\x1B';
  // The PDF marker may start late but must lie wholly in the first 1024 bytes: at offset 1020 its
  // five bytes would need 1025. The extension picks the container expected, so a zip header suits
  // .docx and fails for .xls. A .ts file may be source text or a transport stream, and one packet
  // is not enough to prove the latter. Strings with zero bytes are given a length, since a bare
  // literal would end at the first zero.
  const std::vector<Case> cases = {
      {"empty.pdf", "", kEmpty},
      {"folder.pdf", std::nullopt, kReadError},
      {"at500.pdf", Padded(500, "%PDF-1.7"), Ok(0.95)},
      {"at1019.pdf", Padded(1019, "%PDF-"), Ok(0.95)},  // ends exactly at byte 1024
      {"at1020.pdf", Padded(1020, "%PDF-"), kMismatch},
      {"at1100.pdf", Padded(1100, "%PDF-"), kMismatch},
      {"REPORT.PDF", "%PDF-1.4\n", Ok(0.95)},
      {"text.docx", "just some plain text", kMismatch},
      {"real.docx", std::string("PK\x03\x04", 4) + "rest", Ok(0.9)},
      {"sheet.ODS", std::string("PK\x03\x04", 4) + "rest", Ok(0.9)},
      {"old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest", Ok(0.9)},
      {"zip.xls", std::string("PK\x03\x04", 4), kMismatch},
      {"blank-lines.rtf", "\r\n\n \t{\\rtf1\\ansi hello}", Ok(0.9)},
      {"plain.rtf", "hello {\\rtf1}", kMismatch},
      {"utf16-bom.txt", Utf16LE("hello world", true), Ok(0.8)},
      {"utf16-nobom.txt", Utf16LE("hello world", false), kBinary},
      {"one-control.txt", fifty_one_control, Ok(0.8)},
      {"two-control.txt", fifty_two_control, kBinary},
      {"tabs-and-lines.md", "# t\r\n\ta\vb\fc\n", Ok(0.8)},
      {"chinese.txt", "中文内容，完全是文本。", Ok(0.8)},
      {"README", "anything \x01\x02\x03", kUnverified},
      {"archive.tar.gz", std::string("\x1F\x8B\x08\0", 4), kUnverified},
      {"photo.jpg", "\xFF\xD8\xFF", kUnverified},
      {"source.ts", "export const x: number = 1;\n", Ok(0.8)},
      {"video.ts", TransportStream(3), Ok(0.9)},
      {"video-m2ts.ts", TransportStream(3, 192), Ok(0.9)},
      {"broken.ts", std::string("\x47\0\0\0", 4) + std::string(400, '\x02'), kBinary},
      {"one-packet.ts", TransportStream(1), kBinary},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    if (c.content) {
      WriteFile(p, *c.content);
    } else {
      fs::create_directories(p);
    }
    EXPECT_EQ(CheckFile(p.string()), c.want) << c.name;
  }
  EXPECT_EQ(CheckFile((dir / "missing.pdf").string()), kReadError);
  // A file in a folder whose name has a dot has no extension.
  WriteFile(dir / "v1.2" / "notes", "text");
  EXPECT_EQ(CheckFile((dir / "v1.2" / "notes").string()), kUnverified);
}

TEST(ContentCheckTest, HeadLimit) {
  TempDir dir;
  const fs::path p = dir / "late.pdf";
  // The marker sits at bytes 600 to 604, inside the default head and outside a head of 100.
  WriteFile(p, Padded(600, "%PDF-"));
  EXPECT_EQ(CheckFileWithLimit(p.string(), 0), Ok(0.95));    // 0 means 4096
  EXPECT_EQ(CheckFileWithLimit(p.string(), -1), Ok(0.95));
  EXPECT_EQ(CheckFileWithLimit(p.string(), 100), kMismatch);  // only the first 100 bytes are read
  const fs::path big = dir / "big.txt";
  WriteFile(big, std::string(10000, 'a') + std::string(100, '\0'));  // zeros beyond the head are never seen
  EXPECT_EQ(CheckFile(big.string()), Ok(0.8));
}

TEST(ContentCheckTest, CheckRulesInOrder) {
  // Each of these calls also carries a valid PDF head, so the answer shows which rule comes first:
  // the read error, then the size.
  EXPECT_EQ(Check(".pdf", 10, "%PDF-", Error::New("read failed")), kReadError);
  EXPECT_EQ(Check(".pdf", 0, "%PDF-"), kEmpty);
  EXPECT_EQ(Check(".pdf", -1, "%PDF-"), kEmpty);
  // A size above zero with no bytes read has its own reason, apart from that of an empty file.
  EXPECT_EQ(Check(".pdf", 10, ""), (CheckResult{false, "no_content", 0}));
  EXPECT_EQ(Check("pdf", 10, "%PDF-"), Ok(0.95));
  EXPECT_EQ(Check("", 10, "\x01\x02"), kUnverified);
  EXPECT_EQ(Check(".txt", 10, std::string("ab\0cd", 5)), kBinary);
  EXPECT_EQ(Check(".txt", 10, "\xFE\xFF\0a"), Ok(0.8));
}

TEST(ContentCheckTest, Extensions) {
  EXPECT_EQ(NormalizeExt(""), "");
  // Extensions are lower-cased and given a leading dot, so callers may pass either form.
  EXPECT_EQ(NormalizeExt("PDF"), ".pdf");
  EXPECT_EQ(NormalizeExt(".Md"), ".md");
  EXPECT_TRUE(IsTextExt("GO"));
  EXPECT_TRUE(IsTextExt(".Dockerfile"));
  EXPECT_FALSE(IsTextExt(".exe"));
  EXPECT_FALSE(IsTextExt(""));
  EXPECT_EQ(TextExtensions().size(), 53u);
}

}  // namespace
}  // namespace pelora::foundation
