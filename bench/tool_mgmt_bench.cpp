// The management server of a tool process, as the plugin host reaches it: 4 client threads send
// 10,000 requests each round over loopback with the program's libcurl client (one connection per
// request, as the host makes them), and the latency of each request is recorded.
//   - "/health" (the host's liveness check; goal: p99 at most 2 ms);
//   - "/app/search" of the navigation tool over 20,000 sites and of the notes tool over 2,000 notes
//     (it runs on every keystroke of the unified search; goal: p99 at most 20 ms), p50/p99;
//   - the floor, in the same run: a bare cpp-httplib route answering 200 to the same client;
//   - the runtime's own part of a launch: Init until "mgmt.port" is on disk;
//   - the whole launch as the host makes it (goal: at most 100 ms): the built tool program, copied in
//     as "nav-plugin", started with the host's arguments under the browser bridge without a display,
//     until its "mgmt.port" is on disk, median/min/max over 10 launches, each into a new plugin folder
//     (a first start, which creates the stores) and each into the same folder again (the usual
//     start); the floor, same run: starting /bin/true until it has ended.
// Titles and notes mix Chinese and English; everything lives in a fresh temporary folder.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "foundation/http/client.h"
#include "platform/spawn.h"
#include "tool_runtime/mgmt/mgmt_server.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using pelora::tool_runtime::Runtime;

constexpr int kThreads = 4;
constexpr int kRequests = 10000;
constexpr int kSites = 20000;
constexpr int kNotes = 2000;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[idx];
}

// Sends kRequests GETs spread over kThreads threads; `path_of(i)` names the i-th request's path.
// Answers the latency of each in ms; a request that fails or answers other than 200 counts in `failed`.
std::vector<double> Hammer(int port, const std::string& token, const std::function<std::string(int)>& path_of, int* failed) {
  pelora::foundation::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  const pelora::foundation::HttpClient client(opts);
  std::vector<std::vector<double>> per(kThreads);
  std::atomic<int> bad{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kRequests; i += kThreads) {
        pelora::foundation::HttpRequest req;
        req.url = fmt::format("http://127.0.0.1:{}{}", port, path_of(i));
        if (!token.empty()) req.headers.push_back({"X-Auth-Token", token});
        const auto start = SteadyClock::now();
        auto res = client.Fetch(req, 1 << 20);
        per[t].push_back(Ms(SteadyClock::now() - start));
        if (!res || res->status != 200) ++bad;
      }
    });
  }
  threads.clear();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  *failed = bad.load();
  return all;
}

void Print(const std::string& name, const std::vector<double>& ms, int failed) {
  fmt::print("{}_requests: {} over {} threads\n", name, ms.size(), kThreads);
  fmt::print("{}_p50: {:.3f} ms\n", name, Percentile(ms, 50));
  fmt::print("{}_p99: {:.3f} ms\n", name, Percentile(ms, 99));
  if (failed > 0) fmt::print("{}_failed: {} requests\n", name, failed);
}

// The provider alone, on this thread, for each query in turn: the part of a search reply that is the
// tool's own work, without HTTP.
void Direct(const std::string& name, Runtime& rt, const std::vector<std::string>& queries) {
  const auto provider = pelora::tool_runtime::mgmt::AppSearchProviderFor(rt.InternalID);
  for (const std::string& q : queries) {
    std::vector<double> ms;
    size_t hits = 0;
    for (int i = 0; i < 50; ++i) {
      const auto start = SteadyClock::now();
      auto items = provider(rt, q, 8);
      ms.push_back(Ms(SteadyClock::now() - start));
      hits = items ? items->size() : 0;
    }
    fmt::print("{}_direct_p50[{}]: {:.3f} ms ({} items)\n", name, q, Percentile(ms, 50), hits);
  }
}

std::unique_ptr<Runtime> Tool(const fs::path& plugins, const std::string& kind) {
  auto rt = std::make_unique<Runtime>();
  rt->PluginID = rt->InternalID = kind;
  rt->PluginsDir = plugins.string();
  rt->PluginDir = (plugins / kind).string();
  return rt;
}

void PrintSpread(const std::string& name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  fmt::print("{}: median {:.1f} ms, min {:.1f}, max {:.1f} over {} launches\n", name, ms[ms.size() / 2], ms.front(),
             ms.back(), ms.size());
}

// The environment of a launched tool: ours without a display, under the browser bridge.
std::vector<std::string> LaunchEnv(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") || kv.starts_with("PELORA_SHELL=") ||
        kv.starts_with("HOME=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("PELORA_SHELL=browser");
  env.push_back("HOME=" + home.string());
  return env;
}

// Starts the tool program in `plugins`/nav as the host does and answers the time until its
// "mgmt.port" exists; the tool is then killed and the file it leaves removed. -1 when it never came.
double LaunchToPort(const fs::path& plugins, const std::vector<std::string>& env) {
  const fs::path dir = plugins / "nav";
  const fs::path port = dir / "runtime_cache" / "mgmt.port";
  pelora::platform::SpawnOptions o;
  o.argv = {(dir / "nav-plugin").string(), "--app-launch", "--plugin-id=nav", "--internal-id=nav",
            "--plugins-dir=" + plugins.string(), "--resident=false"};
  o.env = env;
  o.own_process_group = true;
  const auto start = SteadyClock::now();
  auto child = pelora::platform::Spawn(o);
  if (!child) return -1;
  double ms = -1;
  while (SteadyClock::now() - start < std::chrono::seconds(10)) {
    if (fs::exists(port)) {
      ms = Ms(SteadyClock::now() - start);
      break;
    }
    if (child->Exited()) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  (void)child->KillGroup();
  (void)child->Wait();
  std::error_code ec;
  fs::remove(port, ec);
  return ms;
}

// The launch figures; false when a launch never wrote its endpoint.
bool Launches(const fs::path& root) {
  constexpr int kLaunches = 10;
  const auto env = LaunchEnv(root);
  auto lay_out = [&](const fs::path& plugins) {
    fs::create_directories(plugins / "nav");
    fs::copy_file(TOOL_PROGRAM_PATH, plugins / "nav" / "nav-plugin", fs::copy_options::overwrite_existing);
  };
  std::vector<double> first, again, floor;
  for (int i = 0; i < kLaunches; ++i) {
    const fs::path plugins = root / fmt::format("launch{}", i) / "plugins";
    lay_out(plugins);
    first.push_back(LaunchToPort(plugins, env));
  }
  const fs::path same = root / "launch-same" / "plugins";
  lay_out(same);
  (void)LaunchToPort(same, env);  // the first start creates the stores
  for (int i = 0; i < kLaunches; ++i) again.push_back(LaunchToPort(same, env));
  for (int i = 0; i < kLaunches; ++i) {
    pelora::platform::SpawnOptions o;
    o.argv = {"/bin/true"};
    const auto start = SteadyClock::now();
    auto child = pelora::platform::Spawn(o);
    if (child) (void)child->Wait();
    floor.push_back(Ms(SteadyClock::now() - start));
  }
  const bool ok = std::ranges::none_of(first, [](double v) { return v < 0; }) &&
                  std::ranges::none_of(again, [](double v) { return v < 0; });
  if (!ok) fmt::print("launch_to_mgmt_port: a launch wrote no mgmt.port within 10 s\n");
  PrintSpread("launch_to_mgmt_port_first_start", first);
  PrintSpread("launch_to_mgmt_port_again", again);
  PrintSpread("floor_launch_bin_true", floor);
  return ok;
}

const char* kWords[] = {"文档", "GitHub", "设计", "report", "周报", "API", "学习", "docs", "工具", "news"};

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("tool_mgmt_bench_{}", ::getpid());
  fs::create_directories(root);
  const fs::path plugins = root / "plugins";
  int failed = 0;

  const bool launched = Launches(root);

  // Launch: Init until the endpoint file exists.
  {
    auto rt = Tool(plugins, "clipboard");
    const auto start = SteadyClock::now();
    if (!rt->Init()) return 1;
    const double ms = Ms(SteadyClock::now() - start);
    fmt::print("init_to_mgmt_port: {:.2f} ms (file {})\n", ms, fs::exists(rt->MgmtPortPath()) ? "present" : "missing");

    { auto ms = Hammer(rt->MgmtPort(), rt->MgmtToken(), [](int) { return std::string("/health"); }, &failed); Print("health", ms, failed); }
    rt->Close();
  }

  // The floor: the same client against a bare route of the same library.
  {
    httplib::Server bare;
    bare.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    const int port = bare.bind_to_any_port("127.0.0.1");
    std::jthread serve([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    { auto ms = Hammer(port, "", [](int) { return std::string("/health"); }, &failed); Print("floor_bare_httplib", ms, failed); }
    bare.stop();
  }

  // The navigation tool over 20,000 sites.
  {
    auto rt = Tool(plugins, "nav");
    if (!rt->Init()) return 1;
    auto store = rt->Nav();
    store->BeginBulk();
    std::vector<int64_t> cats;
    for (int c = 0; c < 40; ++c) cats.push_back(*store->EnsureCategory(fmt::format("分类{} {}", c, kWords[c % 10])));
    for (int i = 0; i < kSites; ++i) {
      const auto id = store->UpsertSite(cats[i % cats.size()], fmt::format("{} 站点 {} {}", kWords[i % 10], i, kWords[(i / 10) % 10]),
                                        fmt::format("https://site{}.example.com/{}/{}", i, kWords[(i / 3) % 10], i % 97),
                                        fmt::format("描述 {} description", kWords[(i / 7) % 10]), "");
      if (id && i % 50 == 0) (void)store->SetSiteCheck(*id, 1, "timeout");
    }
    store->EndBulk();
    const std::string q_esc[] = {"%E6%96%87%E6%A1%A3", "github", "site12", "%E5%91%A8%E6%8A%A5%20%E7%AB%99%E7%82%B9",
                                 "example", "docs%201", "zzz-none", "%E8%AE%BE%E8%AE%A1"};
    Direct("search_nav_20000_sites", *rt, {"文档", "github", "site12", "周报 站点", "example", "docs 1", "zzz-none", "设计"});
    { auto ms = Hammer(rt->MgmtPort(), rt->MgmtToken(), [&](int i) { return "/app/search?limit=8&q=" + q_esc[i % 8]; }, &failed); Print("search_nav_20000_sites", ms, failed); }
    rt->Close();
  }

  // The notes tool over 2,000 notes, every third in a knowledge base.
  {
    auto rt = Tool(plugins, "notes");
    if (!rt->Init()) return 1;
    auto store = rt->Notes();
    for (int i = 0; i < kNotes; ++i) {
      std::string body;
      for (int k = 0; k < 20; ++k) body += fmt::format("{} 第{}行 line {} {}\n", kWords[(i + k) % 10], k, i, kWords[k % 10]);
      auto n = store->Create(fmt::format("{} 笔记 {}", kWords[i % 10], i), body, "");
      if (n && i % 3 == 0) (void)store->SetKBState(n->id, true, "kb", fmt::format("doc{}", i));
    }
    const std::string q_esc[] = {"%E5%91%A8%E6%8A%A5", "report", "line%2012", "%E5%AD%A6%E4%B9%A0", "zzz-none"};
    Direct("search_notes_2000_notes", *rt, {"周报", "report", "line 12", "学习", "zzz-none"});
    { auto ms = Hammer(rt->MgmtPort(), rt->MgmtToken(), [&](int i) { return "/app/search?limit=8&q=" + q_esc[i % 5]; }, &failed); Print("search_notes_2000_notes", ms, failed); }
    rt->Close();
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return launched ? 0 : 1;
}
