// The settings document: the user's main settings record, kept as one JSON value under "config:app"
// in the key-value store and owned at run time by the settings service. Its sub-records, their
// defaults and the normalisers that repair out-of-range values live here too.
//
// Every key is always written (none is omitted when empty). Lists that were never filled are written
// as null, lists made empty as []; the defaults hold empty lists, so a new document writes [].
//
// Plain values: copy freely (a copy is a deep copy); no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

// Standard folders to index.
struct IndexPathConfig {
  bool Desktop = false;
  bool Documents = false;
  bool Pictures = false;
  bool Videos = false;
  std::optional<std::vector<std::string>> Custom;

  bool operator==(const IndexPathConfig&) const = default;
};

// Store location setting.
struct DatabaseConfig {
  std::string Path;
  int64_t CacheSize = 0;

  bool operator==(const DatabaseConfig&) const = default;
};

// Hybrid search tuning.
struct HybridConfig {
  bool Enabled = false;
  double Alpha = 0;
  double Beta = 0;
  int64_t TopK = 0;
  std::string FusionMode;
  int64_t MinSemanticQueryLen = 0;
  int64_t SemanticWaitMs = 0;  // 0: the searcher's own default applies
  double FilenameTierGamma = 0;
  double SemanticRelativeRatio = 0;
  bool ExactHitFastReturn = false;
  double RelevanceGateScore = 0;

  bool operator==(const HybridConfig&) const = default;
};

// File heat tuning.
struct HeatConfig {
  bool Enabled = false;
  int64_t K = 0;
  double HalfLifeDays = 0;
  int64_t FlushIntervalSec = 0;
  int64_t FlushDirtyThreshold = 0;
  int64_t MaxEntries = 0;
  int64_t HotListLimit = 0;
  double HotQuantile = 0;
  int64_t ExposureTopN = 0;
  double ExposureWeight = 0;
  double OpenWeight = 0;

  bool operator==(const HeatConfig&) const = default;
};

// Assistant streaming and cache settings.
struct StreamConfig {
  bool EnablePerfV2 = false;
  bool EnableStreamV2 = false;
  bool EnableRAGCache = false;
  bool EnableSearchCache = false;
  int64_t MaxToolRounds = 0;
  int64_t ContextWindowRounds = 0;
  int64_t HTTPPoolSize = 0;
  int64_t HTTPIdleTimeout = 0;      // seconds
  int64_t SearchCacheTTLMin = 0;    // minutes
  int64_t SearchCacheCapacity = 0;  // entries

  bool operator==(const StreamConfig&) const = default;
};

// Quiet hours of the notification center; times are local "HH:MM".
struct QuietHoursSettings {
  bool Enabled = false;
  std::string Start;
  std::string End;
  bool AllowStrong = false;

  bool operator==(const QuietHoursSettings&) const = default;
};

// Notification settings.
struct NotifySettings {
  bool Initialized = false;
  bool MasterEnabled = false;
  bool NativeEnabled = false;
  // Switch per source family ("system", "official", "todo", "plugin"); nullopt is an absent map.
  std::optional<std::map<std::string, bool>> SourceSwitches;
  QuietHoursSettings QuietHours;
  bool ProgressEnabled = false;
  int64_t DailyCapPerPlugin = 0;

  bool operator==(const NotifySettings&) const = default;
};

// The settings document.
struct SettingsDocument {
  bool FirstRun = false;
  IndexPathConfig IndexPaths;
  std::string IndexStrategy;
  int64_t ThreadCount = 0;
  DatabaseConfig Database;
  bool WatcherEnabled = false;
  int64_t WatcherInterval = 0;
  std::optional<std::vector<std::string>> WatcherPaths;
  std::optional<std::vector<std::string>> WatcherExcludes;
  HybridConfig HybridSearch;
  HeatConfig SearchHeat;
  bool AutoAnalyze = false;
  StreamConfig Stream;
  std::string IndexCheckpointPath;  // where an interrupted bulk index stopped
  int64_t IndexCheckpointCount = 0;
  int64_t ConfigVersion = 0;  // schema step, raised by the settings service's migration
  bool AIConsent = false;
  // Version of the accepted privacy policy; empty means not accepted.
  std::string PrivacyPolicyVersion;
  int64_t PrivacyGlobalConsentedAt = 0;  // ms since the Unix epoch; 0 when not set
  int64_t PrivacyAIConsentedAt = 0;
  int64_t PrivacyStoreConsentedAt = 0;
  int64_t PrivacyDeclinedAt = 0;
  bool BriefingEnabled = false;
  NotifySettings Notify;
  std::string CloseBehavior;  // "exit", "tray", or "" until the user chooses
  // The start page's background choice as the front end stores it (a preset id or "custom").
  std::string NovaBackground;

  bool operator==(const SettingsDocument&) const = default;
};

// A new document holding every default.
SettingsDocument NewDefaultAppConfig();
HeatConfig DefaultHeatConfig();
StreamConfig DefaultStreamConfig();
// Each call builds a fresh source-switch map.
NotifySettings DefaultNotifySettings();
// The defaults of the remaining sub-records, as NewDefaultAppConfig fills them in.
IndexPathConfig DefaultIndexPathConfig();
DatabaseConfig DefaultDatabaseConfig();
HybridConfig DefaultHybridConfig();

// A copy that starts from DefaultHeatConfig() and takes each field of `c` only when it lies in its
// valid range (not-a-number never does); Enabled is always taken.
HeatConfig Normalize(HeatConfig c);
// Not initialised: the defaults. Otherwise the switches are kept, missing source switches are added
// as true, empty quiet-hour times get their defaults and a daily cap of 0 or less becomes 200.
NotifySettings Normalize(NotifySettings s);

// The switch of SourceSwitches that governs a notification source: "plugin" for "plugin:<id>", the
// source itself for "system", "official" and "todo", "system" for anything else.
std::string SourceSwitchKey(std::string_view source);

// JSON forms: keys in field order, every key written. FromJson reads onto the record it is given:
// missing keys and null leave fields as they are, unknown keys are ignored, a value of the wrong type
// fails (as does a `j` that is neither an object nor null). Decode onto a zero record for the
// stored document's rules.
nlohmann::ordered_json ToJson(const IndexPathConfig& r);
Status FromJson(const nlohmann::json& j, IndexPathConfig* out);
nlohmann::ordered_json ToJson(const DatabaseConfig& r);
Status FromJson(const nlohmann::json& j, DatabaseConfig* out);
nlohmann::ordered_json ToJson(const HybridConfig& r);
Status FromJson(const nlohmann::json& j, HybridConfig* out);
nlohmann::ordered_json ToJson(const HeatConfig& r);
Status FromJson(const nlohmann::json& j, HeatConfig* out);
nlohmann::ordered_json ToJson(const StreamConfig& r);
Status FromJson(const nlohmann::json& j, StreamConfig* out);
nlohmann::ordered_json ToJson(const QuietHoursSettings& r);
Status FromJson(const nlohmann::json& j, QuietHoursSettings* out);
nlohmann::ordered_json ToJson(const NotifySettings& r);
Status FromJson(const nlohmann::json& j, NotifySettings* out);
nlohmann::ordered_json ToJson(const SettingsDocument& r);
Status FromJson(const nlohmann::json& j, SettingsDocument* out);

// The document as compact JSON. Fails with "json: NaN is not a number JSON can hold" (or "+Inf", "-Inf") when a
// number cannot be written as JSON, since such a document would not read back.
Result<std::string> MarshalAppConfig(const SettingsDocument& c);
// Reads a document onto a zero record (not onto the defaults). Fails when the text is not JSON or a
// member has the wrong type.
Result<SettingsDocument> UnmarshalAppConfig(std::string_view data);

}  // namespace pelora::foundation
