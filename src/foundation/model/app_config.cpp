#include "foundation/model/app_config.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using nlohmann::ordered_json;

// ---- Defaults ----

IndexPathConfig DefaultIndexPathConfig() {
  return IndexPathConfig{.Desktop = true,
                         .Documents = true,
                         .Pictures = true,
                         .Videos = true,
                         .Custom = std::vector<std::string>{}};
}

DatabaseConfig DefaultDatabaseConfig() { return DatabaseConfig{.Path = "./data", .CacheSize = 64}; }

HybridConfig DefaultHybridConfig() {
  return HybridConfig{.Enabled = false,
                      .Alpha = 0.5,
                      .Beta = 0.5,
                      .TopK = 10,
                      .FusionMode = "rrf",
                      .MinSemanticQueryLen = 2,
                      .SemanticWaitMs = 0,
                      .FilenameTierGamma = 0.2,
                      .SemanticRelativeRatio = 0.85,
                      .ExactHitFastReturn = true,
                      .RelevanceGateScore = 0.6};
}

HeatConfig DefaultHeatConfig() {
  return HeatConfig{.Enabled = false,
                    .K = 10,
                    .HalfLifeDays = 7.0,
                    .FlushIntervalSec = 300,
                    .FlushDirtyThreshold = 500,
                    .MaxEntries = 50000,
                    .HotListLimit = 5000,
                    .HotQuantile = 0.8,
                    .ExposureTopN = 5,
                    .ExposureWeight = 0.1,
                    .OpenWeight = 1.0};
}

StreamConfig DefaultStreamConfig() {
  return StreamConfig{.EnablePerfV2 = false,
                      .EnableStreamV2 = false,
                      .EnableRAGCache = false,
                      .EnableSearchCache = false,
                      .MaxToolRounds = 8,
                      .ContextWindowRounds = 4,
                      .HTTPPoolSize = 10,
                      .HTTPIdleTimeout = 90,
                      .SearchCacheTTLMin = 5,
                      .SearchCacheCapacity = 256};
}

namespace {

std::map<std::string, bool> defaultSourceSwitches() {
  return {{"system", true}, {"official", true}, {"todo", true}, {"plugin", true}};
}

}  // namespace

NotifySettings DefaultNotifySettings() {
  return NotifySettings{
      .Initialized = true,
      .MasterEnabled = true,
      .NativeEnabled = true,
      .SourceSwitches = defaultSourceSwitches(),
      .QuietHours = QuietHoursSettings{.Enabled = false, .Start = "22:00", .End = "08:00", .AllowStrong = true},
      .ProgressEnabled = false,
      .DailyCapPerPlugin = 200};
}

SettingsDocument NewDefaultAppConfig() {
  SettingsDocument c;
  c.FirstRun = true;
  c.IndexPaths = DefaultIndexPathConfig();
  c.IndexStrategy = "parallel";
  c.ThreadCount = 4;
  c.Database = DefaultDatabaseConfig();
  c.WatcherEnabled = false;
  c.WatcherInterval = 5;
  c.WatcherPaths = std::vector<std::string>{};
  c.WatcherExcludes = std::vector<std::string>{};
  c.HybridSearch = DefaultHybridConfig();
  c.SearchHeat = DefaultHeatConfig();
  c.AutoAnalyze = false;
  c.Stream = DefaultStreamConfig();
  c.ConfigVersion = 1;
  c.Notify = DefaultNotifySettings();
  return c;
}

// ---- Normalisers ----

HeatConfig Normalize(HeatConfig c) {
  HeatConfig out = DefaultHeatConfig();
  out.Enabled = c.Enabled;
  if (c.K >= 1 && c.K <= 100) out.K = c.K;
  if (c.HalfLifeDays > 0) out.HalfLifeDays = c.HalfLifeDays;
  if (c.FlushIntervalSec > 0) out.FlushIntervalSec = c.FlushIntervalSec;
  if (c.FlushDirtyThreshold > 0) out.FlushDirtyThreshold = c.FlushDirtyThreshold;
  if (c.MaxEntries > 0) out.MaxEntries = c.MaxEntries;
  if (c.HotListLimit > 0) out.HotListLimit = c.HotListLimit;
  if (c.HotQuantile >= 0.5 && c.HotQuantile <= 0.99) out.HotQuantile = c.HotQuantile;
  if (c.ExposureTopN > 0) out.ExposureTopN = c.ExposureTopN;
  if (c.ExposureWeight > 0) out.ExposureWeight = c.ExposureWeight;
  if (c.OpenWeight > 0) out.OpenWeight = c.OpenWeight;
  return out;
}

NotifySettings Normalize(NotifySettings s) {
  if (!s.Initialized) return DefaultNotifySettings();
  if (!s.SourceSwitches) {
    s.SourceSwitches = defaultSourceSwitches();
  } else {
    for (const char* key : {"system", "official", "todo", "plugin"}) s.SourceSwitches->try_emplace(key, true);
  }
  if (s.QuietHours.Start.empty()) s.QuietHours.Start = "22:00";
  if (s.QuietHours.End.empty()) s.QuietHours.End = "08:00";
  if (s.DailyCapPerPlugin <= 0) s.DailyCapPerPlugin = 200;
  return s;
}

std::string SourceSwitchKey(std::string_view source) {
  if (source.substr(0, 7) == "plugin:") return "plugin";
  if (source == "system" || source == "official" || source == "todo") return std::string(source);
  return "system";
}

// ---- JSON ----

ordered_json ToJson(const IndexPathConfig& r) {
  ordered_json j = ordered_json::object();
  Put(j, "desktop", r.Desktop);
  Put(j, "documents", r.Documents);
  Put(j, "pictures", r.Pictures);
  Put(j, "videos", r.Videos);
  Put(j, "custom", r.Custom);
  return j;
}

Status FromJson(const nlohmann::json& j, IndexPathConfig* out) {
  FieldReader f(j, "IndexPathConfig");
  f.Read("desktop", out->Desktop);
  f.Read("documents", out->Documents);
  f.Read("pictures", out->Pictures);
  f.Read("videos", out->Videos);
  f.Read("custom", out->Custom);
  return f.Finish();
}

ordered_json ToJson(const DatabaseConfig& r) {
  ordered_json j = ordered_json::object();
  Put(j, "path", r.Path);
  Put(j, "cache_size", r.CacheSize);
  return j;
}

Status FromJson(const nlohmann::json& j, DatabaseConfig* out) {
  FieldReader f(j, "DatabaseConfig");
  f.Read("path", out->Path);
  f.Read("cache_size", out->CacheSize);
  return f.Finish();
}

ordered_json ToJson(const HybridConfig& r) {
  ordered_json j = ordered_json::object();
  Put(j, "enabled", r.Enabled);
  Put(j, "alpha", r.Alpha);
  Put(j, "beta", r.Beta);
  Put(j, "top_k", r.TopK);
  Put(j, "fusion_mode", r.FusionMode);
  Put(j, "min_semantic_query_len", r.MinSemanticQueryLen);
  Put(j, "semantic_wait_ms", r.SemanticWaitMs);
  Put(j, "filename_tier_gamma", r.FilenameTierGamma);
  Put(j, "semantic_relative_ratio", r.SemanticRelativeRatio);
  Put(j, "exact_hit_fast_return", r.ExactHitFastReturn);
  Put(j, "relevance_gate_score", r.RelevanceGateScore);
  return j;
}

Status FromJson(const nlohmann::json& j, HybridConfig* out) {
  FieldReader f(j, "HybridConfig");
  f.Read("enabled", out->Enabled);
  f.Read("alpha", out->Alpha);
  f.Read("beta", out->Beta);
  f.Read("top_k", out->TopK);
  f.Read("fusion_mode", out->FusionMode);
  f.Read("min_semantic_query_len", out->MinSemanticQueryLen);
  f.Read("semantic_wait_ms", out->SemanticWaitMs);
  f.Read("filename_tier_gamma", out->FilenameTierGamma);
  f.Read("semantic_relative_ratio", out->SemanticRelativeRatio);
  f.Read("exact_hit_fast_return", out->ExactHitFastReturn);
  f.Read("relevance_gate_score", out->RelevanceGateScore);
  return f.Finish();
}

ordered_json ToJson(const HeatConfig& r) {
  ordered_json j = ordered_json::object();
  Put(j, "enabled", r.Enabled);
  Put(j, "k", r.K);
  Put(j, "half_life_days", r.HalfLifeDays);
  Put(j, "flush_interval_sec", r.FlushIntervalSec);
  Put(j, "flush_dirty_threshold", r.FlushDirtyThreshold);
  Put(j, "max_entries", r.MaxEntries);
  Put(j, "hot_list_limit", r.HotListLimit);
  Put(j, "hot_quantile", r.HotQuantile);
  Put(j, "exposure_top_n", r.ExposureTopN);
  Put(j, "exposure_weight", r.ExposureWeight);
  Put(j, "open_weight", r.OpenWeight);
  return j;
}

Status FromJson(const nlohmann::json& j, HeatConfig* out) {
  FieldReader f(j, "HeatConfig");
  f.Read("enabled", out->Enabled);
  f.Read("k", out->K);
  f.Read("half_life_days", out->HalfLifeDays);
  f.Read("flush_interval_sec", out->FlushIntervalSec);
  f.Read("flush_dirty_threshold", out->FlushDirtyThreshold);
  f.Read("max_entries", out->MaxEntries);
  f.Read("hot_list_limit", out->HotListLimit);
  f.Read("hot_quantile", out->HotQuantile);
  f.Read("exposure_top_n", out->ExposureTopN);
  f.Read("exposure_weight", out->ExposureWeight);
  f.Read("open_weight", out->OpenWeight);
  return f.Finish();
}

ordered_json ToJson(const StreamConfig& r) {
  ordered_json j = ordered_json::object();
  Put(j, "enable_perf_v2", r.EnablePerfV2);
  Put(j, "enable_stream_v2", r.EnableStreamV2);
  Put(j, "enable_rag_cache", r.EnableRAGCache);
  Put(j, "enable_search_cache", r.EnableSearchCache);
  Put(j, "max_tool_rounds", r.MaxToolRounds);
  Put(j, "context_window_rounds", r.ContextWindowRounds);
  Put(j, "http_pool_size", r.HTTPPoolSize);
  Put(j, "http_idle_timeout", r.HTTPIdleTimeout);
  Put(j, "search_cache_ttl_min", r.SearchCacheTTLMin);
  Put(j, "search_cache_capacity", r.SearchCacheCapacity);
  return j;
}

Status FromJson(const nlohmann::json& j, StreamConfig* out) {
  FieldReader f(j, "StreamConfig");
  f.Read("enable_perf_v2", out->EnablePerfV2);
  f.Read("enable_stream_v2", out->EnableStreamV2);
  f.Read("enable_rag_cache", out->EnableRAGCache);
  f.Read("enable_search_cache", out->EnableSearchCache);
  f.Read("max_tool_rounds", out->MaxToolRounds);
  f.Read("context_window_rounds", out->ContextWindowRounds);
  f.Read("http_pool_size", out->HTTPPoolSize);
  f.Read("http_idle_timeout", out->HTTPIdleTimeout);
  f.Read("search_cache_ttl_min", out->SearchCacheTTLMin);
  f.Read("search_cache_capacity", out->SearchCacheCapacity);
  return f.Finish();
}

ordered_json ToJson(const QuietHoursSettings& r) {
  ordered_json j = ordered_json::object();
  Put(j, "enabled", r.Enabled);
  Put(j, "start", r.Start);
  Put(j, "end", r.End);
  Put(j, "allow_strong", r.AllowStrong);
  return j;
}

Status FromJson(const nlohmann::json& j, QuietHoursSettings* out) {
  FieldReader f(j, "QuietHoursSettings");
  f.Read("enabled", out->Enabled);
  f.Read("start", out->Start);
  f.Read("end", out->End);
  f.Read("allow_strong", out->AllowStrong);
  return f.Finish();
}

ordered_json ToJson(const NotifySettings& r) {
  ordered_json j = ordered_json::object();
  Put(j, "initialized", r.Initialized);
  Put(j, "master_enabled", r.MasterEnabled);
  Put(j, "native_enabled", r.NativeEnabled);
  if (r.SourceSwitches) {
    // A map is written with its keys sorted, as std::map holds them.
    ordered_json m = ordered_json::object();
    for (const auto& [k, v] : *r.SourceSwitches) m[k] = v;
    json::PutValue(j, "source_switches", std::move(m));
  } else {
    json::PutValue(j, "source_switches", nullptr);
  }
  json::PutRecord(j, "quiet_hours", r.QuietHours);
  Put(j, "progress_enabled", r.ProgressEnabled);
  Put(j, "daily_cap_per_plugin", r.DailyCapPerPlugin);
  return j;
}

Status FromJson(const nlohmann::json& j, NotifySettings* out) {
  FieldReader f(j, "NotifySettings");
  f.Read("initialized", out->Initialized);
  f.Read("master_enabled", out->MasterEnabled);
  f.Read("native_enabled", out->NativeEnabled);
  f.ReadRecord("quiet_hours", out->QuietHours);
  f.Read("progress_enabled", out->ProgressEnabled);
  f.Read("daily_cap_per_plugin", out->DailyCapPerPlugin);
  TRY(f.Finish());
  if (!j.is_object()) return Ok();
  const auto it = j.find("source_switches");
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object())
    return Failf("json: cannot unmarshal {} into NotifySettings.source_switches of type map", it->type_name());
  std::map<std::string, bool> m = out->SourceSwitches.value_or(std::map<std::string, bool>{});
  for (const auto& [k, v] : it->items()) {
    if (v.is_null()) continue;
    if (!v.is_boolean())
      return Failf("json: cannot unmarshal {} into NotifySettings.source_switches of type bool", v.type_name());
    m[k] = v.get<bool>();
  }
  out->SourceSwitches = std::move(m);
  return Ok();
}

ordered_json ToJson(const SettingsDocument& r) {
  ordered_json j = ordered_json::object();
  Put(j, "first_run", r.FirstRun);
  json::PutRecord(j, "index_paths", r.IndexPaths);
  Put(j, "index_strategy", r.IndexStrategy);
  Put(j, "thread_count", r.ThreadCount);
  json::PutRecord(j, "database", r.Database);
  Put(j, "watcher_enabled", r.WatcherEnabled);
  Put(j, "watcher_interval", r.WatcherInterval);
  Put(j, "watcher_paths", r.WatcherPaths);
  Put(j, "watcher_excludes", r.WatcherExcludes);
  json::PutRecord(j, "hybrid_search", r.HybridSearch);
  json::PutRecord(j, "search_heat", r.SearchHeat);
  Put(j, "auto_analyze", r.AutoAnalyze);
  json::PutRecord(j, "stream", r.Stream);
  Put(j, "index_checkpoint_path", r.IndexCheckpointPath);
  Put(j, "index_checkpoint_count", r.IndexCheckpointCount);
  Put(j, "config_version", r.ConfigVersion);
  Put(j, "ai_consent", r.AIConsent);
  Put(j, "privacy_policy_version", r.PrivacyPolicyVersion);
  Put(j, "privacy_global_consented_at", r.PrivacyGlobalConsentedAt);
  Put(j, "privacy_ai_consented_at", r.PrivacyAIConsentedAt);
  Put(j, "privacy_store_consented_at", r.PrivacyStoreConsentedAt);
  Put(j, "privacy_declined_at", r.PrivacyDeclinedAt);
  Put(j, "briefing_enabled", r.BriefingEnabled);
  json::PutRecord(j, "notify", r.Notify);
  Put(j, "close_behavior", r.CloseBehavior);
  Put(j, "nova_background", r.NovaBackground);
  return j;
}

Status FromJson(const nlohmann::json& j, SettingsDocument* out) {
  FieldReader f(j, "AppConfig");
  f.Read("first_run", out->FirstRun);
  f.ReadRecord("index_paths", out->IndexPaths);
  f.Read("index_strategy", out->IndexStrategy);
  f.Read("thread_count", out->ThreadCount);
  f.ReadRecord("database", out->Database);
  f.Read("watcher_enabled", out->WatcherEnabled);
  f.Read("watcher_interval", out->WatcherInterval);
  f.Read("watcher_paths", out->WatcherPaths);
  f.Read("watcher_excludes", out->WatcherExcludes);
  f.ReadRecord("hybrid_search", out->HybridSearch);
  f.ReadRecord("search_heat", out->SearchHeat);
  f.Read("auto_analyze", out->AutoAnalyze);
  f.ReadRecord("stream", out->Stream);
  f.Read("index_checkpoint_path", out->IndexCheckpointPath);
  f.Read("index_checkpoint_count", out->IndexCheckpointCount);
  f.Read("config_version", out->ConfigVersion);
  f.Read("ai_consent", out->AIConsent);
  f.Read("privacy_policy_version", out->PrivacyPolicyVersion);
  f.Read("privacy_global_consented_at", out->PrivacyGlobalConsentedAt);
  f.Read("privacy_ai_consented_at", out->PrivacyAIConsentedAt);
  f.Read("privacy_store_consented_at", out->PrivacyStoreConsentedAt);
  f.Read("privacy_declined_at", out->PrivacyDeclinedAt);
  f.Read("briefing_enabled", out->BriefingEnabled);
  f.ReadRecord("notify", out->Notify);
  f.Read("close_behavior", out->CloseBehavior);
  f.Read("nova_background", out->NovaBackground);
  return f.Finish();
}

namespace {

Status checkFinite(double v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return Ok();
}

}  // namespace

Result<std::string> MarshalAppConfig(const SettingsDocument& c) {
  const auto& h = c.HybridSearch;
  const auto& heat = c.SearchHeat;
  for (double v : {h.Alpha, h.Beta, h.FilenameTierGamma, h.SemanticRelativeRatio, h.RelevanceGateScore,
                   heat.HalfLifeDays, heat.HotQuantile, heat.ExposureWeight, heat.OpenWeight})
    TRY(checkFinite(v));
  return json::Dump(ToJson(c));
}

Result<SettingsDocument> UnmarshalAppConfig(std::string_view data) {
  auto parsed = TRY(json::Parse(data));
  SettingsDocument c;
  TRY(FromJson(parsed, &c));
  return c;
}

}  // namespace pelora::foundation
