// The log filter over a generated 200 MB log (Chinese and English lines, 5 % warnings and errors,
// 1 % stack lines, e-mail addresses, phone numbers, IPv4 addresses, user paths and tokens), on one
// core: processLogFileTo without a cut (every line redacted and written) and with the default cut
// of 20,000 lines, as input MB/s and the growth of the resident set; then EstimateBundleSize over
// 10 files of 20 MB. Floors of the same run: `wc -l` and `grep -cE` with the time-stamp pattern over
// the same file.
//
//   log_filter_bench [work folder]   (default: a fresh folder under the temporary folder)
#include <sched.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/log_upload_service.h"
#include "market/diagnostics/log_filter.h"
#include "platform/process_metrics.h"
#include "platform/spawn.h"
#include "rand.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double Seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

uint64_t PeakNow() { return platform::ReadProcessMemory() ? platform::ReadProcessMemory()->peak_resident_bytes : 0; }
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class DiscardWriter : public market::LogWriter {
 public:
  Status Write(std::string_view data) override {
    bytes += data.size();
    return Ok();
  }
  size_t bytes = 0;
};

// Writes about `target` bytes of log lines.
void Generate(const fs::path& path, size_t target, uint64_t seed) {
  bench::Rand r{seed};
  static const char* kInfo[] = {
      "[Search] query done in {} ms, {} results",
      "[Indexing] 批量写入 {} 条文件记录，耗时 {} ms",
      "[Watcher] 检测到文件变更: /home/zhangsan/文档/报告-{}.docx ({} bytes)",
      "[Plugin] vector-plugin heartbeat ok, queue={} inflight={}",
      "[Market] GET https://market.example.cn/api/plugins?page={}&size={} 200",
      "[AI] 对话完成，tokens={}，引用 {} 条来源",
      "[Kernel] background tick {} of {}",
      "[Preview] rendered C:\\Users\\lisi\\Desktop\\合同{}.pdf page {}",
  };
  static const char* kPersonal[] = {
      "[Account] user wang.wu{}@example.com logged in from 192.168.{}.20",
      "[Notify] 短信已发送至 1381234{:04d}，编号 {}",
      "[Sync] token=eyJhbGciOi{}x.eyJzdWIiOiIx{}.c2lnbmF0dXJlc2ln refresh",
      "[RPC] peer 10.0.{}.{} authorization: Bearer abcdef0123456789",
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buf;
  buf.reserve(1 << 20);
  size_t written = 0;
  int sec = 0;
  while (written < target) {
    const size_t roll = r.below(1000);
    const std::string stamp = fmt::format("[2026-12-17 {:02d}:{:02d}:{:02d}] ", (sec / 3600) % 24, (sec / 60) % 60, sec % 60);
    ++sec;
    std::string line;
    if (roll < 10) {
      // Stack lines: a crash frame, a sanitizer frame, a tab-led line.
      static const char* kStack[] = {"./tolvane-pelora(+0x{:x})[0x55d0c0{:06x}]", "    #{} 0x7f{:010x} in pelora::Run src/kernel/boot.cpp:212",
                                     "\tat worker {} frame {}"};
      line = fmt::format(fmt::runtime(kStack[r.below(3)]), r.below(1 << 20), r.below(1 << 24));
    } else if (roll < 35) {
      line = stamp + "[警告] " + fmt::format("[Index] 文件读取缓慢 {} ms: /home/user{}/data.bin", r.below(5000), r.below(100));
    } else if (roll < 60) {
      line = stamp + "[错误] " + fmt::format("[Plugin] call failed: connection refused ({} attempts)", r.below(9));
    } else if (roll < 160) {
      line = stamp + fmt::format(fmt::runtime(kPersonal[r.below(4)]), r.below(256), r.below(10000));
    } else {
      line = stamp + fmt::format(fmt::runtime(kInfo[r.below(8)]), r.below(100000), r.below(1000));
    }
    buf += line;
    buf += '\n';
    written += line.size() + 1;
    if (buf.size() > (1 << 20) - 512) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

int Shell(const std::string& cmd, double* seconds) {
  platform::SpawnOptions o;
  o.argv = {"sh", "-c", cmd};
  auto t = Steady::now();
  auto child = platform::Spawn(o);
  if (!child) return -1;
  auto rc = child->Wait();
  *seconds = Seconds(t);
  return rc ? *rc : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // One core: the figures are those of a single thread.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  (void)sched_setaffinity(0, sizeof one, &one);

  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("log_filter_bench_{}", ::getpid());
  fs::create_directories(dir);
  const fs::path big = dir / "big.log";
  const size_t kBig = 200u * 1000 * 1000;
  Generate(big, kBig, 1);
  const double mb = static_cast<double>(fs::file_size(big)) / 1e6;

  // The page cache holds the file for every pass below, the floors included.
  double warm = 0;
  (void)Shell(fmt::format("cat '{}' >/dev/null", big.string()), &warm);

  auto run = [&](const char* name, int64_t limit) {
    DiscardWriter w;
    ResetPeak();
    const uint64_t before = PeakNow();
    const auto t = Steady::now();
    const double c = ThreadCpu();
    auto r = market::processLogFileTo(big.string(), w, limit, {});
    const double wall = Seconds(t);
    const double cpu = ThreadCpu() - c;
    const uint64_t after = PeakNow();
    if (!r) {
      fmt::print(stderr, "{}: {}\n", name, r.error().Text());
      return;
    }
    fmt::print("log_filter_{}_input: {:.0f} MB/s\n", name, mb / wall);
    fmt::print("log_filter_{}_thread_cpu: {:.2f} s\n", name, cpu);
    fmt::print("log_filter_{}_rss_growth: {:.1f} MiB\n", name, static_cast<double>(after > before ? after - before : 0) / (1024.0 * 1024.0));
    fmt::print("log_filter_{}_output: {:.0f} MB\n", name, static_cast<double>(w.bytes) / 1e6);
    fmt::print("log_filter_{}_kept_lines: {} lines\n", name, r->KeptLines);
  };
  run("uncut", std::numeric_limits<int64_t>::max());
  run("cut", market::kDefaultKeepLines);

  double wc = 0, grep = 0;
  const int wc_rc = Shell(fmt::format("LC_ALL=C wc -l '{}' >/dev/null", big.string()), &wc);
  // Into a file: GNU grep stops at the first match when its output is /dev/null.
  const int grep_rc = Shell(
      fmt::format("LC_ALL=C grep -cE '[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}[ T][0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}}' '{}' >'{}'",
                  big.string(), (dir / "grep.out").string()),
      &grep);
  if (wc_rc == 0) fmt::print("floor_wc_l: {:.0f} MB/s\n", mb / wc);
  if (grep_rc == 0) fmt::print("floor_grep_cE_timestamp: {:.0f} MB/s\n", mb / grep);

  // EstimateBundleSize over 10 files of 20 MB in the data root's "logs".
  const fs::path root = dir / "root";
  fs::create_directories(root / "logs");
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const std::string name = fmt::format("part-{:02d}.log", i);
    Generate(root / "logs" / name, 20u * 1000 * 1000, 100 + i);
    ids.push_back("main::::" + name);
  }
  double warm2 = 0;
  (void)Shell(fmt::format("cat '{}'/logs/*.log >/dev/null", root.string()), &warm2);
  app::LogUploadOptions o;
  o.data_root = root.string();
  app::LogUploadService svc(nullptr, nullptr, o);
  app::LogUploadRequest req;
  req.IDs = ids;
  const auto t = Steady::now();
  auto est = svc.EstimateBundleSize(req);
  const double est_s = Seconds(t);
  if (est) {
    fmt::print("estimate_bundle_10x20mb: {:.2f} s\n", est_s);
    fmt::print("estimate_bundle_10x20mb_estimated: {:.1f} MB\n", static_cast<double>(est->EstimatedBytes) / 1e6);
  } else {
    fmt::print(stderr, "estimate: {}\n", est.error().Text());
  }

  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
