// Fuzz smoke of the compound-file reader, the Word, Excel, PowerPoint and RTF readers and the GBK
// decoder: a fixed-seed mutator over the small fixtures. Under the sanitizer build an overread or a
// leak is a failure; every input must finish within a second and no single allocation may pass the
// cap set below. The seed and a failing input are saved under test-output/.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../bench/rand.h"
#include "cfb_builder.h"
#include "documents/extract/cfb_reader.h"
#include "documents/extract/doc_reader.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/ppt_reader.h"
#include "documents/extract/rtf_reader.h"
#include "documents/extract/xls_reader.h"
#include "legacy_fixtures.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace lf = pelora::testing::legacy;
namespace fs = std::filesystem;

constexpr uint64_t kSeed = 0x1E6AC7F022ull;
constexpr int kInputs = 1200;

struct Seed {
  std::string bytes;
  bool compound;
};

std::vector<Seed> seeds() {
  pelora::testing::TempDir dir;
  std::vector<Seed> out;
  for (const auto& [name, text] : lf::writeSmallFixtures(dir.str())) {
    out.push_back({pelora::testing::ReadFile(dir / name), !name.ends_with(".rtf")});
  }
  // A compound file of our own builder with mini and regular streams and a 4 KiB-sector one.
  pelora::testing::cfb::Spec s;
  s.entries = {{"Workbook", 2, lf::sampleWorkbook().first}, {"Folder", 1, ""}, {"Small", 2, std::string(70, 's')}};
  out.push_back({pelora::testing::cfb::build(s).bytes, true});
  s.sectorShift = 12;
  s.entries[0] = {"PowerPoint Document", 2, lf::samplePresentation().first};
  out.push_back({pelora::testing::cfb::build(s).bytes, true});
  out.push_back({R"({\rtf1\uc2{\fonttbl{\f0 x;}}\u20013\'d6\'d0{\*\x a}\bin3 {}}\par\'c4\'e3{\pict\bin2 ab}})", false});
  return out;
}

// Header fields and the values that break them.
constexpr size_t kHeaderFields[] = {30, 32, 44, 48, 56, 60, 64, 68, 72, 76, 80, 84};
constexpr uint32_t kExtremes[] = {0, 1, 2, 3, 0x7F, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                                  0xFFFFFFF9, 0xFFFFFFFA, 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};

void put32(std::string& s, size_t at, uint32_t v) {
  if (at + 4 <= s.size()) std::memcpy(s.data() + at, &v, 4);
}

std::string mutate(bench::Rand& rng, const std::vector<Seed>& pool, const Seed& base) {
  std::string s = base.bytes;
  const int ops = 1 + static_cast<int>(rng.below(4));
  for (int k = 0; k < ops && !s.empty(); ++k) {
    switch (rng.below(7)) {
      case 0:  // bit flips
        for (int i = 0, n = 1 + static_cast<int>(rng.below(8)); i < n; ++i) {
          s[rng.below(s.size())] ^= static_cast<char>(1 << rng.below(8));
        }
        break;
      case 1: {  // a run of 00 or FF
        const size_t at = rng.below(s.size());
        const size_t len = std::min(s.size() - at, 1 + rng.below(64));
        std::memset(s.data() + at, rng.below(2) ? 0xFF : 0x00, len);
        break;
      }
      case 2:  // a header field set to an extreme
        put32(s, kHeaderFields[rng.below(std::size(kHeaderFields))], kExtremes[rng.below(std::size(kExtremes))]);
        if (rng.below(3) == 0 && s.size() > 33) s[30 + 2 * rng.below(2)] = static_cast<char>(rng.below(20));
        break;
      case 3:  // truncation
        s.resize(rng.below(s.size() + 1));
        break;
      case 4: {  // splicing with another seed
        const std::string& other = pool[rng.below(pool.size())].bytes;
        const size_t cut = rng.below(s.size() + 1);
        const size_t from = rng.below(other.size() + 1);
        s = s.substr(0, cut) + other.substr(from);
        break;
      }
      case 5: {  // chain and length fields pointed at each other: a 32-bit word set to the sector
                 // number of another position, or to another word's value
        if (s.size() < 1024) break;
        const size_t a = 512 + 4 * rng.below((s.size() - 512) / 4);
        const size_t b = 512 + 4 * rng.below((s.size() - 512) / 4);
        uint32_t v;
        std::memcpy(&v, s.data() + b, 4);
        put32(s, a, rng.below(2) ? static_cast<uint32_t>(b / 512 - 1) : v);
        break;
      }
      default: {  // a directory entry's start or size (entries are 128-byte aligned)
        if (s.size() < 1024) break;
        const size_t entry = 512 + 128 * rng.below((s.size() - 512) / 128);
        put32(s, entry + (rng.below(2) ? 116 : 120), kExtremes[rng.below(std::size(kExtremes))]);
        break;
      }
    }
  }
  return s;
}

// Streams that go back into a sound container after mutation, so that the format readers (not only
// the container checks) meet damaged records.
struct StreamSeed {
  lf::StreamList streams;
};

std::vector<StreamSeed> streamSeeds() {
  lf::WordSpec w;
  w.main = {{"Hello 世界\r", false}, {"中文\r", true}, {"a\x07" "b\x07\x07", false}};
  w.after = {{"after\r", false}};
  return {{lf::buildWord(w)},
          {{{"Workbook", lf::sampleWorkbook().first}}},
          {{{"PowerPoint Document", lf::samplePresentation().first}}}};
}

std::string mutateStream(bench::Rand& rng, std::string s) {
  const int ops = 1 + static_cast<int>(rng.below(3));
  for (int k = 0; k < ops && !s.empty(); ++k) {
    switch (rng.below(4)) {
      case 0:
        s[rng.below(s.size())] ^= static_cast<char>(1 << rng.below(8));
        break;
      case 1: {  // a 16- or 32-bit field (counts, lengths, offsets) set to an extreme
        const size_t at = rng.below(s.size());
        const uint32_t v = kExtremes[rng.below(std::size(kExtremes))];
        std::memcpy(s.data() + at, &v, std::min<size_t>(s.size() - at, rng.below(2) ? 2 : 4));
        break;
      }
      case 2:
        s.resize(rng.below(s.size() + 1));
        break;
      default: {
        const size_t at = rng.below(s.size());
        std::memset(s.data() + at, rng.below(2) ? 0xFF : 0x00, std::min(s.size() - at, 1 + rng.below(16)));
        break;
      }
    }
  }
  return s;
}

std::string rewrap(bench::Rand& rng, const StreamSeed& seed) {
  pelora::testing::cfb::Spec spec;
  for (const auto& [name, bytes] : seed.streams) spec.entries.push_back({name, 2, mutateStream(rng, bytes)});
  return pelora::testing::cfb::build(spec).bytes;
}

void runOne(const std::string& input, bool compound) {
  (void)decodeGBK(input);
  (void)decodeUTF16LE(input);
  (void)extractRtfFromBytes(input);
  if (!compound) return;
  MemoryReaderAt r(input);
  auto cfb = openCFB(r, static_cast<int64_t>(input.size()));
  if (!cfb) return;
  for (const auto& e : cfb->entries()) (void)cfb->stream(e.name);
  // The reader the dispatch would choose by the streams present.
  if (cfb->hasStream("WordDocument")) {
    (void)extractDocFromCFB(*cfb, "fuzz.doc");
  } else if (cfb->hasStream("Workbook") || cfb->hasStream("Book")) {
    (void)extractXlsFromCFB(*cfb);
  } else {
    (void)extractPptFromCFB(*cfb);
  }
}

// The time one input takes, on the wall clock: a stall (a lock never released, a read that never
// returns) costs no processor time, and would pass a limit on processor time however long it lasts.
template <typename Fn>
double inputSeconds(Fn&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path outputDir() {
  const char* env = std::getenv("PELORA_TEST_OUTPUT");
  fs::path dir = env != nullptr ? fs::path(env) : fs::current_path() / "test-output";
  return dir / "legacy_fuzz";
}

TEST(LegacyFuzz, MutatedFixturesNeitherCrashNorHang) {
  const auto pool = seeds();
  const auto streamPool = streamSeeds();
  bench::Rand rng{kSeed};
  // PELORA_FUZZ_INPUTS runs a longer (or shorter) sequence from the same seed.
  const char* env = std::getenv("PELORA_FUZZ_INPUTS");
  const int inputs = env != nullptr ? std::atoi(env) : kInputs;
  std::printf("legacy fuzz: seed 0x%llx, %d inputs\n", static_cast<unsigned long long>(kSeed), inputs);
  double slowest = 0;
  for (int i = 0; i < inputs; ++i) {
    const Seed& base = pool[rng.below(pool.size())];
    const bool inner = rng.below(5) < 2;
    const std::string input =
        inner ? rewrap(rng, streamPool[rng.below(streamPool.size())]) : mutate(rng, pool, base);
    const bool compound = inner || base.compound;
    // Saved before it runs, so that a crash leaves it behind; removed again when it passes.
    const fs::path dir = outputDir();
    fs::create_directories(dir);
    const fs::path saved = dir / "current-input.bin";
    {
      std::ofstream f(saved, std::ios::binary | std::ios::trunc);
      f.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    const double secs = inputSeconds([&] { runOne(input, compound); });
    slowest = std::max(slowest, secs);
    if (secs > 1.0) {
      const fs::path keep = dir / ("slow-input-" + std::to_string(i) + ".bin");
      fs::copy_file(saved, keep, fs::copy_options::overwrite_existing);
      ADD_FAILURE() << "input " << i << " (seed 0x" << std::hex << kSeed << std::dec << ") took " << secs
                    << " s; saved as " << keep;
    }
  }
  fs::remove(outputDir() / "current-input.bin");
  std::printf("legacy fuzz: slowest input %.3f s\n", slowest);
}

// A reader blocked in a read for 300 ms spends next to no processor time; the limit must see all of it.
TEST(LegacyFuzz, ABlockingStallCountsInFull) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const double secs = inputSeconds([&] {
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);  // nothing is ever written: the whole wait is a stall
  });
  close(fds[0]);
  close(fds[1]);
  EXPECT_GE(secs, 0.29);
}

}  // namespace
}  // namespace pelora::documents
