/*
 * Moves whole plugin folders around on disk so that an upgrade keeps user data and can be undone.
 * Folders change place by rename and single files by copy, with disk work going through the shared
 * swapper and registration changes through the host. After an upgrade, data has to be carried out
 * of "<key>.bak" before that folder is archived, because the carry-over looks for it under that
 * name. Rollback runs the other way: it parks the current folder, puts a backup in its place, then
 * registers and loads it. Carry-over mostly logs failures and goes on, while rollback stops at the
 * first failed rename, registration or load.
 */
#include "market/marketplace_rollback.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "market/path_checks.h"

namespace pelora::market {

namespace fs = std::filesystem;

namespace {

// Exact, case-sensitive match. restoreUnlistedDirs uses it to leave these names to its callers,
// which handle them with their own rules.
bool isPreserved(std::string_view name) {
  return std::find(kPreservedUserDataDirs.begin(), kPreservedUserDataDirs.end(), name) != kPreservedUserDataDirs.end();
}

// Names of the entries of `dir` in name order; empty when it cannot be read.
std::vector<std::string> listNames(const std::string& dir) {
  // The names are collected before the caller acts on them, so entries can be renamed out of the
  // folder without disturbing a running iteration.
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep a read failure from throwing. An error part way ends the loop,
  // and the names found so far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the order of moves, and the choice among equally
  // old backups, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The swapper is held by reference and the host by plain pointer. Neither is owned, so both must
// outlive this object.
PluginUpgradeFolders::PluginUpgradeFolders(std::string plugins_dir, PluginSwapper& swapper, PluginLifecycle* host)
    : plugins_dir_(paths::Clean(plugins_dir)), swapper_(swapper), host_(host) {}

// The suffixes ".bak", ".old" and ".leftover" are appended to this path, so those folders are
// siblings of the plugin's own: key "foo" gives "foo" and "foo.bak" in the plugins folder.
std::string PluginUpgradeFolders::pluginDir(std::string_view key) const { return paths::Join(plugins_dir_, key); }

// False also for a missing path, something that is not a folder, or a folder that cannot be read.
// A caller may therefore delete on true, but must not take false as proof that there is data.
bool PluginUpgradeFolders::dirIsEmpty(const std::string& dir) const {
  std::error_code ec;
  return IsDirNoFollow(dir) && fs::is_empty(dir, ec) && !ec;
}

Status PluginUpgradeFolders::restorePluginUserData(std::string_view key) {
  auto* log = swapper_.logger();
  const std::string dir = pluginDir(key);
  const std::string backup = dir + ".bak";
  if (!IsDirNoFollow(backup)) {
    if (log) log->Infof("[Marketplace] No backup dir for {}, skip user data restore", key);
    return Ok();
  }
  const auto& o = swapper_.options();
  for (std::string_view name : kPreservedUserDataDirs) {
    const std::string from = paths::Join(backup, name);
    const std::string to = paths::Join(dir, name);
    // Whatever the new copy already has under this name wins, even an empty folder.
    // migrateUserDataDir differs on that point.
    if (!IsDirNoFollow(from) || ExistsNoFollow(to)) continue;
    // A failure here ends the whole carry-over, and folders already moved stay moved. A repeated
    // call skips those, since they are gone from the backup, and resumes with the rest.
    if (auto st = swapper_.renameDirRetry(from, to, o.cleanup_tries, o.cleanup_pause); !st) {
      return Fail(Error::WithCause(fmt::format("迁移 {} 失败: {}", name, st.error().Text()), st.error()));
    }
    if (log) log->Infof("[Marketplace] Restored user data {} for {}", name, key);
  }
  restoreUnlistedDirs(backup, dir);
  for (const std::string& name : listNames(backup)) {
    const std::string from = paths::Join(backup, name);
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link is not taken for a regular file and is
    // skipped, as are folders.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string to = paths::Join(dir, name);
    // Files shipped with the new version must not be replaced by old ones. With "plugin.json" and
    // "state.db" in the backup and only "plugin.json" in the new copy, just "state.db" is copied.
    if (ExistsNoFollow(to)) continue;
    // Copying leaves the file in the backup as well, so the folder archived later still has it. A
    // failure is only logged and the result stays Ok.
    if (auto c = swapper_.copyFileRetry(from, to, o.cleanup_tries, o.cleanup_pause); !c) {
      if (log) log->Warnf("[Marketplace] Failed to restore runtime file {} for {}: {}", name, key, c.error().Text());
    } else if (log) {
      log->Infof("[Marketplace] Restored runtime file {} for {}", name, key);
    }
  }
  return Ok();
}

void PluginUpgradeFolders::restoreUnlistedDirs(const std::string& from, const std::string& to) {
  auto* log = swapper_.logger();
  const auto& o = swapper_.options();
  for (const std::string& name : listNames(from)) {
    const std::string src = paths::Join(from, name);
    // Nothing is merged: when the target has any entry of that name, the source folder stays where
    // it is.
    if (isPreserved(name) || !IsDirNoFollow(src) || ExistsNoFollow(paths::Join(to, name))) continue;
    if (auto st = swapper_.renameDirRetry(src, paths::Join(to, name), o.cleanup_tries, o.cleanup_pause); !st) {
      if (log) log->Warnf("[Marketplace] Failed to restore unlisted dir {}: {}", name, st.error().Text());
    } else if (log) {
      log->Infof("[Marketplace] Restored unlisted user data dir {} (fallback)", name);
    }
  }
}

void PluginUpgradeFolders::migrateUserDataDir(const std::string& from, const std::string& to) {
  if (!IsDirNoFollow(from)) return;
  auto* log = swapper_.logger();
  const auto& o = swapper_.options();
  for (std::string_view name : kPreservedUserDataDirs) {
    const std::string src = paths::Join(from, name);
    const std::string dst = paths::Join(to, name);
    if (!IsDirNoFollow(src)) continue;
    // The pipeline makes empty "model", "plugin_config" and "runtime_cache" folders before the fold;
    // such an empty folder gives way to the duplicate's data instead of shadowing it.
    if (ExistsNoFollow(dst)) {
      // Replacing pays off only when the target is empty and the source is not. A target with
      // data, or one that cannot be read, is kept, and two empty folders are left alone.
      if (!dirIsEmpty(dst) || dirIsEmpty(src)) continue;
      // If the empty target cannot be removed, the source stays in the duplicate's folder, where
      // cleanupDuplicateRegistrations finds it and sets it aside.
      if (auto st = swapper_.disk().RemoveAll(dst); !st) {
        if (log) log->Warnf("[Marketplace] Failed to migrate user data dir {}: {}", name, st.error().Text());
        continue;
      }
    }
    if (auto st = swapper_.renameDirRetry(src, dst, o.cleanup_tries, o.cleanup_pause); !st) {
      if (log) log->Warnf("[Marketplace] Failed to migrate user data dir {}: {}", name, st.error().Text());
    } else if (log) {
      log->Infof("[Marketplace] Migrated user data dir {} from duplicate plugin dir", name);
    }
  }
  restoreUnlistedDirs(from, to);
  for (const std::string& name : listNames(from)) {
    const std::string src = paths::Join(from, name);
    struct stat st{};
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string dst = paths::Join(to, name);
    if (ExistsNoFollow(dst)) continue;
    if (auto c = swapper_.copyFileRetry(src, dst, o.cleanup_tries, o.cleanup_pause); !c) {
      if (log) log->Warnf("[Marketplace] Failed to migrate runtime file {}: {}", name, c.error().Text());
    } else if (log) {
      log->Infof("[Marketplace] Migrated runtime file {} from duplicate plugin dir", name);
    }
  }
}

void PluginUpgradeFolders::archivePluginBackup(std::string_view key) {
  auto* log = swapper_.logger();
  const std::string backup = pluginDir(key) + ".bak";
  if (!IsDirNoFollow(backup)) return;
  const std::string trash = paths::Join(plugins_dir_, "_trash");
  // An existing "_trash" is the normal case after the first archiving. Other errors leave the
  // backup in place, where RollbackPlugin still looks first.
  if (::mkdir(trash.c_str(), 0755) != 0 && errno != EEXIST) {
    if (log) log->Warnf("[Marketplace] Failed to create trash dir: mkdir {}: {}", trash, std::strerror(errno));
    return;
  }
  auto archived = swapper_.archiveIntoTrash(plugins_dir_, std::string(key), backup);
  if (!archived) {
    if (log) log->Warnf("[Marketplace] Failed to archive backup {} to trash: {}", backup, archived.error().Text());
    return;
  }
  if (log) log->Infof("[Marketplace] Archived plugin {} backup to trash: {}", key, *archived);
  // Pruning follows a successful archiving only, and is skipped when there is no host.
  if (host_) host_->cleanTrashDir();
}

std::string PluginUpgradeFolders::latestTrashBackup(std::string_view key) const {
  const std::string trash = paths::Join(plugins_dir_, "_trash");
  const std::string prefix = std::string(key) + "_";
  std::string best;
  struct timespec best_time{};
  for (const std::string& name : listNames(trash)) {
    if (!name.starts_with(prefix) || !name.ends_with(".bak")) continue;
    const std::string p = paths::Join(trash, name);
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) continue;
    const auto& t = st.st_mtim;
    // The first match is taken whatever its time, later ones only when strictly newer. Nanoseconds
    // decide within one second: 100 s + 7 ns beats 100 s + 5 ns, while an equal time keeps the
    // earlier name.
    if (best.empty() || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
      best = p;
      best_time = t;
    }
  }
  return best;
}

void PluginUpgradeFolders::cleanupDuplicateRegistrations(std::string_view package_id, std::string_view key) {
  // An empty package id must stop here: it would equal the empty InternalID of records that carry
  // none, and unrelated plugins would be uninstalled.
  if (package_id.empty() || package_id == key || host_ == nullptr) return;
  auto* log = swapper_.logger();
  // The list is returned by value, so uninstalling inside the loop does not disturb the iteration.
  for (const auto& r : host_->ListRegistered()) {
    // The upgraded plugin itself may carry the package id and must survive. For key "asr" and
    // package "p1", a record "p1" or one with InternalID "p1" is folded, but "asr" is not.
    if (r.ID == key || (r.ID != package_id && r.InternalID != package_id)) continue;
    if (log) log->Warnf("[Marketplace] Cleaning up duplicate registration {} (same plugin as {})", r.ID, key);
    const std::string dup_dir = pluginDir(r.ID);
    // Has to come before the uninstall below, which is told not to keep data.
    migrateUserDataDir(dup_dir, pluginDir(key));
    // What could not be moved (the key already holds data of that name) is archived rather than
    // deleted with the duplicate's folder.
    std::vector<std::string> left;
    for (std::string_view name : kPreservedUserDataDirs) {
      const std::string p = paths::Join(dup_dir, name);
      if (IsDirNoFollow(p) && !dirIsEmpty(p)) left.emplace_back(name);
    }
    if (!left.empty()) {
      // Gathers the remaining folders under one sibling folder, so that they enter the trash as a
      // single entry.
      const std::string holder = dup_dir + ".leftover";
      std::error_code ec;
      fs::create_directories(holder, ec);
      for (const auto& name : left) (void)swapper_.disk().Rename(paths::Join(dup_dir, name), paths::Join(holder, name));
      auto archived = swapper_.archiveIntoTrash(plugins_dir_, r.ID, holder);
      if (!archived) {
        if (log) log->Warnf("[Marketplace] Failed to archive duplicate data of {}: {}", r.ID, archived.error().Text());
      } else if (log) {
        log->Warnf("[Marketplace] Archived duplicate data of {} to trash: {}", r.ID, *archived);
      }
    }
    // The second argument is keep_data. A failure is logged and the next duplicate is still
    // handled.
    if (auto st = host_->UninstallPlugin(r.ID, false); !st) {
      if (log) log->Warnf("[Marketplace] Failed to cleanup duplicate {}: {}", r.ID, st.error().Text());
    }
  }
}

// Until the first rename nothing on disk changes except a leftover ".old" folder, but a running
// plugin has been stopped by then.
Status PluginUpgradeFolders::RollbackPlugin(std::string_view id) {
  auto* log = swapper_.logger();
  if (log) log->Infof("[Plugin] Rolling back plugin: {}", id);
  // Without a host the key is empty and the call ends as "not installed", so host_ can be used
  // unchecked from here on.
  std::optional<std::string> key = host_ ? host_->ResolveKey(id) : std::nullopt;
  if (!key) return Failf("插件 {} 未安装", id);
  // A failed stop does not end the rollback, and the context is released either way.
  if (host_->IsRunning(*key)) {
    if (auto st = host_->StopLoadedPlugin(*key); !st && log) {
      log->Warnf("[Plugin] Failed to stop plugin {} during rollback: {}", *key, st.error().Text());
    }
    host_->releasePluginContext(*key);
  }
  const std::string dir = pluginDir(*key);
  std::string source = dir + ".bak";
  // The untouched ".bak" takes precedence; the trash is searched only when no such folder exists.
  if (!IsDirNoFollow(source)) {
    source = latestTrashBackup(*key);
    if (source.empty()) return Fail("没有可用的备份版本，无法回滚");
    if (log) log->Infof("[Plugin] Using trash backup for rollback: {}", source);
  }
  const std::string parking = dir + ".old";
  auto& disk = swapper_.disk();
  // A parking folder that cannot go makes the rename below fail, which is reported.
  (void)disk.RemoveAll(parking);
  // The current version is moved aside rather than deleted, which frees the name for the backup
  // and allows the steps below to put it back.
  if (auto st = disk.Rename(dir, parking); !st) {
    return Fail(Error::WithCause("备份当前版本失败: " + st.error().Text(), st.error()));
  }
  if (auto st = disk.Rename(source, dir); !st) {
    // Best effort to put the current version back; the failure reported is the restore's.
    (void)disk.Rename(parking, dir);
    return Fail(Error::WithCause("恢复备份版本失败: " + st.error().Text(), st.error()));
  }
  // Done after both renames, so a failed swap leaves the registration as it was, and before
  // registering the restored copy under the same key.
  host_->UnregisterPlugin(*key);
  auto cfg = host_->LoadConfig(dir);
  // Both an error and a plain false count as failure. The undo runs in reverse order, because the
  // backup must leave the plugin folder before the parked version can return.
  if (!cfg || !*cfg) {
    // Best effort to undo the swap; the failure reported is the load's.
    (void)disk.Rename(dir, source);
    (void)disk.Rename(parking, dir);
    // A plain false carries no error to wrap, so one is made for the message.
    Error cause = cfg ? Error::New("plugin.json: no plugin") : cfg.error();
    return Fail(Error::WithCause("回滚后找不到插件配置: " + cause.Text(), cause));
  }
  // From here on a failure is returned without moving the folders back.
  if (auto st = host_->registerPluginByType(dir); !st) {
    return Fail(Error::WithCause("回滚注册失败: " + st.error().Text(), st.error()));
  }
  if (auto st = host_->LoadPlugin(*key); !st) {
    return Fail(Error::WithCause("回滚加载失败: " + st.error().Text(), st.error()));
  }
  // Reached only after a successful load, so a failed rollback keeps the count.
  host_->ResetCrashCount(*key);
  if (log) log->Infof("[Plugin] Plugin {} rolled back to backup version successfully", *key);
  return Ok();
}

}  // namespace pelora::market
