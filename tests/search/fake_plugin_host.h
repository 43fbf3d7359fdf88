// A scripted plugin host for the search tests: the plugin host itself is another subsystem, so the
// search engine is driven against this stand-in. Tests set its answers (registry entries, hook
// replies, aggregated items), make calls slow or hang until released, and read what was asked.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "search/ports/plugin_host.h"

namespace pelora::testing {

// A gate that holds callers until opened; opened on destruction so no worker stays stuck.
class Gate {
 public:
  ~Gate() { Open(); }
  void Wait() {
    std::unique_lock lk(mu_);
    // Counted on arrival and not taken back on leaving, so WaitForWaiters sees the total of Wait
    // calls so far, including those that passed an open gate.
    ++waiting_;
    // Both kinds of waiter share one condition variable, so everyone is woken and checks its own
    // condition. This wakes WaitForWaiters before the caller itself goes to sleep.
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    // Nothing closes the gate again, so later Wait calls return at once.
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until `n` callers are waiting (real time, a few seconds at most).
  bool WaitForWaiters(int n) {
    std::unique_lock lk(mu_);
    // Returns false when the time runs out, so a test can report the missing callers instead of
    // hanging.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// One mutex guards the script and the records, while the two flags are atomic and need no lock.
// Hook and aggregate replies run outside the lock, so they may run at the same time on several
// threads and must guard what they share.
class FakePluginHost final : public plugin::SearchHost {
 public:
  struct HookCall {
    std::string event;
    std::string body;
  };
  struct ActivateCall {
    std::string plugin_key;
    std::string kind;
    std::string item_id;
  };

  // ---- script ----
  void SetEntry(const std::string& id, plugin::PluginEntry entry) {
    std::lock_guard lk(mu_);
    entries_[id] = std::move(entry);
  }
  void SetHook(const std::string& event, std::function<std::string(const std::string& body)> reply) {
    std::lock_guard lk(mu_);
    hooks_[event] = std::move(reply);
  }
  void SetAggregate(std::function<std::vector<model::SearchItem>(const Context&, std::string_view, int)> fn) {
    std::lock_guard lk(mu_);
    aggregate_ = std::move(fn);
  }
  void SetActivateResult(Status st) {
    std::lock_guard lk(mu_);
    activate_result_ = std::move(st);
  }
  void SetQuickAlive(bool v) { quick_alive_ = v; }
  void SetBusy(bool v) { busy_ = v; }

  // ---- observations ----
  std::vector<HookCall> HookCalls() {
    std::lock_guard lk(mu_);
    // A copy made under the lock, so a test can look through it while workers go on adding calls.
    return hook_calls_;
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
  Result<plugin::PluginEntry> GetPlugin(std::string_view id) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return Failf("plugin not found: {}", id);
    return it->second;
  }
  // The id is ignored: one flag answers for all plugins, and the same holds for busy_.
  bool IsPluginQuickAlive(std::string_view) override { return quick_alive_; }
  bool IsPluginBusy(std::string_view) override { return busy_; }
  bool HasHooks(std::string_view event) override {
    std::lock_guard lk(mu_);
    return hooks_.contains(std::string(event));
  }
  std::string TriggerHookContext(const Context&, std::string_view event, std::string_view body) override {
    // The reply is copied out under the lock and called after its release. It may block on a Gate
    // or call this host again, and with the lock held the first would stall the other locked calls
    // and the second would deadlock.
    std::function<std::string(const std::string&)> fn;
    {
      std::lock_guard lk(mu_);
      // Recorded before the lookup, so events without a reply show up in HookCalls too.
      hook_calls_.push_back({std::string(event), std::string(body)});
      auto it = hooks_.find(std::string(event));
      if (it == hooks_.end()) {
        // The event name is put into the JSON as it is, so it must not contain characters that
        // need escaping.
        return R"({"code":40001,"message":"no handler","error":"no handler","event":")" + std::string(event) + "\"}";
      }
      fn = it->second;
    }
    return fn(std::string(body));
  }
  void SetSearching(bool searching) override {
    std::lock_guard lk(mu_);
    searching_.push_back(searching);
  }
  std::vector<model::SearchItem> AggregateSearch(const Context& ctx, std::string_view query, int limit) override {
    std::function<std::vector<model::SearchItem>(const Context&, std::string_view, int)> fn;
    {
      std::lock_guard lk(mu_);
      aggregate_queries_.emplace_back(query);
      fn = aggregate_;
    }
    // Without a script there are no items. Calling an empty std::function would throw, so this
    // check has to come first.
    if (!fn) return {};
    return fn(ctx, query, limit);
  }
  Status ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) override {
    std::lock_guard lk(mu_);
    // The call is recorded whatever result the test has set, so failed activations can be checked
    // as well.
    activations_.push_back({std::string(plugin_key), std::string(kind), std::string(item_id)});
    return activate_result_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, plugin::PluginEntry> entries_;
  std::map<std::string, std::function<std::string(const std::string&)>> hooks_;
  std::function<std::vector<model::SearchItem>(const Context&, std::string_view, int)> aggregate_;
  Status activate_result_;
  std::atomic<bool> quick_alive_{true};
  std::atomic<bool> busy_{false};
  std::vector<HookCall> hook_calls_;
  std::vector<bool> searching_;
  std::vector<ActivateCall> activations_;
  std::vector<std::string> aggregate_queries_;
};

}  // namespace pelora::testing
