// The tool-calling loop of one turn: the question, the tool definitions and the system prompt go to
// the semantic plugin's "/chat/tools" endpoint; the tools the model asks for run through the
// ToolRunner (risky ones only after the user approved them through the ActionGate) and their results
// go back, round after round, until the model answers or the rounds run out; then one closing call
// without tools asks for the answer. Tool-call JSON the model wrote into its answer is removed, and
// the first time the model only did that it is told to call the tools properly.
//
// Thread use: safe for concurrent use; several turns run their loops at once, each on its caller's
// thread. The wait for a confirmation ends with the answer, the gate's time-out or the engine's
// Close, never with the turn's cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/engine_options.h"
#include "assistant/tool_runner.h"
#include "assistant/wiring.h"
#include "foundation/model/chunk.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::assistant {

// The kind tag of "the chosen model cannot call tools"; its text is the wrapped failure's text.
inline constexpr std::string_view kFCUnsupportedKind = "fc_unsupported";
bool IsFCUnsupportedError(const Error& err);

// The fixed texts the loop sends or answers.
inline constexpr std::string_view kRefusalText =
    "用户已拒绝执行该操作（未经确认），本次未做任何改动，请勿重试。请向用户说明您原本打算做什么，并征求明确指示后再继续。";
inline constexpr std::string_view kTooManyCallsText = "本轮工具调用过多，该调用未执行，请分批调用。";
inline constexpr std::string_view kLeakedTwiceAnswer =
    "已拦截一次非受控的工具调用（正文里的工具调用 JSON 未执行）。请换一个关键词重新提问，或直接告诉我文件名/路径。";

class ToolCallingLoop {
 public:
  // Everything handed in outlives this object; `life` ends with the engine's Close.
  ToolCallingLoop(std::shared_ptr<foundation::Logger> logger, const AIServiceOptions& options, Clock& clock,
                  const Wiring& wiring, ToolRunner& tools, Context life);
  ToolCallingLoop(const ToolCallingLoop&) = delete;
  ToolCallingLoop& operator=(const ToolCallingLoop&) = delete;

  // The loop for the last message of `messages` (never empty). Answers the final answer text.
  // Errors: ctx's error when cancelled at a round's start or before the closing call; an
  // FCUnsupportedError when the plugin says the model cannot call tools; "HTTP chat/tools call
  // failed: ..."; "parse chat/tools response: ..."; "chat/tools error: ..."; "chat/tools returned
  // unexpected finish_reason: ..."; "AI 处理轮数已达上限（%d 轮）且未能生成总结回答，请重试或简化问题".
  // Either callback may be empty.
  Result<std::string> chatViaPluginHTTP(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                        const StatusCallback& status, const StructuredStatusCallback& structured);

  // One tool call of a model reply, read as text (non-text values count as empty).
  struct ToolCallView {
    std::string ID;
    std::string Name;
    std::string Arguments;
  };
  struct Confirmation {
    bool consulted = false;
    std::set<std::string> approved;  // call ids the user approved
  };
  // Plans the risky calls among `calls`, asks the user through the gate and answers which ids may
  // run. Without a gate: consulted, nothing approved.
  Confirmation confirmActionPlan(const Context& ctx, std::string_view question,
                                 const std::vector<ToolCallView>& calls, const StructuredStatusCallback& structured,
                                 int64_t round, MonoTime loop_start);

  // What a round of the loop knows of its turn.
  struct ToolRound {
    const std::string& question;
    int64_t index;
    MonoTime loop_start;
    const StatusCallback& status;
    const StructuredStatusCallback& structured;
    bool gated;  // risky calls are confirmed through the action gate
  };
  // Runs the tool calls `calls_json` of one reply and appends them and their results to
  // `conversation`; answers the turn's text when a tool ends the turn with a question to the user.
  std::optional<std::string> runToolRound(const Context& ctx, const ToolRound& round, const nlohmann::json& reply,
                                          const nlohmann::json& calls_json, nlohmann::ordered_json& conversation);

 private:
  int64_t maxRounds(const Collaborators& c);
  foundation::FCStatusEvent statusEvent(std::string step, std::string message, int64_t round, MonoTime start,
                                        std::string tool_name = "") const;

  std::shared_ptr<foundation::Logger> logger_;
  const AIServiceOptions& options_;
  Clock& clock_;
  const Wiring& wiring_;
  ToolRunner& tools_;
  const Context life_;
};

}  // namespace pelora::assistant
