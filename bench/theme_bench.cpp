// Themes: LoadThemes over an empty folder (the two built-ins are created), over the two stored
// built-ins, and over 50 stored themes; ApplyTheme (which stores ".current_theme"); each as p50/p95.
// Then, when node, Chromium and playwright-core are present, the page in headless Chromium against
// the program in bridge mode (bench/theme_bench.js): a pick in the theme picker to the first frame
// drawn with the new variables, beside the page switching the same variables without a call (floor).
//
//   theme_bench
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kernel/theme/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelora::kernel::theme::Manager;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Takes the sample at rank p/100 * n of the sorted copy, without interpolation: 200 samples give
  // index 100 for p50 and 190 for p95. The clamp matters at p = 100, where the index would equal
  // n. The list must not be empty, as size() - 1 would wrap around.
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

void Print(const std::string& name, const std::vector<double>& ms) {
  fmt::print("{}_p50: {:.3f} ms\n", name, Percentile(ms, 50));
  fmt::print("{}_p95: {:.3f} ms\n", name, Percentile(ms, 95));
}

void WriteTheme(const fs::path& dir, int i) {
  const std::string id = fmt::format("theme-{:02d}", i);
  fs::create_directories(dir / id);
  std::string vars;
  for (int v = 0; v < 29; ++v) vars += fmt::format("{}\"--var-{:02d}\": \"rgba({}, {}, {}, 0.5)\"", v ? ", " : "", v, i, v, 200);
  FILE* f = std::fopen((dir / id / "theme.json").c_str(), "w");
  if (f == nullptr) return;
  // Doubled braces come out as single ones, so vars lands inside its own object and the last pair
  // closes the theme.
  std::fputs(fmt::format(R"({{"id": "{}", "name": "主题 {}", "version": "1.0.0", "variables": {{{}}}}})", id, i, vars).c_str(), f);
  std::fclose(f);
}

void BenchManager(const fs::path& root) {
  constexpr int kRuns = 200;
  std::vector<double> fresh, builtins, fifty, apply;
  for (int r = 0; r < kRuns; ++r) {
    // A new folder for each run keeps every load on the path that creates the built-ins; reusing
    // one would time loading stored themes instead. The manager is constructed before the clock
    // starts.
    const fs::path dir = root / fmt::format("fresh-{}", r);
    Manager m(dir.string(), nullptr);
    const auto t0 = Clock::now();
    (void)m.LoadThemes();
    fresh.push_back(Ms(Clock::now() - t0));
  }
  // Relies on the loop above having filled this folder in its first run, so the two loops cannot
  // be swapped.
  const fs::path stored = root / "fresh-0";
  for (int r = 0; r < kRuns; ++r) {
    Manager m(stored.string(), nullptr);
    const auto t0 = Clock::now();
    (void)m.LoadThemes();
    builtins.push_back(Ms(Clock::now() - t0));
  }
  const fs::path many = root / "fifty";
  for (int i = 0; i < 48; ++i) WriteTheme(many, i);
  {
    // Seeding is untimed and goes through a manager of its own, so the runs below all find 50
    // stored themes and none pays for creating the built-ins.
    Manager seed(many.string(), nullptr);
    (void)seed.LoadThemes();  // adds the two built-ins: 50 themes
  }
  for (int r = 0; r < kRuns; ++r) {
    Manager m(many.string(), nullptr);
    const auto t0 = Clock::now();
    (void)m.LoadThemes();
    fifty.push_back(Ms(Clock::now() - t0));
  }
  Manager m(many.string(), nullptr);
  (void)m.LoadThemes();
  fmt::print("theme_count_loaded: {} themes\n", m.ListThemes().size());
  // Alternating between two ids makes each of the 1,000 calls a real change of theme, not a repeat
  // of the one just applied.
  for (int r = 0; r < kRuns * 5; ++r) {
    const auto t0 = Clock::now();
    (void)m.ApplyTheme(r % 2 ? "nova" : "baidu");
    apply.push_back(Ms(Clock::now() - t0));
  }
  Print("theme_load_empty_folder", fresh);
  Print("theme_load_builtins", builtins);
  Print("theme_load_50", fifty);
  Print("theme_apply", apply);
}

void BenchPage(const fs::path& root) {
  const std::string node = PELORA_NODE;
  const std::string program = PELORA_PROGRAM;
  const std::string script = std::string(PELORA_SOURCE_DIR) + "/bench/theme_bench.js";
  if (node.empty() || !fs::exists(program)) {
    fmt::print("theme_pick_first_frame: not measured (node or {} missing)\n", program);
    return;
  }
  // Standard error is merged into the pipe so that the script's error text can be shown if it
  // fails.
  const std::string cmd = fmt::format("'{}' '{}' '{}' '{}' 2>&1", node, script, program, (root / "page").string());
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    fmt::print("theme_pick_first_frame: not measured (cannot start node)\n");
    return;
  }
  char line[4096];
  std::string rest;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string_view l(line);
    // Figures are passed on as they arrive; other output is held back and shown only on failure.
    if (l.starts_with("theme_")) {
      fmt::print("{}", l);
    } else {
      rest += l;
    }
  }
  // The loop above has read to the end of the output, so the script cannot be stuck on a full pipe
  // while this waits for it.
  const int status = pclose(p);
  // A script ended by a signal has no exit code; -1 sends it to the failure branch.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) {
    fmt::print("theme_pick_first_frame: not measured (Chromium or playwright-core missing)\n");
  } else if (code != 0) {
    // A failed page run is only reported: main still cleans up and returns 0, and the manager's
    // figures stand.
    fmt::print(stderr, "page bench failed ({}):\n{}", code, rest);
  }
}

}  // namespace

int main() {
  std::error_code ec;
  const fs::path root = fs::temp_directory_path() / fmt::format("pelora-theme-bench-{}", ::getpid());
  fs::create_directories(root, ec);
  BenchManager(root);
  BenchPage(root);
  fs::remove_all(root, ec);
  return 0;
}
