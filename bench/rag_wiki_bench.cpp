// rag_wiki_bench: the knowledge-base retrieval cache and the wiki sink.
//   RAGCache::Get hits per second on one thread over 256 entries, beside the floor of the same run:
//   std::unordered_map::find of the same keys without lock or list; Set per second; Get with 8 threads.
//   CacheKey of a 200-byte query (ns).
//   Sink against an instant in-process host (p50/p99 of the whole call, and the hooks' own time), and a
//   write hook that never answers, ended at its limit (how far past the limit the call returns).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "assistant/rag_cache.h"
#include "assistant/wiki_sink.h"
#include "runtime/executor.h"

namespace {

using namespace pelora;
using namespace pelora::assistant;
using Steady = std::chrono::steady_clock;

double Since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Answers every hook at once from fixed texts, timing its own work; the write can be made to hang.
class InstantHost final : public PluginHost {
 public:
  std::atomic<bool> hang_writes{false};
  std::atomic<int64_t> hook_ns{0};
  bool HasHooks(std::string_view) override { return true; }
  std::string TriggerHookContext(const Context&, std::string_view event, std::string_view) override {
    const auto t0 = Steady::now();
    std::string reply;
    if (event == "rag.list_kb") reply = R"({"kbs":[{"id":"kb1","name":"工作"}]})";
    else if (event == "rag.search_all") reply = R"({"chunks":[],"references":[]})";
    else if (event == "rag.create_document") {
      if (hang_writes) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return released_; });
      }
      reply = R"({"status":"ok","doc":{"id":"d1"}})";
    } else reply = R"({"content":""})";
    hook_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
    return reply;
  }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context&, std::string_view, std::string_view) override {
    return Fail("not used");
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace

int main() {
  std::vector<std::string> keys;
  for (int i = 0; i < 256; ++i) keys.push_back(CacheKey(fmt::format("报销流程是什么 {}", i)));

  RAGCache cache;
  for (const auto& k : keys) cache.Set(k, MakeRAGValue(std::string(4096, 'x')));
  constexpr int kGets = 4'000'000;
  auto t0 = Steady::now();
  size_t hits = 0;
  for (int i = 0; i < kGets; ++i) hits += cache.Get(keys[static_cast<size_t>(i) & 255]) ? 1 : 0;
  const double get_rate = kGets / Since(t0);

  std::unordered_map<std::string, std::shared_ptr<const std::any>> floor;
  for (const auto& k : keys) floor[k] = MakeRAGValue(1);
  t0 = Steady::now();
  size_t found = 0;
  for (int i = 0; i < kGets; ++i) found += floor.find(keys[static_cast<size_t>(i) & 255]) != floor.end() ? 1 : 0;
  const double floor_rate = kGets / Since(t0);

  constexpr int kSets = 1'000'000;
  auto value = MakeRAGValue(std::string(4096, 'x'));
  t0 = Steady::now();
  for (int i = 0; i < kSets; ++i) cache.Set(keys[static_cast<size_t>(i * 7) & 255], value);
  const double set_rate = kSets / Since(t0);

  std::atomic<size_t> threaded{0};
  t0 = Steady::now();
  {
    std::vector<std::thread> th;
    for (int t = 0; t < 8; ++t) {
      th.emplace_back([&, t] {
        size_t n = 0;
        for (int i = 0; i < kGets / 8; ++i) n += cache.Get(keys[static_cast<size_t>(i + t * 31) & 255]) ? 1 : 0;
        threaded += n;
      });
    }
    for (auto& x : th) x.join();
  }
  const double threaded_rate = kGets / Since(t0);

  const std::string query(200, 'q');
  constexpr int kKeys = 200'000;
  t0 = Steady::now();
  size_t sink_len = 0;
  for (int i = 0; i < kKeys; ++i) sink_len += CacheKey(query).size();
  const double key_ns = Since(t0) * 1e9 / kKeys;

  // The sink against an instant host.
  auto host = std::make_shared<InstantHost>();
  Executor executor(8, 64);
  WikiSinkService sink([host] { return std::static_pointer_cast<PluginHost>(host); }, nullptr,
                       WikiSinkOptions{.write_limit = std::chrono::seconds(1), .executor = &executor});
  std::vector<double> calls, beyond;
  for (int i = 0; i < 2000; ++i) {
    host->hook_ns = 0;
    const auto c0 = Steady::now();
    auto r = sink.Sink(Context::Background(), "", "好的，以下是**周报**：\n本周完成了三件事。", "", "", "");
    const double us = Since(c0) * 1e6;
    if (!r) {
      fmt::print(stderr, "sink: {}\n", r.error().Text());
      return 1;
    }
    calls.push_back(us);
    beyond.push_back(us - static_cast<double>(host->hook_ns.load()) / 1000.0);
  }

  host->hang_writes = true;
  const auto h0 = Steady::now();
  auto hung = sink.Sink(Context::Background(), "标题", "回答", "kb1", "new", "");
  const double hung_ms = Since(h0) * 1e3;
  host->Release();

  fmt::print("rag_get_hits_1_thread: {:.0f} /s ({} hits)\n", get_rate, hits);
  fmt::print("floor_unordered_map_find: {:.0f} /s ({} found)\n", floor_rate, found);
  fmt::print("rag_set: {:.0f} /s\n", set_rate);
  fmt::print("rag_get_8_threads: {:.0f} /s ({} hits)\n", threaded_rate, threaded.load());
  fmt::print("cache_key_200_bytes: {:.0f} ns ({})\n", key_ns, sink_len / kKeys);
  fmt::print("sink_call_p50: {:.1f} us\n", Pct(calls, 0.5));
  fmt::print("sink_call_p99: {:.1f} us\n", Pct(calls, 0.99));
  fmt::print("sink_beyond_hooks_p50: {:.1f} us\n", Pct(beyond, 0.5));
  fmt::print("sink_beyond_hooks_p99: {:.1f} us\n", Pct(beyond, 0.99));
  fmt::print("hung_write_limit_1s_returned_after: {:.1f} ms ({})\n", hung_ms, hung ? "ok?" : hung.error().Text());
  return 0;
}
