// The desktop shell's bound calls and events through the browser bridge on loopback: the round trip
// of an empty bound method from a real HTTP client (keep-alive connection, as a browser holds one) as
// p50/p95/p99, and the events per second one connected page receives over server-sent events. Then,
// when node, Chromium and playwright-core are present, the same round trip and event rate from a
// real page in headless Chromium (tools/bridge_probe driven by tests/shell/browser_page_test.js).
// Last, when a display exists (run under xvfb-run), the WebKitGTK window: the round trip of an empty
// bound call made from its page, and the events per second its page receives. Finally the cold
// start of the program itself over a data root of 1,000,000 indexed files, to the first paint of the
// front end in headless Chromium (bench/shell_bench.js). Beside the quiet round trip: the round trip
// while 600 event streams, 600 idle connections and 600 slow heads are held open, and the peak of
// resident memory that one call with a 7 MiB body (under the cap) and a 60 MiB body (refused) costs,
// per byte of body.
//
//   shell_bench [--records N] [--dir DIR]
//     N defaults to 1,000,000 (0 skips the cold start); DIR to a fresh temporary folder (removed
//     afterwards).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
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

#include "app/binding.h"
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

int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The page's calls while other local programs hold the bridge: 600 open event streams (with the
// token), 600 idle connections and 600 slow heads that send a byte every 500 ms.
void BenchHostile() {
  using namespace pelora;
  app::BoundService svc;
  svc.Name = "Bench";
  svc.Methods["Empty"] = [](std::string_view) -> Result<std::string> { return std::string("null"); };
  // Reads its argument as a bound method does, and answers its size.
  svc.Methods["Size"] = [](std::string_view args) -> Result<std::string> {
    auto v = nlohmann::json::parse(args, nullptr, false);
    return std::to_string(v.is_array() && !v.empty() && v[0].is_string() ? v[0].get_ref<const std::string&>().size() : 0);
  };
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
  const int port = bridge.Port();
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  std::vector<int> streams, idle, slow;
  for (int i = 0; i < 600; ++i) {
    const int s = RawConnect(port), d = RawConnect(port), l = RawConnect(port);
    if (s < 0 || d < 0 || l < 0) {
      fmt::print(stderr, "hostile: connect failed at {}\n", i);
      return;
    }
    const std::string ev = fmt::format("GET {} HTTP/1.1\r\n{}{}: {}\r\n\r\n", shell::kEventsPath, host, shell::kTokenHeader,
                                       bridge.Token());
    (void)!::send(s, ev.data(), ev.size(), MSG_NOSIGNAL);
    const std::string part = fmt::format("POST {} HTTP/1.1\r\n{}X-a: ", shell::kCallPath, host);
    (void)!::send(l, part.data(), part.size(), MSG_NOSIGNAL);
    streams.push_back(s);
    idle.push_back(d);
    slow.push_back(l);
  }
  std::atomic<bool> trickle{true};
  std::jthread slowloris([&] {
    while (trickle.load()) {
      for (int fd : slow) (void)!::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int k = 0; k < 10 && trickle.load(); ++k) std::this_thread::sleep_for(50ms);
    }
  });
  // Events keep flowing to the 600 streams meanwhile, as progress does during an index.
  std::jthread emitter([&] {
    for (int i = 0; trickle.load(); ++i) {
      ctx->Emit("index:progress", fmt::format(R"({{"current":{}}})", i));
      std::this_thread::sleep_for(10ms);
    }
  });

  const httplib::Headers auth = {{std::string(shell::kTokenHeader), bridge.Token()}};
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(30, 0);
  std::vector<double> times;
  const std::string body = R"({"service":"Bench","method":"Empty","args":[]})";
  for (int i = 0; i < 2200; ++i) {
    const auto t0 = Clock::now();
    auto res = client.Post(std::string(shell::kCallPath), auth, body, "application/json");
    const auto t1 = Clock::now();
    if (!res || res->status != 200) {
      fmt::print(stderr, "hostile: call {} failed\n", i);
      break;
    }
    if (i >= 200) times.push_back(Ms(t1 - t0));
  }
  if (!times.empty()) {
    fmt::print("shell_browser_call_under_1800_held_p50: {:.3f} ms\n", Percentile(times, 50));
    fmt::print("shell_browser_call_under_1800_held_p95: {:.3f} ms\n", Percentile(times, 95));
    fmt::print("shell_browser_call_under_1800_held_p99: {:.3f} ms\n", Percentile(times, 99));
  }
  trickle = false;
  slowloris.join();
  emitter.join();
  for (int fd : streams) ::close(fd);
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);

  bridge.Quit();
}

// Resident memory (VmRSS) of process `pid` in bytes.
size_t ResidentBytesOf(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

// The peak of the bridge's resident memory over one call with a `payload`-byte string argument, per
// byte of body: the bridge runs in a child process of its own, so the client's copy is not counted.
void BenchCallMemory(size_t payload) {
  using namespace pelora;
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    app::BoundService svc;
    svc.Name = "Bench";
    // Reads its argument as every bound method does (the text moved out of the parsed arguments), and
    // answers its size.
    svc.Methods["Size"] = [](std::string_view args) -> Result<std::string> {
      auto v = app::ParseCallArguments(args, "Bench.Size", 1);
      if (!v || !(*v)[0].is_string()) return std::string("0");
      const std::string text = std::move((*v)[0].get_ref<std::string&>());
      return std::to_string(text.size());
    };
    shell::WindowOptions options;
    options.Bind = {svc};
    options.OnBridgeAddress = [](const std::string&) {};
    shell::BrowserBridge bridge(std::move(options));
    if (!bridge.Start(0)) ::_exit(1);
    const std::string hello = fmt::format("{} {}\n", bridge.Port(), bridge.Token());
    (void)!::write(ready[1], hello.data(), hello.size());
    (void)bridge.Run();  // until SIGTERM
    ::_exit(0);
  }
  ::close(ready[1]);
  char buf[128] = {};
  const ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
  ::close(ready[0]);
  int port = 0;
  char token[64] = {};
  if (n <= 0 || std::sscanf(buf, "%d %63s", &port, token) != 2) {
    fmt::print(stderr, "memory: the bridge did not start\n");
    return;
  }
  std::this_thread::sleep_for(200ms);  // let the child settle before its baseline is read
  std::string body = R"({"service":"Bench","method":"Size","args":[")";
  body.append(payload, 'x');
  body += "\"]}";
  const std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\nContent-Type: application/json\r\n"
                                       "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                       shell::kCallPath, port, shell::kTokenHeader, token, body.size());
  const size_t before = ResidentBytesOf(child);
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{before};
  std::jthread sampler([&] {
    while (sampling.load()) {
      const size_t now = ResidentBytesOf(child);
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  const int fd = RawConnect(port);
  std::string answer;
  if (fd >= 0) {
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (size_t sent = 0; sent < body.size();) {
      const ssize_t w = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;  // refused: the bridge closed after its answer
      sent += static_cast<size_t>(w);
    }
    char rbuf[4096];
    for (ssize_t r; (r = ::recv(fd, rbuf, sizeof rbuf, 0)) > 0;) answer.append(rbuf, static_cast<size_t>(r));
    ::close(fd);
  }
  std::this_thread::sleep_for(50ms);
  sampling = false;
  sampler.join();
  ::kill(child, SIGTERM);
  int st = 0;
  ::waitpid(child, &st, 0);
  const std::string status = answer.size() >= 12 ? answer.substr(9, 3) : "none";
  fmt::print("shell_browser_call_{}mib_body_rss_peak_per_body: {:.2f} x (status {})\n", payload >> 20,
             static_cast<double>(peak.load() - before) / static_cast<double>(body.size()), status);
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
  // As the program does: a write to a peer that has gone fails as a write.
  ::signal(SIGPIPE, SIG_IGN);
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
  BenchHostile();
  BenchCallMemory(7u << 20);
  BenchCallMemory(60u << 20);
  BenchPage();
  BenchWebKit();
  if (records > 0) {
    BenchColdStart(records, dir);
  } else {
    fmt::print("shell_cold_start_first_paint: not measured (--records 0)\n");
  }
  return 0;
}
