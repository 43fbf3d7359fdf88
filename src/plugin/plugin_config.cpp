/*
 * Turns plugin manifests into records and back, keeps the loaded records in a cache, and puts
 * changed ones on disk through a temporary file and a rename. Loading reads a folder's manifest,
 * lets the app config store overrule its enabled flag, and saves the record again when the two
 * differed. Loading all of them also runs the one-time move of API keys into that store. Saves go
 * straight to disk, or into a queue while syncs are deferred; the queue is written when a deferral
 * ends or the manager is destroyed. `mu_` guards the cache and the store pointer, `pend_mu_` the
 * queue, and where both are held `mu_` is taken first.
 */
#include "plugin/plugin_config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"
#include "plugin/plugin_fields.h"

namespace pelora::plugin {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---- records ----

ordered_json ToJson(const AppWindowConfig& w) {
  ordered_json j = ordered_json::object();
  json::Put(j, "width", w.Width);
  json::Put(j, "height", w.Height);
  json::Put(j, "min_width", w.MinWidth);
  json::Put(j, "min_height", w.MinHeight);
  json::Put(j, "resizable", w.Resizable);
  json::Put(j, "always_on_top", w.AlwaysOnTop);
  return j;
}

// A failed Read is not checked here but comes out of Finish, by which time other fields of `out`
// may already be set. The keys must stay the same as those ToJson puts.
Status FromJson(const nlohmann::json& j, AppWindowConfig* out) {
  json::FieldReader f(j, "AppWindowConfig");
  f.Read("width", out->Width);
  f.Read("height", out->Height);
  f.Read("min_width", out->MinWidth);
  f.Read("min_height", out->MinHeight);
  f.Read("resizable", out->Resizable);
  f.Read("always_on_top", out->AlwaysOnTop);
  return f.Finish();
}

ordered_json ToJson(const PluginConfigFile& c) {
  foundation::fields::Writer w;
  // The head and tail lists are the same ones FromJson hands its reader, so a key added there is
  // both written and read. The keys spelled out between them must be kept in step by hand in the
  // two functions.
  kPluginHeadFields(w, c);
  // nlohmann::json keeps object keys sorted, at every level, so the settings come out in byte order.
  w.Value("config", c.Config ? ordered_json(*c.Config) : ordered_json(nullptr));
  w.Field("enabled", c.Enabled);
  // Left out when empty, so saving a manifest that never had these keys does not add them.
  w.FieldOmitEmpty("variant", c.Variant);
  w.FieldOmitEmpty("min_sdk_version", c.MinSDKVersion);
  w.FieldOmitEmpty("sdk_version", c.SDKVersion);
  w.FieldOmitEmpty("data_scopes", c.DataScopes);
  kPluginTailFields(w, c);
  return w.Take();
}

Status FromJson(const nlohmann::json& j, PluginConfigFile* out) {
  foundation::fields::Reader f(j, "PluginConfigFile");
  kPluginHeadFields(f, *out);
  ordered_json config;
  f.Value("config", config);
  f.Field("enabled", out->Enabled);
  f.Field("variant", out->Variant);
  f.Field("min_sdk_version", out->MinSDKVersion);
  f.Field("sdk_version", out->SDKVersion);
  f.Field("data_scopes", out->DataScopes);
  kPluginTailFields(f, *out);
  TRY(f.Finish());
  // Clears settings left from an earlier use of `out`, so a null "config" ends as no settings.
  // ToJson writes null for that state, which makes the round trip exact.
  out->Config.reset();
  if (!config.is_null()) {
    // An array, string or number is refused here, because code such as migrateLocked looks keys up
    // in the settings by name.
    if (!config.is_object()) {
      return Fail(json::MismatchError("PluginConfigFile", "config", "an object", nlohmann::json(config)));
    }
    out->Config = nlohmann::json(config);
  }
  return Ok();
}

// writeLocked compares this exact text with the file, so a change of indent or key order makes
// each manifest count as changed at its next save.
std::string EncodePluginConfig(const PluginConfigFile& c) { return json::DumpIndent(ToJson(c), "  "); }

// ---- files ----

namespace {

constexpr std::string_view kConfigFile = "plugin.json";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The lowered first letter lets the text follow a prefix, as in "open <path>: no such file or
  // directory". The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Writes `data` to `path`, not yet flushed; answers the open descriptor.
Result<int> WriteUnsynced(const std::string& path, std::string_view data) {
  // O_TRUNC discards what an interrupted earlier write left in the temporary file, and O_CLOEXEC
  // keeps the descriptor out of programs the host executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  size_t off = 0;
  while (off < data.size()) {
    // One write may take fewer bytes than offered. Of 10000 bytes with 4096 taken, the next round
    // offers the remaining 5904 from offset 4096.
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because the close below may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Failf("write {}: {}", path, ErrnoText(err));
    }
    off += static_cast<size_t>(n);
  }
  return fd;
}

// Flushes and closes what WriteUnsynced wrote.
Status SyncAndClose(const std::string& path, int fd) {
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("sync {}: {}", path, ErrnoText(err));
  }
  // Some file systems report a failed write only at close, so its result counts too. The
  // descriptor is given up on every path through here, and callers must not close it again.
  if (::close(fd) != 0) return Failf("close {}: {}", path, ErrnoText(errno));
  return Ok();
}

// Writes `data` to `path` and flushes it to disk.
Status WriteSynced(const std::string& path, std::string_view data) {
  const int fd = TRY(WriteUnsynced(path, data));
  return SyncAndClose(path, fd);
}

Status RenameTmp(const std::string& tmp, const std::string& path) {
  // The rename swaps the file in one step: whoever opens `path` finds the old content or the new,
  // never half of it. The temporary name lies in the same folder, as a rename cannot cross file
  // systems.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Wrap(Errorf("rename {} {}: {}", tmp, path, ErrnoText(errno)), "rename tmp to config"));
  }
  return Ok();
}

// Upper limit of threads flushing at once, the caller included: 3 files use 2 helpers, 20 files
// use 7.
constexpr size_t kFlushThreads = 8;

// Puts each file's bytes in place through its "plugin.json.tmp": every temporary file is written
// first, then all are flushed, then each is renamed. No file becomes visible before its bytes are on
// disk.
std::vector<Status> WriteAllThrough(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<Status> out(files.size(), Ok());
  // -1 marks a file whose temporary copy could not be written; the flush passes over it and its
  // error is already in `out`.
  std::vector<int> fds(files.size(), -1);
  for (size_t i = 0; i < files.size(); ++i) {
    auto fd = WriteUnsynced(files[i].first + ".tmp", files[i].second);
    if (fd) {
      fds[i] = *fd;
    } else {
      out[i] = Fail(Wrap(fd.error(), "write tmp config"));
    }
  }
  // Each flush waits for the disk on its own, so they run side by side.
  std::atomic<size_t> next{0};
  auto flush = [&] {
    // Each index is handed out once, so no two threads touch the same slot of `out` or `fds` and
    // neither needs a lock. With 2 files the counter gives 0 and 1, and any later caller gets 2 or
    // more and stops.
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (fds[i] < 0) continue;
      if (auto st = SyncAndClose(files[i].first + ".tmp", fds[i]); !st) out[i] = Fail(Wrap(st.error(), "write tmp config"));
    }
  };
  std::vector<std::thread> helpers;
  for (size_t n = 1; n < std::min(files.size(), kFlushThreads); ++n) {
    try {
      helpers.emplace_back(flush);
    } catch (const std::system_error&) {
      break;  // the caller flushes the rest
    }
  }
  flush();
  // All helpers must be done before the renames: `out` is read from here on, and a rename may only
  // follow its own file's flush.
  for (std::thread& t : helpers) t.join();
  for (size_t i = 0; i < files.size(); ++i) {
    // A file that failed earlier is not renamed, so its previous content stays in place.
    if (out[i]) out[i] = RenameTmp(files[i].first + ".tmp", files[i].first);
  }
  return out;
}

// Puts `bytes` in place of `path` through "plugin.json.tmp": flushed before the rename makes it visible.
Status WriteThrough(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  if (auto st = WriteSynced(tmp, bytes); !st) return Fail(Wrap(st.error(), "write tmp config"));
  return RenameTmp(tmp, path);
}

struct FileRead {
  PluginConfigFile record;
  // `record.Enabled` alone cannot tell a manifest that states the flag from one that lacks it;
  // readAndConverge needs the difference.
  bool enabled_present = false;
};

// Takes the read's result as it is, so a failed read, bad JSON and a wrong field type all come
// back as one wrapped error.
Result<FileRead> DecodeConfigFile(const Result<std::string>& data) {
  if (!data) return Fail(Wrap(data.error(), "read config file"));
  std::string_view text = *data;
  // The byte order mark is cut from the view only, and the bytes in `data` stay as read.
  if (text.size() > 2 && text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  auto j = json::Parse(text);
  if (!j) return Fail(Wrap(j.error(), "unmarshal config"));
  FileRead out;
  if (auto st = FromJson(*j, &out.record); !st) return Fail(Wrap(st.error(), "unmarshal config"));
  if (j->is_object()) {
    auto it = j->find("enabled");
    out.enabled_present = it != j->end() && it->is_boolean();
  }
  return out;
}

// The record without its API keys; `removed` tells whether there were any.
PluginConfigFile WithoutKeys(PluginConfigFile r, const std::set<std::string>& names) {
  // The record came in by value, so the caller's own copy keeps its keys until it is replaced.
  // Erasing a name that is not there does nothing.
  if (r.Config && r.Config->is_object()) {
    for (const std::string& name : names) r.Config->erase(name);
  }
  return r;
}

}  // namespace

// ---- PluginConfigManager ----

PluginConfigManager::PluginConfigManager(std::string plugins_dir, std::shared_ptr<foundation::Logger> logger)
    : plugins_dir_(std::move(plugins_dir)), logger_(std::move(logger)) {}

// Writes what is still queued, even if a deferral was never ended. Nobody is left to take the
// status, but waitSyncs logs each failure.
PluginConfigManager::~PluginConfigManager() { (void)waitSyncs(); }

Result<std::string> PluginConfigManager::currentBytes(const std::string& path) {
  {
    pelora::MutexLock lk(pend_mu_);
    // A queued write is newer than the file, so it answers first. Its entry stays until the rename
    // is done, which leaves no moment in which a reader gets the older bytes.
    if (auto it = pending_.find(path); it != pending_.end()) return it->second.bytes;
  }
  return foundation::ReadWholeFile(path);
}

// Writes the record into `folder` through "plugin.json.tmp", unless the file holds (or is about to
// hold) its bytes already.
Status PluginConfigManager::writeLocked(const std::string& folder, const PluginConfigFile& record) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail(Error::WithCause(fmt::format("create plugin config directory: mkdir {}: {}", folder, ec.message()),
                                       Error::New(ec.message())));
  std::string bytes;
  try {
    bytes = EncodePluginConfig(record);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "marshal config"));
  }
  const std::string path = (fs::path(folder) / kConfigFile).string();
  // A start persists the enabled flag the file usually holds already: the same bytes are not
  // written and flushed again.
  if (auto current = currentBytes(path); current && *current == bytes) return Ok();
  pelora::MutexLock lk(pend_mu_);
  // Ok here means queued, not on disk; a disk error comes out of waitSyncs later. The queue is
  // keyed by path, so three saves of one manifest during a deferral end as a single write of the
  // last bytes.
  if (deferring_ > 0) {
    PendingWrite& p = pending_[path];
    p.bytes = std::move(bytes);
    ++p.gen;
    return Ok();
  }
  // A write made while the last deferred ones are still in flight waits for the one of its file, so
  // the two never share the temporary file and the older never lands last.
  while (pending_.contains(path)) pend_cv_.wait(lk.native());
  // The disk work runs without `pend_mu_`, while the callers' hold on `mu_` keeps other saves away
  // from the temporary file. The wait above can also happen under `mu_` because waitSyncs never
  // takes that lock.
  lk.Unlock();
  return WriteThrough(path, bytes);
}

Status PluginConfigManager::waitSyncs() {
  pelora::MutexLock lk(pend_mu_);
  // One caller writes at a time; another waits for it, then takes what was queued meanwhile.
  while (writing_) pend_cv_.wait(lk.native());
  writing_ = true;
  while (!pending_.empty()) {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<uint64_t> gens;
    for (auto& [path, p] : pending_) {
      files.emplace_back(path, p.bytes);
      // The number identifies the bytes taken. If a file is taken at generation 1 and saved again
      // during the write, its entry is at 2, does not match, and is written in the next round.
      gens.push_back(p.gen);
    }
    // Released for the slow part, so saves can go on queueing and currentBytes can go on
    // answering.
    lk.Unlock();
    const std::vector<Status> done = WriteAllThrough(files);
    lk.Lock();
    for (size_t i = 0; i < files.size(); ++i) {
      // A failed write leaves the queue like a finished one, so a full disk cannot keep this loop
      // turning. Each failure is logged, but only the first is kept for the caller.
      if (!done[i]) {
        if (logger_) logger_->Warnf("[PluginConfig] Failed to write {}: {}", files[i].first, done[i].error());
        if (!sync_error_) sync_error_ = done[i].error();
      }
      // A newer write of the file queued meanwhile goes round again.
      if (auto it = pending_.find(files[i].first); it != pending_.end() && it->second.gen == gens[i]) pending_.erase(it);
    }
  }
  writing_ = false;
  std::optional<Error> err = std::move(sync_error_);
  // Moving out of an optional leaves it engaged, so without the reset the next call would report
  // the same error again.
  sync_error_.reset();
  // Wakes both other waitSyncs callers and saves in writeLocked waiting for their path to leave
  // the queue.
  pend_cv_.notify_all();
  if (err) return Fail(*err);
  return Ok();
}

void PluginConfigManager::BeginDeferredSyncs() {
  pelora::MutexLock lk(pend_mu_);
  ++deferring_;
}

// Deferrals are counted. Going from 2 to 1, later saves still queue, yet this call already writes
// everything queued so far.
Status PluginConfigManager::EndDeferredSyncs() {
  {
    pelora::MutexLock lk(pend_mu_);
    if (deferring_ > 0) --deferring_;
  }
  return waitSyncs();
}

Result<PluginConfigManager::Loaded> PluginConfigManager::readAndConverge(
    const std::string& folder, const std::shared_ptr<foundation::AppConfigManager>& store) {
  FileRead f = TRY(DecodeConfigFile(currentBytes((fs::path(plugins_dir_) / folder / kConfigFile).string())));
  Loaded out{std::move(f.record), false};
  // Without a store, or for a plugin it does not know, the manifest's own flag stands.
  if (!store || !store->HasPlugin(out.record.ID)) return out;
  const bool authority = store->IsPluginEnabled(out.record.ID);
  // Only a stated flag that differs asks for a write back; a manifest without one just takes the
  // store's value in memory. The saving is left to the callers, since Save needs `mu_`, which they
  // hold during this call.
  if (f.enabled_present && out.record.Enabled != authority) {
    out.write_back = true;
    if (logger_) {
      logger_->Warnf(
          "[PluginConfig] Enabled state conflict for {}: plugin.json={}, app_config.json={}; app_config.json "
          "为权威源，plugin.json 将回写收敛",
          out.record.ID, out.record.Enabled, authority);
    }
  }
  out.record.Enabled = authority;
  return out;
}

Result<std::vector<PluginConfigFile>> PluginConfigManager::LoadAll() {
  std::vector<PluginConfigFile> result;
  std::vector<PluginConfigFile> write_backs;
  {
    pelora::WriterLock lk(mu_);
    std::error_code ec;
    fs::create_directories(plugins_dir_, ec);
    if (ec) return Fail(Wrap(Errorf("mkdir {}: {}", plugins_dir_, ec.message()), "create plugins directory"));
    std::vector<std::string> folders;
    for (fs::directory_iterator it(plugins_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      // Separate from `ec`, so an entry whose type cannot be read is skipped instead of ending the
      // scan.
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      std::string name = it->path().filename().string();
      if (name.starts_with("_")) continue;
      folders.push_back(std::move(name));
    }
    if (ec) return Fail(Wrap(Errorf("open {}: {}", plugins_dir_, ec.message()), "read plugins directory"));
    // Directory order is unspecified; sorting makes the result repeatable. If folders "a" and "b"
    // carry the same ID, both are in the result and the cache keeps the record from "b".
    std::sort(folders.begin(), folders.end());

    std::map<std::string, std::string> folder_of;  // record id -> the folder it was read from
    for (const std::string& folder : folders) {
      auto loaded = readAndConverge(folder, store_);
      if (!loaded) {
        if (logger_) logger_->Debugf("[PluginConfig] Skipping config for {}: {}", folder, loaded.error());
        continue;
      }
      if (loaded->write_back) write_backs.push_back(loaded->record);
      cache_[loaded->record.ID] = loaded->record;
      folder_of[loaded->record.ID] = folder;
      // The move comes last because the lines above still copy from the record.
      result.push_back(std::move(loaded->record));
    }

    // API keys move into app_config.json; the manifests that held them are rewritten without.
    std::map<std::string, std::set<std::string>> moved = migrateLocked(store_);
    for (const auto& [id, names] : moved) {
      auto it = cache_.find(id);
      if (it == cache_.end()) continue;
      PluginConfigFile scrubbed = WithoutKeys(it->second, names);
      auto st = writeLocked((fs::path(plugins_dir_) / folder_of[id]).string(), scrubbed);
      if (!st) {
        if (logger_) logger_->Warnf("[PluginConfig] Failed to remove migrated API keys from {}: {}", id, st.error());
        // The manifest still holds its keys, so the copies in memory keep them too.
        continue;
      }
      it->second = scrubbed;
      for (PluginConfigFile& r : result) {
        if (r.ID == id) r = WithoutKeys(std::move(r), names);
      }
      // These copies are saved further down; with the keys left in, that save would put them back
      // into plugin.json.
      for (PluginConfigFile& r : write_backs) {
        if (r.ID == id) r = WithoutKeys(std::move(r), names);
      }
    }
  }
  if (logger_) logger_->Infof("[PluginConfig] Loaded {} plugin configs", result.size());

  // Save locks `mu_` itself, so this loop must stay outside the block above.
  for (const PluginConfigFile& r : write_backs) {
    if (auto st = Save(r); !st && logger_) {
      logger_->Warnf("[PluginConfig] Failed to persist converged enabled state for {}: {}", r.ID, st.error());
    }
  }
  if (!write_backs.empty() && logger_) {
    logger_->Warnf(
        "[PluginConfig] Enabled state converged for {} plugin(s): plugin.json 与 app_config.json 不一致，已按 "
        "app_config.json 权威回写",
        write_backs.size());
  }
  return result;
}

// Answers, per plugin ID, the names of the keys now held by the store, which the caller then
// strips from the manifests. Runs with `mu_` held, as it walks the cache.
std::map<std::string, std::set<std::string>> PluginConfigManager::migrateLocked(
    const std::shared_ptr<foundation::AppConfigManager>& store) {
  std::map<std::string, std::set<std::string>> moved;
  if (!store) {
    if (logger_) logger_->Warn("[PluginConfig] AppConfigManager not set, skipping migration");
    return moved;
  }
  if (store->IsMigrated()) {
    if (logger_) logger_->Debug("[PluginConfig] Migration already completed, skipping");
    return moved;
  }
  if (logger_) logger_->Info("[PluginConfig] Starting migration: extracting API keys from plugin.json to app_config.json...");
  int count = 0;
  bool refused = false;
  for (const auto& [id, record] : cache_) {
    if (!record.Config) continue;
    // A plugin new to the store is registered first and then gets the manifest's enabled flag.
    if (!store->HasPlugin(id)) store->RegisterPlugin(id, "plugins/" + id, record.Version);
    store->SetPluginEnabled(id, record.Enabled);
    for (std::string_view name : kAPIKeyNames) {
      auto it = record.Config->find(std::string(name));
      // Only non-empty strings are moved; any other value stays in the manifest and is not
      // counted.
      if (it == record.Config->end() || !it->is_string()) continue;
      const std::string& value = it->get_ref<const std::string&>();
      if (value.empty()) continue;
      if (auto st = store->SetAPIKey(id, name, value); !st) {
        // The key stays in plugin.json and the migration runs again at the next load.
        refused = true;
        if (logger_) logger_->Errorf("[PluginConfig] Failed to migrate {}.{}: {}", id, name, st.error());
        continue;
      }
      if (logger_) logger_->Debugf("[PluginConfig] Migrated {}.{}", id, name);
      moved[id].insert(std::string(name));
      ++count;
    }
  }
  // Set before the save, so the mark and the moved keys reach the disk together.
  if (!refused) store->SetMigrated();
  if (auto st = store->Save(); !st) {
    if (logger_) logger_->Errorf("[PluginConfig] Failed to save app_config after migration: {}", st.error());
    // An empty answer stops the caller from stripping keys whose new copy did not reach the disk.
    return {};
  }
  if (refused) {
    if (logger_) logger_->Warnf("[PluginConfig] Migration incomplete: {} API keys migrated, the others retried at next load", count);
  } else if (logger_) {
    logger_->Infof("[PluginConfig] Migration completed: {} API keys migrated to app_config.json", count);
  }
  return moved;
}

Result<PluginConfigFile> PluginConfigManager::LoadConfig(std::string_view id) {
  Loaded loaded;
  {
    pelora::WriterLock lk(mu_);
    loaded = TRY(readAndConverge(std::string(id), store_));
    cache_[std::string(id)] = loaded.record;
  }
  // Runs after the lock is released, since Save takes it again. A failed save is only logged, and
  // the caller still gets the converged record.
  if (loaded.write_back) {
    if (auto st = Save(loaded.record); !st && logger_) {
      logger_->Warnf("[PluginConfig] Failed to persist converged enabled state for {}: {}", loaded.record.ID,
                     st.error());
    }
  }
  return loaded.record;
}

std::optional<PluginConfigFile> PluginConfigManager::GetConfig(std::string_view id) const {
  pelora::ReaderLock lk(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<PluginConfigFile> PluginConfigManager::GetConfigByInternalID(std::string_view key) const {
  // An empty key would otherwise match the first record without an internal ID.
  if (key.empty()) return std::nullopt;
  pelora::ReaderLock lk(mu_);
  // A match on the ID wins over another record's internal ID.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  for (const auto& [id, record] : cache_) {
    if (record.InternalID == key) return record;
  }
  return std::nullopt;
}

Status PluginConfigManager::Save(const PluginConfigFile& record) {
  pelora::WriterLock lk(mu_);
  // The file comes first: if the write fails, the cache keeps the previous record.
  TRY(writeLocked((fs::path(plugins_dir_) / record.ID).string(), record));
  cache_[record.ID] = record;
  return Ok();
}

Status PluginConfigManager::Delete(std::string_view id) {
  pelora::WriterLock lk(mu_);
  if (auto it = cache_.find(id); it != cache_.end()) cache_.erase(it);
  std::error_code ec;
  const fs::path dir = fs::path(plugins_dir_) / std::string(id);
  // A folder that is already gone is not an error.
  fs::remove_all(dir, ec);
  if (ec) return Fail(Wrap(Errorf("unlinkat {}: {}", dir.string(), ec.message()), "remove plugin directory"));
  return Ok();
}

// Changes only the store; plugin.json and the cached record follow when the manifest is next
// loaded.
void PluginConfigManager::SetPluginEnabled(std::string_view id, bool enabled) {
  auto store = GetAppConfigManager();
  if (!store) return;
  store->SetPluginEnabled(id, enabled);
  // Every start of an enabled plugin lands here with the flag the file already holds.
  (void)store->SaveIfChanged();
}

void PluginConfigManager::SetPluginResident(std::string_view id, std::optional<bool> resident) {
  auto store = GetAppConfigManager();
  if (!store) return;
  store->SetPluginResident(id, resident);
  // The flag stays in memory and goes to disk with the next save that succeeds.
  (void)store->Save();
}

std::optional<bool> PluginConfigManager::GetPluginResident(std::string_view id) const {
  auto store = GetAppConfigManager();
  if (!store) return std::nullopt;
  return store->GetPluginResident(id);
}

void PluginConfigManager::SetAppConfigManager(std::shared_ptr<foundation::AppConfigManager> store) {
  pelora::WriterLock lk(mu_);
  store_ = std::move(store);
}

std::shared_ptr<foundation::AppConfigManager> PluginConfigManager::GetAppConfigManager() const {
  pelora::ReaderLock lk(mu_);
  // The caller gets shared ownership, so the store stays alive while in use even if
  // SetAppConfigManager replaces it meanwhile.
  return store_;
}

}  // namespace pelora::plugin
