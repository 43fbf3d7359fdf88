// A small program for testing the browser bridge from a real browser: one bound service "Probe"
// and a tiny page "/probe.html" served through the fallback handler, next to the embedded front end.
//
//   Probe.Echo(...args)      -> args as given
//   Probe.Empty()            -> null (for timing a call round trip)
//   Probe.Emit(name, value)  -> emits the front-end event `name` with `value`, then answers null
//   Probe.Burst(name, n)     -> emits `name` n times with {"i": 0..n-1} from two threads ("a"/"b")
//   Probe.Quit()             -> asks the shell to close
//
// Prints the bridge's address line on standard output and runs until Probe.Quit or SIGINT/SIGTERM.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "shell/shell.h"

namespace {

constexpr const char* kProbePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge probe</title>
<script src="/pelora-bridge.js"></script></head>
<body><p id="status">loading</p>
<script>
  window.probeEvents = [];
  window.pelora.on('probe:event', (value) => window.probeEvents.push(value));
  document.getElementById('status').textContent = 'ready';
</script></body></html>
)";

}  // namespace

int main() {
  using namespace pelora;
  std::mutex mu;
  std::shared_ptr<kernel::ShellContext> ctx;
  auto context = [&] {
    std::lock_guard lock(mu);
    return ctx;
  };

  app::BoundService probe;
  probe.Name = "Probe";
  probe.Methods["Echo"] = [](std::string_view args) -> Result<std::string> { return std::string(args); };
  probe.Methods["Empty"] = [](std::string_view) -> Result<std::string> { return std::string("null"); };
  probe.Methods["Emit"] = [&](std::string_view args) -> Result<std::string> {
    auto parsed = json::Parse(args);
    if (!parsed || parsed->size() != 2 || !(*parsed)[0].is_string()) return Fail("Emit wants (name, value)");
    if (auto c = context()) c->Emit((*parsed)[0].get<std::string>(), json::Dump((*parsed)[1]));
    return std::string("null");
  };
  probe.Methods["Burst"] = [&](std::string_view args) -> Result<std::string> {
    auto parsed = json::Parse(args);
    if (!parsed || parsed->size() != 2 || !(*parsed)[0].is_string() || !(*parsed)[1].is_number_integer()) {
      return Fail("Burst wants (name, count)");
    }
    const std::string name = (*parsed)[0].get<std::string>();
    const int n = (*parsed)[1].get<int>();
    auto c = context();
    if (!c) return Fail("no window yet");
    auto emit = [&](const char* who) {
      for (int i = 0; i < n; ++i) c->Emit(name, fmt::format(R"({{"from":"{}","i":{}}})", who, i));
    };
    std::jthread a([&] { emit("a"); }), b([&] { emit("b"); });
    return std::string("null");
  };
  probe.Methods["Quit"] = [&](std::string_view) -> Result<std::string> {
    if (auto c = context()) c->Quit();
    return std::string("null");
  };

  shell::WindowOptions options;
  options.Title = "bridge probe";
  options.Bind = {probe};
  options.Fallback = [](const shell::WebRequest& req) {
    if (req.Path != "/probe.html") return shell::WebResponse::NotFound();
    shell::WebResponse res;
    res.Status = 200;
    res.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (req.Method != "HEAD") res.Body = kProbePage;
    return res;
  };
  options.OnStartup = [&](std::shared_ptr<kernel::ShellContext> c) {
    std::lock_guard lock(mu);
    ctx = std::move(c);
  };
  options.OnBeforeClose = [] { return false; };

  auto status = shell::Run(std::move(options), shell::Backend::kBrowser);
  if (!status) {
    std::fprintf(stderr, "bridge_probe: %s\n", status.error().Text().c_str());
    return 1;
  }
  return 0;
}
