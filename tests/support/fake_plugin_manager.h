// A scripted plugin manager for tests of the semantic, hybrid, knowledge and media searches: the
// plugin host is another subsystem, so these searches are driven against this stand-in of its
// interface. Each hook answers from a script: a reply text, after a delay on the test's clock, or a
// hang until released; refusals come back as the host's envelope {code, message, error, event}.
//
// Safe for concurrent use. Hung calls are released when the fake is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "search/ports/plugin_host.h"

namespace pelora::testing {

class FakePluginManager final : public plugin::SearchHost {
 public:
  // One scripted answer of a hook.
  struct Answer {
    std::string reply;
    Duration delay{};   // waited on the fake's clock before answering
    bool hang = false;  // waits until ReleaseHangs() (or destruction), then answers `reply`
  };

  explicit FakePluginManager(Clock& clock = RealClock()) : clock_(clock) {}
  ~FakePluginManager() override { ReleaseHangs(); }

  // The host's refusal envelope.
  static std::string Envelope(int code, const std::string& message, const std::string& error,
                              const std::string& event) {
    return nlohmann::json{{"code", code}, {"message", message}, {"error", error}, {"event", event}}.dump();
  }

  // ---- script ----
  void SetEntry(const std::string& id, plugin::PluginEntry entry) {
    std::lock_guard lk(mu_);
    entries_[id] = std::move(entry);
  }
  // A running, enabled "vector" plugin.
  void SetVectorRunning() {
    plugin::PluginEntry e;
    e.Info.Enabled = true;
    e.State = plugin::PluginState::kRunning;
    SetEntry("vector", e);
  }
  // Every call of `event` answers `answer` (replacing earlier scripts of that event).
  void Always(const std::string& event, Answer answer) {
    std::lock_guard lk(mu_);
    always_[event] = std::move(answer);
    queued_.erase(event);
  }
  void Always(const std::string& event, std::string reply) { Always(event, Answer{std::move(reply)}); }
  // The next call of `event` answers `answer`; queued answers come before the Always answer.
  void Then(const std::string& event, Answer answer) {
    std::lock_guard lk(mu_);
    queued_[event].push_back(std::move(answer));
  }
  // Removes every handler of `event`: HasHooks answers false and calls get a refusal envelope.
  void Unregister(const std::string& event) {
    std::lock_guard lk(mu_);
    always_.erase(event);
    queued_.erase(event);
  }
  void SetQuickAlive(bool v) { quick_alive_ = v; }
  void SetBusy(bool v) { busy_ = v; }
  void ReleaseHangs() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // ---- observations ----
  std::vector<std::string> Calls(const std::string& event) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [e, body] : calls_) {
      if (e == event) out.push_back(body);
    }
    return out;
  }
  int CallCount(const std::string& event) { return static_cast<int>(Calls(event).size()); }
  int TotalCalls() {
    std::lock_guard lk(mu_);
    return static_cast<int>(calls_.size());
  }
  // Calls that are inside the fake right now (waiting out a delay or a hang).
  int InFlight() const { return in_flight_.load(); }
  // Blocks (real time, up to 10 s) until `n` calls are inside the fake.
  bool WaitInFlight(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return in_flight_.load() >= n; });
  }
  std::vector<bool> SearchingCalls() {
    std::lock_guard lk(mu_);
    return searching_;
  }

  // ---- SearchHost ----
  Result<plugin::PluginEntry> GetPlugin(std::string_view id) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return Failf("plugin not found: {}", id);
    return it->second;
  }
  bool IsPluginQuickAlive(std::string_view) override { return quick_alive_; }
  bool IsPluginBusy(std::string_view) override { return busy_; }
  bool HasHooks(std::string_view event) override {
    std::lock_guard lk(mu_);
    const std::string e(event);
    return always_.contains(e) || queued_.contains(e);
  }
  std::string TriggerHookContext(const Context&, std::string_view event, std::string_view body) override {
    Answer answer;
    {
      std::lock_guard lk(mu_);
      const std::string e(event);
      calls_.emplace_back(e, std::string(body));
      auto q = queued_.find(e);
      if (q != queued_.end() && !q->second.empty()) {
        answer = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto a = always_.find(e); a != always_.end()) {
        answer = a->second;
      } else {
        return Envelope(40401, "hook not registered", "no handler registered for " + e, e);
      }
      ++in_flight_;
      cv_.notify_all();
    }
    if (answer.delay > Duration::zero()) SleepFor(Context::Background(), clock_, answer.delay);
    std::unique_lock lk(mu_);
    if (answer.hang) cv_.wait(lk, [&] { return released_; });
    --in_flight_;
    return answer.reply;
  }
  void SetSearching(bool searching) override {
    std::lock_guard lk(mu_);
    searching_.push_back(searching);
  }
  std::vector<model::SearchItem> AggregateSearch(const Context&, std::string_view, int) override { return {}; }
  Status ActivateAppItem(std::string_view, std::string_view, std::string_view) override { return Ok(); }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, plugin::PluginEntry> entries_;
  std::map<std::string, Answer> always_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::vector<bool> searching_;
  std::atomic<bool> quick_alive_{true};
  std::atomic<bool> busy_{false};
  std::atomic<int> in_flight_{0};
};

}  // namespace pelora::testing
