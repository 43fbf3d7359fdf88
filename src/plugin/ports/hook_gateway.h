// The hook calls of the plugin host that reach it from outside the plugin layer: which plugin
// answers an event, whether any handler is registered for it, the whole table, and the gated call.
// The plugin `Manager` implements it; the assistant's skills reach the skills plugin through it.
//
// Implementations are safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::plugin {

// What a handler answers: the reply bytes and, on failure, an error. Bytes that come with an error
// are dropped by the bus.
struct HookResult {
  std::string reply;
  std::optional<Error> error;
};

// A handler: the context ends when the caller's does or when the bus's budget runs out; handlers are
// expected to stop then. The request is the caller's body, or the previous handler's reply.
using HookFunc = std::function<HookResult(const Context& ctx, const std::string& request)>;

// One registered handler.
struct Hook {
  std::string Event;
  std::shared_ptr<const HookFunc> Handler;
  int Priority = 0;
  std::string PluginID;
};

class HookGateway {
 public:
  virtual ~HookGateway() = default;
  // The plugin of the event's first (highest-priority) handler; "" when none.
  virtual std::string GetPluginIDForEvent(std::string_view event) const = 0;
  // Whether a handler is registered under exactly `event` (registration, not the plugin's state).
  virtual bool HasHooks(std::string_view event) = 0;
  // A copy of the event-to-handlers table (new lists; the handlers themselves are shared).
  virtual std::map<std::string, std::vector<Hook>> ListHooks() const = 0;
  // The gated call without a deadline of the caller's (the host's own time limits apply). Never
  // fails as a call: refusals and failures come back as a JSON envelope with "error".
  virtual std::string TriggerHook(std::string_view event, std::string_view body) = 0;
};

}  // namespace pelora::plugin
