// The settings service: holds the settings document in memory for the life of the process and is the
// only way the rest of the program reads or changes it. Every change is applied to the in-memory
// document first and then the whole document is saved through the settings repository; when the
// save fails its error (code 4) is answered and the change stays in memory until the next save.
//
// Keys of Get and Set, with the type a value must have:
//   "first_run", "watcher_enabled", "auto_analyze"                       boolean
//   "thread_count", "watcher_interval", "index_checkpoint_count",
//   "config_version"                                                     integer (not a float)
//   "index_strategy", "index_checkpoint_path", "nova_background"         text
//   "close_behavior"                                                     text; only "exit" and "tray"
//                                                                        are kept, anything else is ""
//   "watcher_paths", "watcher_excludes"                                  list (its texts are kept)
//   "index_paths", "database", "hybrid_search", "stream", "notify"       object of that record
// Consent, briefing and heat are reached through the typed operations only.
//
// Safe for concurrent use: reads take a shared lock, changes an exclusive one held through the save.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/log/logger.h"
#include "foundation/model/app_config.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "storage/repository/config_repo.h"
#include "storage/service/config_service_port.h"
#include "runtime/mutex.h"

namespace pelora::storage {

class ConfigService : public ConfigServicePort {
 public:
  // Loads the document; when the stored value cannot be decoded the service starts from the
  // defaults without saving (and logs a warning when `logger` is given). `clock` stamps consent
  // times and must outlive the service.
  explicit ConfigService(std::shared_ptr<storage::ConfigRepo> repo,
                         std::shared_ptr<foundation::Logger> logger = nullptr, Clock& clock = RealClock());

  // ---- ConfigServicePort ----

  // A copy of the setting; null for a key outside the table above. "hybrid_search" answers the
  // stored values without defaults; "notify" answers the normalised settings.
  Result<nlohmann::ordered_json> Get(std::string_view key) override;
  bool GetAIConsent() override;
  foundation::SettingsDocument GetAll() override;
  bool GetBriefingEnabled() override;
  // The enabled flag of GetHeatConfig().
  bool GetHeatEnabled() override;
  // A copy with min_semantic_query_len <= 0 -> 2, empty fusion_mode -> "rrf", negative
  // filename_tier_gamma and semantic_relative_ratio -> 0, relevance_gate_score <= 0 -> 0.6.
  foundation::HybridConfig GetHybridConfig() override;
  foundation::NotifySettings GetNotifySettings() override;
  Status Save() override;
  // Applies the value as the table above says and saves. An unknown key fails with code 2,
  // "unknown setting: <key>"; a value of another type fails with code 2,
  // "setting <key> takes <type>"; neither changes or saves anything.
  Status Set(std::string_view key, const nlohmann::json& value) override;
  Status SetAIConsent(bool on) override;
  Status SetBriefingEnabled(bool on) override;
  // Stores the normalised heat settings with `on` (so out-of-range values are written back as their
  // defaults), then, when `on`, calls the heat enabler outside the lock (also when heat was on).
  Status SetHeatEnabled(bool on) override;
  // Stores all eleven fields exactly as passed.
  Status SetHybridConfig(const foundation::HybridConfig& settings) override;
  // Stores the settings marked initialised and normalised.
  Status SetNotifySettings(const foundation::NotifySettings& settings) override;

  // ---- Further operations ----

  // "first_run" and "watcher_enabled" answer their value; any other key answers `fallback`.
  bool GetBool(std::string_view key, bool fallback);
  // The stored heat settings, normalised.
  foundation::HeatConfig GetHeatConfig();
  // Stores all eleven heat fields exactly as passed.
  Status SetHeatConfig(const foundation::HeatConfig& settings);
  // The function called after heat has been switched on; empty until set.
  void SetHeatEnabler(std::function<void()> fn);
  // A copy of the stored stream settings (no defaults filled in).
  foundation::StreamConfig GetStreamConfig();

  // The accepted privacy policy version; "" when none was accepted.
  std::string GetPrivacyPolicyVersion();
  // "ai" and "store": whether that feature's consent time is set; false for anything else.
  bool IsPrivacyFeatureConsented(std::string_view feature);
  bool IsPrivacyDeclined();
  // Records the decline now and withdraws a global consent given earlier (version emptied, its time
  // 0), so no later start runs the privacy-sensitive background until the user accepts again.
  Status MarkPrivacyDeclined();
  // Accepts `version` ("1.0" when empty) now and clears a decline.
  Status ConsentGlobalPrivacy(std::string_view version);
  // Records the consent of "ai" or "store" now; any other feature fails with "未知的授权类型: <feature>"
  // and saves nothing.
  Status ConsentPrivacyFeature(std::string_view feature);

  // Brings an older document to schema step 5, one step at a time, saving after each step (save
  // failures are ignored; the in-memory document is migrated regardless). A document at step 5 or
  // above is neither touched nor saved.
  void MigrateConfig();

 private:
  Status saveLocked() REQUIRES(mu_);
  // One schema step of MigrateConfig: the document marked at `version` and saved.
  void stepLocked(int64_t version) REQUIRES(mu_);

  std::shared_ptr<storage::ConfigRepo> repo_;
  std::shared_ptr<foundation::Logger> logger_;
  Clock& clock_;
  pelora::SharedMutex mu_;
  foundation::SettingsDocument data_ GUARDED_BY(mu_);
  std::function<void()> heat_enabler_;
};

}  // namespace pelora::storage
