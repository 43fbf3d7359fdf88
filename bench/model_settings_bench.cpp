// model_settings_bench: the settings page's connection tests and model list.
//   - the chat probe against tools/fake_provider holding its answer 0, 200 and 1000 ms: the reported
//     "latency_ms" minus the hold (p50, p99; goal within ±20 ms) and the probe's own time beyond the
//     hold (p50, p99; goal ≤ 5 ms);
//   - a silent provider: how far past its limit (1 s) the probe ends (goal ≤ 50 ms);
//   - building the vision test picture, bitmap font and DejaVu Sans (goal ≤ 5 ms);
//   - ListLLMSettings over 100 stored models with their keys opened (goal ≤ 5 ms).
// Prints "name: value unit" lines.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/config_service.h"
#include "assistant/model_probe.h"
#include "foundation/config/app_config_manager.h"
#include "platform/spawn.h"

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

namespace {

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile, with p as a fraction from 0 to 1. The vector is taken by value, so
// sorting leaves the caller's samples in run order. An empty sample gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cast rounds to the nearest index: 200 samples at 0.99 give 197.51, so
  // index 197, while 10 samples give 9.41, so index 9, the slowest run.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct Fake {
  platform::ChildProcess child;
  int port = 0;
  std::string base() const { return fmt::format("http://127.0.0.1:{}/v1", port); }
};

// Starts the provider with the given arguments and blocks until it has printed its first line,
// from which the port is taken. False means that the spawn failed, the output ended or stalled, or
// no positive port was found; out->child may already be set by then.
bool StartFake(std::vector<std::string> args, Fake* out) {
  platform::SpawnOptions o;
  o.argv = {FAKE_PROVIDER_PATH};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto child = platform::Spawn(o);
  if (!child) return false;
  out->child = std::move(*child);
  std::string line;
  char c = 0;
  // Reading one byte at a time takes nothing past the newline. The 20 s limit applies to each
  // byte, not to the whole line.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out->child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0 || ::read(out->child.stdout_fd(), &c, 1) != 1) return false;
    line += c;
  }
  // The port is the number after the first space. Without a space, find gives npos, npos + 1 wraps
  // to 0, and the whole line is parsed; text that is no number becomes 0 and fails the test below.
  out->port = std::atoi(line.substr(line.find(' ') + 1).c_str());
  return out->port > 0;
}

// Closing stdin is the only stop signal sent, so it has to come before the wait.
void StopFake(Fake& f) {
  f.child.CloseStdin();
  (void)f.child.Wait();
}

}  // namespace

int main() {
  // The process id in the name keeps runs at the same time out of each other's files.
  const fs::path root = fs::temp_directory_path() / fmt::format("pelora-model-bench-{}", ::getpid());
  fs::create_directories(root);
  ::setenv("PELORA_SECRET_KEY_FILE", (root / "secret.key").c_str(), 1);

  for (int delay : {0, 200, 1000}) {
    Fake fake;
    if (!StartFake({"--mode", "fixed", "--content", "pong", "--delay-ms", std::to_string(delay)}, &fake)) {
      fmt::print(stderr, "fake_provider did not start\n");
      return 0;
    }
    // Longer holds get fewer runs to bound the total: 30 runs at 200 ms hold for 6 s, 10 at 1000
    // ms for 10 s.
    const int runs = delay == 0 ? 200 : delay == 200 ? 30 : 10;
    std::vector<double> reported, beyond;
    int failed = 0;
    (void)assistant::TestLLMConnectivity(fake.base(), "sk-bench", "m", {});  // warm the fake
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Steady::now();
      auto r = assistant::TestLLMConnectivity(fake.base(), "sk-bench", "m", {});
      const double wall = Ms(Steady::now() - t0);
      // A failed probe is counted, yet its times stay in both samples, so read the percentiles
      // together with the failed count.
      if (!r.ok) ++failed;
      reported.push_back(static_cast<double>(r.latency_ms - delay));
      beyond.push_back(wall - delay);
    }
    fmt::print("probe_hold_{}ms_runs: {} ({} failed)\n", delay, runs, failed);
    fmt::print("probe_hold_{}ms_latency_minus_hold_p50: {:.0f} ms\n", delay, Pct(reported, 0.5));
    fmt::print("probe_hold_{}ms_latency_minus_hold_p99: {:.0f} ms\n", delay, Pct(reported, 0.99));
    fmt::print("probe_hold_{}ms_time_beyond_hold_p50: {:.2f} ms\n", delay, Pct(beyond, 0.5));
    fmt::print("probe_hold_{}ms_time_beyond_hold_p99: {:.2f} ms\n", delay, Pct(beyond, 0.99));
    StopFake(fake);
  }

  {
    Fake silent;
    if (StartFake({"--hang"}, &silent)) {
      assistant::ProbeOptions o;
      // Must stay equal to the 1000.0 ms subtracted from each run below.
      o.timeout = seconds(1);
      std::vector<double> over;
      for (int i = 0; i < 3; ++i) {
        const auto t0 = Steady::now();
        (void)assistant::TestLLMConnectivity(silent.base(), "sk-bench", "m", o);
        over.push_back(Ms(Steady::now() - t0) - 1000.0);
      }
      fmt::print("probe_silent_provider_past_1s_limit_max: {:.1f} ms\n", *std::max_element(over.begin(), over.end()));
      StopFake(silent);
    }
  }

  // An empty font list selects the bitmap case; the other case names a font file and the text that
  // goes with it.
  for (const auto& [name, fonts] :
       std::vector<std::pair<std::string, std::vector<assistant::ProbeFont>>>{
           {"bitmap", {}}, {"dejavu", {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "OCR 12345"}}}}) {
    std::vector<double> t;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Steady::now();
      auto uri = assistant::ocrTestPNGDataURI(fonts);
      t.push_back(Ms(Steady::now() - t0));
      if (!uri) break;
    }
    fmt::print("vision_picture_{}_p50: {:.2f} ms\n", name, Pct(t, 0.5));
  }

  {
    auto models = foundation::AppConfigManager::NewAppConfigManager((root / "app_config.json").string(), nullptr);
    (void)models->Load();
    for (int i = 0; i < 100; ++i) {
      (void)models->SaveLLMConfig("", fmt::format("模型 {}", i), "deepseek", fmt::format("sk-bench-{:032d}", i),
                                  "", "deepseek-v4-flash", {});
    }
    app::ConfigServiceParts parts;
    parts.models = models;
    app::ConfigService svc(std::move(parts));
    std::vector<double> t;
    size_t n = 0;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Steady::now();
      // The size goes into the printed names, so a list that is not 100 models long shows up
      // there.
      n = svc.ListLLMSettings().size();
      t.push_back(Ms(Steady::now() - t0));
    }
    fmt::print("list_llm_settings_{}_models_p50: {:.2f} ms\n", n, Pct(t, 0.5));
    fmt::print("list_llm_settings_{}_models_p99: {:.2f} ms\n", n, Pct(t, 0.99));
  }

  // The store and service above went out of scope with their block, before their directory is
  // deleted.
  fs::remove_all(root);
  return 0;
}
