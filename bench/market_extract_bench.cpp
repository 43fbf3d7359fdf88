// A plugin package of 5,000 files and about 500 MB (text and random data, Chinese and English names,
// nested folders): extractPlugin's throughput of output and the peak of the resident set while it
// runs; then the two refusals, a 100,001-entry archive and one declaring 2 GiB + 1 byte, timed, with
// nothing written. Floor of the same run: `unzip -q` of the same package into a fresh folder.
//
//   market_extract_bench [work folder]   (default: a fresh folder under the temporary folder)
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "market/marketplace_extract.h"
#include "platform/process_metrics.h"
#include "platform/spawn.h"
#include "rand.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

uint64_t PeakNow() { return platform::ReadProcessMemory() ? platform::ReadProcessMemory()->peak_resident_bytes : 0; }

int Run(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  auto child = platform::Spawn(o);
  if (!child) return -1;
  auto rc = child->Wait();
  return rc ? *rc : -1;
}

const char* kWords[] = {"插件", "搜索", "文件", "索引", "预览", "模型", "plugin", "search", "index", "preview",
                        "model", "data", "配置", "缓存", "向量", "工具"};

// The package: 5,000 files, half text (deflated), half random bytes (stored, as a zip of already
// compressed data would be). Returns the bytes of output it holds.
uint64_t WritePackage(const std::string& path) {
  bench::Rand r{7};
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  uint64_t total = 0;
  auto add = [&](const std::string& name, std::string data, bool store) {
    total += data.size();
    auto* copy = static_cast<char*>(::malloc(data.size()));
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  };
  add("plugin.json", R"({"id":"bench","version":"1.0.0"})", false);
  for (int i = 0; i < 5000; ++i) {
    std::string dir = fmt::format("{}/{}_{}", kWords[r.below(16)], kWords[r.below(16)], i % 37);
    std::string name = fmt::format("{}/{}{}_{}.{}", dir, kWords[r.below(16)], kWords[r.below(16)], i,
                                   i % 2 == 0 ? "txt" : "bin");
    size_t size = 20000 + r.below(180000);  // 20 KB .. 200 KB, about 100 KB on average
    std::string data;
    data.reserve(size + 16);
    if (i % 2 == 0) {
      while (data.size() < size) {
        data += kWords[r.below(16)];
        data += r.below(8) == 0 ? "\n" : " ";
      }
      data.resize(size);
    } else {
      data.resize(size);
      for (size_t k = 0; k + 8 <= size; k += 8) {
        uint64_t w = r.next();
        std::memcpy(data.data() + k, &w, 8);
      }
    }
    add(name, std::move(data), i % 2 != 0);
  }
  zip_close(za);
  return total;
}

// A zip of `n` empty stored files written byte by byte, with the Zip64 end records past 65,535
// entries (libzip adds entries one by one far more slowly).
void WriteManyEntryZip(const std::string& path, uint32_t n) {
  std::string out, cd;
  auto u16 = [](std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); };
  for (uint32_t i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    const auto offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
    u32(out, 0); u32(out, 0); u32(out, 0); u16(out, static_cast<uint16_t>(name.size())); u16(out, 0);
    out += name;
    u32(cd, 0x02014b50); u16(cd, 0x031E); u16(cd, 20); u16(cd, 0); u16(cd, 0); u16(cd, 0); u16(cd, 0x21);
    u32(cd, 0); u32(cd, 0); u32(cd, 0); u16(cd, static_cast<uint16_t>(name.size())); u16(cd, 0); u16(cd, 0);
    u16(cd, 0); u16(cd, 0); u32(cd, 0100644u << 16); u32(cd, offset);
    cd += name;
  }
  const uint64_t cd_offset = out.size();
  out += cd;
  const uint64_t eocd64 = out.size();
  u32(out, 0x06064b50); u64(out, 44); u16(out, 45); u16(out, 45); u32(out, 0); u32(out, 0);
  u64(out, n); u64(out, n); u64(out, cd.size()); u64(out, cd_offset);
  u32(out, 0x07064b50); u32(out, 0); u64(out, eocd64); u32(out, 1);
  u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, 0xFFFF); u16(out, 0xFFFF);
  u32(out, static_cast<uint32_t>(cd.size())); u32(out, static_cast<uint32_t>(cd_offset)); u16(out, 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--extract") {
    auto t = Steady::now();
    auto st = market::extractPlugin(argv[2], argv[3], nullptr);
    double s = Seconds(t);
    std::printf("%d %f %f\n", st ? 1 : 0, s, static_cast<double>(PeakNow()) / (1024.0 * 1024.0));
    return 0;
  }
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("extract-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string pkg = (dir / "package.zip").string();
  const uint64_t bytes = WritePackage(pkg);
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("market_extract_package_output: {:.0f} MB\n", mb);

  // The extraction runs in a fresh process of its own, so its peak resident set is the
  // extraction's alone (writing the package above leaves its buffers in this one's heap).
  platform::SpawnOptions o;
  o.argv = {"/proc/self/exe", "--extract", pkg, (dir / "out").string()};
  o.pipe_stdout = true;
  auto child = platform::Spawn(o);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  (void)child->Wait();
  double s = 0, peak_mib = 0;
  int ok = 0;
  std::sscanf(out.c_str(), "%d %lf %lf", &ok, &s, &peak_mib);
  fmt::print("market_extract_ok: {} bool\n", ok);
  fmt::print("market_extract_5000_files: {:.0f} MB/s\n", s > 0 ? mb / s : 0.0);
  fmt::print("market_extract_peak_rss: {:.1f} MiB\n", peak_mib);
  fs::remove_all(dir / "out");

  auto t = Steady::now();
  int rc = Run({"unzip", "-q", pkg, "-d", (dir / "unzip").string()});
  double unzip_s = Seconds(t);
  fmt::print("floor_unzip_q: {:.0f} MB/s (rc {})\n", mb / unzip_s, rc);
  fs::remove_all(dir / "unzip");
  fs::remove(pkg);

  // The refusals: a 100,001-entry archive, and one whose declared sizes add up to 2 GiB + 1.
  {
    const std::string many = (dir / "many.zip").string();
    WriteManyEntryZip(many, 100001);
    t = Steady::now();
    auto refused = market::extractPlugin(many, (dir / "many").string(), nullptr);
    double ms = Seconds(t) * 1000;
    fmt::print("market_refuse_100001_entries: {:.1f} ms\n", ms);
    fmt::print("market_refuse_100001_entries_nothing_written: {} bool\n",
               !refused && !fs::exists(dir / "many") ? 1 : 0);
  }
  {
    // Five entries of one byte; the headers of the first four declare 512 MiB each, so the total
    // declared is 2 GiB + 1: the pre-scan refuses before anything is written.
    const std::string bomb = (dir / "bomb.zip").string();
    int err = 0;
    zip_t* za = zip_open(bomb.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (int i = 0; i < 5; ++i) {
      zip_source_t* src = zip_source_buffer(za, "x", 1, 0);
      zip_int64_t idx = zip_file_add(za, fmt::format("b{}", i).c_str(), src, 0);
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    zip_close(za);
    std::string data;
    {
      std::ifstream in(bomb, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Declared sizes: 4 x 512 MiB, then 1: 2 GiB + 1 in all.
    for (size_t i = 0; i + 46 < data.size(); ++i) {
      const bool local = data.compare(i, 4, "PK\x03\x04") == 0, central = data.compare(i, 4, "PK\x01\x02") == 0;
      if (!local && !central) continue;
      const size_t name_at = local ? i + 30 : i + 46;
      const int n = data[name_at + 1] - '0';
      if (n >= 4) continue;
      const uint32_t size = 536870912u;
      std::memcpy(data.data() + (local ? i + 22 : i + 24), &size, 4);
    }
    std::ofstream(bomb, std::ios::binary | std::ios::trunc) << data;
    t = Steady::now();
    auto refused = market::extractPlugin(bomb, (dir / "bomb").string(), nullptr);
    double ms = Seconds(t) * 1000;
    fmt::print("market_refuse_2gib_plus_1_declared: {:.1f} ms\n", ms);
    fmt::print("market_refuse_2gib_plus_1_nothing_written: {} bool\n",
               !refused && refused.error().Text().find("zip bomb") != std::string::npos && !fs::exists(dir / "bomb") ? 1 : 0);
  }
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
