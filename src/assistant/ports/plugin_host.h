// The plugin host as the assistant sees it: the three operations of the plugin `Manager` that the
// engine, retrieval and skills call. The composition hands the engine an implementation over the
// running host; tests use the scripted stand-in of tests/support.
//
// Implementations are safe for concurrent use: turns call them from many threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::assistant {

// The most of a "/chat/tools" reply body that is read; a longer reply is a failure.
inline constexpr size_t kChatToolsReplyLimit = 16u << 20;

class PluginHost {
 public:
  virtual ~PluginHost() = default;

  // Whether a handler is registered under exactly `event`; false while the host has no hooks.
  virtual bool HasHooks(std::string_view event) = 0;

  // Calls the hook `event` with the JSON `body`. Never fails as a call: a refusal or failure comes
  // back as the envelope {"code","message","error","event"}. Honours `ctx`.
  virtual std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) = 0;

  // POSTs `body` to the process plugin's "/chat/tools" on 127.0.0.1 at its health port (header
  // "X-Auth-Token" when it has a token), bound to `ctx` and to 180 s, and answers the body of a 200
  // reply, read up to kChatToolsReplyLimit bytes. Errors: "plugin %s not found: ...", "plugin %s is
  // not a remote plugin", "plugin %s health port unknown", "chat/tools request build: ...",
  // "chat/tools request: ..." (connection, time-out, cancellation), "read chat/tools response: ..."
  // (also for a reply over the limit), and "chat/tools http status %d: %s" for any other status with
  // at most 4 KiB of the body, cut on a whole character.
  virtual Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view plugin_id,
                                                             std::string_view body) = 0;
};

}  // namespace pelora::assistant
