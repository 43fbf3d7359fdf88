/*
 * Turns risky tool calls into readable plan entries and blocks the requesting thread until the
 * plan is settled. describePlannedAction builds an entry from a call's JSON arguments; Request
 * registers a Waiter under the plan's id, emits the plan and sleeps until Resolve, the timer or
 * the context's end wakes it. The gate's mutex guards the map, the emitter and the sequence
 * number, while each Waiter has its own mutex; no path holds both at once. An emitter must be set
 * before a plan with actions can be shown.
 */
#include "assistant/action_gate.h"

#include <condition_variable>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/mutex.h"
#include "runtime/text.h"
#include "platform/system_facts.h"

namespace pelora::assistant {

namespace fs = std::filesystem;

namespace {

constexpr size_t kArgsQuoteChars = 60;

// Counts code points, not bytes, so a cut cannot split a Chinese character: 60 characters come
// back unchanged, 61 become the first 60 plus "…".
std::string quoteArgs(std::string_view args) {
  const std::u32string runes = text::DecodeUtf8(args);
  if (runes.size() <= kArgsQuoteChars) return std::string(args);
  return text::EncodeUtf8(std::u32string_view(runes).substr(0, kArgsQuoteChars)) + "…";
}

// The text member `key` of a JSON object text; nullopt when the text is no object.
struct FileArgs {
  std::string path;
  std::string content;
};
// A file_path that is missing, blank or not a string gives nullopt; a missing or non-string
// content only leaves that field empty, and the summary then counts 0 characters.
std::optional<FileArgs> readFileArgs(std::string_view args) {
  auto parsed = json::Parse(args);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  FileArgs out;
  if (auto it = parsed->find("file_path"); it != parsed->end() && it->is_string()) out.path = it->get<std::string>();
  if (auto it = parsed->find("content"); it != parsed->end() && it->is_string()) out.content = it->get<std::string>();
  if (text::TrimSpace(out.path).empty()) return std::nullopt;
  return out;
}

bool entryExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

nlohmann::ordered_json ToJson(const PlannedAction& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "tool_call_id", a.ToolCallID);
  json::Put(j, "tool", a.Tool);
  json::Put(j, "summary", a.Summary);
  json::Put(j, "risk", a.Risk);
  json::Put(j, "args", a.Args);
  return j;
}

nlohmann::ordered_json ToJson(const ActionPlan& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", p.ID);
  json::Put(j, "query", p.Query);
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& a : p.Actions) actions.push_back(ToJson(a));
  json::PutValue(j, "actions", std::move(actions));
  json::Put(j, "timeout_sec", p.TimeoutSec);
  return j;
}

std::string ResolveToolPath(std::string_view model_path) {
  const std::string_view trimmed = text::TrimSpace(model_path);
  if (trimmed.empty()) return "";
  fs::path p{std::string(trimmed)};
  if (trimmed == "~" || text::HasPrefix(trimmed, "~/")) {
    // The min keeps substr in range for a lone "~", whose length is 1; "~/docs/a.txt" gives
    // "docs/a.txt". "~bob/x" is no home shorthand here and takes the relative branch.
    p = fs::path(platform::HomeDirectory()) / std::string(trimmed.substr(std::min<size_t>(2, trimmed.size())));
  } else if (p.is_relative()) {
    p = fs::path(platform::HomeDirectory()) / p;
  }
  std::error_code ec;
  // weakly_canonical resolves the part that exists and appends the rest, so a file still to be
  // created gets a path too. On error the path is only normalised as text, with its links left as
  // written.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal().string();
  return resolved.string();
}

// An empty level tells describePlannedAction that a call needs no entry. A tool added here also
// needs its own branch there, because the code after the create_file branch words everything as a
// deletion.
std::string_view RiskOfTool(std::string_view tool) {
  if (tool == "create_file") return "medium";
  if (tool == "delete_file") return "high";
  return "";
}

std::optional<PlannedAction> describePlannedAction(std::string_view call_id, std::string_view tool,
                                                   std::string_view args, const ToolPathResolver& resolve) {
  const std::string_view risk = RiskOfTool(tool);
  if (risk.empty()) return std::nullopt;
  PlannedAction a{std::string(call_id), std::string(tool), "", std::string(risk), std::string(args)};
  const auto parsed = readFileArgs(args);
  const std::string resolved = parsed && resolve ? resolve(parsed->path) : "";
  const std::string actual =
      parsed && !resolved.empty() && resolved != parsed->path ? fmt::format("（实际路径：{}）", resolved) : "";
  if (tool == "create_file") {
    if (!parsed) {
      a.Summary = fmt::format("创建文件（参数异常，请拒绝并检查）：{}", quoteArgs(args));
      a.Risk = "high";
      return a;
    }
    a.Summary = fmt::format("创建文件：{}（内容 {} 字符）{}", parsed->path, text::RuneCount(parsed->content), actual);
    if (entryExists(resolved.empty() ? parsed->path : resolved)) {
      a.Summary += "，⚠️ 同名文件已存在（覆盖风险）";
      a.Risk = "high";
    }
    return a;
  }
  if (!parsed) {
    a.Summary = fmt::format("删除文件（参数异常，请拒绝并检查）：{}", quoteArgs(args));
  } else {
    a.Summary = fmt::format("删除文件：{}{}", parsed->path, actual);
  }
  return a;
}

const Error& ActionChannelUnavailable() {
  static const Error err = Error::New("action confirmation channel unavailable");
  return err;
}

// Held through shared_ptr by the map, Request and both callbacks, so a callback that runs late
// still finds it alive.
struct ActionGate::Waiter {
  Mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer GUARDED_BY(mu);
  bool timed_out GUARDED_BY(mu) = false;
};

ActionGate::ActionGate(Duration timeout, Clock& clock) : timeout_(timeout), clock_(clock) {}

void ActionGate::SetEmitter(ActionPlanEmitter emit) {
  pelora::MutexLock lk(mu_);
  emit_ = std::move(emit);
}

size_t ActionGate::Pending() const {
  pelora::MutexLock lk(mu_);
  return pending_.size();
}

Result<bool> ActionGate::Request(const Context& ctx, ActionPlan plan) {
  if (plan.Actions.empty()) return true;
  auto waiter = std::make_shared<Waiter>();
  ActionPlanEmitter emit;
  {
    pelora::MutexLock lk(mu_);
    if (plan.ID.empty()) {
      // The sequence number keeps ids apart when the clock reads the same: at 5000 ns they are
      // "plan-5000-1" and "plan-5000-2".
      ++seq_;
      const int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
      plan.ID = fmt::format("plan-{}-{}", ns, seq_);
    }
    if (!emit_) return Fail(ActionChannelUnavailable());
    emit = emit_;
    pending_[plan.ID] = waiter;
  }
  plan.TimeoutSec = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  const std::string id = plan.ID;
  TimerHandle timer = clock_.AfterFunc(timeout_, [waiter] {
    MutexLock lk(waiter->mu);
    waiter->timed_out = true;
    waiter->cv.notify_all();
  });
  // Taking the lock before notifying closes the gap between the wait loop's test of ctx.Done() and
  // its wait, where a bare notify would be lost.
  const uint64_t done_id = ctx.OnDone([waiter] {
    MutexLock lk(waiter->mu);
    waiter->cv.notify_all();
  });
  emit(plan);
  // The loop tests its conditions before the first wait, so an answer given inside emit returns at
  // once, and spurious wake-ups go back to waiting.
  MutexLock wl(waiter->mu);
  while (!waiter->answer.has_value() && !waiter->timed_out && !ctx.Done()) waiter->cv.wait(wl.native());
  const std::optional<bool> answer = waiter->answer;
  const bool timed_out = waiter->timed_out;
  // Both callbacks take this mutex, so it is released before they are cancelled and before mu_ is
  // taken.
  wl.Unlock();
  timer.Stop();
  ctx.RemoveOnDone(done_id);
  {
    pelora::MutexLock lk(mu_);
    pending_.erase(id);
  }
  // An answer wins over a time-out or cancellation that arrived before the waiter woke. A refusal
  // is the value false, not an error.
  if (answer) return *answer;
  if (timed_out) return Failf("action confirmation timeout after {}", format::FormatDuration(timeout_));
  return Fail(ctx.Err().error());
}

bool ActionGate::Resolve(std::string_view id, bool approve) {
  std::shared_ptr<Waiter> waiter;
  {
    pelora::MutexLock lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    // The copy keeps the waiter alive once mu_ is released, even if Request erases the entry
    // meanwhile.
    waiter = it->second;
  }
  MutexLock wl(waiter->mu);
  if (!waiter->answer) {
    waiter->answer = approve;
    waiter->cv.notify_all();
  }
  return true;
}

}  // namespace pelora::assistant
