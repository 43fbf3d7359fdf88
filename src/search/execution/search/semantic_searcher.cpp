/*
 * Decides whether the vector plugin can serve a semantic search and runs that search through the
 * plugin's hooks. The availability path asks the breaker first, then the plugin's state, then
 * quick liveness and busy checks, and calls the health hook only if those settle nothing. The
 * search path races the hook against the caller's context, parses the JSON reply and folds chunk
 * hits into one score per file. Both paths count failures on the same breaker, but transient
 * errors, a busy plugin and cancelled waits are not counted.
 */
#include "search/execution/search/semantic_searcher.h"

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/race.h"
#include "search/health/circuit_breaker.h"
#include "search/execution/search/chunk_id.h"
#include "search/ports/plugin_host.h"

namespace pelora::search {

using nlohmann::json;

namespace {

constexpr const char* kVectorID = "vector";
constexpr const char* kSearchHook = "vector.search";
constexpr const char* kHealthHook = "vector.health";

// The wait on a hook call bounded only by the caller's context.
constexpr Duration kUnbounded = std::chrono::hours(24 * 365);

// A missing member and one that is not a string both give "", so an "error" of another type reads
// as no error.
std::string stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Plain case-sensitive substring match: "hook timeout after 5s" is transient, "Timeout" is not.
// The callers use the answer to keep such errors off the breaker's count.
bool IsTransientError(std::string_view text) {
  for (std::string_view w : {"rate limited", "timeout", "busy", "panic", "circuit broken", "service currently unavailable"}) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// `manager` may be null, and then availability checks and searches are refused; `breaker` must not
// be null. A clock or executor passed in the options has to outlive the searcher.
SemanticSearcher::SemanticSearcher(std::shared_ptr<search::SearchHost> manager, std::shared_ptr<foundation::Logger> logger,
                                   std::shared_ptr<search::CircuitBreaker> breaker,
                                   SemanticSearcherOptions options)
    : manager_(std::move(manager)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      breaker_(std::move(breaker)),
      options_(options),
      clock_(options.clock ? *options.clock : RealClock()),
      executor_(options.executor ? *options.executor : SharedExecutor()) {}

// Returns true only when the pair differs from the last one stored. Comparing and storing under
// one lock means that, of several threads reporting the same change, one gets true.
bool SemanticSearcher::UpdateStateCache(bool available, const std::string& reason) {
  MutexLock lk(state_mu_);
  if (available == last_available_ && reason == last_reason_) return false;
  last_available_ = available;
  last_reason_ = reason;
  return true;
}

std::pair<bool, std::string> SemanticSearcher::IsAvailable() {
  auto [allowed, why] = breaker_->Allow();
  if (!allowed) return {false, "语义搜索已熔断（" + why + "）"};
  // Allowed although the count has reached the limit: this call is the probe after the cooldown.
  if (breaker_->FailureCount() >= breaker_->Config().first) {
    logger_->Info("[Search] 语义搜索熔断冷却期结束，进入半开探测状态");
  }
  auto answer = available();
  if (answer.first) {
    if (breaker_->RecordSuccess()) logger_->Info("[Search] 半开探测成功，语义搜索熔断已恢复");
    return {true, "ok"};
  }
  // Nothing is recorded here: healthCheck() has already counted the failures that matter, and a
  // disabled or busy plugin leaves the count alone.
  return answer;
}

std::pair<bool, std::string> SemanticSearcher::available() {
  if (!manager_) return {false, "plugin manager not initialized"};
  auto entry = manager_->GetPlugin(kVectorID);
  if (!entry) return {false, "vector plugin not installed"};
  if (!entry->Info.Enabled) return {false, "vector plugin disabled"};
  search::PluginState state = entry->State;
  // The liveness call may move a loaded plugin to running, so the state is read again afterwards.
  // A plugin still loaded at that point is accepted, but it skips the shortcut below and has to
  // pass the health hook.
  if (state == search::PluginState::kLoaded) {
    logger_->Info("[Search] 墨渊阁状态为 loaded，尝试 HTTP 健康检查自动触发...");
    if (!manager_->IsPluginQuickAlive(kVectorID)) return {false, "vector plugin loaded but HTTP health check failed"};
    logger_->Info("[Search] 墨渊阁 loaded→running 治愈成功");
    auto again = manager_->GetPlugin(kVectorID);
    if (!again || (again->State != search::PluginState::kLoaded && again->State != search::PluginState::kRunning)) {
      return {false, "vector plugin state not recovered"};
    }
    state = again->State;
  } else if (state != search::PluginState::kRunning) {
    return {false, "vector plugin not running (state: " + search::PluginStateString(state) + ")"};
  }
  // A running plugin that answers the quick check is accepted without the cost of the health hook.
  if (state == search::PluginState::kRunning && manager_->IsPluginQuickAlive(kVectorID)) {
    if (manager_->IsPluginBusy(kVectorID)) {
      logger_->Info("[Search] 墨渊阁忙碌中（巡检缓存检测），降级至关键词搜索");
      return {false, "vector plugin busy (building index)"};
    }
    return {true, "ok"};
  }
  // Reached when the plugin is still loaded or its quick check failed. Busy is tested before the
  // hook so that index building is not counted as a health failure.
  if (manager_->IsPluginBusy(kVectorID)) {
    logger_->Info("[Search] 墨渊阁忙碌中（HTTP 健康检测），降级至关键词搜索");
    return {false, "vector plugin busy (building index)"};
  }
  if (!manager_->HasHooks(kHealthHook)) return {false, "vector health hook not registered"};
  return healthCheck();
}

// The wait is bounded by `health_timeout` alone, not by any caller's context. The lambda holds its
// own reference to the manager, so it does not depend on this searcher. Any race without a reply
// is counted as a timeout.
std::pair<bool, std::string> SemanticSearcher::healthCheck() {
  auto manager = manager_;
  auto reply = RaceWithDeadline<std::string>(
      Context::Background(), options_.health_timeout,
      [manager](const Context&) { return manager->TriggerHookContext(Context::Background(), kHealthHook, "{}"); },
      clock_, executor_);
  if (!reply) {
    logger_->Warnf("[Search] 墨渊阁健康检查超时 ({})，已降级至普通搜索并触发熔断",
                   format::FormatDuration(options_.health_timeout));
    RecordFailure("health check timeout");
    return {false, "vector health check timeout"};
  }
  // An unparsable reply becomes a null value, which is not an object and so ends in the parse
  // error branch below.
  const json j = pelora::json::Parse(*reply).value_or(json());
  if (j.is_object()) {
    const std::string e = stringMember(j, "error");
    if (!e.empty()) {
      if (IsTransientError(e)) {
        logger_->Warnf("[Search] 健康检查瞬态错误（不触发熔断）: {}", e);
        return {false, "transient: " + e};
      }
      logger_->Warnf("[Search] 墨渊阁健康检查返回错误，已降级并触发熔断: {}", e);
      RecordFailure("health check error: " + e);
      return {false, "health check error: " + e};
    }
  }
  // An absent or null member keeps its default, while a wrong type makes the whole reply
  // unreadable. So {"healthy":true} is available, {} is unhealthy with an empty reason, and
  // {"healthy":"yes"} is a parse error.
  bool healthy = false, busy = false;
  std::string reason, status;
  bool readable = j.is_object();
  if (readable) {
    auto boolean = [&](const char* key, bool& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_boolean()) {
        readable = false;
        return;
      }
      out = it->get<bool>();
    };
    auto text = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_string()) {
        readable = false;
        return;
      }
      out = it->get<std::string>();
    };
    boolean("healthy", healthy);
    boolean("busy", busy);
    text("reason", reason);
    text("status", status);
  }
  if (!readable) {
    logger_->Warnf("[Search] 墨渊阁健康检查返回异常数据，已降级并触发熔断: {}", "invalid health reply");
    RecordFailure("health check parse error");
    return {false, "health check parse error"};
  }
  // Health is judged before busy: a reply that is both unhealthy and busy counts as a failure, a
  // healthy busy one does not.
  if (!healthy) {
    logger_->Warnf("[Search] 墨渊阁报告不健康状态，已降级并触发熔断: {}", reason);
    RecordFailure("plugin unhealthy: " + reason);
    return {false, "vector plugin unhealthy: " + reason};
  }
  if (busy) {
    logger_->Infof("[Search] 墨渊阁忙碌中（{}），已降级至普通搜索模式", reason);
    return {false, "vector plugin busy: " + reason};
  }
  if (status == "building") logger_->Info("[Search] 墨渊阁索引构建中（增量可用模式），已有向量数据可检索");
  return {true, "ok"};
}

// Does not ask the breaker for permission and records failures only; IsAvailable() and
// RecordSuccess() are separate calls.
Result<SemanticSearchOutcome> SemanticSearcher::SearchWithChunks(const Context& ctx, const std::string& query,
                                                                 int top_k, const Context* cancel) {
  if (!manager_ || !manager_->HasHooks(kSearchHook)) return Fail("vector search hook not registered");
  const std::string body =
      pelora::json::DumpNoEscape(json{{"query", query}, {"top_k", top_k}, {"min_score", kSemanticMinScore}});
  auto manager = manager_;
  // The cancellation signal and the context both end the wait: race under a child of `ctx` that the
  // signal cancels too.
  Context wait_ctx = ctx;
  std::function<void()> cancel_wait;
  uint64_t cancel_id = 0;
  if (cancel) {
    auto [child, cancel_fn] = WithCancel(ctx);
    wait_ctx = child;
    cancel_wait = cancel_fn;
    cancel_id = cancel->OnDone(cancel_fn);
  }
  Duration budget = kUnbounded;
  // A deadline 200 ms away gives a budget of 201 ms; one already past gives 1 ms, never a negative
  // wait.
  if (auto d = ctx.Deadline()) budget = std::max(Duration::zero(), *d - clock_.Monotonic()) + milliseconds(1);
  // The hook gets `ctx` while the wait runs under `wait_ctx`, so `cancel` ends the wait without
  // being passed to the hook. The captures are copies, so the call does not lean on this frame.
  auto reply = RaceWithDeadline<std::string>(
      wait_ctx, budget,
      [manager, ctx, body](const Context&) { return manager->TriggerHookContext(ctx, kSearchHook, body); }, clock_,
      executor_);
  if (cancel) {
    // The callback is removed once the race ends, so a signal that outlives this search does not
    // keep it. A reply that did arrive is used even if the signal fired meanwhile.
    cancel->RemoveOnDone(cancel_id);
    if (!reply && cancel->Done()) {
      logger_->Warn("[Search] Semantic search cancelled by cancel channel");
      cancel_wait();
      return Fail(cancel->Err().error());
    }
    cancel_wait();
  }
  // A saturated executor keeps its own error; other failures with `ctx` still open are reported as
  // a passed deadline. None of them reaches the breaker.
  if (!reply) {
    logger_->Warn("[Search] Semantic search cancelled by context");
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (Is(reply.error(), ExecutorSaturated())) return Fail(reply.error());
    return Fail(ContextDeadlineExceeded());
  }
  if (reply->empty()) {
    RecordFailure("empty result from semantic search");
    return Fail("empty result from semantic search");
  }
  json j;
  std::string parse_error;
  if (auto parsed = pelora::json::Parse(*reply); !parsed) {
    parse_error = parsed.error().Text();
  } else if (!parsed->is_object()) {
    parse_error = "reply is not a JSON object";
  } else {
    j = std::move(*parsed);
  }
  SemanticSearchOutcome out;
  std::vector<std::pair<std::string, double>> hits;
  if (parse_error.empty()) {
    try {
      out.Info = stringMember(j, "info");
      const std::string e = stringMember(j, "error");
      if (!e.empty()) {
        if (IsTransientError(e)) {
          logger_->Warnf("[Search] Semantic search transient error（不触发熔断）: {}", e);
          return Failf("transient: {}", e);
        }
        RecordFailure("search error: " + e);
        return Failf("semantic search error: {}", e);
      }
      // Absent or null hits mean an empty, successful outcome. A value that is not an array, or an
      // element that is not an object, throws and is handled as a parse error.
      if (auto it = j.find("hits"); it != j.end() && !it->is_null()) {
        for (const auto& h : it->get_ref<const json::array_t&>()) {
          hits.emplace_back(h.value("file_id", std::string()), h.value("score", 0.0));
        }
      }
    } catch (const json::exception& e) {
      parse_error = e.what();
    }
  }
  if (!parse_error.empty()) {
    logger_->Warnf("[Search] Semantic search: parse error: {}", parse_error);
    RecordFailure("parse error: " + parse_error);
    return Fail(Wrap(Error::New(parse_error), "parse error"));
  }
  // Chunks of one file share a key and the best score wins, the first one on a tie. Scores 0.6,
  // 0.8, 0.7 for three chunks of a file leave 0.8 with the second chunk's time range. An id that
  // does not decode is used whole as the key.
  for (const auto& [file_id, score] : hits) {
    auto decoded = search::DecodeChunkID(file_id);
    const std::string key = decoded.ok ? decoded.file_id : file_id;
    auto it = out.Hits.find(key);
    if (it != out.Hits.end() && score <= it->second) continue;
    out.Hits[key] = score;
    if (decoded.ok) out.Chunks[key] = foundation::MediaChunkRange{decoded.start_ms, decoded.end_ms};
  }
  return out;
}

Result<std::pair<std::unordered_map<std::string, double>, std::string>> SemanticSearcher::Search(
    const Context& ctx, const std::string& query, int top_k, const Context* cancel) {
  auto out = TRY(SearchWithChunks(ctx, query, top_k, cancel));
  return std::make_pair(std::move(out.Hits), std::move(out.Info));
}

// The count is read before recording, hence c + 1 in the logs: with a limit of 3 and one earlier
// failure the line shows 2/3.
void SemanticSearcher::RecordFailure(const std::string& reason) {
  const int c = breaker_->FailureCount();
  auto [limit, cooldown] = breaker_->Config();
  if (breaker_->RecordFailure()) {
    logger_->Warnf("[Search] 语义搜索连续失败 {} 次，触发熔断（冷却 {}），原因: {}", c + 1,
                   format::FormatDuration(cooldown), reason);
  } else {
    logger_->Warnf("[Search] 语义搜索失败 ({}/{}): {}", c + 1, limit, reason);
  }
}

// The old count is read first because it is logged after the reset; with no earlier failures
// nothing is logged.
void SemanticSearcher::RecordSuccess() {
  const int c = breaker_->FailureCount();
  if (breaker_->RecordSuccess() && c > 0) {
    logger_->Infof("[Search] 语义搜索恢复成功，重置失败计数（之前: {}）", c);
  }
}

void SemanticSearcher::ResetCircuit() {
  breaker_->Reset();
  logger_->Info("[Search] 语义搜索熔断状态已手动重置");
}

}  // namespace pelora::search
