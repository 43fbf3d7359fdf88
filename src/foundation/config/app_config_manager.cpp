#include "foundation/config/app_config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/paths.h"
#include "foundation/secrets/secrets.h"

namespace pelora::foundation {
namespace {

std::string DefaultPluginDir(std::string_view id) { return paths::Join("plugins", id); }

// True unless the path certainly does not exist (any other failure to look counts as existing).
bool PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace

// ---- ReconcileReport ----

bool ReconcileReport::IsEmpty() const { return Removed.empty() && Added.empty() && Marked.empty() && Replayed.empty(); }

std::string ReconcileReport::Summary() const {
  std::vector<std::string> parts;
  if (!Added.empty()) parts.push_back(fmt::format("+{} registered", Added.size()));
  if (!Marked.empty()) parts.push_back(fmt::format("!{} missing", Marked.size()));
  if (!Replayed.empty()) parts.push_back(fmt::format("~{} restored", Replayed.size()));
  if (!Removed.empty()) parts.push_back(fmt::format("-{} cleaned", Removed.size()));
  if (parts.empty()) return "no changes";
  return fmt::format("{}", fmt::join(parts, ", "));
}

// ---- construction, load, save ----

AppConfigManager::AppConfigManager(std::string path, std::shared_ptr<foundation::Logger> logger, Clock& clock)
    : path_(std::move(path)), logger_(std::move(logger)), clock_(clock) {}

std::shared_ptr<AppConfigManager> AppConfigManager::NewAppConfigManager(std::string path,
                                                                        std::shared_ptr<foundation::Logger> logger,
                                                                        Clock& clock) {
  return std::make_shared<AppConfigManager>(std::move(path), std::move(logger), clock);
}

std::string AppConfigManager::now() const { return format::FormatRFC3339Local(clock_.Now()); }

AppConfig& AppConfigManager::ensureLoadedLocked() {
  if (!doc_) doc_ = newDefaultConfig();
  return *doc_;
}

Result<AppConfig> AppConfigManager::readFile(const std::string& path) const {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return Fail(Wrap(bytes.error(), "read file"));
  auto doc = DecodeAppConfig(*bytes);
  if (!doc) return Fail(Wrap(doc.error(), "unmarshal"));
  return doc;
}

Status AppConfigManager::writeMainUnsafe(const AppConfig& doc) {
  std::string bytes;
  try {
    bytes = EncodeAppConfig(doc);
  } catch (const std::exception& e) {
    return Failf("marshal: {}", e.what());
  }
  return WriteFileAtomic(path_, bytes, 0600);
}

// The main file is only ever replaced by a rename, so the file it holds now is never written again:
// a hard link to it under ".bak.tmp", renamed over ".bak", makes the backup one write behind and
// whole at every moment (a crash leaves the old ".bak" or the new one). A file that no longer parses
// (damaged from outside since Load) is not taken over a backup that may still be sound.
void AppConfigManager::backupMainUnsafe() {
  auto current = ReadWholeFile(path_);
  if (!current) {
    if (!IsNotExist(current.error()) && logger_) {
      logger_->Warnf("[AppConfig] Failed to create backup: {}", current.error().Text());
    }
    return;
  }
  if (auto parsed = DecodeAppConfig(*current); !parsed) {
    if (logger_) logger_->Warnf("[AppConfig] Backup kept: the current file does not parse: {}", parsed.error().Text());
    return;
  }
  const std::string bak = path_ + ".bak";
  const std::string tmp = bak + ".tmp";
  ::unlink(tmp.c_str());
  if (::link(path_.c_str(), tmp.c_str()) != 0) {
    // A file system without hard links: a synced copy through the same temporary name.
    if (auto st = WriteFileAtomic(bak, *current, 0600); !st && logger_) {
      logger_->Warnf("[AppConfig] Failed to create backup: {}", st.error().Text());
    }
    return;
  }
  if (::rename(tmp.c_str(), bak.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (logger_) logger_->Warnf("[AppConfig] Failed to create backup: rename {}: {}", tmp, std::strerror(err));
  }
}

Status AppConfigManager::saveFileUnsafe(const AppConfig& doc) {
  backupMainUnsafe();
  return writeMainUnsafe(doc);
}

Status AppConfigManager::Load() {
  WriterLock lk(mu_);
  auto doc = readFile(path_);
  if (!doc) {
    if (logger_) logger_->Warnf("[AppConfig] Failed to load config, trying backup: {}", doc.error().Text());
    doc = readFile(path_ + ".bak");
    if (doc) {
      if (logger_) logger_->Info("[AppConfig] Recovered from backup file");
      // Written without a backup step: the damaged main file must not be taken over the sound backup.
      if (auto st = writeMainUnsafe(*doc); !st && logger_) {
        logger_->Warnf("[AppConfig] Failed to restore main config from backup: {}", st.error().Text());
      }
    } else {
      if (logger_) logger_->Warnf("[AppConfig] Backup also failed, creating empty config: {}", doc.error().Text());
      doc = newDefaultConfig();
    }
  }
  doc_ = std::move(*doc);
  if (logger_) {
    logger_->Infof("[AppConfig] Loaded: {} plugins, {} api_key sets", doc_->Plugins.size(), doc_->APIKeys.size());
  }
  return Ok();
}

Status AppConfigManager::Save() {
  WriterLock lk(mu_);
  if (!doc_) return Fail("config not loaded");
  if (auto st = saveFileUnsafe(*doc_); !st) return Fail(Wrap(st.error(), "save config"));
  if (logger_) logger_->Debug("[AppConfig] Config saved successfully");
  return Ok();
}

Status AppConfigManager::SaveIfChanged() {
  {
    ReaderLock lk(mu_);
    if (!doc_) return Fail("config not loaded");
    std::string bytes;
    try {
      bytes = EncodeAppConfig(*doc_);
    } catch (const std::exception&) {
      bytes.clear();  // Save reports it
    }
    if (!bytes.empty()) {
      if (auto current = ReadWholeFile(path_); current && *current == bytes) return Ok();
    }
  }
  // Another change may land between the two locks; Save writes whatever the document is by then.
  return Save();
}

AppConfig AppConfigManager::GetConfig() const {
  ReaderLock lk(mu_);
  return doc_ ? *doc_ : newDefaultConfig();
}

// ---- market ----

std::string AppConfigManager::GetMarketplaceURL() const {
  ReaderLock lk(mu_);
  if (doc_ && !doc_->MarketplaceURL.empty()) return doc_->MarketplaceURL;
  return std::string(kDefaultMarketplaceURL);
}

std::string AppConfigManager::GetMarketplaceKeyFingerprint() const {
  ReaderLock lk(mu_);
  if (doc_ && !doc_->MarketplaceKeyFingerprint.empty()) return doc_->MarketplaceKeyFingerprint;
  return std::string(kDefaultMarketplaceKeyFingerprint);
}

std::string AppConfigManager::GetUpdatePublicKey() const {
  ReaderLock lk(mu_);
  if (doc_ && !doc_->UpdatePublicKey.empty()) return doc_->UpdatePublicKey;
  return std::string(kDefaultUpdatePublicKey);
}

std::string AppConfigManager::GetStoreToken() const {
  ReaderLock lk(mu_);
  if (!doc_ || !doc_->MarketplaceStore) return "";
  return decrypt(doc_->MarketplaceStore->Token);
}

std::string AppConfigManager::GetStoreUsername() const {
  ReaderLock lk(mu_);
  if (!doc_ || !doc_->MarketplaceStore) return "";
  return doc_->MarketplaceStore->Username;
}

Status AppConfigManager::SetStoreAuth(std::string_view username, std::string_view token) {
  WriterLock lk(mu_);
  AppConfig& doc = ensureLoadedLocked();
  auto sealed = foundation::Protect(token);
  if (!sealed) {
    if (logger_) logger_->Warnf("[AppConfig] Market token not stored: {}", sealed.error().Text());
    return Fail(Wrap(sealed.error(), "store market token"));
  }
  doc.MarketplaceStore = StoreAuth{std::string(username), std::move(*sealed), now()};
  return saveFileUnsafe(doc);
}

Status AppConfigManager::ClearStoreAuth() {
  WriterLock lk(mu_);
  AppConfig& doc = ensureLoadedLocked();
  doc.MarketplaceStore.reset();
  return saveFileUnsafe(doc);
}

// ---- plugin registry ----

bool AppConfigManager::IsPluginEnabled(std::string_view plugin_id) const {
  ReaderLock lk(mu_);
  if (!doc_) return false;
  auto it = doc_->Plugins.find(std::string(plugin_id));
  return it != doc_->Plugins.end() && it->second.Enabled;
}

void AppConfigManager::SetPluginEnabled(std::string_view plugin_id, bool enabled) {
  WriterLock lk(mu_);
  PluginEntry& e = ensureLoadedLocked().Plugins[std::string(plugin_id)];
  e.Enabled = enabled;
  if (e.PluginDir.empty()) e.PluginDir = DefaultPluginDir(plugin_id);
  if (e.InstalledAt.empty()) e.InstalledAt = now();
}

void AppConfigManager::RegisterPlugin(std::string_view plugin_id, std::string_view plugin_dir,
                                      std::string_view version) {
  WriterLock lk(mu_);
  PluginEntry e;
  e.Enabled = false;
  e.Version = std::string(version);
  e.InstalledAt = now();
  e.PluginDir = plugin_dir.empty() ? DefaultPluginDir(plugin_id) : std::string(plugin_dir);
  e.Status = "installed";
  ensureLoadedLocked().Plugins[std::string(plugin_id)] = std::move(e);
}

Status AppConfigManager::UnregisterPlugin(std::string_view plugin_id) {
  WriterLock lk(mu_);
  if (!doc_) return Ok();
  doc_->Plugins.erase(std::string(plugin_id));
  doc_->APIKeys.erase(std::string(plugin_id));
  return saveFileUnsafe(*doc_);
}

bool AppConfigManager::HasPlugin(std::string_view plugin_id) const {
  ReaderLock lk(mu_);
  return doc_ && doc_->Plugins.contains(std::string(plugin_id));
}

void AppConfigManager::SetPluginResident(std::string_view plugin_id, std::optional<bool> resident) {
  WriterLock lk(mu_);
  ensureLoadedLocked().Plugins[std::string(plugin_id)].Resident = resident;
}

std::optional<bool> AppConfigManager::GetPluginResident(std::string_view plugin_id) const {
  ReaderLock lk(mu_);
  if (!doc_) return std::nullopt;
  auto it = doc_->Plugins.find(std::string(plugin_id));
  if (it == doc_->Plugins.end()) return std::nullopt;
  return it->second.Resident;
}

ReconcileReport AppConfigManager::Reconcile(std::string_view plugins_dir) {
  WriterLock lk(mu_);
  AppConfig& doc = ensureLoadedLocked();
  ReconcileReport report;

  std::vector<std::string> ids;
  for (const auto& [id, entry] : doc.Plugins) ids.push_back(id);
  for (const std::string& id : ids) {
    PluginEntry& entry = doc.Plugins[id];
    std::string dir = paths::Join(plugins_dir, id);
    if (!PathExists(dir)) {
      if (entry.Status == "installed") {
        entry.Status = "missing";
        report.Marked.push_back(id);
        if (logger_) logger_->Warnf("[AppConfig] Plugin {} directory missing, marked as 'missing'", id);
      }
      continue;
    }
    if (!PathExists(paths::Join(dir, "plugin.json"))) {
      doc.Plugins.erase(id);
      doc.APIKeys.erase(id);
      report.Removed.push_back(id);
      if (logger_) logger_->Warnf("[AppConfig] Plugin {} has no plugin.json, removed ghost entry", id);
      continue;
    }
    if (entry.Status == "missing") {
      entry.Status = "installed";
      report.Replayed.push_back(id);
      if (logger_) logger_->Infof("[AppConfig] Plugin {} directory restored, marked as 'installed'", id);
    }
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(std::string(plugins_dir)), ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      std::string name = it->path().filename().string();
      if (doc.Plugins.contains(name)) continue;
      if (!PathExists((it->path() / "plugin.json").string())) continue;
      PluginEntry e;
      e.Enabled = false;
      e.InstalledAt = now();
      e.PluginDir = DefaultPluginDir(name);
      e.Status = "installed";
      doc.Plugins[name] = std::move(e);
      report.Added.push_back(name);
      if (logger_) logger_->Infof("[AppConfig] Plugin {} found on disk, registered in app_config", name);
    }
  }

  for (auto k = doc.APIKeys.begin(); k != doc.APIKeys.end();) {
    if (doc.Plugins.contains(k->first)) {
      ++k;
      continue;
    }
    report.Removed.push_back(k->first + "_api_keys");
    if (logger_) logger_->Infof("[AppConfig] Cleaned orphan API keys for {}", k->first);
    k = doc.APIKeys.erase(k);
  }
  return report;
}

// ---- API keys ----

std::string AppConfigManager::decrypt(std::string_view stored) const { return foundation::Decrypt(stored, logger_.get()); }

std::string AppConfigManager::GetAPIKey(std::string_view plugin_id, std::string_view key_name) const {
  ReaderLock lk(mu_);
  if (!doc_) return "";
  auto set = doc_->APIKeys.find(std::string(plugin_id));
  if (set == doc_->APIKeys.end()) return "";
  auto v = set->second.find(std::string(key_name));
  if (v == set->second.end() || v->second.empty()) return "";
  return decrypt(v->second);
}

std::string AppConfigManager::GetEncryptedAPIKey(std::string_view plugin_id, std::string_view key_name) const {
  ReaderLock lk(mu_);
  if (!doc_) return "";
  auto set = doc_->APIKeys.find(std::string(plugin_id));
  if (set == doc_->APIKeys.end()) return "";
  auto v = set->second.find(std::string(key_name));
  return v == set->second.end() ? "" : v->second;
}

Status AppConfigManager::SetAPIKey(std::string_view plugin_id, std::string_view key_name, std::string_view value) {
  WriterLock lk(mu_);
  AppConfig& doc = ensureLoadedLocked();
  std::string stored;
  if (foundation::IsEncrypted(value)) {
    stored = std::string(value);
  } else {
    auto sealed = protectKey(value);
    if (!sealed) return Fail(sealed.error());
    stored = std::move(*sealed);
  }
  doc.APIKeys[std::string(plugin_id)][std::string(key_name)] = std::move(stored);
  return Ok();
}

bool AppConfigManager::HasAPIKey(std::string_view plugin_id, std::string_view key_name) const {
  ReaderLock lk(mu_);
  if (!doc_) return false;
  auto set = doc_->APIKeys.find(std::string(plugin_id));
  if (set == doc_->APIKeys.end()) return false;
  auto v = set->second.find(std::string(key_name));
  return v != set->second.end() && !v->second.empty();
}

bool AppConfigManager::IsMigrated() const {
  ReaderLock lk(mu_);
  return doc_ && doc_->Migrated;
}

void AppConfigManager::SetMigrated() {
  WriterLock lk(mu_);
  ensureLoadedLocked().Migrated = true;
}

Result<std::string> AppConfigManager::protectKey(std::string_view key) const {
  if (key.empty() || foundation::IsEncrypted(key)) return std::string(key);
  auto sealed = foundation::Protect(key);
  if (!sealed || sealed->empty()) {
    // The cause (never the key) goes to the log; the caller gets the user's text.
    if (logger_) logger_->Warnf("[AppConfig] API key not stored: {}", sealed ? "empty result" : sealed.error().Text());
    return Fail("API Key 加密失败");
  }
  return sealed;
}

}  // namespace pelora::foundation
