/*
 * Supplies the rules and texts used when a plugin can't serve a call. It works out the watchdog
 * limits for one plugin, sorts events into kinds by their names alone, and builds the reply sent
 * in place of the plugin's own. The kind decides the wording: a search event is told that local
 * keyword search took over, others are asked to retry. It also tells replies that report a plugin
 * not running or panicking from ordinary errors. Apart from the constant tables there is no shared
 * state.
 */
#include "plugin/supervision.h"

#include <array>
#include <cmath>

#include "foundation/errors/codes.h"
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "plugin/hook_manager.h"

namespace pelora::plugin {
namespace {

// Compared with the part of an event from its last dot. The size must match the list: a spare slot
// would be an empty view, which the static_assert below rejects.
constexpr std::array<std::string_view, 49> kManagementSuffixes = {
    ".health", ".set_mode", ".get_config", ".set_config", ".config_schema", ".get_status", ".llm_config",
    ".llm_providers", ".validate", ".consent_get", ".consent_set", ".get_model_info", ".scan_models",
    ".analyze_import", ".download_model", ".import_model", ".download_clip_model", ".import_clip_model",
    ".clip_model_info", ".download_onnxruntime", ".fix_cgo_env", ".index_status", ".index_params_get",
    ".index_params_set", ".index_scope_get", ".index_scope_set", ".hot_cold_get", ".hot_cold_set",
    ".set_power_mode", ".set_multimodal_mode", ".download_eg2_model", ".import_eg2_model", ".llm_health",
    ".image_index_status", ".backup_list", ".backup_create", ".backup_restore", ".backup_delete",
    ".backup_status", ".chunk_params_info", ".skill_list", ".skill_import", ".skill_import_file",
    ".skill_enable", ".skill_disable", ".skill_delete", ".skill_export", ".skill_import_url",
    ".skill_import_zip"};

// Matched whole, because endings such as ".status" are not management events for every prefix. No
// assert guards this size: a spare empty slot would make an empty event match.
constexpr std::array<std::string_view, 10> kManagementNames = {
    "rerank.configure", "rerank.status",        "rag.list_kb",           "rag.create_kb",
    "rag.delete_kb",    "rag.get_kb_stats",     "rag.remove_documents",  "rag.get_documents",
    "rag.get_document_content", "rag.create_document"};

// "rag.search" gives "rag"; an event without a dot is its own prefix.
std::string_view prefixOf(std::string_view event) {
  const size_t dot = event.find('.');
  return dot == std::string_view::npos ? event : event.substr(0, dot);
}

// Both responses share this shape and error code; only the short error text tells them apart.
std::string envelope(std::string_view event, std::string_view error, std::string_view reason) {
  return EncodeHookEnvelope({foundation::ErrSearchPluginDown, DecorateUnavailable(event, reason), std::string(error),
                             std::string(event), ""});
}

}  // namespace

WatchdogConfig WatchdogConfig::getPluginConfig(std::string_view plugin_id) const {
  WatchdogConfig c = *this;
  c.PluginOverrides.clear();
  // Only these three fields can be overridden per plugin; an unset one keeps the general value.
  if (auto it = PluginOverrides.find(plugin_id); it != PluginOverrides.end()) {
    if (it->second.MaxRestartAttempts) c.MaxRestartAttempts = *it->second.MaxRestartAttempts;
    if (it->second.CooldownDuration) c.CooldownDuration = *it->second.CooldownDuration;
    if (it->second.MaxHealthFailures) c.MaxHealthFailures = *it->second.MaxHealthFailures;
  }
  // Applied after the overrides, so an override of 0 also ends up as 300 s. MaxRestartAttempts has
  // no such floor: at 0, the patrol's first failure trips the breaker without a restart.
  if (c.CooldownDuration <= Duration::zero()) c.CooldownDuration = seconds(300);
  if (c.RestartDelay <= Duration::zero()) c.RestartDelay = seconds(2);
  if (c.CallFailureThreshold <= 0) c.CallFailureThreshold = 3;
  return c;
}

WatchdogConfig DefaultWatchdogConfig() {
  WatchdogConfig c;
  c.PluginOverrides["vector"].MaxHealthFailures = 6;
  c.PluginOverrides["rerank"].MaxHealthFailures = 5;
  return c;
}

// Each suffix is a dot and a name without one, so an event ends with it exactly when the event's
// part from its last dot is it: every gated call then compares lengths, not 49 tails.
namespace {
constexpr bool OnlyLeadingDots() {
  for (std::string_view s : kManagementSuffixes) {
    if (s.size() < 2 || s.front() != '.' || s.find('.', 1) != std::string_view::npos) return false;
  }
  return true;
}
// A suffix like ".index.status" would never match, since IsManagementEvent compares only from the
// last dot; this stops the build instead.
static_assert(OnlyLeadingDots());
}  // namespace

// "vector.index_status" matches by its tail ".index_status"; "rag.list_kb" has no listed tail and
// is found among the whole names.
bool IsManagementEvent(std::string_view event) {
  if (const size_t dot = event.rfind('.'); dot != std::string_view::npos) {
    const std::string_view tail = event.substr(dot);
    for (auto s : kManagementSuffixes) {
      if (tail == s) return true;
    }
  }
  for (auto n : kManagementNames) {
    if (event == n) return true;
  }
  return false;
}

bool IsChatEvent(std::string_view event) { return event.ends_with(".chat") || event.ends_with(".chat_stream"); }
bool IsBackgroundSyncEvent(std::string_view event) { return event.ends_with(".sync") || event.ends_with(".sync_delete"); }
// Looks anywhere in the name, so "search.get_config" matches too; DecorateUnavailable therefore
// rules out management events.
bool IsSearchEvent(std::string_view event) { return event.find("search") != std::string_view::npos; }

// An empty string is not a number, so PluginDisplayName tests for it separately.
bool IsNumericID(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string PluginDisplayName(std::string_view prefix) {
  if (prefix == "rag") return "知识库插件";
  if (prefix == "rerank") return "重排插件";
  if (prefix == "vector") return "墨渊阁（向量）插件";
  if (prefix == "starcase") return "星河画匣插件";
  if (prefix.empty() || IsNumericID(prefix)) return "插件";
  return std::string(prefix) + " 插件";
}

// With a reason, the text is display name, reason and advice run together, so a reason must read
// on from the name and carry no closing punctuation. "rag.search" gets the local-search ending,
// "rag.get_config" the retry one.
std::string DecorateUnavailable(std::string_view event, std::string_view reason) {
  const bool management = IsManagementEvent(event);
  const bool search = IsSearchEvent(event) && !management;
  if (reason.empty()) {
    if (!search) return "插件当前不可用（未运行，或处于熔断冷却保护期），请稍后重试；若持续失败，请在插件管理中手动启动插件";
    return foundation::ErrorMessage(foundation::ErrSearchPluginDown);
  }
  std::string out = PluginDisplayName(prefixOf(event));
  out += reason;
  out += search ? "；本次已切换到本地关键词搜索" : "；请稍后重试，若持续失败请在插件管理中重启该插件";
  return out;
}

std::string CircuitBrokenResponse(std::string_view event, std::string_view reason) {
  return envelope(event, "circuit broken", reason);
}

std::string ComponentUnavailableResponse(std::string_view event, std::string_view reason) {
  return envelope(event, "component unavailable", reason);
}

std::string CooldownReason(Duration remaining) {
  if (remaining < Duration::zero()) remaining = Duration::zero();
  const double secs = std::chrono::duration<double>(remaining).count();
  // Rounds to the nearest second, halves up: 89.5 gives 90 and 0.4 gives 0.
  const auto whole = static_cast<int64_t>(std::floor(secs + 0.5));
  return fmt::format("处于熔断冷却期（最近连续调用失败），约 {} 秒后自动恢复", whole);
}

bool IsCallSideFailure(std::string_view reply) {
  // Most replies carry no "error" at all; they are told apart without parsing.
  if (reply.empty() || reply.find("\"error\"") == std::string_view::npos) return false;
  // The text match may have hit a nested key or a value, so parsing confirms a top-level string. A
  // reply that doesn't parse is not counted as a failure.
  auto j = json::Parse(reply);
  if (!j || !j->is_object()) return false;
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return false;
  // Only these openings mean the plugin itself was down or panicked; other error texts count as
  // ordinary answers and give false.
  return text.starts_with("panic:") || text.starts_with("plugin not running") ||
         text.starts_with("plugin not initialized");
}

}  // namespace pelora::plugin
