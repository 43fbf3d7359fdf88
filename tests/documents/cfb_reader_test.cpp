// The compound-file reader against libgsf's writer and reader, and against damaged files from our own
// builder.
#include "documents/extract/cfb_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cfb_builder.h"
#include "documents/extract/extract_errors.h"
#include "legacy_fixtures.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace fs = std::filesystem;
namespace lf = pelora::testing::legacy;
namespace cb = pelora::testing::cfb;

std::string errorOf(const Result<cfbReader>& r) { return r ? std::string("(opened)") : r.error().Text(); }

uint32_t header32(const std::string& path, size_t at) {
  std::string h = pelora::testing::ReadFile(path).substr(0, 512);
  uint32_t v;
  std::memcpy(&v, h.data() + at, 4);
  return v;
}

// Every stream of every fixture, as libgsf reads it, is what our reader hands out, byte for byte.
TEST(CfbReader, AgreesWithLibgsfOnEveryStream) {
  pelora::testing::TempDir dir;
  std::vector<std::string> files;
  for (const auto& [name, text] : lf::writeSmallFixtures(dir.str())) {
    if (!name.ends_with(".rtf")) files.push_back((dir / name).string());
  }
  lf::writeLargeDoc((dir / "large.doc").string(), 30'000'000);
  lf::writeLargeXls((dir / "large.xls").string(), 50'000'000);
  files.push_back((dir / "large.doc").string());
  files.push_back((dir / "large.xls").string());
  // The large workbook's table needs DIFAT sectors.
  EXPECT_GT(header32((dir / "large.xls").string(), 72), 0u);

  size_t mini = 0, regular = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    auto file = FileReaderAt::Open(path);
    ASSERT_TRUE(file);
    auto cfb = openCFB(*file, file->Size());
    ASSERT_TRUE(cfb) << cfb.error().Text();
    const auto theirs = lf::readCompoundStreams(path);
    ASSERT_FALSE(theirs.empty());
    for (const auto& [name, bytes] : theirs) {
      auto ours = cfb->stream(name);
      ASSERT_TRUE(ours) << name << ": " << ours.error().Text();
      EXPECT_TRUE(*ours == bytes) << name << " differs (" << ours->size() << " vs " << bytes.size() << ")";
      (bytes.size() < cfb->miniCutoff() ? mini : regular)++;
    }
  }
  EXPECT_GT(mini, 0u);
  EXPECT_GT(regular, 0u);
}

cb::Spec oneStream(std::string name, std::string data) {
  cb::Spec s;
  s.entries.push_back({std::move(name), 2, std::move(data)});
  return s;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 37);
  return s;
}

TEST(CfbReader, HeaderBoundsAreChecked) {
  struct Case {
    const char* what;
    std::function<std::string()> make;
    const char* error;
  };
  const Case cases[] = {
      {"511 bytes", [] { return std::string(511, '\0'); }, "cfb: file too small (511 bytes)"},
      {"bad signature",
       [] {
         auto b = cb::build(oneStream("A", "x"));
         b.bytes[7] = 0;
         return b.bytes;
       },
       "cfb: bad signature"},
      {"512 bytes whose table sector 0 lies past the end",
       [] { return cb::build(oneStream("A", "x")).bytes.substr(0, 512); }, "cfb: sector 0 out of range"},
      {"sector shift 6",
       [] {
         auto b = cb::build(oneStream("A", "x"));
         b.bytes[30] = 6;
         return b.bytes;
       },
       "cfb: invalid sector size (64/64)"},
      {"sector shift 17",
       [] {
         auto b = cb::build(oneStream("A", "x"));
         b.bytes[30] = 17;
         return b.bytes;
       },
       "cfb: invalid sector size (131072/64)"},
      {"mini sector shift 3",
       [] {
         auto b = cb::build(oneStream("A", "x"));
         b.bytes[32] = 3;
         return b.bytes;
       },
       "cfb: invalid sector size (512/8)"},
      {"DIFAT room over 1,048,576 entries",
       [] {
         auto b = cb::build(oneStream("A", "x"));
         b.bytes[30] = 16;
         b.put32(72, 64);  // 16384 * 64 + 109 entries
         return b.bytes;
       },
       "cfb: implausible DIFAT size"},
      {"declared table over 16,777,216 entries",
       [] {
         auto b = cb::build(oneStream("A", "x"));
         b.put32(44, 131073);
         return b.bytes;
       },
       "cfb: FAT too large"},
      {"directory start past the end",
       [] {
         auto b = cb::build(oneStream("A", "x"));
         b.put32(48, 1000);
         return b.bytes;
       },
       "cfb: read directory: cfb: sector 1000 out of range"},
      {"directory of free entries only",
       [] {
         cb::Spec s;
         auto b = cb::build(s);
         b.bytes[b.sectorOffset(b.dirStart) + 66] = 0;
         return b.bytes;
       },
       "cfb: empty directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.make();
    MemoryReaderAt r(bytes);
    EXPECT_EQ(errorOf(openCFB(r, static_cast<int64_t>(bytes.size()))), c.error);
  }
}

// A 4 MiB file whose DIFAT lists over a million 64 KiB table sectors while its header declares one:
// refused before any table is built.
TEST(CfbReader, DifatInflatedTableIsRefusedUnbuilt) {
  constexpr size_t ss = 65536, per = ss / 4;
  constexpr uint32_t nDif = 63, fatSector = nDif;
  std::string bytes((nDif + 2) * ss, '\0');
  cb::Built b;
  b.bytes = cb::build(oneStream("A", "x")).bytes.substr(0, 512);
  b.bytes.resize(bytes.size(), '\0');
  b.sectorSize = ss;
  b.bytes[30] = 16;
  b.put32(44, 1);
  b.put32(68, 0);
  b.put32(72, nDif);
  b.put32(76, fatSector);
  for (size_t i = 1; i < 109; ++i) b.put32(76 + 4 * i, cb::kFree);
  for (uint32_t d = 0; d < nDif; ++d) {
    for (size_t k = 0; k + 1 < per; ++k) b.put32(b.sectorOffset(d) + 4 * k, fatSector);
    b.put32(b.sectorOffset(d) + 4 * (per - 1), d + 1 < nDif ? d + 1 : cb::kEnd);
  }
  MemoryReaderAt r(b.bytes);
  EXPECT_EQ(errorOf(openCFB(r, static_cast<int64_t>(b.bytes.size()))), "cfb: FAT too large");
}

TEST(CfbReader, FourKiBSectorsStartAfterAFullHeaderSector) {
  cb::Spec s = oneStream("WordDocument", pattern(10000, 'a'));
  s.sectorShift = 12;
  auto b = cb::build(s);
  EXPECT_EQ(b.sectorOffset(0), 4096u);
  MemoryReaderAt r(b.bytes);
  auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
  ASSERT_TRUE(cfb) << cfb.error().Text();
  EXPECT_EQ(cfb->sectorSize(), 4096);
  auto got = cfb->stream("WordDocument");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(10000, 'a'));
}

TEST(CfbReader, ChainsEndOnCyclesAndShortChains) {
  const std::string data = pattern(9 * 512, 'k');  // past the mini cutoff: regular sectors
  auto b = cb::build(oneStream("S", data));
  const size_t dirEntry = b.sectorOffset(b.dirStart) + 128;
  // The last sector of the stream points back to its first; the stream claims 1 MiB.
  b.setFat(b.start[0] + 8, b.start[0]);
  b.put32(dirEntry + 120, 1 << 20);
  {
    MemoryReaderAt r(b.bytes);
    auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
    ASSERT_TRUE(cfb);
    auto got = cfb->stream("S");
    ASSERT_TRUE(got);
    // The walk stops two links after the file's sector count: a longer chain must have revisited.
    const size_t fileSectors = (b.bytes.size() - 1) / 512;
    ASSERT_LT(fileSectors, cfb->fatLength());
    EXPECT_EQ(got->size(), (fileSectors + 2) * 512);
  }
  // The chain ends after two sectors while the size says nine: the two come back, no error.
  b.setFat(b.start[0] + 1, cb::kEnd);
  b.put32(dirEntry + 120, 9 * 512);
  {
    MemoryReaderAt r(b.bytes);
    auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
    ASSERT_TRUE(cfb);
    auto got = cfb->stream("S");
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data.substr(0, 1024)) << got->size();
  }
}

// An 8 KiB file: a 4 KiB header whose 109 table entries all name sector 0, and sector 0 at once
// the table (entry 0 points at itself), the directory and the one stream, which claims 128 MiB. The
// table is 111,616 entries long, yet every chain ends three sectors in: the directory is read three
// times (six entries, not 65,536) and the stream is 12 KiB, not 128 MiB.
TEST(CfbReader, CycleInATinyFileWithALongTableStaysTiny) {
  constexpr size_t ss = 4096;
  std::string bytes(2 * ss, '\0');
  cb::Built b;
  b.bytes = cb::build(oneStream("A", "x")).bytes.substr(0, 512);
  b.bytes.resize(bytes.size(), '\0');
  b.sectorSize = ss;
  b.bytes[30] = 12;
  b.put32(44, 1);         // one table sector declared
  b.put32(48, 0);         // directory at sector 0
  b.put32(56, 4096);      // mini cutoff
  b.put32(60, cb::kEnd);  // no mini table
  b.put32(64, 0);
  b.put32(68, cb::kEnd);  // no DIFAT sectors
  b.put32(72, 0);
  for (size_t i = 0; i < 109; ++i) b.put32(76 + 4 * i, 0);
  b.put32(ss, 0);  // table entry 0: sector 0 is followed by sector 0
  const std::string root = cb::dirEntry("Root Entry", 5, cb::kEnd, 0);
  const std::string stream = cb::dirEntry("S", 2, 0, static_cast<uint64_t>(kCfbMaxStream));
  b.bytes.replace(ss + 128, 128, root);
  b.bytes.replace(ss + 256, 128, stream);
  ASSERT_EQ(b.bytes.size(), 8192u);

  MemoryReaderAt r(b.bytes);
  auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
  ASSERT_TRUE(cfb) << cfb.error().Text();
  EXPECT_EQ(cfb->fatLength(), 109u * 1024u);
  EXPECT_EQ(cfb->entries().size(), 6u);
  auto got = cfb->stream("S");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 3 * ss);
}

// The same for a chain in the mini stream: a cycle there ends one link after the mini sectors the
// mini stream holds, however long the mini table is and whatever size the entry claims.
TEST(CfbReader, MiniChainCycleEndsAfterTheMiniStreamsSectors) {
  cb::Spec s = oneStream("S", pattern(100, 'm'));
  auto b = cb::build(s);
  const uint32_t miniFat = b.get32(60);
  ASSERT_LT(miniFat, cb::kFree - 4);
  b.put32(56, 0x7FFFFFFF);                                       // every stream below this is in the mini stream
  b.put32(b.sectorOffset(miniFat) + 4 * b.start[0], b.start[0]);  // the stream's mini sector loops on itself
  b.put32(b.sectorOffset(b.dirStart) + 128 + 120, 1 << 20);      // and the stream claims 1 MiB
  MemoryReaderAt r(b.bytes);
  auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
  ASSERT_TRUE(cfb) << cfb.error().Text();
  auto got = cfb->stream("S");
  ASSERT_TRUE(got) << got.error().Text();
  const size_t miniSectors = (cfb->miniStreamSize() + 63) / 64;
  EXPECT_EQ(got->size(), (miniSectors + 1) * 64);
  EXPECT_EQ(got->substr(0, 64), pattern(100, 'm').substr(0, 64));
}

TEST(CfbReader, StreamsByNameSizeAndPlace) {
  cb::Spec s;
  s.entries = {{"workbook", 2, pattern(5000, 'w')},
               {"Empty", 2, ""},
               {"Small", 2, pattern(100, 's')},
               {"Folder", 1, ""},
               {"Big", 2, "x"}};
  auto b = cb::build(s);
  // "Big" claims more than 128 MiB.
  b.put32(b.sectorOffset(b.dirStart) + 128 * 5 + 120, 0);
  b.put32(b.sectorOffset(b.dirStart) + 128 * 5 + 124, 1);
  MemoryReaderAt r(b.bytes);
  auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
  ASSERT_TRUE(cfb) << cfb.error().Text();
  EXPECT_TRUE(cfb->hasStream("Workbook"));
  EXPECT_FALSE(cfb->hasStream("Folder"));
  EXPECT_EQ(*cfb->stream("Workbook"), pattern(5000, 'w'));
  EXPECT_EQ(*cfb->stream("Empty"), "");
  EXPECT_EQ(*cfb->stream("small"), pattern(100, 's'));
  EXPECT_EQ(cfb->stream("Folder").error().Text(), "cfb: stream \"Folder\" not found");
  auto big = cfb->stream("Big");
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), errDocumentTooLarge));
  EXPECT_EQ(big.error().Text(), "document exceeds size cap: stream Big is 4294967296 bytes");
}

// The cutoff in the header decides where a 100-byte stream is read from: with 4096 from the mini
// stream, with 0 from regular sectors (another small stream keeps the mini stream non-empty).
TEST(CfbReader, MiniCutoffChoosesTheMiniStream) {
  for (uint32_t cutoff : {4096u, 0u}) {
    SCOPED_TRACE(cutoff);
    cb::Spec s;
    s.miniCutoff = cutoff;
    s.entries = {{"Other", 2, pattern(70, 'o')}, {"Hundred", 2, pattern(100, 'h'), cutoff == 0}};
    auto b = cb::build(s);
    MemoryReaderAt r(b.bytes);
    auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
    ASSERT_TRUE(cfb) << cfb.error().Text();
    EXPECT_GT(cfb->miniStreamSize(), 0u);
    EXPECT_EQ(*cfb->stream("Hundred"), pattern(100, 'h'));
  }
}

TEST(CfbReader, KeptDirectoryEntriesAreBounded) {
  struct Case {
    size_t kept, free;
    bool opens;
  };
  // The root entry counts as kept: 199,999 streams + the root make 200,000.
  for (const Case& c : {Case{199999, 5000, true}, Case{200000, 0, false}}) {
    SCOPED_TRACE(c.kept);
    cb::Spec s;
    s.sectorShift = 12;
    s.entries.reserve(c.kept + c.free);
    for (size_t i = 0; i < c.kept; ++i) s.entries.push_back({"s", 2, ""});
    for (size_t i = 0; i < c.free; ++i) s.entries.push_back({"", 0, ""});
    auto b = cb::build(s);
    MemoryReaderAt r(b.bytes);
    auto cfb = openCFB(r, static_cast<int64_t>(b.bytes.size()));
    if (c.opens) {
      ASSERT_TRUE(cfb) << cfb.error().Text();
      EXPECT_EQ(cfb->entries().size(), 200000u);
    } else {
      EXPECT_EQ(errorOf(cfb), "cfb: too many directory entries");
    }
  }
}

TEST(CfbReader, EntryNames) {
  std::string e = cb::dirEntry("Workbook", 2, 0, 0);
  EXPECT_EQ(cfbEntryName(e), "Workbook");
  e[64] = 1;  // below 2
  e[65] = 0;
  EXPECT_EQ(cfbEntryName(e), "");
  e = cb::dirEntry("ABC", 2, 0, 0);
  e[64] = static_cast<char>(200);  // capped at 64, stops at the first zero unit
  EXPECT_EQ(cfbEntryName(e), "ABC");
  e[0] = 0x00;
  e[1] = static_cast<char>(0xD8);  // an unpaired high surrogate
  EXPECT_EQ(cfbEntryName(e), "\xEF\xBF\xBD" "BC");
}

}  // namespace
}  // namespace pelora::documents
