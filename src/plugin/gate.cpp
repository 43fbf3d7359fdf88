/*
 * Decides for each event whether the plugin owning it may be called, and by which way.
 * TriggerHookContext is the main path: it finds the owner, refuses during a cooldown or in the
 * error state, lets the multimodal takeover answer where it applies, tries HTTP for chat events,
 * and otherwise checks liveness before going through the hook manager. Call results flow back into
 * the supervisor and the vitals, which steer the next calls. The two maps that throttle refusal
 * logs have a mutex each, released before anything is logged.
 */
#include "plugin/gate.h"

#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "plugin/hook_manager.h"
#include "plugin/multimodal.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"
#include "plugin/supervisor.h"
#include "plugin/vitals.h"

namespace pelora::plugin {

using search::PluginState;

namespace {

// POSTs the JSON `body` to a remote plugin's loopback route `path`, with its health token when it
// has one.
Result<foundation::HttpResponse> postToPlugin(const foundation::HttpClient& http, const Context& ctx, RemotePlugin& rp,
                                              int port, std::string_view path, std::string_view body) {
  // A status other than 200 is not an error here; both callers check it themselves.
  foundation::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.headers.push_back({"Content-Type", "application/json"});
  if (auto token = rp.GetHealthAuthToken(); !token.empty()) req.headers.push_back({"X-Auth-Token", token});
  req.body = std::string(body);
  return http.Fetch(ctx, req, 64u << 20);
}

}  // namespace

// One HTTP client, limited by `chat_timeout`, serves both chat routes.
Gate::Gate(const HostOptions& options, Clock& clock, Registry& registry, HookManager& hooks, Supervisor& supervisor,
           Vitals& vitals, StoppedMultimodal& multimodal, std::shared_ptr<foundation::Logger> logger)
    : options_(options),
      clock_(clock),
      registry_(registry),
      hooks_(hooks),
      supervisor_(supervisor),
      vitals_(vitals),
      multimodal_(multimodal),
      logger_(std::move(logger)),
      chat_http_(std::make_unique<foundation::HttpClient>(foundation::HttpClientOptions{.timeout = options.chat_timeout})) {}

// Defined here because destroying the owned HttpClient needs its complete type.
Gate::~Gate() = default;

// The registry is asked first, and its own id wins over the event's prefix. Then comes the plugin
// that registered a hook for the event, and last the bare prefix, so a call to an unknown plugin
// still has an owner to be refused under. An empty answer means the event names no plugin.
std::string Gate::resolvePluginID(std::string_view event) const {
  const std::string prefix = ExtractPluginIDFromEvent(event);
  if (prefix.empty()) return "";
  std::string id;
  if (registry_.StateOf(prefix, &id)) return id;
  std::string owner = hooks_.GetPluginIDForEvent(event);
  return owner.empty() ? prefix : owner;
}

bool Gate::IsPluginQuickAlive(const std::string& key) {
  std::string id;
  auto state = registry_.StateOf(key, &id);
  if (!state || *state != PluginState::kRunning) return false;
  // Either name may match, since `key` can differ from the registry's id.
  const Duration threshold = (id == "rerank" || id == "vector" || key == "rerank" || key == "vector")
                                 ? options_.heartbeat_long
                                 : options_.heartbeat;
  // No verdict on the heartbeat counts as alive; only a definite "stale" goes on to the patrol's
  // finding.
  if (vitals_.HeartbeatFresh(key, id, threshold).value_or(true)) return true;
  if (!vitals_.FoundHealthy(key, id)) return false;
  // Renews the heartbeat, so following calls pass on it without asking the patrol again until it
  // expires.
  vitals_.Beat(id);
  if (logger_) logger_->Debugf("[QuickCheck] {} heartbeat expired but patrol health OK → alive", id);
  return true;
}

// Blocks the calling thread for up to `budget` while the plugin starts, and answers whether it may
// be called now.
bool Gate::waitPluginStartup(const Context& ctx, const std::string& id, Duration budget) {
  if (!vitals_.IsStarting(id)) return false;
  auto state = registry_.StateOf(id);
  // Only a plugin still in the loaded state is worth waiting for; in another state the quick check
  // decides at once.
  if (!state || *state != PluginState::kLoaded) return IsPluginQuickAlive(id);
  if (logger_) {
    logger_->Infof("[QuickCheck] plugin {} is starting (models loading), waiting up to {} for readiness before rejecting",
                   id, format::FormatDuration(budget));
  }
  const MonoTime end = clock_.Monotonic() + budget;
  for (;;) {
    const Duration left = end - clock_.Monotonic();
    if (left <= Duration::zero()) break;
    // The last nap is cut to the time left: with 200 ms left and a tick of 500 ms it sleeps 200
    // ms. A sleep that fails without the context being done just leads to the next check.
    if (!SleepFor(ctx, clock_, std::min(left, options_.start_tick))) {
      if (ctx.Done()) {
        if (logger_) logger_->Warnf("[QuickCheck] canceled while waiting for plugin {} startup: {}", id, ctx.Err().error());
        return false;
      }
    }
    if (IsPluginQuickAlive(id)) {
      if (logger_) logger_->Infof("[QuickCheck] plugin {} became ready after startup wait", id);
      return true;
    }
    // Startup has ended, well or badly. The second check catches a plugin that became ready
    // between the check above and this one.
    if (!vitals_.IsStarting(id)) return IsPluginQuickAlive(id);
  }
  if (logger_) {
    logger_->Warnf("[QuickCheck] plugin {} still not ready after {} startup wait, rejecting call", id,
                   format::FormatDuration(budget));
  }
  return false;
}

void Gate::warnQuickCheckReject(const std::string& owner, std::string_view event) {
  const MonoTime now = clock_.Monotonic();
  {
    pelora::MutexLock lk(quick_warn_mu_);
    auto it = quick_check_last_warn_.find(owner);
    // A muted refusal leaves the stored time alone, so steady refusals still warn once per
    // interval instead of pushing the next warning ever further away.
    if (it != quick_check_last_warn_.end() && now - it->second < options_.reject_warn_every) return;
    quick_check_last_warn_[owner] = now;
  }
  if (logger_) {
    logger_->Warnf("[QuickCheck] {} call rejected: plugin not alive or heartbeat expired (plugin={}, throttled)", event,
                   owner);
  }
}

// Logs the first refusal of a window at once and only counts those that follow; the first one
// after the window logs the sum, then itself. With a 60 s window, refusals at 0, 10, 20 and 70 s
// log at 0 s, and at 70 s "rejected 3 calls in last" 70 s. No timer is involved, so a sum waits
// for the next refusal.
void Gate::logCircuitReject(const std::string& owner, std::string_view reason, std::string_view event) {
  const MonoTime now = clock_.Monotonic();
  std::optional<RejectAccum> summary;
  {
    pelora::MutexLock lk(cb_reject_mu_);
    auto it = cb_reject_log_.find(owner);
    if (it != cb_reject_log_.end() && now - it->second.window_start < options_.refusal_window) {
      ++it->second.count;
      it->second.last_event = std::string(event);
      return;
    }
    // A count of 1 was already logged in full when its window opened.
    if (it != cb_reject_log_.end() && it->second.count > 1) summary = it->second;
    cb_reject_log_[owner] = RejectAccum{1, now, std::string(reason), std::string(event)};
  }
  if (!logger_) return;
  if (summary) {
    logger_->Warnf("[CircuitBreak] {} rejected {} calls in last {} (reason: {}, last event: {})", owner, summary->count,
                   format::FormatDuration(std::chrono::duration_cast<seconds>(now - summary->window_start)),
                   summary->reason, summary->last_event);
  }
  logger_->Warnf("[CircuitBreak] {} call rejected: {} (event: {})", owner, reason, event);
}

// Any failure here sends the chat on to the RPC path in TriggerHookContext, so the errors returned
// end up in its log rather than with the caller.
Result<std::string> Gate::callPluginHTTPChat(const Context& ctx, const std::string& id, std::string_view body) {
  auto e = registry_.Get(id);
  if (!e) return Failf("plugin {} not found: plugin not found: {}", id, id);
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(e->Plugin);
  if (!rp) return Failf("plugin {} is not a remote plugin", id);
  const int port = rp->GetHealthPort();
  if (port <= 0) return Failf("plugin {} health port unknown", id);
  auto r = postToPlugin(*chat_http_, ctx, *rp, port, "/chat", body);
  if (!r) {
    if (logger_) logger_->Warnf("[HttpChat] HTTP call failed for {} (port {}): {}", id, port, r.error());
    return Fail(Wrap(r.error(), "http chat call failed"));
  }
  if (r->status != 200) return Failf("chat http status {}: {}", r->status, r->body);
  auto j = json::Parse(r->body);
  if (!j || !j->is_object()) {
    return Fail(Wrap(j ? Error::New("not a JSON object") : j.error(), "parse chat response"));
  }
  // A plugin may report a failure under status 200. Only a non-empty string counts: "error": "" or
  // "error": null passes as success.
  if (auto err = j->find("error"); err != j->end() && err->is_string() && !err->get_ref<const std::string&>().empty()) {
    return Failf("chat error: {}", err->get_ref<const std::string&>());
  }
  if (logger_) logger_->Infof("[HttpChat] Chat succeeded via HTTP for {} (port {})", id, port);
  // Parsing served only the checks; the caller gets the plugin's bytes unchanged.
  return std::move(r->body);
}

// Unlike the plain chat call, it does not look into the body, so an "error" inside a 200 reply
// reaches the caller. It has no RPC fallback, checks no cooldown, and records neither a heartbeat
// nor a call result.
Result<std::string> Gate::CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view key,
                                                            std::string_view body) {
  auto e = registry_.Get(key);
  if (!e) return Failf("plugin {} not found: plugin not found: {}", key, key);
  const std::string id = e->Plugin->ID();
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(e->Plugin);
  if (!rp) return Failf("plugin {} is not a remote plugin", id);
  const int port = rp->GetHealthPort();
  if (port <= 0) return Failf("plugin {} health port unknown", id);
  auto r = postToPlugin(*chat_http_, ctx, *rp, port, "/chat/tools", body);
  if (!r) return Fail(Wrap(r.error(), "chat/tools request"));
  if (r->status != 200) return Failf("chat/tools http status {}: {}", r->status, r->body);
  return std::move(r->body);
}

int Gate::GetPluginHealthPort(std::string_view key) {
  auto e = registry_.Get(key);
  if (!e) return 0;
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(e->Plugin);
  return rp ? rp->GetHealthPort() : 0;
}

std::string Gate::notAliveResponse(const std::string& owner, std::string_view event) {
  warnQuickCheckReject(owner, event);
  std::string_view reason = kReasonNotResponding;
  // Read afresh, as the state may have moved during the startup wait. A plugin that is registered
  // and in none of the states below keeps the "not responding" reason.
  const auto now_state = registry_.StateOf(owner);
  if (!now_state) {
    reason = kReasonNotInstalled;
  } else if (*now_state == PluginState::kUnloaded) {
    reason = kReasonUnloaded;
  } else if (*now_state == PluginState::kLoaded) {
    reason = kReasonStarting;
  } else if (*now_state == PluginState::kError) {
    reason = kReasonStateError;
  }
  return ComponentUnavailableResponse(event, reason);
}

std::string Gate::TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) {
  const std::string owner = resolvePluginID(event);
  if (owner.empty()) return hooks_.TriggerHookContext(ctx, event, body);

  // Comes first, so a plugin in cooldown gets neither a takeover nor an HTTP chat.
  if (supervisor_.IsInCooldown(owner)) {
    logCircuitReject(owner, "in cooldown period", event);
    return CircuitBrokenResponse(event, supervisor_.CooldownMessage(owner));
  }
  const auto state = registry_.StateOf(owner);
  if (state == PluginState::kError) {
    logCircuitReject(owner, "plugin state=error", event);
    // Read again for the answer: if the plugin has left the error state meanwhile, the reason is
    // the general "unavailable".
    const auto now_state = registry_.StateOf(owner);
    return ComponentUnavailableResponse(event, now_state == PluginState::kError ? kReasonStateError : kReasonUnavailable);
  }
  if (state && event.ends_with(".set_multimodal_mode")) {
    auto row = registry_.Get(owner);
    if (multimodal_.ShouldTakeover(event, row)) return multimodal_.Takeover(row->Plugin->ID(), body);
  }

  bool fell_back = false;
  // Chat goes out without a liveness check; a reply is itself proof of life and renews the
  // heartbeat.
  if (IsChatEvent(event)) {
    // The caller's context bounds the call with the client's own limit, so a cancelled chat frees
    // the plugin and this thread at once.
    auto reply = callPluginHTTPChat(ctx, owner, body);
    if (reply) {
      vitals_.Beat(owner);
      supervisor_.RecordCallSuccess(owner);
      return std::move(*reply);
    }
    if (logger_) logger_->Warnf("[HttpChat] Call failed for {}, falling back to RPC: {}", event, reply.error());
    fell_back = true;
  }

  const bool management = IsManagementEvent(event);
  // The order matters: the wait, which can block for `start_wait`, runs only once the quick check
  // has failed. Management events skip both and so can reach a plugin that does not count as
  // alive, as does a chat falling back from HTTP.
  if (!fell_back && !management && !IsPluginQuickAlive(owner) && !waitPluginStartup(ctx, owner, options_.start_wait)) {
    return notAliveResponse(owner, event);
  }

  std::string reply = hooks_.TriggerHookContext(ctx, event, body);
  // A reply that is no call-side failure counts as success for every kind of event. Failures of
  // management and background sync events are not counted, so they cannot add to the owner's
  // failure record.
  if (!IsCallSideFailure(reply)) {
    supervisor_.RecordCallSuccess(owner);
  } else if (!management && !IsBackgroundSyncEvent(event)) {
    supervisor_.RecordCallFailure(owner);
  }
  // Even a failure reply renews the heartbeat; only one carrying the timeout text does not.
  if (reply.find("hook execution timeout") == std::string::npos) vitals_.Beat(owner);
  return reply;
}

}  // namespace pelora::plugin
