// plugin_rpc_bench: the cost of a call to a process plugin over its JSON-lines channel. The test
// plugin echoes "trigger_hook" of a health event; calls go straight through the channel and through
// the hook bus, from 1 and from 16 callers: per-call p50/p99 and calls per second. Floor in the same
// run: the same request lines echoed back by cat. Then the time from spawning the plugin to its init
// reply through RemotePlugin (own group, death signal, vfork-style start), with 1 GiB of touched heap
// in this process, against posix_spawn of /bin/true (which waits for the program too).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include "platform/spawn.h"
#include "plugin/hook_manager.h"
#include "plugin/remote_plugin.h"
#include "plugin/rpc_client.h"

// Passed to posix_spawn further down, so that the program gets this process's environment.
extern char** environ;

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A `per_s` of 0 means that no rate was measured, and Print() then leaves the line out.
struct Figures {
  double p50_us = 0, p99_us = 0, per_s = 0;
};

// Needs at least one sample. The copy is sorted and read at index q × size, held below the end:
// with 30 samples p50 is index 15 and p99 is index 29, the slowest one.
Figures Summarise(std::vector<double> all, double secs) {
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  return {at(0.5), at(0.99), secs > 0 ? all.size() / secs : 0};
}

// Runs `call` from several threads at once, so it must bear concurrent use. Each thread writes to
// its own vector, which needs no lock, and the vectors are read only after the joins.
template <class F>
Figures Measure(int threads, int per_thread, F call) {
  std::vector<std::vector<double>> lat(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      lat[t].reserve(per_thread);
      // Threads report here and wait for `go`, so the time spent creating them stays out of the
      // rate and the callers really overlap.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        const auto a = Steady::now();
        call();
        lat[t].push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Taken before `go` is set, so no call can start ahead of the measured span.
  const auto start = Steady::now();
  go = true;
  for (auto& th : pool) th.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Summarise(std::move(all), std::chrono::duration<double>(Steady::now() - start).count());
}

void Print(const std::string& name, const Figures& f, const char* unit = "calls/s") {
  fmt::print("{}_p50: {:.1f} us\n", name, f.p50_us);
  fmt::print("{}_p99: {:.1f} us\n", name, f.p99_us);
  if (f.per_s > 0) fmt::print("{}_rate: {:.0f} {}\n", name, f.per_s, unit);
}

// The process and the client talking to it; Shut() ends both.
struct Channel {
  platform::ChildProcess child;
  std::shared_ptr<plugin::RPCClient> client;
};

Channel Open(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.pipe_stdin = o.pipe_stdout = true;
  o.own_process_group = o.die_with_parent = true;
  auto child = platform::Spawn(o);
  if (!child) {
    fmt::print(stderr, "spawn {}: {}\n", argv[0], child.error().Text());
    std::exit(1);
  }
  Channel c{std::move(*child), nullptr};
  // The client gets duplicates, separate from the descriptors `child` holds. Once the child's own
  // write end is closed, the duplicate is what keeps the process's input open.
  const int in = ::dup(c.child.stdin_fd()), out = ::dup(c.child.stdout_fd());
  c.child.CloseStdin();
  c.client = plugin::RPCClient::NewRPCClient(in, out, {});
  return c;
}

// The client goes first, while the process still runs; then the process is killed and waited for,
// so no zombie is left between rounds.
void Shut(Channel& c) {
  (void)c.client->Close();
  c.client.reset();
  (void)c.child.Kill();
  (void)c.child.Wait();
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("plugin_rpc_bench_{}", ::getpid());
  const fs::path dir = root / "echo";
  fs::create_directories(dir);
  fs::copy_file(TEST_PLUGIN_PATH, dir / "echo-plugin");
  // Gives the plugin one hook, for the same event that is triggered below. The stream is a
  // temporary, so the file is complete before a plugin starts.
  std::ofstream(dir / "test_plugin.json") << R"({"methods":{"list_hooks":[{"result":[{"event":"vector.health","priority":0}]}]}})";
  const std::string binary = (dir / "echo-plugin").string();
  // The inner "params" is a string holding JSON, hence the escaped quotes.
  const std::string params = R"({"event":"vector.health","params":"{\"probe\":true}"})";
  // Calls per measurement, shared among the callers: 16 callers make 2500 each.
  constexpr int kCalls = 40000;

  auto ctx = std::make_shared<plugin::PluginContext>();
  auto make_plugin = [&] {
    plugin::PluginInfo info;
    info.ID = "echo";
    return plugin::RemotePlugin::NewRemotePlugin(std::make_shared<plugin::SharedPluginInfo>(info), root.string(),
                                                 nullptr);
  };
  for (const char* kind : {"floor_cat", "plugin_direct", "plugin_via_bus"}) {
    const bool cat = std::strcmp(kind, "floor_cat") == 0;
    const bool via_bus = std::strcmp(kind, "plugin_via_bus") == 0;
    // Only one of `c` and `remote` is filled in a round, and the clean-up at its end tests which.
    Channel c;
    std::shared_ptr<plugin::RemotePlugin> remote;
    plugin::HookManager bus(nullptr, plugin::HookManager::Options{});
    if (via_bus) {
      // The real path: the plugin's own hook list, its forwarding handler, the bus's workers.
      remote = make_plugin();
      if (auto st = remote->Init(ctx, nullptr); !st) {
        fmt::print(stderr, "init: {}\n", st.error().Text());
        return 1;
      }
      remote->RegisterHooks(bus);
    } else {
      // cat returns each request line unchanged, and the client has to accept it as a successful
      // reply, or the bench exits. This gives the cost of pipes and client without a plugin's
      // work.
      c = Open(cat ? std::vector<std::string>{"/bin/cat"} : std::vector<std::string>{binary, "--plugin-id=echo"});
    }
    auto call = [&] {
      if (via_bus) {
        const std::string reply = bus.TriggerHook("vector.health", R"({"probe":true})");
        // The bus has to hand back exactly the parameters it was given; anything else ends the
        // bench, so a broken path cannot pass for a fast one.
        if (reply != R"({"probe":true})") {
          fmt::print(stderr, "bus reply: {}\n", reply);
          std::exit(1);
        }
      } else if (auto r = c.client->CallWithTimeout("trigger_hook", params, seconds(30)); !r) {
        fmt::print(stderr, "call: {}\n", r.error().Text());
        std::exit(1);
      }
    };
    // Untimed calls, so that start-up costs do not show in the percentiles.
    for (int i = 0; i < 500; ++i) call();
    for (int callers : {1, 16}) Print(fmt::format("{}_{}c", kind, callers), Measure(callers, kCalls / callers, call));
    if (c.client) Shut(c);
    if (remote) (void)remote->Stop();
  }

  // Spawn to init reply with a large, touched heap in the host.
  const size_t kHeap = size_t{1} << 30;
  char* heap = static_cast<char*>(std::malloc(kHeap));
  // Writing makes the pages resident; untouched ones would cost nothing. A plain fork would have
  // to copy the page tables for them, 262144 entries at 4 KiB a page.
  std::memset(heap, 1, kHeap);
  std::vector<double> init_us, true_us;
  for (int i = 0; i < 30; ++i) {
    auto remote = make_plugin();
    // The clock covers Init alone: the object is made before it, and the status check and Stop
    // come after the time is stored.
    const auto a = Steady::now();
    auto st = remote->Init(ctx, nullptr);
    init_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
    if (!st) {
      fmt::print(stderr, "init: {}\n", st.error().Text());
      return 1;
    }
    (void)remote->Stop();
    const auto b = Steady::now();
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    true_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - b).count());
  }
  fmt::print("heap_touched: {} MiB\n", kHeap >> 20);
  // Zero seconds suppresses the rate, which would mean nothing for starts made one after another.
  Print("spawn_to_init_reply", Summarise(init_us, 0));
  Print("floor_posix_spawn_true", Summarise(true_us, 0));
  std::free(heap);
  fs::remove_all(root);
  return 0;
}
