// The plain chat path's fallback: when the tool loop of a turn without streaming fails, the answer
// comes from the semantic plugin's "vector.chat" over a prompt that holds the retrieved material,
// bounded in time and guarded by a breaker (3 failures, 30 s cool-down, one probe after it).
//
// Thread use: safe for concurrent use. A call that ran past its time limit finishes on a task of the
// engine (its result dropped) holding a token of the engine's TaskCounter.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/engine_options.h"
#include "assistant/retrieval.h"
#include "assistant/wiring.h"
#include "foundation/model/chunk.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "search/health/circuit_breaker.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::assistant {

class PluginChat {
 public:
  // Everything handed in outlives this object.
  PluginChat(std::shared_ptr<foundation::Logger> logger, Clock& clock, const Wiring& wiring, Retrieval& retrieval,
             TaskCounter& tasks, Executor& executor);
  PluginChat(const PluginChat&) = delete;
  PluginChat& operator=(const PluginChat&) = delete;

  // chatViaPlugin on a task bounded by `limit`: "plugin chat timeout after %v" when it ends first.
  Result<std::string> chatViaPluginWithTimeout(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                               Duration limit);
  // The last message through "vector.chat". Errors: "vector plugin LLM not available", "parse plugin
  // response: ...", the permanent balance and authentication errors ("%w: %s"), "plugin error: %s",
  // "plugin returned empty reply".
  Result<std::string> chatViaPlugin(const Context& ctx, const std::vector<foundation::ChatMessage>& messages);
  // The plain chat prompt: the tool boundaries, the usage notes, the material rules and "## 检索结果"
  // with the retrieval's material for `question`.
  std::string buildSystemPrompt(const Context& ctx, std::string_view question);
  // The breaker, with its log lines.
  bool isPluginChatBroken();
  void recordPluginChatFailure(const Error& err);
  void recordPluginChatSuccess();

 private:
  std::shared_ptr<foundation::Logger> logger_;
  Clock& clock_;
  const Wiring& wiring_;
  Retrieval& retrieval_;
  TaskCounter& tasks_;
  Executor& executor_;
  search::CircuitBreaker breaker_;  // safe for concurrent use on its own
};

}  // namespace pelora::assistant
