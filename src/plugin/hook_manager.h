// The hook bus: every plugin feature is reached by firing a named event ("vector.search") with a
// JSON request and reading the JSON bytes of the reply. The bus keeps the table from event names to
// the handlers plugins registered, refuses events outside the whitelist, limits how often an event
// fires, runs each handler on a worker of its own bounded by a budget (30 s), chains the handlers of
// one event by priority and turns every failure into a JSON error envelope: a call never fails as a
// call, it always answers bytes.
//
// Envelopes are compact JSON objects with their keys in ascending byte order ("code", "error",
// "event", "message", "plugin"); callers recognise a failure by the presence of "error". The
// functions that build them are public so that the gate in front of the bus, and test stand-ins of
// the host, answer the very same bytes.
//
// Threads: a handler runs either on the bus's own bounded executor or, when it was registered to, on
// the caller's thread (HookRun); never under a lock of the bus, so a handler may itself register,
// unregister or fire hooks. A worker's handler that outlives its budget is left to finish; it owns
// what it touches (the bus hands it copies and shared handles). HookManager and HookRateLimiter are
// safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/ports/hook_gateway.h"

namespace pelora {
class Executor;
}
namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

// Lets unordered maps keyed by std::string be searched with a string_view, without a copy.
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// HookResult, HookFunc and Hook, the handlers and the table rows, come with the gateway's port.

// ---- event names ----

// The owner of an event: the text before its first "."; "" when there is no dot or it comes first.
std::string ExtractPluginIDFromEvent(std::string_view event);

// Whether the event may be fired without a registered handler: it begins with "vector.", "rag.",
// "rerank.", "qdrant_engine.", "starcase." or "skills.", or ends with ".config_schema",
// ".get_config" or ".set_config".
bool IsAllowedHookEvent(std::string_view event);

// Names ending in ".health" with at least one character before it: never rate limited.
bool IsHealthEvent(std::string_view event);

// The five status queries limited to 2 calls per second.
bool IsStatusQueryEvent(std::string_view event);

// ---- envelopes ----

// The fields of one envelope; a code of 0 leaves "code" and "message" out, an empty plugin leaves
// "plugin" out.
struct HookEnvelope {
  int64_t Code = 0;
  std::string Message;
  std::string Error;
  std::string Event;
  std::string Plugin;
};
std::string EncodeHookEnvelope(const HookEnvelope& e);

// The bus's own refusals, byte for byte.
std::string NotInWhitelistEnvelope(std::string_view event);  // 40003, "hook event not in whitelist: <event>"
std::string RateLimitedEnvelope(std::string_view event);     // 20103, "rate limited"
std::string HookNotFoundEnvelope(std::string_view event);    // 40003, "hook not found: <event> (plugin may not be started)"
std::string HookTimeoutEnvelope(std::string_view event, std::string_view plugin);   // 40001
std::string HookCanceledEnvelope(std::string_view event, std::string_view plugin);  // 99, "调用已取消"
// {"error": text, "event", "plugin"}: a handler's error, "panic: …", "executor saturated".
std::string HookErrorEnvelope(std::string_view event, std::string_view plugin, std::string_view error);

// ---- rate limiting ----

// Token buckets per event name: 2 calls per second for the status queries, `default_qps` for every
// other event, none for health events. Buckets start full and are never removed.
class HookRateLimiter {
 public:
  explicit HookRateLimiter(int default_qps = 10, Clock& clock = RealClock());

  // Takes one token of the event's bucket; false (nothing taken) when less than one is left.
  bool Allow(std::string_view event);

 private:
  struct Bucket {
    double tokens = 0;
    double max_tokens = 0;
    MonoTime last_refill;
    double qps = 0;
  };
  Clock& clock_;
  int default_qps_;
  pelora::Mutex mu_;
  std::unordered_map<std::string, Bucket, TransparentStringHash, std::equal_to<>> buckets_ GUARDED_BY(mu_);
};

// ---- the bus ----

// Where the bus runs a handler. Both answer the same bytes for a handler that ends its work when its
// context ends: its reply, the error and panic envelopes, the cancelled envelope when the caller's
// context ended during the run, the timeout envelope when the budget ran out.
enum class HookRun {
  // On a worker of the bus; the caller waits at most the budget, so even a handler that blocks past
  // its context costs its caller no more.
  kWorker,
  // On the caller's thread, which saves the hand-off to a worker and back (tens of microseconds).
  // Only for handlers that return once their context ends: the bus ends that context when the
  // budget runs out (a watchdog of the bus's, armed once, not per call), but it cannot take the
  // thread back from a handler that ignores it.
  kCallerThread,
};

class InlineWatch;

class HookManager {
 public:
  struct Options {
    Duration budget = seconds(30);  // per handler run
    int default_qps = 10;
    // The bus's executor: at most this many handlers run at once, and this many wait for a thread.
    size_t max_workers = 64;
    size_t max_pending = 4096;
  };

  // `logger` may be null. `clock` drives the budgets, the buckets and the timeout log; it must
  // outlive the bus.
  HookManager(std::shared_ptr<foundation::Logger> logger, Options options, Clock& clock = RealClock());
  explicit HookManager(std::shared_ptr<foundation::Logger> logger) : HookManager(std::move(logger), Options{}) {}
  // Waits for handlers still running (whose contexts have ended) to return.
  ~HookManager();
  HookManager(const HookManager&) = delete;
  HookManager& operator=(const HookManager&) = delete;

  // Adds a handler, or replaces in place the first handler of the same plugin on that event; the
  // event's handlers are then ordered by priority, highest first. No whitelist test.
  void RegisterHook(std::string_view event, HookFunc handler, int priority, std::string_view plugin_id,
                    HookRun run = HookRun::kWorker);
  // Removes every handler of the plugin (the others keep their order).
  void UnregisterPluginHooks(std::string_view plugin_id);

  // Fires the event and answers the reply bytes of the last handler, or an envelope. Never blocks
  // longer than the budget per handler, or past the end of `ctx`.
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view request);
  std::string TriggerHook(std::string_view event, std::string_view request);

  bool HasHooks(std::string_view event) const;
  // The plugin of the event's first (highest-priority) handler; "" when none.
  std::string GetPluginIDForEvent(std::string_view event) const;
  int HookCount(std::string_view event) const;
  // A copy of the table (new lists; the handlers themselves are shared).
  std::map<std::string, std::vector<Hook>> ListHooks() const;

  HookRateLimiter& RateLimiter() { return limiter_; }

 private:
  // Consecutive timeouts of one (event, plugin) pair. The count is read without the lock so that a
  // quick call costs no lock; it is changed only under timeout_log_mu_.
  struct TimeoutCounter {
    std::atomic<int> count{0};
    std::optional<MonoTime> last_line;
  };
  struct Entry {
    Hook hook;
    std::shared_ptr<TimeoutCounter> timeouts;
    HookRun run = HookRun::kWorker;
  };
  using HookList = std::vector<Entry>;
  using Table = std::unordered_map<std::string, std::shared_ptr<const HookList>, TransparentStringHash, std::equal_to<>>;

  // The event's list in this thread's snapshot of the table (null when it has no handler); takes no
  // lock and writes nothing shared for a thread that has seen this version before. The pointer stays
  // valid until this thread's outermost TriggerHookContext returns, or, outside one, until its next
  // lookup.
  const std::shared_ptr<const HookList>* lookup(std::string_view event) const;
  std::shared_ptr<TimeoutCounter> timeoutCounter(const std::string& event, const std::string& plugin);
  // Runs one handler under the budget; answers its reply or an envelope and whether it timed out.
  std::string runHandler(const Context& ctx, const std::string& event, const Entry& entry,
                         std::shared_ptr<const HookList> owner, std::string data, bool* timed_out);
  // The same on the caller's thread; nullopt when the thread is already too deep in nested calls
  // (the worker then takes the run).
  std::optional<std::string> runInline(const Context& ctx, const std::string& event, const Entry& entry,
                                       std::string& data, bool* timed_out);
  void logTimeout(const std::string& event, const std::string& plugin, TimeoutCounter& counter);
  void resetTimeouts(TimeoutCounter& counter);

  std::shared_ptr<foundation::Logger> logger_;
  Options options_;
  Clock& clock_;
  HookRateLimiter limiter_;
  const uint64_t instance_;  // tells this bus's cached snapshots from another's

  mutable pelora::SharedMutex mu_;  // a new table is published on every change
  std::shared_ptr<const Table> table_ GUARDED_BY(mu_);
  std::atomic<uint64_t> version_{1};

  pelora::Mutex timeout_log_mu_;  // guards the counters' last_line and changes of their count
  std::map<std::string, std::shared_ptr<TimeoutCounter>> timeouts_ GUARDED_BY(timeout_log_mu_);

  std::unique_ptr<Executor> executor_;
  std::shared_ptr<InlineWatch> watch_;  // ends the contexts of caller-thread runs past their budget
};

}  // namespace pelora::plugin
