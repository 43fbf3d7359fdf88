// The desktop shell's bound calls and events through the browser bridge on loopback: the round trip
// of an empty bound method from a real HTTP client (keep-alive connection, as a browser holds one) as
// p50/p95/p99, and the events per second one connected page receives over server-sent events. Then,
// when node, Chromium and playwright-core are present, the same round trip and event rate from a
// real page in headless Chromium (tools/bridge_probe driven by tests/shell/browser_page_test.js).
// Last, when a display exists (run under xvfb-run), the WebKitGTK window: the round trip of an empty
// bound call made from its page, and the events per second its page receives. Finally the cold
// start of the program itself over a data root of 1,000,000 indexed files, to the first paint of the
// front end in headless Chromium (bench/shell_bench.js).
//
//   shell_bench [--records N] [--dir DIR]
//     N defaults to 1,000,000 (0 skips the cold start); DIR to a fresh temporary folder (removed
//     afterwards).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kernel/kernel.h"
#include "kernel_fill.h"
#include "shell/bridge_protocol.h"
#include "shell/browser/browser_bridge.h"
#include "shell/webkit/webkit_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmup = 300;
constexpr int kCalls = 5000;
constexpr int kEvents = 100000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

void BenchHTTP() {
  using namespace pelora;
  app::BoundService svc;
  svc.Name = "Bench";
  svc.Methods["Empty"] = [](std::string_view) -> Result<std::string> { return std::string("null"); };

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<kernel::ShellContext> ctx;
  shell::WindowOptions options;
  options.Bind = {svc};
  options.OnStartup = [&](std::shared_ptr<kernel::ShellContext> c) {
    std::lock_guard lock(mu);
    ctx = std::move(c);
    cv.notify_all();
  };
  shell::BrowserBridge bridge(std::move(options));
  if (auto s = bridge.Start(0); !s) {
    fmt::print(stderr, "bridge: {}\n", s.error().Text());
    return;
  }
  std::jthread runner([&] { (void)bridge.Run(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ctx != nullptr; });
  }
  const httplib::Headers auth = {{std::string(shell::kTokenHeader), bridge.Token()}};

  // Calls.
  httplib::Client client("127.0.0.1", bridge.Port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string body = R"({"service":"Bench","method":"Empty","args":[]})";
  std::vector<double> times;
  times.reserve(kCalls);
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const auto t0 = Clock::now();
    auto res = client.Post(std::string(shell::kCallPath), auth, body, "application/json");
    const auto t1 = Clock::now();
    if (!res || res->status != 200) {
      fmt::print(stderr, "call failed\n");
      return;
    }
    if (i >= kWarmup) times.push_back(Ms(t1 - t0));
  }
  fmt::print("shell_browser_http_call_p50: {:.3f} ms\n", Percentile(times, 50));
  fmt::print("shell_browser_http_call_p95: {:.3f} ms\n", Percentile(times, 95));
  fmt::print("shell_browser_http_call_p99: {:.3f} ms\n", Percentile(times, 99));

  // Events: one page's stream, counted until every event emitted arrived.
  std::mutex emu;
  std::condition_variable ecv;
  bool connected = false;
  size_t received = 0;
  Clock::time_point last;
  std::jthread reader([&] {
    httplib::Client c("127.0.0.1", bridge.Port());
    c.set_read_timeout(60, 0);
    std::string buf;
    c.Get(std::string(shell::kEventsPath), auth, [&](const char* data, size_t n) {
      buf.append(data, n);
      size_t frames = 0;
      for (size_t at; (at = buf.find("\n\n")) != std::string::npos;) {
        if (buf.starts_with("data: ")) frames++;
        buf.erase(0, at + 2);
      }
      std::lock_guard lock(emu);
      connected = true;
      received += frames;
      if (received >= static_cast<size_t>(kEvents)) last = Clock::now();
      ecv.notify_all();
      return received < static_cast<size_t>(kEvents);
    });
  });
  {
    std::unique_lock lock(emu);
    ecv.wait(lock, [&] { return connected; });
  }
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) ctx->Emit("index:progress", fmt::format(R"({{"current":{},"total":{}}})", i, kEvents));
  {
    std::unique_lock lock(emu);
    if (!ecv.wait_for(lock, 60s, [&] { return received >= static_cast<size_t>(kEvents); })) {
      fmt::print(stderr, "events: only {} of {} arrived\n", received, kEvents);
      return;
    }
  }
  fmt::print("shell_browser_http_events_per_second: {:.0f} events/s\n",
             kEvents / std::chrono::duration<double>(last - start).count());
  bridge.Quit();
}

void BenchPage() {
  const std::string node = PELORA_NODE;
  const std::string probe = PELORA_BRIDGE_PROBE;
  const std::string script = std::string(PELORA_SOURCE_DIR) + "/tests/shell/browser_page_test.js";
  if (node.empty() || !std::filesystem::exists(probe)) {
    fmt::print("shell_browser_page_call: not measured (node or {} missing; build the bridge_probe target)\n", probe);
    return;
  }
  const std::string cmd = fmt::format("'{}' '{}' '{}' --bench 2000 2>&1", node, script, probe);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    fmt::print("shell_browser_page_call: not measured (cannot start node)\n");
    return;
  }
  char line[4096];
  std::string rest;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string_view l(line);
    if (l.starts_with("shell_")) {
      fmt::print("{}", l);
    } else {
      rest += l;
    }
  }
  const int status = pclose(p);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) {
    fmt::print("shell_browser_page_call: not measured (Chromium or playwright-core missing)\n");
  } else if (code != 0) {
    fmt::print(stderr, "page bench failed ({}):\n{}", code, rest);
  }
}

constexpr const char* kWebKitPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="pelora-bridge.js"></script></head><body>bench</body></html>)";

void BenchWebKit() {
  using namespace pelora;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    fmt::print("shell_webkit_call: not measured (no display; run the benchmark under xvfb-run -a)\n");
    return;
  }
  shell::RoundTripProbe probe;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<kernel::ShellContext> ctx;
  bool window_failed = false;
  shell::WindowOptions options;
  options.Title = "shell_bench";
  options.Bind = {probe.Service()};
  options.Fallback = [](const shell::WebRequest& req) {
    if (req.Path != "/bench.html") return shell::WebResponse::NotFound();
    shell::WebResponse res;
    res.Status = 200;
    res.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
    res.Body = kWebKitPage;
    return res;
  };
  options.OnStartup = [&](std::shared_ptr<kernel::ShellContext> c) {
    std::lock_guard lock(mu);
    ctx = std::move(c);
    cv.notify_all();
  };
  options.OnBeforeClose = [] { return false; };

  std::jthread driver([&] {
    std::shared_ptr<kernel::ShellContext> c;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 60s, [&] { return ctx != nullptr || window_failed; }) || window_failed) return;
      c = ctx;
    }
    if (auto fig = probe.Measure(*c, 2000)) {
      fmt::print("shell_webkit_call_p50: {:.3f} ms\n", fig->P50Ms);
      fmt::print("shell_webkit_call_p95: {:.3f} ms\n", fig->P95Ms);
    } else {
      fmt::print(stderr, "webkit round trip: {}\n", fig.error().Text());
    }
    constexpr int kPageEvents = 20000;
    auto ready = shell::EvaluateInPage(*c, "window.__flood = 0; window.pelora.on('flood', () => window.__flood++); return true;");
    if (ready) {
      const auto start = Clock::now();
      for (int i = 0; i < kPageEvents; ++i) c->Emit("flood", fmt::format(R"({{"i":{}}})", i));
      bool done = false;
      while (!done && Clock::now() - start < 60s) {
        auto n = shell::EvaluateInPage(*c, "return window.__flood;");
        if (!n) break;
        done = *n == std::to_string(kPageEvents);
        if (!done) std::this_thread::sleep_for(5ms);
      }
      if (done) {
        fmt::print("shell_webkit_events_per_second: {:.0f} events/s\n",
                   kPageEvents / std::chrono::duration<double>(Clock::now() - start).count());
      } else {
        fmt::print(stderr, "webkit events: not all {} arrived within 60 s\n", kPageEvents);
      }
    } else {
      fmt::print(stderr, "webkit events: {}\n", ready.error().Text());
    }
    c->Quit();
  });
  if (auto s = shell::RunWebKitAt(std::move(options), "app://pelora/bench.html"); !s) {
    fmt::print("shell_webkit_call: not measured ({})\n", s.error().Text());
    {
      std::lock_guard lock(mu);
      window_failed = true;
    }
    cv.notify_all();
  }
}

// A data root as the program finds it after indexing `n` files: records and full-text rows written
// through a kernel's own stores in batches of 10,000, first_run off, no privacy consent (so the
// start runs nothing privacy-sensitive beside the window).
bool FillDataRoot(const std::filesystem::path& root, int64_t n) {
  using namespace pelora;
  auto k = kernel::Kernel::NewKernel(bench::KernelOptionsFor(root));
  if (auto st = k->InitializeMinimal(); !st) {
    fmt::print(stderr, "cold start: kernel: {}\n", st.error().Text());
    return false;
  }
  if (auto err = bench::FillKernelStores(*k, n); !err.empty()) {
    fmt::print(stderr, "cold start: insert: {}\n", err);
    return false;
  }
  (void)k->Shutdown();
  return true;
}

void BenchColdStart(int64_t records, std::string dir) {
  const std::string node = PELORA_NODE;
  const std::string program = PELORA_PROGRAM;
  if (node.empty() || !std::filesystem::exists(program)) {
    fmt::print("shell_cold_start_first_paint: not measured (node or {} missing; build the tolvane-pelora target)\n",
               program);
    return;
  }
  const bool own_dir = dir.empty();
  const auto base = own_dir ? std::filesystem::temp_directory_path() / fmt::format("shell_bench_{}", ::getpid())
                            : std::filesystem::path(dir);
  const auto root = base / "root";
  const auto t0 = Clock::now();
  if (!FillDataRoot(root, records)) return;
  fmt::print("shell_cold_start_records: {} records\n", records);
  fmt::print("shell_cold_start_fill_time: {:.1f} s\n", Ms(Clock::now() - t0) / 1000.0);
  // Starts after the first one open a settled store (the first replays the store's log).
  const std::string script = std::string(PELORA_SOURCE_DIR) + "/bench/shell_bench.js";
  for (int run = 0; run < 2; ++run) {
    const std::string cmd = fmt::format("'{}' '{}' '{}' '{}' 2>&1", node, script, program, root.string());
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) break;
    char line[4096];
    std::string rest;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string_view l(line);
      if (l.starts_with("shell_") && run == 1) {
        fmt::print("{}", l);
      } else if (!l.starts_with("shell_")) {
        rest += l;
      }
    }
    const int status = pclose(p);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) {
      fmt::print("shell_cold_start_first_paint: not measured (Chromium or playwright-core missing)\n");
      break;
    }
    if (code != 0) {
      fmt::print(stderr, "cold start run failed ({}):\n{}", code, rest);
      break;
    }
  }
  if (own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 1000000;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = std::atoll(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    }
  }
  BenchHTTP();
  BenchPage();
  BenchWebKit();
  if (records > 0) {
    BenchColdStart(records, dir);
  } else {
    fmt::print("shell_cold_start_first_paint: not measured (--records 0)\n");
  }
  return 0;
}
