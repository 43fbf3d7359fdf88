/*
 * Sets up the folders, logger and model folder of one plugin, and then carries its settings saves
 * and its calls to the host. NewPluginContext derives the paths from the plugins folder and the
 * id, opens the logger, and only then resolves the model folder, because that step reports through
 * the logger. SavePluginConfig merges new settings over the stored ones and goes either through
 * the host's store or, without a host, through saveDirect; ProtectKeys is the step that both
 * routes share when there is no application configuration. The push, hook and snapshot calls are
 * thin forwards that fail when the host is null.
 */
#include "plugin_services/context/plugin_context.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "foundation/secrets/secrets.h"
#include "foundation/utils/data_dirs.h"
#include "plugin/plugin_config.h"

namespace pelora::plugin_services {

namespace fs = std::filesystem;

namespace {

// Exact, case-sensitive match against the shared key names. SavePluginConfig and ProtectKeys both
// decide with it, so a name added to that table changes what is synced, protected and erased
// together.
bool IsAPIKeyField(std::string_view key) {
  return std::find(std::begin(plugin::kAPIKeyNames), std::end(plugin::kAPIKeyNames), key) != std::end(plugin::kAPIKeyNames);
}

// True also for a path that is a file, and for a folder that cannot be opened, since the iterator
// then equals the end iterator. Callers read it as "nothing to move from here" or "free to move to
// here".
bool EmptyOrMissing(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return true;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

// Stands in when the options carry no rename. It answers with the error code instead of throwing,
// so MoveDir can fall back to a copy, for instance when the two folders are on different file
// systems.
std::error_code DefaultRename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Copies the tree `src` into `dst` (created), files byte for byte; stops at the first failure.
Status CopyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return Failf("create {}: {}", dst.string(), ec.message());
  for (const auto& entry : fs::directory_iterator(src, ec)) {
    // The entry's status follows symbolic links, so a link to a file is copied as that file's
    // content. Sockets, pipes and other special files end in the "not a regular file" failure,
    // which makes the whole copy fail rather than leave something out silently.
    const fs::path to = dst / entry.path().filename();
    const auto status = entry.status(ec);
    if (ec) return Failf("stat {}: {}", entry.path().string(), ec.message());
    if (fs::is_directory(status)) {
      TRY(CopyTree(entry.path(), to));
    } else if (fs::is_regular_file(status)) {
      if (!fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec) || ec) {
        return Failf("copy {}: {}", entry.path().string(), ec ? ec.message() : "failed");
      }
    } else {
      return Failf("copy {}: not a regular file", entry.path().string());
    }
  }
  // When `src` cannot be opened the loop runs zero times, and the error from opening it is
  // reported here. Without this check an unreadable folder would pass for a successful copy of an
  // empty one.
  if (ec) return Failf("read {}: {}", src.string(), ec.message());
  return Ok();
}

// Moves the folder `src` to `dst`; when renaming fails, copies into a temporary sibling that is
// renamed into place once complete, then removes `src` (a failure there is ignored).
Status MoveDir(const fs::path& src, const fs::path& dst, const PluginContextOptions& o) {
  const auto rename = o.rename ? o.rename : DefaultRename;
  std::error_code ec;
  // Only the parent is created. `dst` itself may be missing or an empty folder, which a POSIX
  // rename of a folder replaces.
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return Failf("create {}: {}", dst.parent_path().string(), ec.message());
  // An empty error code means success, so this is the quick path: nothing is copied and `src` is
  // already gone.
  if (!rename(src, dst)) return Ok();
  // The sibling lies in the same parent as `dst`, so the second rename stays within one file
  // system. For "models/abc" it is "models/abc.partial"; a leftover from an interrupted run is
  // cleared first so that old files cannot mix with the new copy.
  const fs::path tmp = dst.parent_path() / (dst.filename().string() + ".partial");
  fs::remove_all(tmp, ec);
  if (auto st = CopyTree(src, tmp); !st) {
    fs::remove_all(tmp, ec);
    return st;
  }
  if (auto err = rename(tmp, dst)) {
    fs::remove_all(tmp, ec);
    return Failf("rename {}: {}", tmp.string(), err.message());
  }
  // Reached only once `dst` is complete. Until this point each failure path removes the temporary
  // copy and leaves `src` untouched.
  fs::remove_all(src, ec);
  return Ok();
}

// Accepts a null logger, which ResolveModelDir permits.
void Warn(const std::shared_ptr<foundation::Logger>& log, const std::string& line) {
  if (log) log->Warn(line);
}

}  // namespace

nlohmann::ordered_json ToJson(const PluginContextDTO& d) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "plugin_id", d.PluginID);
  json::Put(o, "plugins_dir", d.PluginsDir);
  json::Put(o, "model_dir", d.ModelDir);
  json::Put(o, "config_dir", d.ConfigDir);
  json::Put(o, "cache_dir", d.CacheDir);
  json::Put(o, "log_dir", d.LogDir);
  return o;
}

// Picks the folder in three steps: move legacy content if there is some and the new folder is
// free, make sure the new folder exists, and otherwise answer with the legacy path. Failures are
// logged, not returned, so the caller gets a path in each case. With data root "/d" and id "abc"
// the usual answer is "/d/models/abc".
std::string ResolveModelDir(const std::string& data_root, const std::string& plugins_dir, const std::string& plugin_id,
                            const std::shared_ptr<foundation::Logger>& logger, const PluginContextOptions& options) {
  const fs::path fresh = fs::path(data_root) / "models" / plugin_id;
  const fs::path legacy = fs::path(plugins_dir) / plugin_id / "model";
  // The suffix is added to the text of the path, not as a child: "models/abc" gives
  // "models/abc_clip", a sibling folder.
  const fs::path fresh_clip = fresh.string() + "_clip";
  const fs::path legacy_clip = legacy.string() + "_clip";
  const bool nothing_to_move = EmptyOrMissing(legacy) && EmptyOrMissing(legacy_clip);
  // An empty new folder, such as one created by an earlier start, does not block the move. One
  // with content does: it is taken as the model folder in use and the legacy one is left where it
  // is.
  if (!nothing_to_move && EmptyOrMissing(fresh)) {
    const std::pair<fs::path, fs::path> moves[] = {{legacy, fresh}, {legacy_clip, fresh_clip}};
    for (const auto& [src, dst] : moves) {
      if (EmptyOrMissing(src)) continue;
      if (auto st = MoveDir(src, dst, options); !st) {
        Warn(logger, fmt::format("[PluginContext] Model dir migration {} -> {} failed, keep legacy path: {}", src.string(),
                                 dst.string(), st.error().Text()));
        return legacy.string();
      }
      if (logger) logger->Infof("[PluginContext] Model dir migrated: {} -> {}", src.string(), dst.string());
    }
  }
  std::error_code ec;
  fs::create_directories(fresh, ec);
  if (ec) {
    Warn(logger, fmt::format("[PluginContext] Create model dir {} failed, keep legacy path: {}", fresh.string(), ec.message()));
    return legacy.string();
  }
  return fresh.string();
}

std::shared_ptr<PluginContext> PluginContext::NewPluginContext(std::string plugins_dir, std::string plugin_id,
                                                               std::shared_ptr<PluginContextHost> host,
                                                               PluginContextOptions options) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<PluginContext> ctx(new PluginContext());
  ctx->plugin_id_ = std::move(plugin_id);
  ctx->plugins_dir_ = std::move(plugins_dir);
  ctx->host_ = std::move(host);
  const fs::path dir = fs::path(ctx->plugins_dir_) / ctx->plugin_id_;
  ctx->config_dir_ = (dir / "plugin_config").string();
  ctx->cache_dir_ = (dir / "runtime_cache").string();
  // The log folder lies inside the cache folder, so creating it creates the cache folder as well.
  ctx->log_dir_ = (dir / "runtime_cache" / "logs").string();
  std::error_code ec;
  fs::create_directories(ctx->config_dir_, ec);  // failures to create are not fatal
  fs::create_directories(ctx->log_dir_, ec);
  auto logger = foundation::Logger::NewLoggerWithDirAndRetention(ctx->log_dir_, 90,
                                                                options.clock ? *options.clock : RealClock());
  {
    pelora::MutexLock lk(ctx->logger_mu_);  // nobody else sees the context yet; the lock is for the analysis
    ctx->logger_ = logger;
    ctx->owns_logger_ = true;
  }
  // An explicit data root replaces the application's own, which lets a caller keep "models"
  // elsewhere.
  const std::string root = options.data_root.empty() ? foundation::GetAppDataRoot() : options.data_root;
  ctx->model_dir_ = ResolveModelDir(root, ctx->plugins_dir_, ctx->plugin_id_, logger, options);
  // app_cfg_ stays null without a host or without a store. That null later selects the branch in
  // SavePluginConfig that protects keys inside plugin.json.
  if (ctx->host_) {
    if (auto* store = ctx->host_->PluginConfigs()) ctx->app_cfg_ = store->GetAppConfigManager();
  }
  return ctx;
}

PluginContext::~PluginContext() = default;

// Ownership is given up under the lock and the logger closed after it, so of two concurrent calls
// only one closes, and no other user of the lock waits for the close. logger_ keeps its value, so
// Logger() still returns the same object afterwards.
void PluginContext::Close() {
  std::shared_ptr<foundation::Logger> owned;
  {
    pelora::MutexLock lk(logger_mu_);
    if (!owns_logger_) return;
    owns_logger_ = false;
    owned = logger_;
  }
  if (owned) owned->Close();
}

void PluginContext::SetLogger(std::shared_ptr<foundation::Logger> logger) {
  std::shared_ptr<foundation::Logger> owned;
  {
    pelora::MutexLock lk(logger_mu_);
    // Passing the logger already in use must not close it: in that case only the ownership flag is
    // dropped.
    if (owns_logger_ && logger_ != logger) owned = logger_;
    logger_ = std::move(logger);
    owns_logger_ = false;
  }
  if (owned) owned->Close();
}

std::shared_ptr<foundation::Logger> PluginContext::Logger() const {
  pelora::MutexLock lk(logger_mu_);
  return logger_;
}

PluginContextDTO PluginContext::ToDTO() const {
  // Filled by position. All six fields are strings, so a changed order in the struct would still
  // compile and send the wrong folders.
  return {plugin_id_, plugins_dir_, model_dir_, config_dir_, cache_dir_, log_dir_};
}

std::string PluginContext::GetPluginDir() const { return (fs::path(plugins_dir_) / plugin_id_).string(); }

Result<std::string> PluginContext::EnsureDir(std::string_view name) {
  const fs::path dir = fs::path(GetPluginDir()) / std::string(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("ensure directory {}: {}", name, ec.message());
  return dir.string();
}

std::string PluginContext::ErrorResponse(std::string_view error, std::string_view event) const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "error", error);
  json::Put(o, "event", event);
  json::Put(o, "plugin_id", plugin_id_);
  json::Put(o, "timestamp", format::FormatRFC3339Local(RealClock().Now()));
  return json::Dump(o);
}

// These three getters read the application configuration alone. Without it they answer empty or
// false, even if plugin.json holds a protected key.
std::string PluginContext::GetAPIKey(std::string_view key) const {
  return app_cfg_ ? app_cfg_->GetAPIKey(plugin_id_, key) : "";
}
std::string PluginContext::GetEncryptedAPIKey(std::string_view key) const {
  return app_cfg_ ? app_cfg_->GetEncryptedAPIKey(plugin_id_, key) : "";
}
bool PluginContext::HasAPIKey(std::string_view key) const { return app_cfg_ && app_cfg_->HasAPIKey(plugin_id_, key); }

namespace {

// Replaces each non-empty API-key text of `cfg` with its protected form.
Status ProtectKeys(nlohmann::json& cfg) {
  for (auto it = cfg.begin(); it != cfg.end(); ++it) {
    // Only top-level fields are looked at; a key nested inside another object is not protected
    // here.
    if (!IsAPIKeyField(it.key()) || !it.value().is_string()) continue;
    const std::string v = it.value().get<std::string>();
    // Text that already carries a protection prefix is passed over, so saving the same settings
    // repeatedly does not wrap a key twice.
    if (v.empty() || v.starts_with(foundation::kProtectedPrefix) || v.starts_with(foundation::kLegacyPrefix)) continue;
    // A failure may leave `cfg` partly changed, which does no harm because both callers pass a
    // local copy and give up without writing it.
    auto p = foundation::Protect(v);
    if (!p) return Fail(Wrap(p.error(), fmt::format("protect {}", it.key())));
    it.value() = *p;
  }
  return Ok();
}

}  // namespace

Status PluginContext::SavePluginConfig(const nlohmann::json& settings) {
  // Held across read, merge and write, so that two saves cannot both start from the same old
  // record and lose one's changes. Logger() takes logger_mu_ inside this lock, so code holding
  // logger_mu_ must not start a save.
  std::lock_guard lk(config_mu_);
  if (!settings.is_object()) return Fail("settings must be an object");
  if (!host_) return saveDirect(settings);
  plugin::PluginConfigManager* store = host_->PluginConfigs();
  if (store == nullptr) return Fail("config manager not available");
  // The record in memory comes first, then the one on disk. If neither is available, a bare record
  // with just the id is used and the save goes on.
  std::optional<plugin::PluginConfigFile> record = store->GetConfig(plugin_id_);
  if (!record) {
    if (auto loaded = store->LoadConfig(plugin_id_)) record = std::move(*loaded);
  }
  if (!record) {
    Warn(Logger(), fmt::format("[PluginContext] Config not found in memory for {}, creating new (this may indicate a "
                               "persistence issue)",
                               plugin_id_));
    record = plugin::PluginConfigFile{};
    record->ID = plugin_id_;
  }
  // The merge is shallow. Stored {"a":1,"o":{"x":1}} with settings {"o":{"y":2}} becomes
  // {"a":1,"o":{"y":2}}: fields not mentioned survive, and a mentioned object is replaced whole.
  nlohmann::json cfg = record->Config && record->Config->is_object() ? *record->Config : nlohmann::json::object();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    cfg[it.key()] = it.value();
    // Empty text is not synced, so sending a blank key field leaves the key in the application
    // configuration as it was.
    if (app_cfg_ && IsAPIKeyField(it.key()) && it.value().is_string() && !it.value().get<std::string>().empty()) {
      TRY(app_cfg_->SetAPIKey(plugin_id_, it.key(), it.value().get<std::string>()));
      if (auto log = Logger()) log->Debugf("[PluginContext] Synced {}.{} to app_config.json", plugin_id_, it.key());
    }
  }
  if (app_cfg_) {
    // The keys are safe on disk before plugin.json loses them: a failure here changes no file.
    if (auto st = app_cfg_->Save(); !st) return Fail(Wrap(st.error(), "save app config"));
    for (std::string_view k : plugin::kAPIKeyNames) cfg.erase(std::string(k));
  } else {
    TRY(ProtectKeys(cfg));
  }
  record->Config = std::move(cfg);
  return store->Save(*record);
}

// Runs with config_mu_ held by SavePluginConfig. The fixed ".tmp" name depends on that, since two
// writers would otherwise share one temporary file.
Status PluginContext::saveDirect(const nlohmann::json& settings) {
  const fs::path file = fs::path(GetPluginDir()) / "plugin.json";
  plugin::PluginConfigFile record;
  record.ID = plugin_id_;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Removes a UTF-8 byte order mark, three bytes, before the text is parsed.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    auto parsed = json::Parse(text);
    plugin::PluginConfigFile read;
    // Text that is not JSON and JSON that does not fit the record end the same way: a warning, and
    // `record` stays the bare one made above.
    Status st = parsed ? plugin::FromJson(*parsed, &read) : Status(Fail(parsed.error()));
    if (st) {
      record = std::move(read);
    } else {
      Warn(Logger(), fmt::format("[PluginContext] Failed to unmarshal plugin.json, creating new: {}", st.error().Text()));
    }
  } else {
    std::error_code ec;
    // A file that exists but cannot be opened fails the save. Treating it as absent would replace
    // its settings with only the new ones.
    if (fs::exists(file, ec)) return Failf("read plugin.json: cannot open {}", file.string());
  }
  nlohmann::json cfg = record.Config && record.Config->is_object() ? *record.Config : nlohmann::json::object();
  for (auto it = settings.begin(); it != settings.end(); ++it) cfg[it.key()] = it.value();
  TRY(ProtectKeys(cfg));
  record.Config = std::move(cfg);
  const std::string bytes = plugin::EncodePluginConfig(record);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.flush();
    // The stream is flushed first so that a late write error is seen here, before the rename
    // replaces the good file. The closing brace then closes the temporary file.
    if (!out) return Failf("write tmp plugin.json: cannot write {}", tmp.string());
  }
  fs::rename(tmp, file, ec);
  if (ec) return Failf("rename tmp to plugin.json: {}", ec.message());
  if (auto log = Logger()) log->Info("[PluginContext] Config saved directly to plugin.json (remote mode)");
  return Ok();
}

Result<std::string> PluginContext::TriggerHook(std::string_view event, std::string_view body) {
  if (!host_) return Failf("no hook transport available for event {}", event);
  return host_->TriggerHookContext(Context::Background(), event, body);
}

Status PluginContext::PushFileChunks(const std::string& file_id, const std::string& path,
                                     std::vector<foundation::ChunkRecord> chunks) {
  // Tested before the host, so an empty list succeeds even in a context without one.
  if (chunks.empty()) return Ok();
  if (!host_) return Fail("chunk sink unavailable");
  return host_->PublishFileChunks(file_id, path, std::move(chunks));
}

Status PluginContext::PushIndexProgress(const foundation::IndexProgressEvent& event) {
  if (!host_) return Fail("index progress sink unavailable");
  return host_->PublishIndexProgress(event);
}

Result<plugin::IndexSnapshot> PluginContext::ExportIndexSnapshot(const std::string& destination) {
  if (!host_) return Fail("index snapshotter unavailable");
  return host_->ExportIndexSnapshot(destination);
}

}  // namespace pelora::plugin_services
