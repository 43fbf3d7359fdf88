// The gate in front of the hook bus: who owns an event, whether its plugin may be called now (its
// breaker, its state, its liveness, a start under way), the loopback chat route of chat events,
// the booking of each call's outcome with the supervisor, and the host's own answer to the
// semantic plugin's settings while its process is down. Refusals are JSON envelopes (code 20104)
// whose message names the plugin in words a user reads; the gate never fails a call otherwise.
//
// Safe for concurrent use; it holds no lock while a plugin is called or waited for.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/host_options.h"

namespace pelora::foundation {
class HttpClient;
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class HookManager;
class Registry;
class StoppedMultimodal;
class Supervisor;
class Vitals;

class Gate {
 public:
  Gate(const HostOptions& options, Clock& clock, Registry& registry, HookManager& hooks, Supervisor& supervisor,
       Vitals& vitals, StoppedMultimodal& multimodal, std::shared_ptr<foundation::Logger> logger);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The gated call. The owner is the event's prefix (or, when that is no plugin, the plugin of the
  // event's handler); an event without an owner goes to the bus unchanged. A plugin in cooldown, in
  // the error state, or (except for management events) not alive after waiting up to start_wait for
  // a start under way, is refused at once. Chat events try the plugin's "/chat" first (with the
  // caller's context) and fall back to the bus without the liveness gate. Replies are booked:
  // call-side failures (not of management or background sync events) count toward the breaker,
  // anything but a hook time-out refreshes the heartbeat.
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body);
  // Running in the registry and a heartbeat at most `heartbeat` old (none counts as fresh), or
  // found healthy by the patrol.
  bool IsPluginQuickAlive(const std::string& key);
  // One POST of `body` to the plugin's "/chat/tools" with the caller's context; the whole body on
  // status 200.
  Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view key, std::string_view body);
  // The process plugin's loopback health port; 0 when unknown or not a process plugin.
  int GetPluginHealthPort(std::string_view key);

 private:
  // The registry id that owns the event, "" for none.
  std::string resolvePluginID(std::string_view event) const;
  bool waitPluginStartup(const Context& ctx, const std::string& id, Duration budget);
  // The refusal of a plugin found not alive, its reason read from the state it is in now.
  std::string notAliveResponse(const std::string& owner, std::string_view event);
  void warnQuickCheckReject(const std::string& owner, std::string_view event);
  void logCircuitReject(const std::string& owner, std::string_view reason, std::string_view event);
  Result<std::string> callPluginHTTPChat(const Context& ctx, const std::string& id, std::string_view body);

  const HostOptions& options_;
  Clock& clock_;
  Registry& registry_;
  HookManager& hooks_;
  Supervisor& supervisor_;
  Vitals& vitals_;
  StoppedMultimodal& multimodal_;
  std::shared_ptr<foundation::Logger> logger_;
  std::unique_ptr<foundation::HttpClient> chat_http_;  // loopback chat calls: chat_timeout

  pelora::Mutex quick_warn_mu_;
  std::map<std::string, MonoTime, std::less<>> quick_check_last_warn_ GUARDED_BY(quick_warn_mu_);
  struct RejectAccum {
    int count = 0;
    MonoTime window_start{};
    std::string reason;
    std::string last_event;
  };
  pelora::Mutex cb_reject_mu_;
  std::map<std::string, RejectAccum, std::less<>> cb_reject_log_ GUARDED_BY(cb_reject_mu_);
};

}  // namespace pelora::plugin
