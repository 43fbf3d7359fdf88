// A scripted plugin host for the tests of the searches, the rankers and the result actions: the
// plugin host is another subsystem, so these are driven against this stand-in of its `SearchHost`
// interface. Tests set its answers (registry entries, hook replies as texts, as functions, after a
// delay on the test's clock or held until released, aggregated items), and read what was asked. A
// hook without a script is refused with the bus's own envelope (plugin/hook_manager.h), so callers
// read the very bytes the real host answers.
//
// Safe for concurrent use. Held calls are released when the fake is destroyed.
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

#include "runtime/clock.h"
#include "runtime/context.h"
#include "plugin/hook_manager.h"
#include "search/ports/plugin_host.h"

namespace pelora::testing {

// A gate that holds callers until opened; opened on destruction so no worker stays stuck.
class Gate {
 public:
  ~Gate() { Open(); }
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until `n` callers are waiting (real time, a few seconds at most).
  bool WaitForWaiters(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class FakePluginHost : public search::SearchHost {
 public:
  // One scripted answer of a hook.
  struct Answer {
    std::string reply;
    Duration delay{};   // waited on the fake's clock before answering
    bool hang = false;  // waits until ReleaseHangs() (or destruction), then answers `reply`
  };
  struct HookCall {
    std::string event;
    std::string body;
  };
  struct ActivateCall {
    std::string plugin_key;
    std::string kind;
    std::string item_id;
  };

  explicit FakePluginHost(Clock& clock = RealClock()) : clock_(clock) {}
  ~FakePluginHost() override { ReleaseHangs(); }

  // An envelope as the host writes it (keys in byte order); code 0 leaves "code" and "message" out.
  static std::string Envelope(int code, const std::string& message, const std::string& error,
                              const std::string& event) {
    return plugin::EncodeHookEnvelope({code, message, error, event, ""});
  }

  // ---- script ----
  void SetEntry(const std::string& id, search::PluginEntryView entry) {
    std::lock_guard lk(mu_);
    entries_[id] = std::move(entry);
  }
  // A running, enabled "vector" plugin.
  void SetVectorRunning() {
    search::PluginEntryView e;
    e.Info.Enabled = true;
    e.State = search::PluginState::kRunning;
    SetEntry("vector", e);
  }
  // Every call of `event` answers `answer` (replacing earlier scripts of that event).
  void Always(const std::string& event, Answer answer) {
    std::lock_guard lk(mu_);
    always_[event] = std::move(answer);
    queued_.erase(event);
    functions_.erase(event);
  }
  void Always(const std::string& event, std::string reply) { Always(event, Answer{std::move(reply)}); }
  // The next call of `event` answers `answer`; queued answers come before the other scripts.
  void Then(const std::string& event, Answer answer) {
    std::lock_guard lk(mu_);
    queued_[event].push_back(std::move(answer));
  }
  // Every call of `event` answers what `reply` makes of the body.
  void SetHook(const std::string& event, std::function<std::string(const std::string& body)> reply) {
    std::lock_guard lk(mu_);
    functions_[event] = std::move(reply);
    always_.erase(event);
  }
  // Removes every script of `event`: HasHooks answers false and calls are refused.
  void Unregister(const std::string& event) {
    std::lock_guard lk(mu_);
    always_.erase(event);
    queued_.erase(event);
    functions_.erase(event);
  }
  void SetAggregate(std::function<std::vector<foundation::SearchItem>(const Context&, std::string_view, int)> fn) {
    std::lock_guard lk(mu_);
    aggregate_ = std::move(fn);
  }
  void SetActivateResult(Status st) {
    std::lock_guard lk(mu_);
    activate_result_ = std::move(st);
  }
  void SetQuickAlive(bool v) { quick_alive_ = v; }
  void SetBusy(bool v) { busy_ = v; }
  void ReleaseHangs() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // ---- observations ----
  std::vector<HookCall> HookCalls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Calls(const std::string& event) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c.event == event) out.push_back(c.body);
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
  std::vector<ActivateCall> ActivateCalls() {
    std::lock_guard lk(mu_);
    return activations_;
  }
  std::vector<std::string> AggregateQueries() {
    std::lock_guard lk(mu_);
    return aggregate_queries_;
  }

  // ---- SearchHost ----
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return Failf("plugin not found: {}", id);
    return it->second;
  }
  bool IsPluginQuickAlive(std::string_view) override { return quick_alive_; }
  bool IsPluginBusy(std::string_view) override { return busy_; }
  bool HasHooks(std::string_view event) override {
    std::lock_guard lk(mu_);
    return hasScriptLocked(std::string(event));
  }
  std::string TriggerHookContext(const Context&, std::string_view event, std::string_view body) override {
    Answer answer;
    std::function<std::string(const std::string&)> fn;
    bool waits = false;
    const std::string e(event);
    {
      std::lock_guard lk(mu_);
      calls_.push_back({e, std::string(body)});
      auto q = queued_.find(e);
      if (q != queued_.end() && !q->second.empty()) {
        answer = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto f = functions_.find(e); f != functions_.end()) {
        fn = f->second;
      } else if (auto a = always_.find(e); a != always_.end()) {
        answer = a->second;
      } else {
        // The bus's refusal: outside the whitelist, or no handler.
        return plugin::IsAllowedHookEvent(e) ? plugin::HookNotFoundEnvelope(e) : plugin::NotInWhitelistEnvelope(e);
      }
      waits = !fn && (answer.delay > Duration::zero() || answer.hang);
    }
    if (fn) return fn(std::string(body));
    if (!waits) return answer.reply;
    // The delay's timer is set before the call counts as in flight: a test that sees the call
    // in flight and then advances the clock must find the timer there, or it never fires.
    auto delay_over = std::make_shared<bool>(answer.delay <= Duration::zero());
    TimerHandle timer;
    if (!*delay_over) {
      timer = clock_.AfterFunc(answer.delay, [this, delay_over] {
        std::lock_guard lk(mu_);
        *delay_over = true;
        cv_.notify_all();
      });
    }
    std::unique_lock lk(mu_);
    // Only a call that waits counts: an instant answer passing through must not satisfy a
    // test waiting for the slow call that follows it.
    ++in_flight_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return *delay_over && (!answer.hang || released_); });
    --in_flight_;
    return answer.reply;
  }
  void SetSearching(bool searching) override {
    std::lock_guard lk(mu_);
    searching_.push_back(searching);
  }
  std::vector<foundation::SearchItem> AggregateSearch(const Context& ctx, std::string_view query, int limit) override {
    std::function<std::vector<foundation::SearchItem>(const Context&, std::string_view, int)> fn;
    {
      std::lock_guard lk(mu_);
      aggregate_queries_.emplace_back(query);
      fn = aggregate_;
    }
    if (!fn) return {};
    return fn(ctx, query, limit);
  }
  Status ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) override {
    std::lock_guard lk(mu_);
    activations_.push_back({std::string(plugin_key), std::string(kind), std::string(item_id)});
    return activate_result_;
  }

 private:
  bool hasScriptLocked(const std::string& e) const {
    auto q = queued_.find(e);
    return always_.contains(e) || functions_.contains(e) || (q != queued_.end() && !q->second.empty());
  }

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, search::PluginEntryView> entries_;
  std::map<std::string, Answer> always_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, std::function<std::string(const std::string&)>> functions_;
  std::function<std::vector<foundation::SearchItem>(const Context&, std::string_view, int)> aggregate_;
  Status activate_result_;
  std::vector<HookCall> calls_;
  std::vector<bool> searching_;
  std::vector<ActivateCall> activations_;
  std::vector<std::string> aggregate_queries_;
  std::atomic<bool> quick_alive_{true};
  std::atomic<bool> busy_{false};
  std::atomic<int> in_flight_{0};
};

}  // namespace pelora::testing
