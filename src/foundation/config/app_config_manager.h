// AppConfigManager holds the document of `app_config.json` (app_config.h) in memory and in its file:
// the plugin registry, the plugins' API keys, the market account and the AI model settings.
//
// The file is read once, by Load, and never watched; every write rewrites it whole through a
// temporary file ("<path>.tmp", then renamed over the path), and every write first makes the file it
// replaces the copy "<path>.bak" (a hard link renamed into place: always one write behind, never
// torn). A damaged or missing file falls back to ".bak", then to the default document, so Load never
// fails.
//
// Keys are stored protected (foundation/secrets/secrets.h) and unprotected only in the copies handed
// out. A key that cannot be protected is never stored: the operation fails with "API Key 加密失败" and
// the previous value stays. No key or token ever reaches a log line or an error text.
//
// Operations that change the document while none is loaded first install the default document
// (except UnregisterPlugin). "Saves" below means the operation writes the file itself and returns the
// write error; a failed write keeps the change in memory for the next write.
//
// Safe for concurrent use: one reader-writer lock; readers (Get…, Is…, Has…) share it, every change
// holds it exclusively and writes the file under it. Readers hand out copies, never live records.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/app_config.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::foundation {

// What Reconcile changed, by plugin id.
struct ReconcileReport {
  std::vector<std::string> Removed;   // ghost entries (folder without plugin.json) and "<id>_api_keys"
  std::vector<std::string> Added;     // folders with plugin.json registered anew
  std::vector<std::string> Marked;    // entries whose folder is gone, now "missing"
  std::vector<std::string> Replayed;  // "missing" entries whose folder is back, now "installed"

  // True when all four lists are empty.
  bool IsEmpty() const;
  // "+N registered", "!N missing", "~N restored", "-N cleaned" for the non-empty lists, in that order,
  // joined by ", "; "no changes" when all are empty.
  std::string Summary() const;
};

class AppConfigManager {
 public:
  // A manager over the file at `path` with no document loaded. `logger` may be null (nothing logged).
  // `clock` gives the times written into the document.
  AppConfigManager(std::string path, std::shared_ptr<foundation::Logger> logger, Clock& clock = RealClock());
  static std::shared_ptr<AppConfigManager> NewAppConfigManager(std::string path,
                                                               std::shared_ptr<foundation::Logger> logger,
                                                               Clock& clock = RealClock());

  AppConfigManager(const AppConfigManager&) = delete;
  AppConfigManager& operator=(const AppConfigManager&) = delete;

  // ---- the document and its file ----

  // Reads the file, else its ".bak" (then rewriting the main file from it), else takes the default
  // document without writing anything. Always succeeds.
  Status Load();
  // Copies the current file to ".bak" (a failure is logged and saving goes on), then writes the
  // document. Error: "config not loaded" when nothing is loaded; "save config: <cause>".
  Status Save();
  // As Save, except that nothing is written, ".bak" included, when the file already holds exactly
  // the bytes the document encodes to: a setter that changed nothing costs no disk flush.
  Status SaveIfChanged();
  // An independent copy of the whole document (the default document when none is loaded). Keys stay in
  // their stored form.
  AppConfig GetConfig() const;

  // ---- market ----

  // The stored "marketplace_url" when not empty, else kDefaultMarketplaceURL.
  std::string GetMarketplaceURL() const;
  // The stored "marketplace_key_fingerprint" when not empty, else kDefaultMarketplaceKeyFingerprint
  // ("" pins no key at all).
  std::string GetMarketplaceKeyFingerprint() const;
  // The stored "update_public_key" when not empty, else kDefaultUpdatePublicKey ("" trusts no key).
  std::string GetUpdatePublicKey() const;
  // The market token unprotected; "" without an account (or when it cannot be opened).
  std::string GetStoreToken() const;
  // The account's user name; "" without an account.
  std::string GetStoreUsername() const;
  // Stores {user name, protected token, now} and saves. Error: the token cannot be protected (the
  // account stays as it was), or the write error.
  Status SetStoreAuth(std::string_view username, std::string_view token);
  // Removes the account and saves.
  Status ClearStoreAuth();

  // ---- plugin registry ----

  // False when the id is not registered.
  bool IsPluginEnabled(std::string_view plugin_id) const;
  // Creates the entry when absent, sets the flag, fills an empty folder ("plugins/<id>") and an empty
  // install time (now). The caller saves.
  void SetPluginEnabled(std::string_view plugin_id, bool enabled);
  // Replaces the entry: disabled, `version`, installed now, `plugin_dir` (or "plugins/<id>" when
  // empty), status "installed", no resident override. The caller saves.
  void RegisterPlugin(std::string_view plugin_id, std::string_view plugin_dir, std::string_view version);
  // Removes the entry and the plugin's key set, and saves. Nothing (and success) when no document is
  // loaded.
  Status UnregisterPlugin(std::string_view plugin_id);
  bool HasPlugin(std::string_view plugin_id) const;
  // Sets (true/false) or clears (nullopt) the resident override, creating an empty entry when absent.
  // The caller saves.
  void SetPluginResident(std::string_view plugin_id, std::optional<bool> resident);
  // The override; nullopt when the id is not registered or has none.
  std::optional<bool> GetPluginResident(std::string_view plugin_id) const;
  // Brings the registry in line with the plugins folder (entries whose folder is gone become
  // "missing" and back "installed" when it returns; entries whose folder lacks plugin.json are removed
  // with their keys; folders with plugin.json and no entry are registered disabled; key sets of
  // unregistered ids are removed). Writes nothing: the caller saves when the report is not empty.
  ReconcileReport Reconcile(std::string_view plugins_dir);

  // ---- API keys ----

  // The key unprotected; "" when the plugin, the name or the value is missing.
  std::string GetAPIKey(std::string_view plugin_id, std::string_view key_name) const;
  // The stored form unchanged; "" when missing.
  std::string GetEncryptedAPIKey(std::string_view plugin_id, std::string_view key_name) const;
  // Stores a value that begins with "enc:" or "dpapi:" unchanged, any other protected (an empty value
  // stays empty). The caller saves. Error: "API Key 加密失败" when it cannot be protected; the previous
  // value stays.
  Status SetAPIKey(std::string_view plugin_id, std::string_view key_name, std::string_view value);
  // Whether a non-empty value is stored.
  bool HasAPIKey(std::string_view plugin_id, std::string_view key_name) const;
  // "migrated"; false when nothing is loaded.
  bool IsMigrated() const;
  // Sets "migrated". The caller saves.
  void SetMigrated();

  // ---- AI model settings (every copy handed out carries its key unprotected) ----

  // The chat models in stored order; empty when none or nothing loaded.
  std::vector<LLMSettings> GetLLMConfigs() const;
  // The model with exactly this id; nullopt when the trimmed id is blank or not stored.
  std::optional<LLMSettings> GetLLMConfig(std::string_view id) const;
  // The model whose id is "default_llm_id", else the first; nullopt when there is none.
  std::optional<LLMSettings> GetDefaultLLMConfig() const;
  // Its id; "" when there is none.
  std::string GetDefaultLLMID() const;
  // The failover switch; false when nothing is loaded.
  bool GetAutoFailoverLLM() const;
  // Sets the switch and saves.
  Status SetAutoFailoverLLM(bool on);
  // Updates the model with exactly `id` (its key only when `api_key` is not empty), or adds a new one
  // with a fresh id (which becomes the default when there was none, or when it is the only model), and
  // saves. Moves the single chat model of older documents into the list first.
  // Error: "API Key 加密失败", "新增模型配置必须提供 API Key" (a new model without a key; nothing is
  // added), or the write error (the change stays in memory).
  Result<LLMSettings> SaveLLMConfig(std::string_view id, std::string_view name, std::string_view provider,
                                    std::string_view api_key, std::string_view base_url, std::string_view model,
                                    const LLMAdvancedParams& advanced);
  // Removes the model (the first remaining model inherits the default) and saves when one was removed.
  // An empty or unknown id changes nothing and succeeds.
  Status DeleteLLMConfig(std::string_view id);
  // Makes a stored id the default and saves. An empty id does nothing; an unknown id fails with
  // "大模型配置不存在".
  Status SetDefaultLLMConfig(std::string_view id);

  std::optional<OCRModelSettings> GetOCRModel() const;
  // Creates (a key is then required) or updates the OCR model, filling an empty base URL and model from
  // the provider's table row, and saves.
  Result<OCRModelSettings> SaveOCRModel(std::string_view provider, std::string_view api_key,
                                        std::string_view base_url, std::string_view model);
  std::optional<RerankModelSettings> GetRerankModel() const;
  // As SaveOCRModel; a key is required for a new setting only when enabled; top N is limited to 0..20.
  Result<RerankModelSettings> SaveRerankModel(bool enabled, std::string_view provider, std::string_view api_key,
                                              std::string_view base_url, std::string_view model, int64_t top_n);
  std::optional<EmbeddingModelSettings> GetTextEmbeddingModel() const;
  std::optional<EmbeddingModelSettings> GetVLEmbeddingModel() const;
  // As SaveOCRModel, on the text slot (default model: the row's first of "models") or the vision slot
  // (the row's first of "vl_models").
  Result<EmbeddingModelSettings> SaveTextEmbeddingModel(std::string_view provider, std::string_view api_key,
                                                        std::string_view base_url, std::string_view model);
  Result<EmbeddingModelSettings> SaveVLEmbeddingModel(std::string_view provider, std::string_view api_key,
                                                      std::string_view base_url, std::string_view model);

  const std::string& path() const { return path_; }

 private:
  // The caller holds the write lock.
  AppConfig& ensureLoadedLocked() REQUIRES(mu_);
  // Refreshes ".bak" from the main file, then writes the main file.
  Status saveFileUnsafe(const AppConfig& doc);
  Status writeMainUnsafe(const AppConfig& doc);
  void backupMainUnsafe();
  Result<AppConfig> readFile(const std::string& path) const;
  std::string now() const;
  Result<std::string> protectKey(std::string_view key) const;
  std::string decrypt(std::string_view stored) const;
  template <class T>
  T withPlainKey(T copy) const;
  static void ensureLegacyLLMMigratedLocked(AppConfig& doc);
  Result<EmbeddingModelSettings> saveEmbeddingModel(bool vision, std::string_view provider, std::string_view api_key,
                                                    std::string_view base_url, std::string_view model);

  std::string path_;
  std::shared_ptr<foundation::Logger> logger_;
  Clock& clock_;
  mutable pelora::SharedMutex mu_;
  std::optional<AppConfig> doc_ GUARDED_BY(mu_);
};

}  // namespace pelora::foundation
