// plugin_services_rpc_bench: calls to the plugin RPC server through the real plugin-side client.
// GetHotFiles against a stub provider (10 heat groups), 8 connections with 16 calls in flight on
// each: calls per second, per-call p50/p99, the processor time and context switches of the whole process per call (less
// blurred by a loaded machine than the rates), and the process's threads before and after. Floor in the
// same run: the same client against a bare loopback peer that answers every request line with the
// same reply bytes at once, never copied (one thread per connection, no parsing, no pool).
// Then, the same way, each method the server hands to its pool instead of answering on the
// connection's thread: GetVectorData and GetMediaFiles over a host of 1,000 indexed files (200 of
// them pictures), TriggerHook and RequestMainUI against hosts that answer at once; each also from one
// caller making one call at a time. The two file lists are read as views of the reply's bytes, and
// once more as copied records ("..._copied"). First of all, the resident memory one 60 MiB request (under the
// 64 MiB cap) costs, per byte of request. An argument names the one method to run
// ("getvectordata_1000_files", ...; "gethotfiles" for the memory, hot-files and echo rounds).
// Beside each method's figures stands its own floor, taken right after it: the same client and calls
// against the bare loopback peer answering that method's reply bytes ("..._echo_p99"), so that a run
// on a loaded machine shows as a high floor rather than as a slow server.
// "--calls N" (after the method) makes every caller stop after N calls instead of after 3 s and skips
// the one-caller round and the floors: a run of fixed work, for instruction counts under callgrind
// ("rpc_<method>_calls" is the number made).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_records.h"
#include "plugin_services/rpc/parent_rpc_server.h"

namespace {

using namespace pelora;
using namespace pelora::plugin_services;
using Steady = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr int kInFlight = 16;
constexpr auto kRun = std::chrono::seconds(3);

std::vector<HotFileItem> StubItems() {
  std::vector<HotFileItem> items;
  for (int i = 0; i < 10; ++i) {
    items.push_back({fmt::format("g{}", i), {fmt::format("/home/u/文档/报告-{}.docx", i), "/home/u/notes.md"}, 10.0 - i});
  }
  return items;
}

constexpr int kIndexedFiles = 1000;

std::vector<foundation::FileInfo> StubFiles() {
  std::vector<foundation::FileInfo> files;
  for (int i = 0; i < kIndexedFiles; ++i) {
    const bool picture = i % 5 == 0;
    const std::string ext = picture ? ".jpg" : (i % 2 ? ".docx" : ".md");
    const std::string name = fmt::format("报告-{}{}", i, ext);
    files.push_back({.Path = fmt::format("/home/u/文档/项目{}/{}", i / 50, name), .Name = name, .Size = 4096 + i,
                     .ModifiedTime = 1'700'000'000'000 + i, .Extension = ext});
  }
  return files;
}

class StubHost final : public ParentRPCHost {
 public:
  Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo&)>& fn) override {
    for (const auto& f : files_) {
      if (Status s = fn(f); !s) return s;
    }
    return Ok();
  }
  std::optional<Result<std::vector<std::string>>> SearchHistory(int) override { return std::nullopt; }
  std::optional<std::vector<HotFileItem>> HotFiles(int64_t, double) override { return items_; }
  std::optional<PluginConfigView> PluginConfig() override { return std::nullopt; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return "{}"; }
  std::optional<bool> RequestMainUI(std::string_view, std::string_view) override { return true; }
  std::shared_ptr<foundation::Logger> HostLogger() override { return nullptr; }

 private:
  std::vector<HotFileItem> items_ = StubItems();
  std::vector<foundation::FileInfo> files_ = StubFiles();
};

size_t Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// A loopback peer that answers each request line with `reply` (its id put in), one thread per
// connection.
class EchoPeer {
 public:
  explicit EchoPeer(std::string result) : result_(std::move(result)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
    acceptor_ = std::jthread([this] {
      for (int i = 0; i < kConnections; ++i) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        const int one = 1;
        (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~EchoPeer() { ::shutdown(fd_, SHUT_RDWR); ::close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  // The replies go out as they are, the result's bytes never copied: one gathered write for all the
  // requests of a read, so that the floor holds the client's and the kernel's costs alone.
  void serve(int c) {
    static constexpr std::string_view kTail = ",\"error\":null}\n";
    std::string buf;
    char tmp[65536];
    std::vector<std::string> heads;
    std::vector<iovec> parts;
    for (;;) {
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
      heads.clear();
      // Requests end with ,"id":N} (the client writes the id last).
      size_t from = 0;
      for (;;) {
        const size_t at = buf.find("\"id\":", from);
        if (at == std::string::npos) break;
        const size_t close = buf.find('}', at);
        if (close == std::string::npos) break;
        heads.push_back("{\"id\":" + buf.substr(at + 5, close - at - 5) + ",\"result\":");
        from = close + 1;
      }
      buf.erase(0, from);
      parts.clear();
      for (const std::string& h : heads) {
        parts.push_back({const_cast<char*>(h.data()), h.size()});
        parts.push_back({const_cast<char*>(result_.data()), result_.size()});
        parts.push_back({const_cast<char*>(kTail.data()), kTail.size()});
      }
      for (size_t first = 0; first < parts.size();) {
        msghdr msg{};
        msg.msg_iov = parts.data() + first;
        msg.msg_iovlen = std::min<size_t>(parts.size() - first, IOV_MAX);
        ssize_t w = ::sendmsg(c, &msg, MSG_NOSIGNAL);
        if (w <= 0) return;
        for (; first < parts.size() && static_cast<size_t>(w) >= parts[first].iov_len; ++first) w -= static_cast<ssize_t>(parts[first].iov_len);
        if (first < parts.size()) {
          parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + w;
          parts[first].iov_len -= static_cast<size_t>(w);
        }
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  std::string addr_;
  std::string result_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

struct Figures {
  double per_s = 0, p50_us = 0, p99_us = 0;
  double cpu_us_per_call = 0;  // the whole process's processor time (client, server, peer) per call
  double switches_per_call = 0;  // the whole process's context switches per call: each is a sleep and a wake
  size_t errors = 0;
  size_t calls = 0;
};

double ProcessCpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Context switches of the whole process so far, given up or forced.
double ProcessSwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

using Call = std::function<bool(ParentRPCClient&)>;

// Calls per caller in a fixed-work run; 0 runs each round for kRun.
size_t fixed_calls = 0;

bool HotFilesCall(ParentRPCClient& c) {
  auto r = c.GetHotFiles(10, 0.9);
  return r && r->size() == 10;
}

Figures Run(const std::string& addr, const std::string& token, const Call& call = HotFilesCall,
            int connections = kConnections, int in_flight = kInFlight) {
  std::vector<std::shared_ptr<ParentRPCClient>> clients;
  for (int i = 0; i < connections; ++i) {
    auto c = ParentRPCClient::NewParentRPCClient(addr, token);
    if (!c) {
      fmt::print(stderr, "dial: {}\n", c.error().Text());
      return {};
    }
    clients.push_back(*c);
  }
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections * in_flight));
  std::atomic<size_t> errors{0};
  const auto end = Steady::now() + kRun;
  const auto start = Steady::now();
  const double cpu0 = ProcessCpuUs();
  const double switches0 = ProcessSwitches();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < connections * in_flight; ++i) {
      callers.emplace_back([&, i] {
        auto& client = *clients[static_cast<size_t>(i / in_flight)];
        auto& mine = lat[static_cast<size_t>(i)];
        mine.reserve(1 << 16);
        for (size_t n = 0; fixed_calls > 0 ? n < fixed_calls : Steady::now() < end; ++n) {
          const auto t0 = Steady::now();
          const bool ok = call(client);
          mine.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
          if (!ok) errors.fetch_add(1);
        }
      });
    }
  }
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  const double cpu = ProcessCpuUs() - cpu0;
  const double switches = ProcessSwitches() - switches0;
  for (auto& c : clients) c->Close();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.calls = all.size();
  f.per_s = static_cast<double>(all.size()) / secs;
  f.cpu_us_per_call = cpu / static_cast<double>(all.size());
  f.switches_per_call = switches / static_cast<double>(all.size());
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.errors = errors.load();
  return f;
}

// Resident memory of this process in bytes.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The peak of the process's resident memory over one request of `bytes` (a GetHotFiles whose record
// carries a padding text), per byte of the request. The request goes in 1 MiB pieces, so this side
// holds none of it; the server is in this process, so what it costs is what grows.
void MessageMemory(const std::string& addr, const std::string& token, size_t bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  auto send_all = [&](std::string_view d) {
    for (size_t sent = 0; sent < d.size();) {
      const ssize_t w = ::send(fd, d.data() + sent, d.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  };
  const std::string head = R"({"method":"ParentRPC.GetHotFiles","params":[{"Token":")" + token + R"(","Pad":")";
  const std::string tail = R"("}],"id":"big"})";
  const size_t pad = bytes - head.size() - tail.size();
  const std::string chunk(1 << 20, 'x');
  const size_t before = ResidentBytes();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{before};
  std::jthread sampler([&] {
    while (sampling.load()) {
      const size_t now = ResidentBytes();
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  send_all(head);
  for (size_t left = pad; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    send_all(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  send_all(tail);
  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    reply.append(buf, static_cast<size_t>(r));
  }
  sampling = false;
  sampler.join();
  ::close(fd);
  const bool ok = reply.find("\"error\":null") != std::string::npos;
  fmt::print("rpc_{}mib_message_rss_peak_per_body: {:.2f} x ({})\n", bytes >> 20,
             static_cast<double>(peak.load() - before) / static_cast<double>(bytes), ok ? "answered" : "failed");
}

// The floor of one method, right after its round: its reply bytes fetched once, then the same calls
// against a bare loopback peer that answers them at once.
void Floor(const std::string& name, const std::string& method, const std::string& params, const std::string& addr,
           const std::string& token, const Call& call) {
  auto client = ParentRPCClient::NewParentRPCClient(addr, token);
  if (!client) return;
  auto result = (*client)->Call(method, params, std::chrono::seconds(30), method);
  (*client)->Close();
  if (!result) {
    fmt::print(stderr, "{}: {}\n", method, result.error().Text());
    return;
  }
  EchoPeer echo(*result);
  const Figures f = Run(echo.addr(), token, call);
  fmt::print("rpc_{}_echo_calls_per_s: {:.0f} calls/s\n", name, f.per_s);
  fmt::print("rpc_{}_echo_p50: {:.1f} us\n", name, f.p50_us);
  fmt::print("rpc_{}_echo_p99: {:.1f} us\n", name, f.p99_us);
  fmt::print("rpc_{}_echo_cpu_per_call: {:.1f} us\n", name, f.cpu_us_per_call);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 3 && std::string_view(argv[2]) == "--calls") fixed_calls = std::stoul(argv[3]);
  auto host = std::make_shared<StubHost>();
  auto server = ParentRPCServer::NewParentRPCServer(host);
  if (!server) {
    fmt::print(stderr, "server: {}\n", server.error().Text());
    return 1;
  }
  const std::string token = (*server)->NewTokenForPlugin("vector");
  // Lets the connection threads see their peers go; the pool keeps its threads for reuse.
  auto settle = [&] {
    for (int i = 0; i < 200 && (*server)->OpenConnections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // The hot-files rounds and their floor run unless another method is named, so that a profile of
  // one method holds that method alone.
  if ((only.empty() || only == "gethotfiles") && fixed_calls == 0) {
    // First, while the heap holds nothing freed that a large message could reuse.
    MessageMemory((*server)->Addr(), token, 60u << 20);
    Figures rpc = Run((*server)->Addr(), token);
    settle();
    const size_t threads_before = Threads();
    Figures rpc2 = Run((*server)->Addr(), token);  // a second round reuses the pool's threads
    settle();
    const size_t threads_after = Threads();

    EchoPeer echo(EncodeRecord(GetHotFilesReply{StubItems()}));
    Figures floor = Run(echo.addr(), token);

    fmt::print("rpc_gethotfiles_calls_per_s: {:.0f} calls/s\n", std::max(rpc.per_s, rpc2.per_s));
    fmt::print("rpc_gethotfiles_p50: {:.1f} us\n", rpc2.p50_us);
    fmt::print("rpc_gethotfiles_p99: {:.1f} us\n", rpc2.p99_us);
    fmt::print("rpc_gethotfiles_cpu_per_call: {:.1f} us\n", rpc2.cpu_us_per_call);
    fmt::print("rpc_gethotfiles_switches_per_call: {:.2f} switches\n", rpc2.switches_per_call);
    fmt::print("rpc_gethotfiles_errors: {} calls\n", rpc.errors + rpc2.errors);
    fmt::print("rpc_threads_after_round1: {} threads\n", threads_before);
    fmt::print("rpc_threads_after_round2: {} threads\n", threads_after);
    fmt::print("floor_loopback_echo_calls_per_s: {:.0f} calls/s\n", floor.per_s);
    fmt::print("floor_loopback_echo_p50: {:.1f} us\n", floor.p50_us);
    fmt::print("floor_loopback_echo_p99: {:.1f} us\n", floor.p99_us);
    fmt::print("floor_loopback_echo_cpu_per_call: {:.1f} us\n", floor.cpu_us_per_call);
    fmt::print("floor_loopback_echo_switches_per_call: {:.2f} switches\n", floor.switches_per_call);
  }

  // Each method with the request that fetches its reply bytes for its echo floor.
  struct Pooled {
    std::string name;
    Call call;
    std::string method;
    std::string params;
  };
  const std::string vector_args = EncodeRecord(GetVectorDataArgs{token, {}});
  const std::string token_args = EncodeRecord(TokenArgs{token});
  const std::string hook_args = EncodeRecord(TriggerHookArgs{token, "vector.health", "{}"});
  const std::string ui_args = EncodeRecord(RequestMainUIArgs{token, "open_search", "{}"});
  const std::vector<Pooled> pooled = {
      {"getvectordata_1000_files",
       [](ParentRPCClient& c) {
         auto r = c.GetVectorDataViews({});
         return r && !r->Files.empty();
       },
       "ParentRPC.GetVectorData", vector_args},
      {"getmediafiles_1000_files",
       [](ParentRPCClient& c) {
         auto r = c.GetMediaFilesViews();
         return r && r->Files.size() == kIndexedFiles / 5;
       },
       "ParentRPC.GetMediaFiles", token_args},
      // The same calls answering copied records (one string per path).
      {"getvectordata_1000_files_copied",
       [](ParentRPCClient& c) {
         auto r = c.GetVectorData({});
         return r && !r->Files.empty();
       },
       "ParentRPC.GetVectorData", vector_args},
      {"getmediafiles_1000_files_copied",
       [](ParentRPCClient& c) {
         auto r = c.GetMediaFiles();
         return r && r->size() == kIndexedFiles / 5;
       },
       "ParentRPC.GetMediaFiles", token_args},
      {"triggerhook",
       [](ParentRPCClient& c) {
         auto r = c.TriggerHook("vector.health", "{}");
         return r.has_value();
       },
       "ParentRPC.TriggerHook", hook_args},
      {"requestmainui",
       [](ParentRPCClient& c) {
         auto r = c.RequestMainUI("open_search", "{}");
         return r && *r;
       },
       "ParentRPC.RequestMainUI", ui_args},
  };
  for (const auto& [name, call, method, params] : pooled) {
    if (!only.empty() && name != only) continue;
    const Figures f = Run((*server)->Addr(), token, call);
    if (fixed_calls > 0) {
      fmt::print("rpc_{}_calls: {} calls\n", name, f.calls);
      fmt::print("rpc_{}_errors: {} calls\n", name, f.errors);
      settle();
      continue;
    }
    fmt::print("rpc_{}_calls_per_s: {:.0f} calls/s\n", name, f.per_s);
    fmt::print("rpc_{}_p50: {:.1f} us\n", name, f.p50_us);
    fmt::print("rpc_{}_p99: {:.1f} us\n", name, f.p99_us);
    fmt::print("rpc_{}_cpu_per_call: {:.1f} us\n", name, f.cpu_us_per_call);
    fmt::print("rpc_{}_switches_per_call: {:.2f} switches\n", name, f.switches_per_call);
    fmt::print("rpc_{}_errors: {} calls\n", name, f.errors);
    settle();
    Floor(name, method, params, (*server)->Addr(), token, call);
    // One plugin making one call at a time: the round trip a single caller waits for.
    const Figures one = Run((*server)->Addr(), token, call, 1, 1);
    fmt::print("rpc_{}_1caller_p50: {:.1f} us\n", name, one.p50_us);
    fmt::print("rpc_{}_1caller_p99: {:.1f} us\n", name, one.p99_us);
    settle();
  }
  return 0;
}
