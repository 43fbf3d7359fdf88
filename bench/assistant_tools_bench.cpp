// assistant_tools_bench: the leaked tool-call filter's throughput over 1 MB of prose, of prose with
// 2,000 leaked objects and of one 1 MB code block (floor: memchr for "{" and "`" over the same bytes,
// same run); resolveSafePath of a 10-component path, p50/p99 (floor: realpath(3) of the same path);
// list_directory of a folder of 10,000 entries.
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assistant/ai_service.h"
#include "assistant/safe_paths.h"
#include "assistant/tool_calls.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Builds its inputs itself, texts in memory and a directory tree in the temporary folder, and
// times the assistant's text filter, path resolver and directory tool on them. The filter and its
// floor are reported as the best of repeated runs, while the other two collect a sample per call
// and go through percentile. Results are fed into one global sink so that the timed work cannot be
// dropped as unused. The last two parts share the same home folder, which is removed at the end.
double secs(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Scales by the count minus one, so 1.0 gives the largest sample, which the list_directory maximum
// uses. 20 samples at 0.5 give 9.5 and so index 9. Needs at least one sample.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

std::string prose(size_t bytes) {
  const std::string para =
      "根据合同第三条的约定，双方应在收到发票后三十日内完成付款。The quarterly report lists revenue, cost and margin "
      "for each region; see the appendix for details (table 4).\n";
  std::string out;
  while (out.size() < bytes) out += para;
  // The loop above overshoots by up to a paragraph, so the text is cut back here.
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  return out;
}

// Best-of-runs throughput in MB/s of `fn` over `bytes`.
template <class Fn>
double mbPerSecond(size_t bytes, Fn fn) {
  double best = 1e9;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = Steady::now();
    fn();
    best = std::min(best, secs(Steady::now() - t0));
  }
  // A megabyte is 1,000,000 bytes here, while the inputs are sized in units of 1,048,576: one such
  // text in 1 ms prints as 1049 MB/s.
  return static_cast<double>(bytes) / 1e6 / best;
}

size_t memchrFloor(const std::string& s) {
  size_t hits = 0;
  // One full pass per character, so the floor reads the text twice.
  for (char c : {'{', '`'}) {
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (p < end) {
      const void* h = std::memchr(p, c, static_cast<size_t>(end - p));
      if (h == nullptr) break;
      ++hits;
      // Continues one past the hit. After a hit on the last byte p equals end, and the loop stops.
      p = static_cast<const char*>(h) + 1;
    }
  }
  return hits;
}

// Volatile makes each store count as an effect, so the compiler has to produce the values that go
// into it.
volatile size_t g_sink = 0;

void benchFilter(const std::string& name, const std::string& text) {
  const double filter = mbPerSecond(text.size(), [&] {
    auto out = assistant::stripLeakedToolCalls(text);
    g_sink = g_sink + out.text.size();
  });
  const double floor = mbPerSecond(text.size(), [&] { g_sink = g_sink + memchrFloor(text); });
  fmt::print("strip_{}_throughput: {:.0f} MB/s\n", name, filter);
  fmt::print("strip_{}_memchr_floor: {:.0f} MB/s\n", name, floor);
}

}  // namespace

int main() {
  constexpr size_t kMB = 1 << 20;
  benchFilter("prose", prose(kMB));
  {
    const std::string leaked = R"({"action":"search","query":"合同 付款 期限"})";
    // Leaves room for the objects: 2,000 of 50 bytes take 100,000, so the finished text is again
    // about 1 MiB.
    const std::string base = prose(kMB - 2000 * leaked.size());
    std::string text;
    const size_t step = base.size() / 2000;
    size_t pos = 0;
    for (int i = 0; i < 2000; ++i) {
      // Aims about 474 bytes ahead, never past the end. The loop below then moves on over UTF-8
      // continuation bytes, so no object lands inside a character.
      size_t cut = std::min(base.size(), pos + step);
      while (cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) ++cut;
      text.append(base, pos, cut - pos);
      text += leaked;
      pos = cut;
    }
    // Adds what the rounded-down step left over. pos can equal the size, which appends nothing.
    text.append(base, pos);
    benchFilter("leaked2000", text);
  }
  {
    // One fence encloses all the lines, so every brace in this text lies inside a code block.
    std::string code = "```cpp\n";
    const std::string line = "for (int i = 0; i < n; ++i) { total += values[i] * weights[i]; }\n";
    while (code.size() < kMB - 4) code += line;
    code += "```";
    benchFilter("codeblock", code);
  }

  const fs::path root = fs::temp_directory_path() / fmt::format("assistant_tools_bench_{}", ::getpid());
  const fs::path home = root / "home";
  fs::path deep = home;
  // Nine folders plus the file name make the ten components below home.
  for (int i = 1; i <= 9; ++i) deep /= fmt::format("level{}", i);
  fs::create_directories(deep);
  const fs::path file = deep / "report.txt";
  std::ofstream(file) << "x";
  {
    assistant::SafePaths paths(home.string());
    const std::string p = file.string();
    std::vector<double> us, floor_us;
    // With a buffer of its own, realpath does not allocate the result, which keeps the floor low.
    char buf[PATH_MAX];
    for (int i = 0; i < 20000; ++i) {
      auto t0 = Steady::now();
      auto r = paths.resolveSafePath(p);
      us.push_back(secs(Steady::now() - t0) * 1e6);
      g_sink = g_sink + (r ? r->size() : 0);
      // Both calls alternate on the same path, so each finds the file system's caches in a like
      // state.
      t0 = Steady::now();
      const char* f = ::realpath(p.c_str(), buf);
      floor_us.push_back(secs(Steady::now() - t0) * 1e6);
      g_sink = g_sink + (f ? 1 : 0);
    }
    fmt::print("resolve_safe_path_10_components_p50: {:.2f} us\n", percentile(us, 0.5));
    fmt::print("resolve_safe_path_10_components_p99: {:.2f} us\n", percentile(us, 0.99));
    fmt::print("realpath_floor_p50: {:.2f} us\n", percentile(floor_us, 0.5));
    fmt::print("realpath_floor_p99: {:.2f} us\n", percentile(floor_us, 0.99));
  }
  {
    const fs::path dir = home / "many";
    fs::create_directories(dir);
    for (int i = 0; i < 10000; ++i) std::ofstream(dir / fmt::format("file_{:05d}.txt", i)) << "abc";
    assistant::AIServiceOptions o;
    // The tool's home has to contain the folder listed below.
    o.tools.home = home.string();
    assistant::AIService engine(nullptr, o);
    // Doubled braces are fmt's way of writing single ones, so the result is a JSON object with one
    // field.
    const std::string args = fmt::format(R"({{"dir_path":"{}"}})", dir.string());
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Steady::now();
      const std::string out = engine.dispatchTool(Context::Background(), "list_directory", args, nullptr);
      ms.push_back(secs(Steady::now() - t0) * 1e3);
      g_sink = g_sink + out.size();
    }
    fmt::print("list_directory_10000_entries_p50: {:.2f} ms\n", percentile(ms, 0.5));
    fmt::print("list_directory_10000_entries_max: {:.2f} ms\n", percentile(ms, 1.0));
  }
  std::error_code ec;
  // With the error code a failed clean-up does not throw, and the figures already printed stand.
  fs::remove_all(root, ec);
  return 0;
}
