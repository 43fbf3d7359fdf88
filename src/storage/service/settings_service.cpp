/*
 * Keeps one settings document in memory behind a reader/writer lock and writes it back whole
 * through the repository after a change. Readers take the lock shared and return copies, some
 * normalised or filled with defaults on the way out, so no reference to the document leaves the
 * lock. Writers take it alone, change the document and save before letting go. Settings are
 * reached either by text key, through Get and Set, or by typed methods for single groups such as
 * heat, hybrid search and privacy. MigrateConfig brings an older document up to date in numbered
 * steps, each saved by itself.
 */
#include "storage/service/settings_service.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "storage/repository/config_value.h"

namespace pelora::storage {

namespace cv = storage::config_value;
using foundation::SettingsDocument;
using nlohmann::ordered_json;

namespace {

// Both refusals of Set, a wrong type and an unknown key, are built here, so callers see the same
// code for either.
Error invalidSetting(std::string text) {
  return foundation::WrapWithCode(Error::New(std::move(text)), foundation::CodeInvalidParam);
}

}  // namespace

// A failed load does not stop construction: the service then runs on the default document, which
// reaches storage only with the first later save. The logger may be null.
ConfigService::ConfigService(std::shared_ptr<storage::ConfigRepo> repo, std::shared_ptr<foundation::Logger> logger,
                             Clock& clock)
    : repo_(std::move(repo)), logger_(std::move(logger)), clock_(clock) {
  auto loaded = repo_->Load();
  if (loaded) {
    data_ = std::move(*loaded);
  } else {
    if (logger_) logger_->Warnf("[Config] stored settings could not be read, starting from defaults: {}", loaded.error());
    data_ = foundation::NewDefaultAppConfig();
  }
}

// The caller holds mu_ alone. A failed save is only reported: the changed document stays in
// memory, and the next successful save writes it too.
Status ConfigService::saveLocked() { return repo_->Save(data_); }

// The step's changes must be in data_ before this call, so that they and the new version number
// are stored by the same save.
void ConfigService::stepLocked(int64_t version) {
  data_.ConfigVersion = version;
  (void)saveLocked();  // logs its failure; an unsaved step is redone from the stored version next start
}

// ---- Reads ----

Result<ordered_json> ConfigService::Get(std::string_view key) {
  // Held until the JSON value is built, since c refers to the shared document itself.
  ReaderLock lock(mu_);
  const SettingsDocument& c = data_;
  if (key == "first_run") return ordered_json(c.FirstRun);
  if (key == "index_paths") return ToJson(c.IndexPaths);
  if (key == "index_strategy") return ordered_json(c.IndexStrategy);
  if (key == "thread_count") return ordered_json(c.ThreadCount);
  if (key == "database") return ToJson(c.Database);
  if (key == "watcher_enabled") return ordered_json(c.WatcherEnabled);
  if (key == "watcher_interval") return ordered_json(c.WatcherInterval);
  if (key == "watcher_paths") return cv::ListValue(c.WatcherPaths);
  if (key == "watcher_excludes") return cv::ListValue(c.WatcherExcludes);
  if (key == "hybrid_search") return ToJson(c.HybridSearch);
  if (key == "stream") return ToJson(c.Stream);
  if (key == "notify") return ToJson(foundation::Normalize(c.Notify));
  if (key == "auto_analyze") return ordered_json(c.AutoAnalyze);
  if (key == "index_checkpoint_path") return ordered_json(c.IndexCheckpointPath);
  if (key == "index_checkpoint_count") return ordered_json(c.IndexCheckpointCount);
  if (key == "config_version") return ordered_json(c.ConfigVersion);
  if (key == "close_behavior") return ordered_json(c.CloseBehavior);
  if (key == "nova_background") return ordered_json(c.NovaBackground);
  // Settings with typed accessors only, such as the AI consent, also end here and read as null.
  return ordered_json(nullptr);
}

bool ConfigService::GetAIConsent() {
  ReaderLock lock(mu_);
  return data_.AIConsent;
}

SettingsDocument ConfigService::GetAll() {
  ReaderLock lock(mu_);
  return data_;
}

bool ConfigService::GetBriefingEnabled() {
  ReaderLock lock(mu_);
  return data_.BriefingEnabled;
}

// Takes no lock itself, because GetHeatConfig does; it also makes the answer that of the
// normalised settings.
bool ConfigService::GetHeatEnabled() { return GetHeatConfig().Enabled; }

foundation::HybridConfig ConfigService::GetHybridConfig() {
  foundation::HybridConfig h;
  {
    ReaderLock lock(mu_);
    // Only the copy is made under the lock. The defaults below go into that copy, so the stored
    // document keeps its unset values.
    h = data_.HybridSearch;
  }
  if (h.MinSemanticQueryLen <= 0) h.MinSemanticQueryLen = 2;
  if (h.FusionMode.empty()) h.FusionMode = "rrf";
  // Zero is a valid value for this and the next field, so only negatives are raised: -0.3 reads as
  // 0, and 0 stays 0. The gate score below differs, as 0 there reads as 0.6.
  if (h.FilenameTierGamma < 0) h.FilenameTierGamma = 0;
  if (h.SemanticRelativeRatio < 0) h.SemanticRelativeRatio = 0;
  if (h.RelevanceGateScore <= 0) h.RelevanceGateScore = 0.6;
  return h;
}

foundation::NotifySettings ConfigService::GetNotifySettings() {
  ReaderLock lock(mu_);
  return foundation::Normalize(data_.Notify);
}

// Answers for these two keys only; any other key gives the fallback, even one that Get reads as a
// boolean, such as auto_analyze.
bool ConfigService::GetBool(std::string_view key, bool fallback) {
  ReaderLock lock(mu_);
  if (key == "first_run") return data_.FirstRun;
  if (key == "watcher_enabled") return data_.WatcherEnabled;
  return fallback;
}

foundation::HeatConfig ConfigService::GetHeatConfig() {
  ReaderLock lock(mu_);
  return foundation::Normalize(data_.SearchHeat);
}

foundation::StreamConfig ConfigService::GetStreamConfig() {
  ReaderLock lock(mu_);
  return data_.Stream;
}

std::string ConfigService::GetPrivacyPolicyVersion() {
  ReaderLock lock(mu_);
  return data_.PrivacyPolicyVersion;
}

// Consent is stored as the time it was given, so 0 means not given. An unknown feature counts as
// not consented.
bool ConfigService::IsPrivacyFeatureConsented(std::string_view feature) {
  ReaderLock lock(mu_);
  if (feature == "ai") return data_.PrivacyAIConsentedAt > 0;
  if (feature == "store") return data_.PrivacyStoreConsentedAt > 0;
  return false;
}

bool ConfigService::IsPrivacyDeclined() {
  ReaderLock lock(mu_);
  return data_.PrivacyDeclinedAt > 0;
}

// ---- Changes ----

Status ConfigService::Save() {
  // Held alone although the document does not change, so that two saves from this service never
  // overlap.
  WriterLock lock(mu_);
  return saveLocked();
}

Status ConfigService::Set(std::string_view key, const nlohmann::json& value) {
  WriterLock lock(mu_);
  SettingsDocument& c = data_;
  auto wrongType = [&](std::string_view type) {
    return Fail(invalidSetting(fmt::format("setting {} takes {}", key, type)));
  };
  // This helper and those after it convert first and assign only on success, so a value of the
  // wrong type leaves the field as it was.
  auto setBool = [&](bool& field) -> Status {
    auto v = cv::AsBool(value);
    if (!v) return wrongType("a boolean");
    field = *v;
    return Ok();
  };
  auto setInt = [&](int64_t& field) -> Status {
    auto v = cv::AsInt(value);
    if (!v) return wrongType("an integer");
    field = *v;
    return Ok();
  };
  auto setText = [&](std::string& field) -> Status {
    auto v = cv::AsText(value);
    if (!v) return wrongType("a text");
    field = std::move(*v);
    return Ok();
  };
  auto setList = [&](std::optional<std::vector<std::string>>& field) -> Status {
    auto v = cv::TextsOfList(value);
    if (!v) return wrongType("a list");
    field = std::move(*v);
    return Ok();
  };
  auto setRecord = [&]<class T>(T& field, std::string_view type) -> Status {
    auto v = cv::AsRecord<T>(value);
    if (!v) return wrongType(type);
    field = std::move(*v);
    return Ok();
  };

  Status applied = Ok();
  if (key == "first_run") {
    applied = setBool(c.FirstRun);
  } else if (key == "index_paths") {
    applied = setRecord(c.IndexPaths, "an index_paths object");
  } else if (key == "index_strategy") {
    applied = setText(c.IndexStrategy);
  } else if (key == "thread_count") {
    applied = setInt(c.ThreadCount);
  } else if (key == "database") {
    applied = setRecord(c.Database, "a database object");
  } else if (key == "watcher_enabled") {
    applied = setBool(c.WatcherEnabled);
  } else if (key == "watcher_interval") {
    applied = setInt(c.WatcherInterval);
  } else if (key == "watcher_paths") {
    applied = setList(c.WatcherPaths);
  } else if (key == "watcher_excludes") {
    applied = setList(c.WatcherExcludes);
  } else if (key == "hybrid_search") {
    applied = setRecord(c.HybridSearch, "a hybrid_search object");
  } else if (key == "stream") {
    applied = setRecord(c.Stream, "a stream object");
  } else if (key == "notify") {
    auto v = cv::AsRecord<foundation::NotifySettings>(value);
    if (!v) {
      applied = wrongType("a notify object");
    } else {
      // Set before normalising, in the same order as SetNotifySettings.
      v->Initialized = true;
      c.Notify = foundation::Normalize(std::move(*v));
    }
  } else if (key == "auto_analyze") {
    applied = setBool(c.AutoAnalyze);
  } else if (key == "index_checkpoint_path") {
    applied = setText(c.IndexCheckpointPath);
  } else if (key == "index_checkpoint_count") {
    applied = setInt(c.IndexCheckpointCount);
  } else if (key == "config_version") {
    // Lowering the version makes the next MigrateConfig run the later steps again: with 3 stored,
    // steps 4 and 5 run.
    applied = setInt(c.ConfigVersion);
  } else if (key == "close_behavior") {
    auto v = cv::AsText(value);
    if (!v) {
      applied = wrongType("a text");
    } else {
      // Any other text is accepted and stored as empty rather than refused.
      c.CloseBehavior = (*v == "exit" || *v == "tray") ? *v : "";
    }
  } else if (key == "nova_background") {
    applied = setText(c.NovaBackground);
  } else {
    applied = Fail(invalidSetting(fmt::format("unknown setting: {}", key)));
  }
  // A refused change returns here, before anything is saved.
  TRY(applied);
  return saveLocked();
}

Status ConfigService::SetAIConsent(bool on) {
  WriterLock lock(mu_);
  data_.AIConsent = on;
  return saveLocked();
}

Status ConfigService::SetBriefingEnabled(bool on) {
  WriterLock lock(mu_);
  data_.BriefingEnabled = on;
  return saveLocked();
}

Status ConfigService::SetHeatEnabled(bool on) {
  // No lock is held across this method, as GetHeatConfig and SetHeatConfig each take mu_
  // themselves.
  foundation::HeatConfig heat = GetHeatConfig();
  heat.Enabled = on;
  TRY(SetHeatConfig(heat));
  if (on) {
    std::function<void()> enabler;
    {
      ReaderLock lock(mu_);
      // Copied out under the lock and called after it is released, so the callback may use this
      // service without deadlocking. It runs only once the setting has been saved.
      enabler = heat_enabler_;
    }
    if (enabler) enabler();
  }
  return Ok();
}

Status ConfigService::SetHeatConfig(const foundation::HeatConfig& settings) {
  WriterLock lock(mu_);
  data_.SearchHeat = settings;
  return saveLocked();
}

void ConfigService::SetHeatEnabler(std::function<void()> fn) {
  WriterLock lock(mu_);
  heat_enabler_ = std::move(fn);
}

Status ConfigService::SetHybridConfig(const foundation::HybridConfig& settings) {
  WriterLock lock(mu_);
  data_.HybridSearch = settings;
  return saveLocked();
}

Status ConfigService::SetNotifySettings(const foundation::NotifySettings& settings) {
  foundation::NotifySettings s = settings;
  s.Initialized = true;
  s = foundation::Normalize(std::move(s));
  WriterLock lock(mu_);
  data_.Notify = std::move(s);
  return saveLocked();
}

Status ConfigService::MarkPrivacyDeclined() {
  WriterLock lock(mu_);
  data_.PrivacyDeclinedAt = clock_.NowUnixMillis();
  data_.PrivacyPolicyVersion.clear();
  // Declining and global consent exclude each other: each of the two methods zeroes the other's
  // time.
  data_.PrivacyGlobalConsentedAt = 0;
  return saveLocked();
}

Status ConfigService::ConsentGlobalPrivacy(std::string_view version) {
  WriterLock lock(mu_);
  data_.PrivacyPolicyVersion = version.empty() ? "1.0" : std::string(version);
  data_.PrivacyGlobalConsentedAt = clock_.NowUnixMillis();
  data_.PrivacyDeclinedAt = 0;
  return saveLocked();
}

Status ConfigService::ConsentPrivacyFeature(std::string_view feature) {
  WriterLock lock(mu_);
  if (feature == "ai") {
    data_.PrivacyAIConsentedAt = clock_.NowUnixMillis();
  } else if (feature == "store") {
    data_.PrivacyStoreConsentedAt = clock_.NowUnixMillis();
  } else {
    // Returns before the save, with no consent time changed.
    return Failf("未知的授权类型: {}", feature);
  }
  return saveLocked();
}

void ConfigService::MigrateConfig() {
  // Held through all steps, so readers see the document either before or after the whole
  // migration. The steps must stay in ascending order, as each moves the version on for the next
  // check: a document at version 2 runs steps 3, 4 and 5.
  WriterLock lock(mu_);
  SettingsDocument& c = data_;
  if (c.ConfigVersion <= 0) {
    c.WatcherEnabled = false;
    stepLocked(1);
  }
  if (c.ConfigVersion < 2) {
    c.Stream = foundation::DefaultStreamConfig();
    stepLocked(2);
  }
  if (c.ConfigVersion < 3) {
    // A stored 5 is replaced as well as an unset value, while other positive lengths are kept: 5
    // becomes 2, 4 stays 4.
    if (c.HybridSearch.MinSemanticQueryLen <= 0 || c.HybridSearch.MinSemanticQueryLen == 5)
      c.HybridSearch.MinSemanticQueryLen = 2;
    stepLocked(3);
  }
  if (c.ConfigVersion < 4) {
    // Here zero counts as unset, unlike in GetHybridConfig. Since the step runs only below version
    // 4, a zero chosen later is kept.
    if (c.HybridSearch.FilenameTierGamma <= 0) c.HybridSearch.FilenameTierGamma = 0.2;
    if (c.HybridSearch.SemanticRelativeRatio <= 0) c.HybridSearch.SemanticRelativeRatio = 0.85;
    // Switched on whatever was stored, while the two values above change only when unset.
    c.HybridSearch.ExactHitFastReturn = true;
    stepLocked(4);
  }
  if (c.ConfigVersion < 5) {
    if (c.HybridSearch.RelevanceGateScore <= 0) c.HybridSearch.RelevanceGateScore = 0.6;
    stepLocked(5);
  }
}

}  // namespace pelora::storage
