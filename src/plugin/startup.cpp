/*
 * Brings the plugins folder into a running state at host start. Run first clears leftovers of
 * earlier installs and prunes the trash, then walks the remaining folders in name order and turns
 * each into a config record, which is registered either as a window plugin or as a child process.
 * Records come from the config manager, or are built from the built-in catalogue when only a
 * program is found. A folder that fails is logged and the walk goes on. Process plugins report
 * their end back here, where their hooks are removed and an unexpected end marks the registry row
 * as failed.
 */
#include "plugin/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "plugin/hook_manager.h"
#include "plugin/host_tasks.h"
#include "plugin/lifecycle.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"
#include "plugin/supervisor.h"
#include "plugin/tables.h"
#include "plugin/window_plugins.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;

const BuiltinPlugin* GetStoreItem(std::string_view id) {
  for (const auto& item : kBuiltinCatalogue) {
    if (id == item.ID) return &item;
  }
  return nullptr;
}

// Empty both for an id outside the catalogue and for an item that is no alias, so callers need
// only test for empty.
std::string GetAliasTarget(std::string_view id) {
  const auto* item = GetStoreItem(id);
  return item ? std::string(item->AliasOf) : "";
}

// Uses lstat, so a symbolic link answers its own time and not its target's; nullopt when the entry
// cannot be examined.
std::optional<WallTime> ModTime(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The folder names of the plugins root, in ascending byte order; an error when it cannot be listed.
Result<std::vector<std::string>> Folders(const std::string& root) {
  std::error_code ec;
  std::vector<std::string> out;
  fs::directory_iterator it(root, ec);
  if (ec) return Failf("open {}: {}", root, ec.message());
  for (const auto& e : it) {
    std::error_code dec;
    // Follows links, so a link to a folder counts as one. An entry that cannot be examined answers
    // false and is left out.
    if (e.is_directory(dec)) out.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes plugins register in the same order at
  // each start.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Startup::Startup(std::string plugins_root, const HostOptions& options, Registry& registry, HookManager& hooks,
                 PluginConfigManager& config, HostTasks& tasks, Lifecycle& lifecycle, Supervisor& supervisor,
                 WindowPlugins& windows, std::shared_ptr<foundation::Logger> logger)
    : plugins_root_(std::move(plugins_root)),
      options_(options),
      registry_(registry),
      hooks_(hooks),
      config_(config),
      tasks_(tasks),
      lifecycle_(lifecycle),
      supervisor_(supervisor),
      windows_(windows),
      logger_(std::move(logger)) {}

void Startup::Run() {
  if (logger_) logger_->Infof("[Plugin] Initializing plugin manager...");
  if (tasks_.ShuttingDown()) return;
  // Runs before discovery, so the folder list read there no longer holds the residue removed here.
  sweepResidue();
  // Each plugin's start rewrites its plugin.json; the flushes run beside the next plugins' starts
  // and are all on disk before the start is reported done.
  config_.BeginDeferredSyncs();
  discoverAndRegister();
  // Reached on the early returns of discoverAndRegister too, so the deferred writes begun above
  // are always closed off.
  if (auto st = config_.EndDeferredSyncs(); !st && logger_) {
    logger_->Warnf("[Plugin] Failed to persist plugin configs written during start-up: {}", st.error());
  }
  if (logger_) {
    logger_->Infof("[Plugin] Builtin plugins available in store (not pre-registered, waiting for user install)");
    logger_->Infof("[Plugin] Plugin manager initialized");
  }
}

void Startup::sweepResidue() {
  auto folders = Folders(plugins_root_);
  if (!folders) {
    if (logger_) logger_->Warnf("[Plugin] Failed to read plugins dir for sweep: {}", folders.error());
    return;
  }
  for (const auto& name : *folders) {
    if (EndsWith(name, ".tmp") || EndsWith(name, ".old")) {
      const fs::path dir = fs::path(plugins_root_) / name;
      if (logger_) logger_->Infof("[Plugin] Sweeping stale residue dir {}", name);
      std::error_code ec;
      // A removal can fail for a passing reason, so it is tried up to residue_tries times with a
      // pause after each failure. What still remains is only logged, and discovery skips these
      // suffixes anyway.
      for (int attempt = 0; attempt < options_.residue_tries; ++attempt) {
        ec.clear();
        fs::remove_all(dir, ec);
        if (!ec) break;
        SleepFor(Context::Background(), RealClock(), options_.residue_pause);
      }
      if (ec && logger_) logger_->Warnf("[Plugin] Failed to remove stale residue {}: {}", name, ec.message());
    } else if (name == "_trash") {
      PruneTrash();
    }
  }
}

void Startup::PruneTrash() {
  const fs::path trash = fs::path(plugins_root_) / "_trash";
  std::error_code ec;
  fs::directory_iterator it(trash, ec);
  if (ec) return;
  struct Backup {
    fs::path path;
    WallTime mtime;
  };
  std::map<std::string, std::vector<Backup>> groups;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (!EndsWith(name, ".bak")) continue;
    const auto mtime = ModTime(e.path());
    // A backup without a readable time cannot be ranked or aged, so it stays.
    if (!mtime) continue;
    const size_t us = name.rfind('_');
    // Cuts the name at its last underscore, so backups of one plugin share a group:
    // "my_tool_1700000000.bak" goes to "my_tool". A name without an underscore, or with its only
    // one in front, forms its own group.
    const std::string group = us == std::string::npos || us == 0 ? name : name.substr(0, us);
    groups[group].push_back({e.path(), *mtime});
  }
  const WallTime now = tasks_.clock().Now();
  for (auto& [group, backups] : groups) {
    // Newest first, so the index below is the backup's rank within its group.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.mtime > b.mtime; });
    for (size_t i = 0; i < backups.size(); ++i) {
      const Duration age = now - backups[i].mtime;
      const bool expired = age > options_.trash_max_age;
      // Both limits apply: with trash_keep at 3, ranks 0 to 2 stay while young enough and the
      // fourth goes as "over count (4/3)". An expired backup goes even when it is the newest; an
      // age exactly at the limit is not expired.
      if (!expired && i < options_.trash_keep) continue;
      const std::string reason =
          expired ? fmt::format("expired (age={})", format::FormatDuration(std::chrono::round<hours>(age)))
                  : fmt::format("over count ({}/{})", i + 1, options_.trash_keep);
      if (logger_) logger_->Infof("[Plugin] Trash cleanup: removing backup {}, reason={}", backups[i].path.string(), reason);
      std::error_code rec;
      fs::remove_all(backups[i].path, rec);
      if (rec && logger_) logger_->Warnf("[Plugin] Failed to remove trash backup {}: {}", backups[i].path.string(), rec.message());
    }
  }
}

std::optional<PluginConfigFile> Startup::autoDiscover(const std::string& id) {
  const fs::path dir = fs::path(plugins_root_) / id;
  std::error_code ec;
  // Either program name is enough. A path that cannot be examined counts as absent, since the
  // error code is not looked at.
  if (!fs::is_regular_file(dir / (id + "-plugin"), ec) && !fs::is_regular_file(dir / "vector-plugin", ec)) {
    return std::nullopt;
  }
  const BuiltinPlugin* item = GetStoreItem(id);
  // The catalogue supplies the whole record, so a program without an entry cannot be registered;
  // an alias entry is refused as well.
  if (!item || !item->AliasOf.empty()) {
    if (logger_) logger_->Debugf("[Plugin] Discovered binary for {} but no store item, skipping auto-registration", id);
    return std::nullopt;
  }
  if (logger_) logger_->Infof("[Plugin] Auto-discovering plugin from binary: {}", id);
  lifecycle_.EnsurePluginDirs(id);
  PluginConfigFile rec;
  rec.ID = item->ID;
  rec.Name = item->Name;
  rec.Version = item->Version;
  rec.Description = item->Description;
  rec.Author = item->Author;
  rec.Category = item->Category;
  if (!item->DependsOn.empty()) rec.Dependencies = {std::string(item->DependsOn)};
  rec.UIComponent = item->UIComponent;
  // A program merely found on disk is registered but not started: RegisterPluginByType loads
  // enabled records only.
  rec.Enabled = false;
  rec.Config = nlohmann::json::object();
  return rec;
}

void Startup::discoverAndRegister() {
  auto folders = Folders(plugins_root_);
  if (!folders) {
    if (logger_) logger_->Warnf("[Plugin] Failed to read plugins directory: {}", folders.error());
    return;
  }
  // Not fatal: recordOf still tries to load each folder's config by itself.
  if (auto all = config_.LoadAll(); !all && logger_) {
    logger_->Warnf("[Plugin] Failed to load plugin configs: {}", all.error());
  }
  for (const auto& name : *folders) {
    // Checked per folder because starting one plugin can take long; a shutdown then stops the walk
    // before the next.
    if (tasks_.ShuttingDown()) return;
    if (EndsWith(name, ".tmp") || EndsWith(name, ".old") || EndsWith(name, ".bak") || name == "_trash") continue;
    // Comes before any record is read, so an alias folder is retired and never registered.
    if (const std::string target = GetAliasTarget(name); !target.empty()) {
      retireAlias(name, target);
      continue;
    }
    if (name.starts_with("_")) continue;
    if (auto record = recordOf(name)) (void)RegisterPluginByType(*record);  // logged per plugin
  }
}

void Startup::retireAlias(const std::string& name, const std::string& target) {
  // Moved into the trash rather than deleted: whatever the folder holds stays for 7 days.
  if (logger_) logger_->Infof("[Plugin] Cleaning up alias config for {} (alias of {})", name, target);
  const fs::path trash = fs::path(plugins_root_) / "_trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  const auto unix_s = std::chrono::duration_cast<seconds>(tasks_.clock().Now().time_since_epoch()).count();
  // The name suits PruneTrash's grouping: "foo" retired at 1700000000 becomes "foo_1700000000.bak"
  // in group "foo". The error code is overwritten here, so a trash folder that could not be made
  // shows up as a failed move.
  fs::rename(fs::path(plugins_root_) / name, trash / fmt::format("{}_{}.bak", name, unix_s), ec);
  if (ec) {
    if (logger_) logger_->Warnf("[Plugin] Failed to move alias folder {} to trash: {}", name, ec.message());
    // The config record is kept with the folder, so the next start finds the alias again and
    // retries.
    return;
  }
  (void)config_.Delete(name);  // forgets the record; the folder is already gone
}

// Asks the config manager for a known record, then has it load the folder's config, and last
// builds one from the program found. A discovered record that cannot be saved is dropped.
std::optional<PluginConfigFile> Startup::recordOf(const std::string& name) {
  std::optional<PluginConfigFile> record = config_.GetConfig(name);
  if (!record) {
    if (auto loaded = config_.LoadConfig(name)) record = *loaded;
  }
  if (!record) {
    record = autoDiscover(name);
    if (!record) return std::nullopt;
    if (auto st = config_.Save(*record); !st) {
      if (logger_) logger_->Warnf("[Plugin] Failed to save auto-discovered config for {}: {}", name, st.error());
      return std::nullopt;
    }
  }
  // The folder name wins, because program and data paths are built from the id. Folder "foo"
  // holding id "bar" gets ID "foo" and InternalID "bar". A failed save is only logged, and the
  // aligned record still serves this run.
  if (record->ID != name) {
    if (logger_) logger_->Infof("[Plugin] Aligning config id {} to dir {}", format::Quote(record->ID), format::Quote(name));
    record->InternalID = record->ID;
    record->ID = name;
    if (auto st = config_.Save(*record); !st && logger_) {
      logger_->Warnf("[Plugin] Failed to persist aligned config for {}: {}", name, st.error());
    }
  }
  return record;
}

// An error means the registration itself failed. A plugin that registers but then fails to load or
// start is logged and still answers Ok, so it stays registered.
Status Startup::RegisterPluginByType(const PluginConfigFile& record) {
  if (record.UIMode == "window") {
    lifecycle_.EnsurePluginDirs(record.ID);
    if (auto st = windows_.RegisterAppPlugin(record); !st) {
      if (logger_) logger_->Warnf("[Plugin] Failed to register app plugin {}: {}", record.ID, st.error());
      return st;
    }
    if (logger_) logger_->Infof("[Plugin] Plugin {} registered as app-type (window, on-demand)", record.ID);
    if (record.Enabled && !tasks_.ShuttingDown() && windows_.IsAppPluginResident(record.ID)) {
      // Launched as a host task so the walk over the folders need not wait for it. The id is
      // copied because the record may be gone when the task runs.
      tasks_.Spawn([this, id = record.ID] {
        if (auto st = windows_.LaunchAppPlugin(id); !st && logger_) {
          logger_->Errorf("[Plugin] Failed to auto-start resident app plugin {}: {}", id, st.error());
        }
      });
    }
    return Ok();
  }
  lifecycle_.EnsurePluginDirs(record.ID);
  if (auto r = RegisterRemotePlugin(record); !r) {
    if (logger_) logger_->Warnf("[Plugin] Failed to register remote plugin {}: {}", record.ID, r.error());
    return Fail(r.error());
  }
  if (logger_) logger_->Infof("[Plugin] Plugin {} registered as remote (isolated process)", record.ID);
  if (record.Enabled && !tasks_.ShuttingDown()) {
    if (auto st = lifecycle_.LoadPlugin(record.ID); !st) {
      if (logger_) logger_->Warnf("[Plugin] Failed to load remote plugin {}: {}", record.ID, st.error());
    } else if (auto started = lifecycle_.StartLoadedPlugin(record.ID); !started) {
      if (logger_) logger_->Warnf("[Plugin] Failed to start remote plugin {}: {}", record.ID, started.error());
    }
  }
  return Ok();
}

Result<std::shared_ptr<RemotePlugin>> Startup::RegisterRemotePlugin(const PluginConfigFile& record) {
  // One record shared by the plugin and its registry row, so what the init reply overwrites is
  // seen through both.
  auto info = std::make_shared<SharedPluginInfo>(PluginInfoFromConfig(record));
  auto plugin = RemotePlugin::NewRemotePlugin(info, plugins_root_, logger_, options_.process);
  // Both callbacks are set before the plugin is registered, so no start can precede them. They
  // hold a plain pointer to this object, which must therefore outlive the plugin's last callback;
  // EndProcessAndThreads gives an owner that point.
  plugin->SetOnExit([this](const std::string& id, bool requested) { onPluginExit(id, requested); });
  plugin->SetOnCrash([this](const std::string& id, int64_t code) { supervisor_.HandlePluginCrashExit(id, code); });
  if (auto st = registry_.Register(plugin, info); !st) return Fail(Wrap(st.error(), "register remote plugin"));
  if (logger_) logger_->Infof("[Plugin] Remote plugin registered: {} v{} (isolated)", record.Name, record.Version);
  return plugin;
}

// Called on the exit monitor's thread or a hook caller's, without the plugin's lock. Hooks go
// first in either case, so events stop being forwarded to a process that has ended. A requested
// exit leaves the registry state untouched.
void Startup::onPluginExit(const std::string& id, bool requested) {
  hooks_.UnregisterPluginHooks(id);
  if (requested) {
    if (logger_) logger_->Infof("[Plugin] Plugin process exited on request: {}", id);
  } else {
    registry_.SetStateWithReason(id, search::PluginState::kError, "process exited");
    if (logger_) logger_->Errorf("[Plugin] Plugin process exited unexpectedly: {}", id);
  }
}

}  // namespace pelora::plugin
