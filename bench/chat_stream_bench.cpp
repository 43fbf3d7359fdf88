// chat_stream_bench: what the chat-stream bridge adds between the engine's complete answer and the
// page, with a scripted tool loop that answers 6,000 bytes citing 10 files.
//   - loop return -> first "ai-stream-chunk" at the window context, p50/p99 (goal p99 <= 2 ms),
//     beside the floor of one empty Emit on the same window; and the same at a client of the
//     browser bridge reading its event stream on loopback, beside an empty event through it;
//   - 20 turns at once with the real 80 ms pacing: wall time against one turn alone (goal <= 1.05x)
//     and how far the pauses overrun their 80 ms, p99 (goal <= 5 ms);
//   - the final reference selection over 50 references (goal <= 100 us).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/ai_service.h"
#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "runtime/json.h"
#include "kernel/notification/shell_bridge.h"
#include "kernel/shell_context.h"
#include "shell/bridge_protocol.h"
#include "shell/browser/browser_bridge.h"

using namespace pelora;
using Clock_ = std::chrono::steady_clock;

namespace {

// Taking the vector by value lets the sort leave the caller's samples in their order. The index is
// p times the count, rounded down: 300 samples at 0.50 give index 150, the 151st smallest. The
// clamp keeps p = 1 inside the vector, and an empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

// The plugin host is only asked whether it is there; the scripted loop stands for its chat calls.
class IdleHost final : public assistant::PluginHost {
 public:
  bool HasHooks(std::string_view) override { return false; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return ""; }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context&, std::string_view, std::string_view) override {
    return Fail("unused");
  }
};

// A window that notes when each stream's events arrive; the stream id is read from the argument.
class TimingWindow final : public kernel::ShellWindow {
 public:
  bool IsMinimised() override { return false; }
  void Emit(std::string_view event, std::string_view arg_json) override {
    // The clock is read before the filter, the parse and the lock, so none of these counts towards
    // an event's arrival time.
    const auto now = Clock_::now();
    if (event != "ai-stream-chunk" && event != "ai-stream-done" && event != "ai-stream-error") return;
    auto j = json::Parse(arg_json);
    const std::string id = j && j->is_object() ? j->value("streamId", "") : "";
    std::lock_guard lk(mu);
    if (event == "ai-stream-chunk") {
      chunks[id].push_back(now);
    } else {
      // A done and an error both count as the end, so a waiter on this map also gets past a failed
      // turn.
      ended[id] = now;
    }
  }
  std::mutex mu;
  std::map<std::string, std::vector<Clock_::time_point>> chunks;
  std::map<std::string, Clock_::time_point> ended;
};

// Whole sentences are added until the text reaches 6000 bytes, so it ends slightly above that. The
// source numbers cycle from 1 to 10: sentence 10 cites source 10 and sentence 11 cites source 1
// again, which fits the ten references the scripted loop appends.
std::string Answer() {
  std::string a;
  int n = 0;
  while (a.size() < 6000) {
    a += fmt::format("第{}条结论：检索模块的重构已经完成，相关的测试全部通过[来源{}]。", n + 1, n % 10 + 1);
    ++n;
  }
  return a;
}

std::vector<foundation::Reference> Refs(int n) {
  std::vector<foundation::Reference> refs;
  for (int i = 0; i < n; ++i) {
    refs.push_back(foundation::Reference{i, fmt::format("/home/u/文档/file-{}.txt", i), "", fmt::format("c{}", i), "正文",
                                         0.8, 1, 2});
  }
  return refs;
}

// One engine and one bridge joined by a scripted tool loop. Without a target, events go to the
// rig's own TimingWindow. With one, that window stays empty, so Ended and Chunks tell nothing and
// the caller has to watch the target itself.
struct Rig {
  explicit Rig(Duration pause, std::shared_ptr<kernel::ShellWindow> target = nullptr) {
    assistant::AIServiceOptions o;
    o.turn.pacing.pause = pause;
    engine = std::make_shared<assistant::AIService>(nullptr, o);
    engine->SetPluginManager(std::make_shared<IdleHost>());
    const std::string answer = Answer();
    engine->SetToolLoop([this, answer](const Context& ctx, const std::vector<foundation::ChatMessage>&,
                                       const assistant::StatusCallback&, const assistant::StructuredStatusCallback&)
                            -> Result<std::string> {
      // The references go in before the clock is read, so collecting them is not part of the
      // measured delay.
      if (auto* c = assistant::turnCitationsFrom(ctx)) c->Append(Refs(10), 0.8);
      std::lock_guard lk(mu);
      // This is the zero point of the first-chunk times. Copying the answer into the result comes
      // after it and is therefore measured. The lock is needed because turns started together run
      // this loop concurrently.
      returned.push_back(Clock_::now());
      return answer;
    });
    app::AIServiceDeps deps;
    deps.engine = engine;
    if (target) {
      deps.window = [target] { return target; };
    } else {
      deps.window = [this] { return std::shared_ptr<kernel::ShellWindow>(window); };
    }
    bridge = std::make_unique<app::AIService>(std::move(deps));
  }
  // Members are destroyed in reverse order, which would take returned and mu away before the
  // bridge. The tool loop uses both through this, so the bridge has to go first.
  ~Rig() { bridge.reset(); }

  std::string Start() {
    foundation::ChatRequest r;
    r.Messages = std::vector<foundation::ChatMessage>{{"user", "周报里说了什么？"}};
    return bridge->ChatStream(r).value();
  }
  // Looks the id up without operator[], so polling for a stream that has not ended adds no entry
  // to the map.
  bool Ended(const std::string& id) {
    std::lock_guard lk(window->mu);
    return window->ended.contains(id);
  }
  size_t Chunks(const std::string& id) {
    std::lock_guard lk(window->mu);
    auto it = window->chunks.find(id);
    return it == window->chunks.end() ? 0 : it->second.size();
  }

  std::shared_ptr<TimingWindow> window = std::make_shared<TimingWindow>();
  std::shared_ptr<assistant::AIService> engine;
  std::unique_ptr<app::AIService> bridge;
  std::mutex mu;
  std::vector<Clock_::time_point> returned;
};

// Polls with no time limit, so a condition that never comes true hangs the bench. The 200 us step
// does not blur the results, because the times used are noted where the events arrive.
void Wait(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void FirstChunk() {
  constexpr int kTurns = 300;
  Rig rig(milliseconds(80));
  std::vector<double> us;
  for (int i = 0; i < kTurns; ++i) {
    const std::string id = rig.Start();
    Wait([&] { return rig.Chunks(id) > 0; });
    (void)rig.bridge->CancelChatStream(id);
    // The next turn starts only when none is running, so returned.back() below belongs to this
    // turn. Cancelling after the first chunk saves waiting through the remaining 80 ms pauses.
    Wait([&] { return rig.bridge->Running() == 0; });
    std::lock_guard lk(rig.window->mu);
    const auto first = rig.window->chunks[id].front();
    us.push_back(std::chrono::duration<double, std::micro>(first - rig.returned.back()).count());
  }
  // The floor: one empty event through the same window.
  std::vector<double> floor;
  for (int i = 0; i < 10000; ++i) {
    const auto t0 = Clock_::now();
    // The floor times the whole call, including the window's parse, lock and push, whereas a first
    // chunk is stamped on entry to Emit.
    rig.window->Emit("ai-stream-chunk", R"({"streamId":"floor","content":""})");
    floor.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - t0).count());
  }
  std::printf("first_chunk_after_loop_p50: %.1f us\n", Percentile(us, 0.50));
  std::printf("first_chunk_after_loop_p99: %.1f us (goal <= 2000 us)\n", Percentile(us, 0.99));
  std::printf("empty_emit_floor_p50: %.2f us\n", Percentile(floor, 0.50));
  std::printf("empty_emit_floor_p99: %.2f us\n", Percentile(floor, 0.99));
}

// The same through the browser bridge: a client on loopback reads the event stream and notes when
// each stream's first chunk arrives; the floor is an empty event sent through the same bridge.
void FirstChunkAtClient() {
  // One mutex guards ctx, connected, first and empties, which are shared between this thread, the
  // reader and the startup callback. The condition variable signals changes to them.
  constexpr int kTurns = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<kernel::ShellContext> ctx;
  shell::WindowOptions options;
  options.OnStartup = [&](std::shared_ptr<kernel::ShellContext> c) {
    std::lock_guard lk(mu);
    ctx = std::move(c);
    cv.notify_all();
  };
  shell::BrowserBridge bridge(std::move(options));
  if (auto st = bridge.Start(0); !st) {
    std::printf("browser bridge: %s\n", st.error().Text().c_str());
    return;
  }
  // The jthread joins when the function leaves, so Run must have returned by then; hence the Quit
  // further down. A failed Start returns before either thread exists.
  std::jthread runner([&] { (void)bridge.Run(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ctx != nullptr; });
  }
  bool connected = false;
  std::map<std::string, Clock_::time_point> first;  // stream id -> first chunk at the client
  std::vector<Clock_::time_point> empties;
  std::jthread reader([&] {
    httplib::Client c("127.0.0.1", bridge.Port());
    c.set_read_timeout(120, 0);
    const httplib::Headers auth = {{std::string(shell::kTokenHeader), bridge.Token()}};
    std::string buf;
    c.Get(std::string(shell::kEventsPath), auth, [&](const char* data, size_t n) {
      // One time stands for every event completed by this piece of data, taken before parsing and
      // before waiting for the lock.
      const auto now = Clock_::now();
      buf.append(data, n);
      std::lock_guard lk(mu);
      connected = true;
      // A blank line ends an event, and a piece of data may hold several or only part of one. From
      // "data: A", a blank line and "data: B", the loop takes the first and leaves the second in
      // buf until its end arrives.
      for (size_t at; (at = buf.find("\n\n")) != std::string::npos;) {
        const std::string frame = buf.substr(0, at);
        buf.erase(0, at + 2);
        if (!frame.starts_with("data: ")) continue;
        auto j = json::Parse(frame.substr(6));
        if (!j || !j->is_object()) continue;
        const std::string name = j->value("name", "");
        if (name == "bench:empty") empties.push_back(now);
        // Returning false makes the client abandon the request, which ends the reader thread.
        if (name == "bench:end") return false;
        if (name != "ai-stream-chunk") continue;
        const auto& args = (*j)["args"];
        // emplace keeps the existing entry, so later chunks of a stream do not overwrite the time
        // of its first.
        if (args.is_array() && !args.empty() && args[0].is_object()) first.emplace(args[0].value("streamId", ""), now);
      }
      cv.notify_all();
      return true;
    });
  });
  {
    std::unique_lock lk(mu);
    // No turn starts until the client has received some bytes, so the event stream is known to be
    // open before the first measurement.
    cv.wait(lk, [&] { return connected; });
  }
  std::vector<double> us;
  {
    Rig rig(milliseconds(80), ctx);
    for (int i = 0; i < kTurns; ++i) {
      const std::string id = rig.Start();
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return first.contains(id); });
      }
      (void)rig.bridge->CancelChatStream(id);
      Wait([&] { return rig.bridge->Running() == 0; });
      std::lock_guard lk(mu);
      us.push_back(std::chrono::duration<double, std::micro>(first[id] - rig.returned.back()).count());
    }
  }
  std::vector<double> floor;
  for (int i = 0; i < 1000; ++i) {
    size_t before;
    {
      std::lock_guard lk(mu);
      // The count is taken before the event is sent, so the wait below succeeds even if the event
      // arrives before it begins. With one event in flight at a time, empties.back() is the one
      // just sent.
      before = empties.size();
    }
    const auto t0 = Clock_::now();
    ctx->Emit("bench:empty", "null");
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return empties.size() > before; });
    floor.push_back(std::chrono::duration<double, std::micro>(empties.back() - t0).count());
  }
  // The order matters: this event ends the reader's request, the join waits for that, and only
  // then is the bridge told to quit.
  ctx->Emit("bench:end", "null");
  reader.join();
  bridge.Quit();
  std::printf("client_first_chunk_after_loop_p50: %.1f us\n", Percentile(us, 0.50));
  std::printf("client_first_chunk_after_loop_p99: %.1f us\n", Percentile(us, 0.99));
  std::printf("client_empty_event_floor_p50: %.1f us\n", Percentile(floor, 0.50));
  std::printf("client_empty_event_floor_p99: %.1f us\n", Percentile(floor, 0.99));
}

// Wall time of `n` turns started together, and every gap between two chunks of one stream.
std::pair<double, std::vector<double>> Concurrent(int n) {
  Rig rig(milliseconds(80));
  const auto t0 = Clock_::now();
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(rig.Start());
  Wait([&] {
    for (const auto& id : ids) {
      if (!rig.Ended(id)) return false;
    }
    return true;
  });
  // The wall time runs from before the first start to the latest end among the streams, not to
  // when the polling noticed it.
  Clock_::time_point last = t0;
  std::vector<double> overrun_ms;
  std::lock_guard lk(rig.window->mu);
  for (const auto& id : ids) {
    last = std::max(last, rig.window->ended[id]);
    const auto& c = rig.window->chunks[id];
    for (size_t i = 1; i < c.size(); ++i) {
      // A gap of 83.5 ms gives an overrun of 3.5, and a gap under 80 gives a negative one. A
      // stream with a single chunk adds nothing.
      overrun_ms.push_back(std::chrono::duration<double, std::milli>(c[i] - c[i - 1]).count() - 80.0);
    }
  }
  return {std::chrono::duration<double, std::milli>(last - t0).count(), overrun_ms};
}

void Concurrency() {
  auto [alone_ms, alone_gaps] = Concurrent(1);
  auto [twenty_ms, gaps] = Concurrent(20);
  // A single stream of n chunks has n - 1 gaps, hence the added one.
  std::printf("one_turn_wall: %.1f ms (%zu pieces)\n", alone_ms, alone_gaps.size() + 1);
  std::printf("twenty_turns_wall: %.1f ms\n", twenty_ms);
  std::printf("twenty_vs_one: %.3f x (goal <= 1.05)\n", twenty_ms / alone_ms);
  std::printf("pause_overrun_p50: %.2f ms\n", Percentile(gaps, 0.50));
  std::printf("pause_overrun_p99: %.2f ms (goal <= 5 ms)\n", Percentile(gaps, 0.99));
}

void FinalSelection() {
  const auto refs = Refs(50);
  std::string answer;
  // Cites sources 1, 4, 7 and so on up to 49, which is 17 of the 50 references.
  for (int i = 0; i < 50; i += 3) answer += fmt::format("结论{}[来源{}]。", i, i + 1);
  constexpr int kRounds = 20000;
  std::vector<double> us;
  size_t kept = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock_::now();
    auto chosen = assistant::finalReferenceSelection(answer, refs);
    // The time is taken before chosen is destroyed, so freeing the selection is not counted.
    us.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - t0).count());
    kept = chosen.refs.size();
  }
  std::printf("final_selection_50_refs_p50: %.2f us (%zu kept)\n", Percentile(us, 0.50), kept);
  std::printf("final_selection_50_refs_p99: %.2f us (goal <= 100 us)\n", Percentile(us, 0.99));
}

}  // namespace

// The goals are only printed beside the figures; missing one does not change the exit code.
int main() {
  std::printf("threads: %u\n", std::thread::hardware_concurrency());
  FirstChunk();
  FirstChunkAtClient();
  Concurrency();
  FinalSelection();
  return 0;
}
