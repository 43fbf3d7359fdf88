// What the plugin host's supervision decides from names and settings alone: the watchdog settings
// (breaker, restarts, health limits), the tests that sort hook events (management, chat, background
// sync), the friendly plugin names and refusal envelopes of the gate, and what counts as a failure
// on the caller's side. The Manager (manager.h) holds the state these act on.
//
// Pure functions and plain values; safe for concurrent use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace pelora::plugin {

// Per-plugin replacements of the watchdog settings; a value that is present replaces the default.
struct PluginWatchdogConfig {
  std::optional<int> MaxRestartAttempts;
  std::optional<Duration> CooldownDuration;
  std::optional<int> MaxHealthFailures;
};

// The settings of the patrol, the patrol-driven restart and the circuit breaker.
struct WatchdogConfig {
  Duration Interval = seconds(60);        // patrol period
  int MaxHealthFailures = 3;              // failed liveness probes before a restart
  int MaxRestartAttempts = 2;             // failed restarts before the breaker trips
  Duration CooldownDuration = seconds(300);  // base cooldown; zero counts as 300 s
  Duration RestartDelay = seconds(2);     // between unload and load; zero counts as 2 s
  int CallFailureThreshold = 3;           // consecutive failed calls that trip; 0 or less counts as 3
  std::map<std::string, PluginWatchdogConfig, std::less<>> PluginOverrides;

  // The settings of one plugin, its overrides applied and the zero values replaced.
  WatchdogConfig getPluginConfig(std::string_view plugin_id) const;
};

// The defaults, with "vector" allowed 6 and "rerank" 5 failed liveness probes.
WatchdogConfig DefaultWatchdogConfig();

// ---- event names ----

// Ends in one of the management suffixes (".health", ".get_status", ".set_config", …) or is one of
// the fixed "rerank."/"rag." management names. Exempt from the liveness gate and from accounting.
bool IsManagementEvent(std::string_view event);
// Ends in ".chat" or ".chat_stream": tried over the plugin's loopback "/chat" first.
bool IsChatEvent(std::string_view event);
// Ends in ".sync" or ".sync_delete": its failures are not counted.
bool IsBackgroundSyncEvent(std::string_view event);
// Contains "search".
bool IsSearchEvent(std::string_view event);
// Non-empty and only the digits 0 to 9.
bool IsNumericID(std::string_view s);

// ---- refusals ----

// The name a user reads for the plugin owning an event prefix: "知识库插件", "重排插件",
// "墨渊阁（向量）插件", "星河画匣插件", "插件" (empty or digits only), else the prefix, a blank
// and "插件".
std::string PluginDisplayName(std::string_view prefix);
// The message of a refusal: the friendly name of the event's prefix, the reason, and the search
// suffix ("；本次已切换到本地关键词搜索") for a search event that is not a management event, else
// the retry suffix. Without a reason, the generic texts.
std::string DecorateUnavailable(std::string_view event, std::string_view reason);
// {"code":20104,"error":"circuit broken","event":…,"message":…}.
std::string CircuitBrokenResponse(std::string_view event, std::string_view reason);
// {"code":20104,"error":"component unavailable","event":…,"message":…}.
std::string ComponentUnavailableResponse(std::string_view event, std::string_view reason);

// Reasons the gate gives.
inline constexpr std::string_view kReasonUnavailable = "当前不可用";
inline constexpr std::string_view kReasonStateError = "启动失败或运行中崩溃（当前状态：error），请到插件管理页查看原因并重启";
inline constexpr std::string_view kReasonNotInstalled = "未安装或未加载，请先在插件管理中安装并启用";
inline constexpr std::string_view kReasonUnloaded = "未启动（可能已在插件管理中被停止或禁用），请启用后重试";
inline constexpr std::string_view kReasonStarting = "智能引擎正在启动中，请稍候重试（模型加载需要数秒）";
inline constexpr std::string_view kReasonNotResponding =
    "进程无响应（心跳超时，可能正在处理长任务或已卡死），请稍后重试或重启插件";
// "处于熔断冷却期（最近连续调用失败），约 N 秒后自动恢复" for `remaining` rounded to whole seconds
// (halves up).
std::string CooldownReason(Duration remaining);

// A reply that shows the call failed on the plugin's side: a JSON object whose text "error" begins
// with "panic:", "plugin not running" or "plugin not initialized".
bool IsCallSideFailure(std::string_view reply);

}  // namespace pelora::plugin
