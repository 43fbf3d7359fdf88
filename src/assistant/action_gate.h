// The confirmation gate for risky tool calls: before the tool-calling loop runs a call that changes
// the user's files ("create_file", "delete_file"), the calls of one model reply become one action
// plan, shown to the front end through the emitter ("ai-action-plan"); the gate waits for one yes/no
// answer (Resolve), the time-out (180 s) or the end of the waiting context, whichever comes first.
//
// ActionGate is safe for concurrent use: several turns may have plans waiting at once (their ids
// differ by a sequence number); Resolve never blocks. The emitter runs outside the gate's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::assistant {

// One risky call as the user sees it.
struct PlannedAction {
  std::string ToolCallID;
  std::string Tool;
  std::string Summary;  // one Chinese line
  std::string Risk;     // "medium" or "high"
  std::string Args;     // the arguments as the model sent them

  bool operator==(const PlannedAction&) const = default;
};

// The unit of one confirmation; the payload of "ai-action-plan".
struct ActionPlan {
  std::string ID;  // "plan-<unix ns>-<seq>", given by Request when empty
  std::string Query;
  std::vector<PlannedAction> Actions;
  int64_t TimeoutSec = 0;
};

// JSON keys "tool_call_id", "tool", "summary", "risk", "args" / "id", "query", "actions", "timeout_sec".
nlohmann::ordered_json ToJson(const PlannedAction& a);
nlohmann::ordered_json ToJson(const ActionPlan& p);

// Delivers a plan to the front end.
using ActionPlanEmitter = std::function<void(const ActionPlan&)>;

// Where the executor acts for a path the model wrote (home expansion, links resolved). Answers the
// resolved path; "" when it cannot be resolved.
using ToolPathResolver = std::function<std::string(std::string_view model_path)>;

// The resolution the file tools use: a blank path stays blank; "~" and "~/..." and relative paths
// are taken below the user's home folder; the result is made absolute with its links resolved as far
// as the entries exist.
std::string ResolveToolPath(std::string_view model_path);

// The plan entry of one call, or nullopt when `tool` is not risky. "create_file" reads {"file_path",
// "content"}: unusable arguments make the "参数异常" summary at level "high"; otherwise "创建文件：%s
// （内容 %d 字符）" at "medium", with "（实际路径：%s）" when the resolved path differs from the written
// one, and "，⚠️ 同名文件已存在（覆盖风险）" at "high" when something exists at the resolved path.
// "delete_file" reads {"file_path"} and is always "high". Quoted arguments longer than 60 characters
// are cut to 60 and "…".
std::optional<PlannedAction> describePlannedAction(std::string_view call_id, std::string_view tool,
                                                   std::string_view args, const ToolPathResolver& resolve);

// The risk level of a risky tool ("medium", "high"), "" for any other tool.
std::string_view RiskOfTool(std::string_view tool);

// The error of a plan that cannot be shown: "action confirmation channel unavailable".
const Error& ActionChannelUnavailable();

class ActionGate {
 public:
  explicit ActionGate(Duration timeout = seconds(180), Clock& clock = RealClock());
  ActionGate(const ActionGate&) = delete;
  ActionGate& operator=(const ActionGate&) = delete;

  // Stores the delivery function (replacing an earlier one).
  void SetEmitter(ActionPlanEmitter emit);

  // Shows `plan` and waits for its answer. A plan without actions is approved at once. The plan gets
  // its id (when it has none) and its time-out in seconds, is registered and only then emitted, so an
  // answer given from inside the emitter counts. Answers true/false from the user; false with
  // ActionChannelUnavailable() when no emitter is set, with "action confirmation timeout after 3m0s"
  // (the time-out as a duration) when no answer came in time, or with ctx's error when ctx ends
  // first. The plan is forgotten on every way out.
  Result<bool> Request(const Context& ctx, ActionPlan plan);

  // Hands the answer to the waiting plan `id`: true when the plan was waiting (a second answer to it
  // is dropped and still answers true), false when it is not (never issued, finished, timed out).
  bool Resolve(std::string_view id, bool approve);

  // Number of plans waiting right now.
  size_t Pending() const;

 private:
  struct Waiter;

  Duration timeout_;
  Clock& clock_;
  mutable pelora::Mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> pending_ GUARDED_BY(mu_);
  ActionPlanEmitter emit_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace pelora::assistant
