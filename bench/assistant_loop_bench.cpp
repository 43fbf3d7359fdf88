// assistant_loop_bench: what the tool-calling loop adds to the plugin exchange. A loopback
// "/chat/tools" endpoint answers from its script at once (one instant tool call per round, then an
// answer); the engine runs turns of 1 and 8 rounds with 10 tool definitions. Figures: time per round
// minus a bare POST of the same bytes to the same endpoint (the floor, same run); then 50 concurrent
// 4-round turns: wall time, turn p50/p99, peak threads and RSS, and threads after.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The endpoint stands for a plugin that accepts every caller at once: with the library's backlog of 5,
// 50 simultaneous connects would wait out SYN retransmits and measure the kernel, not the loop.
#define CPPHTTPLIB_LISTEN_BACKLOG 128
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "foundation/http/client.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

// Runs an HTTP endpoint, a plugin host that forwards to it and the assistant engine in one
// process. The engine posts the conversation through Host, receives a tool call, dispatches it to
// Tools and posts again until the endpoint answers. The number of rounds is written into the
// question itself, and the endpoint works out the current round from the messages it receives, so
// it keeps no state between requests and concurrent turns cannot disturb each other. Host also
// notes the size of the latest body, from which main builds the comparison POST once the
// sequential turns are over.
long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A search limited to position 0 matches only at the start of the line. stol then skips the
    // blanks and stops at the unit, so "VmRSS:  5120 kB" gives 5120.
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  }
  return 0;
}

// The endpoint: a question "R<n>:..." gets n - 1 rounds of one tool call, then an answer.
class Endpoint {
 public:
  Endpoint() {
    // 64 workers are more than the 50 concurrent callers, so no caller waits for a worker. The
    // server takes ownership of the returned pool.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Post("/chat/tools", [](const httplib::Request& req, httplib::Response& res) {
      auto j = json::parse(req.body);
      const std::string q = j["messages"][0]["content"];
      // Takes the digits between the R and the colon: in "R8:..." the colon is at index 2, so one
      // character is read and gives 8. The question must be the first message.
      const int rounds = std::stoi(q.substr(1, q.find(':') - 1));
      int tool_msgs = 0;
      for (const auto& m : j["messages"]) tool_msgs += m["role"] == "tool";
      json reply;
      // For R4 the requests carry 0, 1, 2 and then 3 tool messages: the first three get a tool
      // call, the fourth the answer. A request with an empty tool list is answered at once, which
      // the bare POSTs rely on.
      if (tool_msgs < rounds - 1 && !j["tools"].empty()) {
        reply = {{"code", 0},
                 {"reply", ""},
                 {"finish_reason", "tool_calls"},
                 {"tool_calls", json::array({{{"id", "c" + std::to_string(tool_msgs)},
                                              {"type", "function"},
                                              {"function", {{"name", "search_files"}, {"arguments", R"({"query":"合同"})"}}}}})}};
      } else {
        reply = {{"code", 0}, {"reply", "回答 [来源1]"}, {"finish_reason", "stop"}};
      }
      res.set_content(reply.dump(), "application/json");
    });
    // Binding happens before the thread starts, so the port is known to url(). The wait below
    // keeps the constructor from returning before the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Endpoint() {
    // Stopping makes listen_after_bind return; without it the join would wait forever. The join
    // must finish before the members go, since the thread uses server_.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/chat/tools", port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class Host final : public assistant::PluginHost {
 public:
  explicit Host(std::string url) : url_(std::move(url)) {}
  bool HasHooks(std::string_view) override { return false; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return "{}"; }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context&, std::string_view, std::string_view body) override {
    // Overwritten by every call, so after a turn it holds the size of the last round's body, the
    // largest of a growing conversation. It is atomic because the concurrent turns write it from
    // 50 threads.
    last_body_size_ = body.size();
    return post(body);
  }
  // Both the engine's calls and the floor go through here, so client, headers and reply limit are
  // the same and the difference between them is the loop's work.
  Result<std::string> post(std::string_view body) const {
    foundation::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"}, {"X-Auth-Token", "t"}};
    req.body = std::string(body);
    auto res = client_.Fetch(req, assistant::kChatToolsReplyLimit);
    if (!res) return Fail(res.error());
    return std::move(res->body);
  }
  std::atomic<size_t> last_body_size_{0};

 private:
  std::string url_;
  // One client serves all calls, including those made from many threads at once.
  foundation::HttpClient client_{foundation::HttpClientOptions{seconds(180)}};
};

// Dispatch ignores the tool's name. That matters because the endpoint asks for search_files, while
// the definitions list only tool_0 to tool_9.
class Tools final : public assistant::ToolSet {
 public:
  std::vector<assistant::ToolDef> Definitions() override {
    std::vector<assistant::ToolDef> out;
    for (int i = 0; i < 10; ++i) {
      out.push_back({fmt::format("tool_{}", i), "一个用于基准测试的工具，按关键词检索本地文件并返回结果。",
                     R"({"type":"object","properties":{"query":{"type":"string","description":"关键词"}},"required":["query"]})"});
    }
    return out;
  }
  std::string Dispatch(const Context&, std::string_view, std::string_view, const assistant::StatusCallback&) override {
    return "【参考素材｜自行判断取舍，无关内容直接忽略；不要向用户描述检索过程】\n[来源1] 《合同.docx》\n甲方乙方。";
  }
};

// The index is q times the count, rounded down and capped at the last element. With 50 samples,
// 0.99 gives 49.5 and so index 49: the p99 of the concurrent runs is their slowest one. Needs at
// least one sample.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

}  // namespace

int main() {
  // Declared first and so destroyed last, after the engine and the host that post to it.
  Endpoint endpoint;
  auto host = std::make_shared<Host>(endpoint.url());
  assistant::AIService engine(nullptr);
  engine.SetPluginManager(host);
  engine.SetToolSet(std::make_shared<Tools>());

  // A request of the size the last round of an 8-round turn sends, for the floor.
  for (int rounds : {1, 8}) {
    const std::string q = fmt::format("R{}:找一下上个季度的合同", rounds);
    // 400 turns of one round make 400 exchanges and 60 turns of eight make 480, so both cases rest
    // on a similar amount of traffic.
    const int turns = rounds == 1 ? 400 : 60;
    std::vector<double> per_round_us;
    for (int i = 0; i < turns; ++i) {
      const auto a = Steady::now();
      auto r = engine.chatViaPluginHTTP(Context::Background(), {{"user", q}}, nullptr, nullptr);
      const double us = std::chrono::duration<double, std::micro>(Steady::now() - a).count();
      if (!r) {
        fmt::print(stderr, "turn failed: {}\n", r.error().Text());
        return 0;
      }
      // A whole turn is spread evenly over its rounds: 2,400 us for eight rounds counts as 300 us
      // each.
      per_round_us.push_back(us / rounds);
    }
    // Floor: bare POSTs of a body as large as the turn's average request, answered the same way.
    const size_t size = host->last_body_size_.load();
    // The 400 bytes taken off leave room for the system text of 300 and the JSON around it, so a
    // size of 5,000 gives 4,600 filler bytes. Up to 400 the filler is a fixed 10 bytes, as the
    // unsigned subtraction would otherwise wrap or leave nothing.
    json body{{"messages", json::array({{{"role", "user"}, {"content", fmt::format("R1:{}", std::string(size > 400 ? size - 400 : 10, 'x'))}}})},
              {"tools", json::array()},
              {"system", std::string(300, 's')}};
    const std::string bytes = body.dump();
    std::vector<double> post_us;
    // The cap is not reached with the present numbers, which give 400 and 480 POSTs.
    for (int i = 0; i < turns * rounds && i < 800; ++i) {
      const auto a = Steady::now();
      (void)host->post(bytes);
      post_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
    }
    const double round_p50 = percentile(per_round_us, 0.5);
    const double post_p50 = percentile(post_us, 0.5);
    fmt::print("loop_round_rounds{}_p50: {:.1f} us\n", rounds, round_p50);
    fmt::print("bare_post_rounds{}_p50: {:.1f} us\n", rounds, post_p50);
    // The difference of two medians, not the median of paired differences; noise can make it
    // negative.
    fmt::print("loop_overhead_rounds{}_p50: {:.1f} us\n", rounds, round_p50 - post_p50);
    fmt::print("request_bytes_rounds{}: {} bytes\n", rounds, size);
  }

  // The endpoint lives in this process, so its threads are part of each thread count here.
  const long threads_before = statusField("Threads:");
  std::atomic<long> peak_threads{threads_before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      // Only this thread writes the peak after its initialisation, so a separate load and store
      // lose no update. A spike shorter than the 2 ms pause can go unseen.
      peak_threads = std::max(peak_threads.load(), statusField("Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Sized in advance, so each caller writes its own element and no lock is needed.
  std::vector<double> turn_ms(50);
  std::vector<std::thread> callers;
  const auto start = Steady::now();
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value, because the loop changes i while the threads are running.
    callers.emplace_back([&, i] {
      const auto a = Steady::now();
      auto r = engine.chatViaPluginHTTP(Context::Background(), {{"user", fmt::format("R4:第{}个问题", i)}}, nullptr, nullptr);
      turn_ms[i] = std::chrono::duration<double, std::milli>(Steady::now() - a).count();
      if (!r) fmt::print(stderr, "turn failed: {}\n", r.error().Text());
    });
  }
  for (auto& t : callers) t.join();
  const double wall_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  // Sampling ends before the floor starts, so the peak describes the engine's turns only,
  // including the 50 caller threads and the sampler.
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Floor: 50 concurrent callers each making 4 bare POSTs of a turn's size.
  std::vector<double> post_ms(50);
  std::vector<std::thread> posters;
  const std::string small = json{{"messages", json::array({{{"role", "user"}, {"content", "R1:" + std::string(8000, 'x')}}})},
                                  {"tools", json::array()}, {"system", "s"}}.dump();
  const auto post_start = Steady::now();
  for (int i = 0; i < 50; ++i) {
    posters.emplace_back([&, i] {
      const auto a = Steady::now();
      // Four POSTs in sequence match the four exchanges of an R4 turn, which makes the two wall
      // times comparable.
      for (int k = 0; k < 4; ++k) (void)host->post(small);
      post_ms[i] = std::chrono::duration<double, std::milli>(Steady::now() - a).count();
    });
  }
  for (auto& t : posters) t.join();
  const double post_wall_ms = std::chrono::duration<double, std::milli>(Steady::now() - post_start).count();
  fmt::print("concurrent50_wall: {:.1f} ms\n", wall_ms);
  fmt::print("concurrent50_turn_p50: {:.2f} ms\n", percentile(turn_ms, 0.5));
  fmt::print("concurrent50_turn_p99: {:.2f} ms\n", percentile(turn_ms, 0.99));
  fmt::print("concurrent50_bare_posts_wall: {:.1f} ms\n", post_wall_ms);
  fmt::print("concurrent50_bare_posts_p50: {:.2f} ms\n", percentile(post_ms, 0.5));
  fmt::print("concurrent50_bare_posts_p99: {:.2f} ms\n", percentile(post_ms, 0.99));
  fmt::print("threads_before: {} threads\n", threads_before);
  fmt::print("threads_peak: {} threads\n", peak_threads.load());
  // Read after both concurrent phases, with all callers and posters joined.
  fmt::print("threads_after: {} threads\n", statusField("Threads:"));
  fmt::print("rss: {} kB\n", statusField("VmRSS:"));
  return 0;
}
