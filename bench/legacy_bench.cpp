// The 97-2003 office and RTF readers on large files: MB/s of a 30 MB .doc, a 50 MB .xls, a .ppt and a
// Chinese RTF (file bytes over the time of the whole extraction, best of three), next to two floors of
// the same run: the compound-file reader reading the same streams alone, and ICU decoding the same
// amount of GBK bytes alone. Then the peak RSS of reading a 200 MiB RTF, measured in a fresh child
// process of this program.
//
//   legacy_bench [--dir DIR]      fixtures are written to DIR (default a fresh temp folder, removed);
//                                 a DIR that already holds them is reused
//   legacy_bench --rss-child PATH (internal) reads PATH and prints its peak RSS
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/doc_reader.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/ppt_reader.h"
#include "documents/extract/rtf_reader.h"
#include "documents/extract/xls_reader.h"
#include "legacy_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace lf = pelora::testing::legacy;
using namespace pelora::documents;

double bestSeconds(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

uint64_t streamsOnly(const std::string& path, const std::vector<std::string>& names) {
  auto file = FileReaderAt::Open(path);
  auto cfb = openCFB(*file, file->Size());
  uint64_t total = 0;
  for (const auto& n : names) {
    auto s = cfb->stream(n);
    if (s) total += s->size();
  }
  return total;
}

// The peak resident set of this process image (VmHWM: unlike getrusage's maximum, not carried over
// from the parent across exec).
long peakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int rssChild(const char* path) {
  const long before = peakRssKiB();
  auto r = extractRtfText(path);
  std::printf("%ld %ld %zu\n", before, peakRssKiB(), r ? r->size() : size_t{0});
  return r ? 0 : 1;
}

// Runs this program with --rss-child and reads its "before peak textBytes" line.
bool measureRss(const std::string& path, long& before, long& peak, size_t& textBytes) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), const_cast<char*>("--rss-child"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) return false;
  char buf[256] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n > 0 && std::sscanf(buf, "%ld %ld %zu", &before, &peak, &textBytes) == 3;
}

double icuGbkSeconds(const std::string& gbk) {
  return bestSeconds(3, [&] {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* c = ucnv_open("windows-936", &st);
    std::vector<UChar> out(gbk.size() + 1);
    ucnv_toUChars(c, out.data(), static_cast<int32_t>(out.size()), gbk.data(), static_cast<int32_t>(gbk.size()), &st);
    ucnv_close(c);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0) return rssChild(argv[2]);
  fs::path dir;
  bool keep = false;
  if (argc == 3 && std::strcmp(argv[1], "--dir") == 0) {
    dir = argv[2];
    keep = true;
  } else {
    dir = fs::temp_directory_path() / ("legacy_bench." + std::to_string(getpid()));
  }
  fs::create_directories(dir);
  const std::string doc = (dir / "large.doc").string(), xls = (dir / "large.xls").string(),
                    ppt = (dir / "large.ppt").string(), rtf = (dir / "chinese.rtf").string(),
                    big = (dir / "big.rtf").string();
  // A kept folder that already holds the fixtures is reused.
  if (!keep || !fs::exists(big)) {
    lf::writeLargeDoc(doc, 30'000'000);
    lf::writeLargeXls(xls, 50'000'000);
    lf::writeLargePpt(ppt, 60'000);
    std::ofstream f(rtf, std::ios::binary);
    f << lf::largeChineseRtf(30'000'000);
  }
  if (!keep || !fs::exists(big)) {
    // 200 MiB less 1 KiB, written in pieces so that this process never holds it.
    const std::string piece = lf::largeChineseRtf(1 << 20);
    std::ofstream f(big, std::ios::binary);
    const uint64_t want = 209715200 - 1024;
    uint64_t done = 0;
    while (done + piece.size() < want) {
      f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      done += piece.size();
    }
  }

  struct Row {
    const char* name;
    std::string path;
    pelora::Result<std::string> (*read)(const std::string&);
    std::vector<std::string> streams;
  };
  const Row rows[] = {{"doc_30mb", doc, extractDocBinary, {"WordDocument", "1Table"}},
                      {"xls_50mb", xls, extractXlsBinary, {"Workbook"}},
                      {"ppt", ppt, extractPptBinary, {"PowerPoint Document"}},
                      {"rtf_chinese", rtf, extractRtfText, {}}};
  for (const auto& r : rows) {
    const uint64_t size = fs::file_size(r.path);
    size_t textBytes = 0;
    const double t = bestSeconds(3, [&] {
      auto res = r.read(r.path);
      textBytes = res ? res->size() : 0;
    });
    std::printf("%s_file: %.1f MB\n", r.name, mb(size));
    std::printf("%s_text: %.1f MB\n", r.name, mb(textBytes));
    std::printf("%s: %.1f MB/s\n", r.name, mb(size) / t);
    if (!r.streams.empty()) {
      const double f = bestSeconds(3, [&] { streamsOnly(r.path, r.streams); });
      std::printf("%s_cfb_floor: %.1f MB/s\n", r.name, mb(size) / f);
    }
  }
  // ICU alone over GBK bytes of the same volume as the Chinese RTF's.
  {
    std::string gbk;
    const std::string unit = lf::toGBK("中文富文本段落，包含标点和数字123。");
    while (gbk.size() < 30'000'000) gbk += unit;
    std::printf("icu_gbk_floor: %.1f MB/s\n", mb(gbk.size()) / icuGbkSeconds(gbk));
    const double ours = bestSeconds(3, [&] { (void)decodeGBK(gbk); });
    std::printf("decode_gbk: %.1f MB/s\n", mb(gbk.size()) / ours);
  }
  long before = 0, peak = 0;
  size_t textBytes = 0;
  if (measureRss(big, before, peak, textBytes)) {
    const double fileMiB = static_cast<double>(fs::file_size(big)) / 1048576.0;
    std::printf("rtf_200mib_file: %.1f MiB\n", fileMiB);
    std::printf("rtf_200mib_text: %.1f MiB\n", static_cast<double>(textBytes) / 1048576.0);
    std::printf("rtf_200mib_rss_start: %.1f MiB\n", before / 1024.0);
    std::printf("rtf_200mib_peak_rss: %.1f MiB\n", peak / 1024.0);
    std::printf("rtf_200mib_rss_over_file: %.1f MiB\n", peak / 1024.0 - fileMiB);
  } else {
    std::printf("rtf_200mib_peak_rss: 0 MiB (child failed)\n");
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
