/*
 * Supplies the default values of the settings document and its sub-records, repairs heat and
 * notification settings, and converts all of these records to and from JSON. The small records
 * share one field list between writing and reading, while NotifySettings and SettingsDocument
 * spell out both directions by hand and must be edited in both. Saving goes through
 * MarshalAppConfig, which checks the doubles before building and dumping the JSON; loading goes
 * through UnmarshalAppConfig, which parses and then reads onto a zero record. Neither path applies
 * defaults or calls Normalize, so a caller that wants repaired values has to ask for them.
 */
#include "foundation/model/app_config.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using nlohmann::ordered_json;

// ---- Defaults ----

IndexPathConfig DefaultIndexPathConfig() {
  // Custom is set to an engaged, empty vector. Leaving it out would give nullopt, which compares
  // unequal to this value under the defaulted operator==.
  return IndexPathConfig{.Desktop = true,
                         .Documents = true,
                         .Pictures = true,
                         .Videos = true,
                         .Custom = std::vector<std::string>{}};
}

DatabaseConfig DefaultDatabaseConfig() { return DatabaseConfig{.Path = "./data", .CacheSize = 64}; }

// These values do not fill gaps on load: a stored document without "hybrid_search" reads back with
// TopK 0, not 10.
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

// Normalize falls back to these values without testing them, so each must lie inside the range
// checked there: K 10 is within 1 to 100, HotQuantile 0.8 within 0.5 to 0.99.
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

// Sizes and lifetimes are filled in although the switches are off, so turning on EnableSearchCache
// alone yields 256 entries and 5 minutes rather than zeros.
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

// The four keys are exactly those SourceSwitchKey can return, and Normalize repeats them. A new
// source family has to be added in all three places.
std::map<std::string, bool> defaultSourceSwitches() {
  return {{"system", true}, {"official", true}, {"todo", true}, {"plugin", true}};
}

}  // namespace

// Initialized must be true here: Normalize replaces any record where it is false, so later user
// changes to a record built from these defaults would otherwise be discarded.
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

// Fields not assigned here keep the zero values of their declarations, so a new document carries
// no AI consent, no accepted policy version, no checkpoint and no chosen close behavior.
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
  // A new document starts at step 1, while a stored one without "config_version" reads as 0, which
  // keeps the two distinguishable.
  c.ConfigVersion = 1;
  c.Notify = DefaultNotifySettings();
  return c;
}

// ---- Normalisers ----

HeatConfig Normalize(HeatConfig c) {
  // Each test below states when a value is accepted, because every ordered comparison with NaN is
  // false: a NaN half-life fails "> 0" and the default 7.0 stays. Turning a test round to reject
  // "<= 0" would let NaN through.
  HeatConfig out = DefaultHeatConfig();
  out.Enabled = c.Enabled;
  // Both ends are included: 1 and 100 are kept, while 0 and 101 become 10.
  if (c.K >= 1 && c.K <= 100) out.K = c.K;
  if (c.HalfLifeDays > 0) out.HalfLifeDays = c.HalfLifeDays;
  if (c.FlushIntervalSec > 0) out.FlushIntervalSec = c.FlushIntervalSec;
  if (c.FlushDirtyThreshold > 0) out.FlushDirtyThreshold = c.FlushDirtyThreshold;
  if (c.MaxEntries > 0) out.MaxEntries = c.MaxEntries;
  if (c.HotListLimit > 0) out.HotListLimit = c.HotListLimit;
  // The ends count as valid here too, so 0.99 is kept and 1.0 falls back to 0.8.
  if (c.HotQuantile >= 0.5 && c.HotQuantile <= 0.99) out.HotQuantile = c.HotQuantile;
  if (c.ExposureTopN > 0) out.ExposureTopN = c.ExposureTopN;
  // A weight of 0 does not turn exposures off: it fails the test and comes back as 0.1. The same
  // holds for OpenWeight, which returns to 1.0.
  if (c.ExposureWeight > 0) out.ExposureWeight = c.ExposureWeight;
  if (c.OpenWeight > 0) out.OpenWeight = c.OpenWeight;
  return out;
}

// Repairs its own copy in place, so a field without a line here, such as MasterEnabled, passes
// through as given. The heat overload works the other way round, copying accepted values onto a
// default record.
NotifySettings Normalize(NotifySettings s) {
  // Separates a record that was never filled from one where the user switched things off. A
  // document without "notify" reads as all false, and without this step it would look like
  // notifications had been disabled.
  if (!s.Initialized) return DefaultNotifySettings();
  if (!s.SourceSwitches) {
    s.SourceSwitches = defaultSourceSwitches();
  } else {
    for (const char* key : {"system", "official", "todo", "plugin"}) s.SourceSwitches->try_emplace(key, true);
  }
  // Only emptiness is tested; a time that is not empty is kept exactly as written.
  if (s.QuietHours.Start.empty()) s.QuietHours.Start = "22:00";
  if (s.QuietHours.End.empty()) s.QuietHours.End = "08:00";
  if (s.DailyCapPerPlugin <= 0) s.DailyCapPerPlugin = 200;
  return s;
}

std::string SourceSwitchKey(std::string_view source) {
  // substr with position 0 never throws and simply returns less for short input, so an empty
  // source is fine and ends at "system". The colon is part of the match: "plugin:x" gives
  // "plugin", but a bare "plugin" gives "system".
  if (source.substr(0, 7) == "plugin:") return "plugin";
  if (source == "system" || source == "official" || source == "todo") return std::string(source);
  return "system";
}

// ---- JSON ----

constexpr auto kIndexPathConfigFields = [](auto& v, auto& r) {
  // Both parameters are generic, so the one list serves fields::Write with a const record and
  // fields::Read with a mutable one. The order of calls is the order of keys in the output.
  // Renaming a key makes values already stored under the old name unreadable, since unknown keys
  // are ignored.
  v.Field("desktop", r.Desktop);
  v.Field("documents", r.Documents);
  v.Field("pictures", r.Pictures);
  v.Field("videos", r.Videos);
  v.Field("custom", r.Custom);
};

ordered_json ToJson(const IndexPathConfig& r) { return fields::Write(r, kIndexPathConfigFields); }

Status FromJson(const nlohmann::json& j, IndexPathConfig* out) {
  return fields::Read(j, "IndexPathConfig", *out, kIndexPathConfigFields);
}

constexpr auto kDatabaseConfigFields = [](auto& v, auto& r) {
  v.Field("path", r.Path);
  v.Field("cache_size", r.CacheSize);
};

ordered_json ToJson(const DatabaseConfig& r) { return fields::Write(r, kDatabaseConfigFields); }

Status FromJson(const nlohmann::json& j, DatabaseConfig* out) {
  return fields::Read(j, "DatabaseConfig", *out, kDatabaseConfigFields);
}

// The five doubles in this list are named again in MarshalAppConfig; a double added here needs a
// place in that check as well.
constexpr auto kHybridConfigFields = [](auto& v, auto& r) {
  v.Field("enabled", r.Enabled);
  v.Field("alpha", r.Alpha);
  v.Field("beta", r.Beta);
  v.Field("top_k", r.TopK);
  v.Field("fusion_mode", r.FusionMode);
  v.Field("min_semantic_query_len", r.MinSemanticQueryLen);
  v.Field("semantic_wait_ms", r.SemanticWaitMs);
  v.Field("filename_tier_gamma", r.FilenameTierGamma);
  v.Field("semantic_relative_ratio", r.SemanticRelativeRatio);
  v.Field("exact_hit_fast_return", r.ExactHitFastReturn);
  v.Field("relevance_gate_score", r.RelevanceGateScore);
};

ordered_json ToJson(const HybridConfig& r) { return fields::Write(r, kHybridConfigFields); }

Status FromJson(const nlohmann::json& j, HybridConfig* out) {
  return fields::Read(j, "HybridConfig", *out, kHybridConfigFields);
}

// Values are read as stored, with no range check; that is left to Normalize. The four doubles here
// also appear in the finite check of MarshalAppConfig.
constexpr auto kHeatConfigFields = [](auto& v, auto& r) {
  v.Field("enabled", r.Enabled);
  v.Field("k", r.K);
  v.Field("half_life_days", r.HalfLifeDays);
  v.Field("flush_interval_sec", r.FlushIntervalSec);
  v.Field("flush_dirty_threshold", r.FlushDirtyThreshold);
  v.Field("max_entries", r.MaxEntries);
  v.Field("hot_list_limit", r.HotListLimit);
  v.Field("hot_quantile", r.HotQuantile);
  v.Field("exposure_top_n", r.ExposureTopN);
  v.Field("exposure_weight", r.ExposureWeight);
  v.Field("open_weight", r.OpenWeight);
};

ordered_json ToJson(const HeatConfig& r) { return fields::Write(r, kHeatConfigFields); }

Status FromJson(const nlohmann::json& j, HeatConfig* out) {
  return fields::Read(j, "HeatConfig", *out, kHeatConfigFields);
}

constexpr auto kStreamConfigFields = [](auto& v, auto& r) {
  v.Field("enable_perf_v2", r.EnablePerfV2);
  v.Field("enable_stream_v2", r.EnableStreamV2);
  v.Field("enable_rag_cache", r.EnableRAGCache);
  v.Field("enable_search_cache", r.EnableSearchCache);
  v.Field("max_tool_rounds", r.MaxToolRounds);
  v.Field("context_window_rounds", r.ContextWindowRounds);
  v.Field("http_pool_size", r.HTTPPoolSize);
  v.Field("http_idle_timeout", r.HTTPIdleTimeout);
  v.Field("search_cache_ttl_min", r.SearchCacheTTLMin);
  v.Field("search_cache_capacity", r.SearchCacheCapacity);
};

ordered_json ToJson(const StreamConfig& r) { return fields::Write(r, kStreamConfigFields); }

Status FromJson(const nlohmann::json& j, StreamConfig* out) {
  return fields::Read(j, "StreamConfig", *out, kStreamConfigFields);
}

// The times are plain strings to the reader. If they are missing on a zero record they stay empty,
// and Normalize turns that into 22:00 and 08:00.
constexpr auto kQuietHoursSettingsFields = [](auto& v, auto& r) {
  v.Field("enabled", r.Enabled);
  v.Field("start", r.Start);
  v.Field("end", r.End);
  v.Field("allow_strong", r.AllowStrong);
};

ordered_json ToJson(const QuietHoursSettings& r) { return fields::Write(r, kQuietHoursSettingsFields); }

Status FromJson(const nlohmann::json& j, QuietHoursSettings* out) {
  return fields::Read(j, "QuietHoursSettings", *out, kQuietHoursSettingsFields);
}

// Unlike the records above, this one has no shared field list, so a new field must be added here
// and in FromJson below.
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
    // Null keeps an absent map apart from an empty one: read onto a zero record, null gives
    // nullopt again while {} gives an engaged, empty map.
    json::PutValue(j, "source_switches", nullptr);
  }
  json::PutRecord(j, "quiet_hours", r.QuietHours);
  Put(j, "progress_enabled", r.ProgressEnabled);
  Put(j, "daily_cap_per_plugin", r.DailyCapPerPlugin);
  return j;
}

// The plain fields go through the reader first and the switch map is decoded by hand afterwards. A
// failure in the map does not undo fields already read, so the caller should drop the record on
// error.
Status FromJson(const nlohmann::json& j, NotifySettings* out) {
  FieldReader f(j, "NotifySettings");
  f.Read("initialized", out->Initialized);
  f.Read("master_enabled", out->MasterEnabled);
  f.Read("native_enabled", out->NativeEnabled);
  f.ReadRecord("quiet_hours", out->QuietHours);
  f.Read("progress_enabled", out->ProgressEnabled);
  f.Read("daily_cap_per_plugin", out->DailyCapPerPlugin);
  TRY(f.Finish());
  // Null passes Finish as well as an object does, and it has no members to look up.
  if (!j.is_object()) return Ok();
  const auto it = j.find("source_switches");
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object())
    return Fail(json::MismatchError("NotifySettings", "source_switches", "an object", *it));
  std::map<std::string, bool> m = out->SourceSwitches.value_or(std::map<std::string, bool>{});
  for (const auto& [k, v] : it->items()) {
    // A null entry creates no key, so an existing switch keeps its value and a missing one is left
    // for Normalize to add.
    if (v.is_null()) continue;
    // Nothing is converted: a number 1 or a string "true" fails the whole read.
    if (!v.is_boolean())
      return Fail(json::MismatchError("NotifySettings", "source_switches", "true or false", v));
    m[k] = v.get<bool>();
  }
  out->SourceSwitches = std::move(m);
  return Ok();
}

// The keys must match those in FromJson below. One written here but not read there would be
// dropped silently on load, because unknown keys are no error.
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
  // The individual reads are not checked, so this result is the one place where a wrong type is
  // reported.
  return f.Finish();
}

namespace {

Status checkFinite(double v) {
  if (!std::isfinite(v)) return Fail(json::UnwritableNumber(v));
  return Ok();
}

}  // namespace

// The check runs before any JSON is built. nlohmann's own dump writes a non-finite number as null,
// and FromJson skips null, so the value would otherwise be lost without an error.
Result<std::string> MarshalAppConfig(const SettingsDocument& c) {
  const auto& h = c.HybridSearch;
  const auto& heat = c.SearchHeat;
  // Lists by hand every double the document holds, five from the hybrid settings and four from the
  // heat settings. The first one that is not finite ends the call with its error.
  for (double v : {h.Alpha, h.Beta, h.FilenameTierGamma, h.SemanticRelativeRatio, h.RelevanceGateScore,
                   heat.HalfLifeDays, heat.HotQuantile, heat.ExposureWeight, heat.OpenWeight})
    TRY(checkFinite(v));
  return json::Dump(ToJson(c));
}

Result<SettingsDocument> UnmarshalAppConfig(std::string_view data) {
  auto parsed = TRY(json::Parse(data));
  SettingsDocument c;
  // On failure the partly filled document is discarded with the return, so callers get a whole
  // document or an error. The text {} succeeds and gives zero values, such as a ThreadCount of 0.
  TRY(FromJson(parsed, &c));
  return c;
}

}  // namespace pelora::foundation
