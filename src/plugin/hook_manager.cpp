#include "plugin/hook_manager.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "plugin/hook_watch.h"
#include "runtime/executor.h"
#include "runtime/race.h"
#include "runtime/json.h"
#include "runtime/mutex.h"

namespace pelora::plugin {
namespace {

constexpr std::array<std::string_view, 6> kAllowedPrefixes = {"vector.", "rag.", "rerank.", "qdrant_engine.",
                                                               "starcase.", "skills."};
constexpr std::array<std::string_view, 3> kAllowedSuffixes = {".config_schema", ".get_config", ".set_config"};
constexpr std::array<std::string_view, 5> kStatusQueryEvents = {
    "vector.get_status", "vector.llm_config", "vector.index_status", "starcase.get_status", "vector.image_index_status"};
constexpr std::string_view kHealthSuffix = ".health";
constexpr std::string_view kCanceledMessage = "调用已取消";
constexpr std::string_view kCanceledError = "hook canceled by caller";
constexpr int kStatusQueryQPS = 2;

// How long a caller waits for a quick handler before it arms the budget's timer. Quick calls then
// never touch the clock's timer queue; the deadline itself is taken at the start of the call.
constexpr auto kTimerGrace = std::chrono::milliseconds(2);

std::atomic<uint64_t> next_instance{1};

// The budget as the texts print it ("30s").
std::string BudgetText(Duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A snapshot of one bus's table as last seen by this thread, so that a call whose table has not
// changed since takes no lock to find its handlers, and writes no reference count the calls of other
// threads read: a call walks its handler list through a plain pointer into the snapshot this thread
// holds. A handler may fire hooks itself (of this bus or another) and so move this thread's
// snapshot on while the outer call still walks the old one; the old one is then kept in `retired`
// until the thread's outermost call returns.
struct CachedTable {
  uint64_t instance = 0;
  uint64_t version = 0;
  std::shared_ptr<const void> table;
  int calls = 0;  // calls in progress on this thread, nested ones included
  std::vector<std::shared_ptr<const void>> retired;
};
thread_local CachedTable tl_cached;

// Holds this thread's snapshots alive for the length of one call.
class CallPin {
 public:
  CallPin() { ++tl_cached.calls; }
  ~CallPin() {
    if (--tl_cached.calls == 0 && !tl_cached.retired.empty()) tl_cached.retired.clear();
  }
  CallPin(const CallPin&) = delete;
  CallPin& operator=(const CallPin&) = delete;
};

}  // namespace

std::string ExtractPluginIDFromEvent(std::string_view event) {
  const size_t dot = event.find('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(event.substr(0, dot));
}

bool IsAllowedHookEvent(std::string_view event) {
  for (std::string_view p : kAllowedPrefixes) {
    if (event.starts_with(p)) return true;
  }
  for (std::string_view s : kAllowedSuffixes) {
    if (event.ends_with(s)) return true;
  }
  return false;
}

bool IsHealthEvent(std::string_view event) {
  return event.size() > kHealthSuffix.size() && event.ends_with(kHealthSuffix);
}

bool IsStatusQueryEvent(std::string_view event) {
  return std::find(kStatusQueryEvents.begin(), kStatusQueryEvents.end(), event) != kStatusQueryEvents.end();
}

std::string EncodeHookEnvelope(const HookEnvelope& e) {
  nlohmann::json j = nlohmann::json::object();  // a sorted map: keys come out in byte order
  if (e.Code != 0) {
    j["code"] = e.Code;
    j["message"] = e.Message;
  }
  j["error"] = e.Error;
  j["event"] = e.Event;
  if (!e.Plugin.empty()) j["plugin"] = e.Plugin;
  return json::Dump(j);
}

std::string NotInWhitelistEnvelope(std::string_view event) {
  return EncodeHookEnvelope({foundation::ErrPluginNotLoaded, foundation::ErrorMessage(foundation::ErrPluginNotLoaded),
                             fmt::format("hook event not in whitelist: {}", event), std::string(event), ""});
}

std::string RateLimitedEnvelope(std::string_view event) {
  return EncodeHookEnvelope({foundation::ErrSearchRateLimited, foundation::ErrorMessage(foundation::ErrSearchRateLimited),
                             "rate limited", std::string(event), ""});
}

std::string HookNotFoundEnvelope(std::string_view event) {
  return EncodeHookEnvelope({foundation::ErrPluginNotLoaded, foundation::ErrorMessage(foundation::ErrPluginNotLoaded),
                             fmt::format("hook not found: {} (plugin may not be started)", event), std::string(event),
                             ""});
}

std::string HookTimeoutEnvelope(std::string_view event, std::string_view plugin) {
  return EncodeHookEnvelope({foundation::ErrRPCTimeout, foundation::ErrorMessage(foundation::ErrRPCTimeout),
                             "hook execution timeout (30s)", std::string(event), std::string(plugin)});
}

std::string HookCanceledEnvelope(std::string_view event, std::string_view plugin) {
  return EncodeHookEnvelope({foundation::CodeUnknownError, std::string(kCanceledMessage), std::string(kCanceledError),
                             std::string(event), std::string(plugin)});
}

std::string HookErrorEnvelope(std::string_view event, std::string_view plugin, std::string_view error) {
  return EncodeHookEnvelope({0, "", std::string(error), std::string(event), std::string(plugin)});
}

// ---- HookRateLimiter ----

HookRateLimiter::HookRateLimiter(int default_qps, Clock& clock) : clock_(clock), default_qps_(default_qps) {}

bool HookRateLimiter::Allow(std::string_view event) {
  if (IsHealthEvent(event)) return true;
  const MonoTime now = clock_.Monotonic();
  pelora::MutexLock lk(mu_);
  auto it = buckets_.find(event);
  if (it == buckets_.end()) {
    const double rate = IsStatusQueryEvent(event) ? kStatusQueryQPS : default_qps_;
    it = buckets_.emplace(std::string(event), Bucket{rate, rate, now, rate}).first;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last_refill).count();
  b.tokens = std::min(b.max_tokens, b.tokens + elapsed * b.qps);
  b.last_refill = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// ---- HookManager ----

HookManager::HookManager(std::shared_ptr<foundation::Logger> logger, Options options, Clock& clock)
    : logger_(std::move(logger)),
      options_(options),
      clock_(clock),
      limiter_(options.default_qps, clock),
      instance_(next_instance.fetch_add(1)),
      table_(std::make_shared<const Table>()),
      executor_(std::make_unique<Executor>(options.max_workers, options.max_pending)),
      watch_(std::make_shared<InlineWatch>(clock, options.budget)) {}

HookManager::~HookManager() { watch_->Stop(); }

std::shared_ptr<HookManager::TimeoutCounter> HookManager::timeoutCounter(const std::string& event,
                                                                         const std::string& plugin) {
  pelora::MutexLock lk(timeout_log_mu_);
  auto& slot = timeouts_[event + ":" + plugin];
  if (!slot) slot = std::make_shared<TimeoutCounter>();
  return slot;
}

void HookManager::RegisterHook(std::string_view event, HookFunc handler, int priority, std::string_view plugin_id,
                               HookRun run) {
  Entry fresh{Hook{std::string(event), std::make_shared<const HookFunc>(std::move(handler)), priority,
                   std::string(plugin_id)},
              timeoutCounter(std::string(event), std::string(plugin_id)), run};
  bool replaced = false;
  {
    pelora::WriterLock lk(mu_);
    auto table = std::make_shared<Table>(*table_);
    auto it = table->find(event);
    auto list = it == table->end() ? std::make_shared<HookList>() : std::make_shared<HookList>(*it->second);
    for (Entry& e : *list) {
      if (e.hook.PluginID == plugin_id) {
        e = std::move(fresh);
        replaced = true;
        break;
      }
    }
    if (!replaced) list->push_back(std::move(fresh));
    std::stable_sort(list->begin(), list->end(),
                     [](const Entry& a, const Entry& b) { return a.hook.Priority > b.hook.Priority; });
    (*table)[std::string(event)] = std::move(list);
    table_ = std::move(table);
    version_.fetch_add(1, std::memory_order_release);
  }
  if (!logger_) return;
  if (replaced) {
    logger_->Infof("[Hook] Re-registered hook (replaced stale handler): event={} plugin={} priority={}", event,
                   plugin_id, priority);
  } else {
    logger_->Infof("[Hook] Registered hook: event={} plugin={} priority={}", event, plugin_id, priority);
  }
}

void HookManager::UnregisterPluginHooks(std::string_view plugin_id) {
  {
    pelora::WriterLock lk(mu_);
    auto table = std::make_shared<Table>();
    for (const auto& [event, list] : *table_) {
      auto kept = std::make_shared<HookList>();
      for (const Entry& e : *list) {
        if (e.hook.PluginID != plugin_id) kept->push_back(e);
      }
      if (kept->size() == list->size()) {
        table->emplace(event, list);
      } else if (!kept->empty()) {
        table->emplace(event, std::move(kept));
      }
    }
    table_ = std::move(table);
    version_.fetch_add(1, std::memory_order_release);
  }
  if (logger_) logger_->Infof("[Hook] Unregistered all hooks for plugin: {}", plugin_id);
}

const std::shared_ptr<const HookManager::HookList>* HookManager::lookup(std::string_view event) const {
  const uint64_t v = version_.load(std::memory_order_acquire);
  if (tl_cached.instance != instance_ || tl_cached.version != v) {
    std::shared_ptr<const void> fresh;
    uint64_t seen = 0;
    {
      pelora::ReaderLock lk(mu_);
      seen = version_.load(std::memory_order_relaxed);
      fresh = table_;
    }
    if (tl_cached.calls > 0 && tl_cached.table) tl_cached.retired.push_back(std::move(tl_cached.table));
    tl_cached.instance = instance_;
    tl_cached.version = seen;
    tl_cached.table = std::move(fresh);
  }
  const auto* table = static_cast<const Table*>(tl_cached.table.get());
  auto it = table->find(event);
  if (it == table->end() || it->second->empty()) return nullptr;
  return &it->second;
}

bool HookManager::HasHooks(std::string_view event) const { return lookup(event) != nullptr; }

std::string HookManager::GetPluginIDForEvent(std::string_view event) const {
  const auto* list = lookup(event);
  return list ? (*list)->front().hook.PluginID : "";
}

int HookManager::HookCount(std::string_view event) const {
  const auto* list = lookup(event);
  return list ? static_cast<int>((*list)->size()) : 0;
}

std::map<std::string, std::vector<Hook>> HookManager::ListHooks() const {
  std::shared_ptr<const Table> table;
  {
    pelora::ReaderLock lk(mu_);
    table = table_;
  }
  std::map<std::string, std::vector<Hook>> out;
  for (const auto& [event, list] : *table) {
    auto& hooks = out[event];
    for (const Entry& e : *list) hooks.push_back(e.hook);
  }
  return out;
}

std::string HookManager::TriggerHookContext(const Context& ctx, std::string_view event, std::string_view request) {
  const CallPin pin;
  // Valid until this call returns (the pin); copied only for a worker's run, which may outlive it.
  const std::shared_ptr<const HookList>* list = lookup(event);
  if (!list && !IsAllowedHookEvent(event)) {
    if (logger_) logger_->Warnf("[Hook] Rejected hook event not in whitelist: {}", event);
    return NotInWhitelistEnvelope(event);
  }
  if (!limiter_.Allow(event)) return RateLimitedEnvelope(event);
  if (!list) return HookNotFoundEnvelope(event);

  const std::string ev(event);
  std::string data(request);
  for (const Entry& entry : **list) {
    bool timed_out = false;
    std::optional<std::string> inline_reply;
    if (entry.run == HookRun::kCallerThread) inline_reply = runInline(ctx, ev, entry, data, &timed_out);
    data = inline_reply ? std::move(*inline_reply) : runHandler(ctx, ev, entry, *list, std::move(data), &timed_out);
    if (!timed_out) resetTimeouts(*entry.timeouts);
  }
  return data;
}

std::string HookManager::TriggerHook(std::string_view event, std::string_view request) {
  // One copy of the background context for every call: a copy per call would write the one reference
  // count that the calls of every thread share.
  static const Context background = Context::Background();
  return TriggerHookContext(background, event, request);
}

std::string HookManager::runHandler(const Context& ctx, const std::string& event, const Entry& entry,
                                    std::shared_ptr<const HookList> owner, std::string data, bool* timed_out) {
  struct Slot {
    pelora::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    bool expired GUARDED_BY(mu) = false;
    bool skipped GUARDED_BY(mu) = false;  // the caller's context had ended before a thread took the run
    HookResult result GUARDED_BY(mu);
  };
  const std::string& plugin = entry.hook.PluginID;
  const MonoTime deadline = clock_.Monotonic() + options_.budget;
  auto [hctx, cancel] = WithCancel(ctx);
  auto slot = std::make_shared<Slot>();

  const bool queued = executor_->Submit(
      [slot, hctx = hctx, owner = std::move(owner), handler = entry.hook.Handler, logger = logger_, event, plugin,
       request = std::move(data)]() mutable {
        HookResult r;
        // A run whose caller has given up while it waited for a thread is not started.
        const bool skipped = hctx.Done();
        if (!skipped) {
          try {
            r = (*handler)(hctx, request);
          } catch (const std::exception& e) {
            if (logger) logger->Errorf("[Hook] Panic in hook: event={} plugin={} panic={}", event, plugin, e.what());
            r = HookResult{HookErrorEnvelope(event, plugin, std::string("panic: ") + e.what()), std::nullopt};
          } catch (...) {
            if (logger) logger->Errorf("[Hook] Panic in hook: event={} plugin={} panic={}", event, plugin, "unknown");
            r = HookResult{HookErrorEnvelope(event, plugin, "panic: unknown"), std::nullopt};
          }
        }
        pelora::MutexLock lk(slot->mu);
        slot->result = std::move(r);
        slot->skipped = skipped;
        slot->done = true;
        slot->cv.notify_all();
      });
  if (!queued) {
    cancel();
    return HookErrorEnvelope(event, plugin, ::pelora::ExecutorSaturated().Text());
  }

  pelora::MutexLock lk(slot->mu);
  const auto grace_end = std::chrono::steady_clock::now() + kTimerGrace;
  while (!slot->done && slot->cv.wait_until(lk.native(), grace_end) != std::cv_status::timeout) {
  }
  if (!slot->done) {
    lk.Unlock();
    TimerHandle timer = clock_.AfterFunc(deadline - clock_.Monotonic(), [slot] {
      pelora::MutexLock l(slot->mu);
      slot->expired = true;
      slot->cv.notify_all();
    });
    const uint64_t waker = hctx.OnDone([slot] {
      pelora::MutexLock l(slot->mu);
      slot->cv.notify_all();
    });
    lk.Lock();
    while (!slot->done && !slot->expired && !hctx.Done()) slot->cv.wait(lk.native());
    lk.Unlock();
    timer.Stop();
    hctx.RemoveOnDone(waker);
    lk.Lock();
  }
  // A run that was never started has no reply: its caller gets the cancelled envelope, never the
  // empty bytes of a run that did not happen. Nor does a caller whose context has ended by now get a
  // reply: a handler stopping at that end answers just after it, and which of the two this thread
  // saw first would otherwise decide between its failure and the cancelled envelope.
  const bool done = slot->done && !slot->skipped && !ctx.Done();
  HookResult result = done ? std::move(slot->result) : HookResult{};
  lk.Unlock();
  cancel();  // ends the handler's context; a worker still running finishes on its own

  if (done) {
    if (result.error) {
      if (logger_) logger_->Errorf("[Hook] Error in hook: event={} plugin={} error={}", event, plugin, *result.error);
      return HookErrorEnvelope(event, plugin, result.error->Text());
    }
    return std::move(result.reply);
  }
  if (ctx.Done()) return HookCanceledEnvelope(event, plugin);
  *timed_out = true;
  logTimeout(event, plugin, *entry.timeouts);
  return HookTimeoutEnvelope(event, plugin);
}

std::optional<std::string> HookManager::runInline(const Context& ctx, const std::string& event, const Entry& entry,
                                                  std::string& data, bool* timed_out) {
  const std::string& plugin = entry.hook.PluginID;
  // A caller that has already given up gets what a worker's run would have answered it: nothing is run.
  if (ctx.Done()) return HookCanceledEnvelope(event, plugin);
  const MonoTime deadline = clock_.Monotonic() + options_.budget;
  auto [hctx, cancel] = WithCancel(ctx);
  auto ticket = watch_->Enter(deadline, cancel);
  if (!ticket) return std::nullopt;

  HookResult r;
  try {
    r = (*entry.hook.Handler)(hctx, data);
  } catch (const std::exception& e) {
    if (logger_) logger_->Errorf("[Hook] Panic in hook: event={} plugin={} panic={}", event, plugin, e.what());
    r = HookResult{HookErrorEnvelope(event, plugin, std::string("panic: ") + e.what()), std::nullopt};
  } catch (...) {
    if (logger_) logger_->Errorf("[Hook] Panic in hook: event={} plugin={} panic={}", event, plugin, "unknown");
    r = HookResult{HookErrorEnvelope(event, plugin, "panic: unknown"), std::nullopt};
  }
  const bool expired = InlineWatch::Leave(*ticket);
  cancel();

  // A worker's caller would have stopped waiting when its context ended or the budget ran out, so
  // a run that saw either answers as that caller would have been answered.
  if (ctx.Done()) return HookCanceledEnvelope(event, plugin);
  if (expired || clock_.Monotonic() >= deadline) {
    *timed_out = true;
    logTimeout(event, plugin, *entry.timeouts);
    return HookTimeoutEnvelope(event, plugin);
  }
  if (r.error) {
    if (logger_) logger_->Errorf("[Hook] Error in hook: event={} plugin={} error={}", event, plugin, *r.error);
    return HookErrorEnvelope(event, plugin, r.error->Text());
  }
  return std::move(r.reply);
}

void HookManager::logTimeout(const std::string& event, const std::string& plugin, TimeoutCounter& counter) {
  const MonoTime now = clock_.Monotonic();
  pelora::MutexLock lk(timeout_log_mu_);
  const int n = counter.count.load(std::memory_order_relaxed) + 1;
  counter.count.store(n, std::memory_order_relaxed);
  if (n <= 3 || !counter.last_line || now - *counter.last_line > std::chrono::seconds(60)) {
    if (logger_) {
      logger_->Errorf("[Hook] Timeout in hook ({}): event={} plugin={} (consecutive #{})", BudgetText(options_.budget),
                      event, plugin, n);
    }
    counter.last_line = now;
  }
}

void HookManager::resetTimeouts(TimeoutCounter& counter) {
  if (counter.count.load(std::memory_order_relaxed) == 0) return;
  pelora::MutexLock lk(timeout_log_mu_);
  counter.count.store(0, std::memory_order_relaxed);
}

}  // namespace pelora::plugin
