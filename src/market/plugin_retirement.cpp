// Retired plugin data: the costly folders of an uninstalled plugin kept in "_retired", listed,
// restored into a reinstalled plugin or discarded.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "market/path_checks.h"
#include "market/plugin_store.h"
#include "plugin/manager.h"
#include "plugin/tables.h"

namespace pelora::market {

namespace fs = std::filesystem;

// A name without a readable stamp gives "" rather than an error, so such an entry can still be
// listed, with an empty time.
std::string parseRetiredStamp(std::string_view entry_name) {
  return plugin::RetiredFolderTime(entry_name).value_or("");
}

namespace {

// Entry names of `dir` in name order; an error when it cannot be listed.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::New(ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::New(ec.message()));
    out.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order. The sort gives CheckRetiredData its name order, and
  // RestoreRetiredData relies on that order when it takes the last entry.
  std::sort(out.begin(), out.end());
  return out;
}

// Formats in the machine's local time zone. The cast is needed because to_time_t takes the system
// clock's own duration. The longer format used here yields 19 characters, so it fits the buffer
// with its terminator.
std::string localTime(WallTime t, const char* format) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Restore and discard failures share the uninstall code. The cause stays attached beside the text,
// so the original error is still in the chain.
Error coded10109(std::string text, const Error& cause) {
  return foundation::WrapWithCode(Error::WithCause(std::move(text), cause), foundation::ErrPluginUninstallFail);
}

}  // namespace

std::string PluginStore::retiredRoot() const { return paths::Join(host_->GetPluginsDir(), "_retired"); }

// Renames up to move_tries times and returns the last error if none succeeds. The pause falls
// between attempts and not after the final one: the default 10 tries with 500 ms wait at most 9
// times, 4.5 seconds in total. move_tries must be at least 1, because the status starts as Ok and
// is set by an attempt.
Status PluginStore::moveDirRetry(const std::string& from, const std::string& to) {
  Status st = Ok();
  for (int attempt = 1; attempt <= options_.move_tries; ++attempt) {
    st = disk_.Rename(from, to);
    if (st) return st;
    if (attempt < options_.move_tries) pause(options_.move_pause);
  }
  return st;
}

// Creates the entry first, then ends leftover processes, moves the data folders one by one and
// finally writes a small record beside them. A failed move undoes the earlier ones, while a failed
// record is just logged, since by then the data is already kept.
Result<PluginStore::Retired> PluginStore::retirePluginData(std::string_view id_in) {
  const std::string id(id_in);
  const std::string dir = pluginDir(id);
  // Read once, so the stamp in the folder name and retired_at in the record describe the same
  // moment.
  const WallTime now = clock_.Now();
  const std::string stamp = localTime(now, "%Y%m%d_%H%M%S");
  const std::string root = retiredRoot();
  std::string entry = paths::Join(root, fmt::format("{}_{}", id, stamp));
  // The stamp is precise to the second, so a second retirement within it finds the name taken:
  // "demo_<stamp>" is followed by "demo_<stamp>_2". A dangling link counts as taken too.
  for (int n = 2; ExistsNoFollow(entry); ++n) entry = paths::Join(root, fmt::format("{}_{}_{}", id, stamp, n));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!ec) fs::create_directory(entry, ec);
  if (ec) {
    if (logger_) logger_->Errorf("[Plugin] Failed to create retired dir for {}: {}", id, ec.message());
    return Fail(Error::WithCause(fmt::format("create retired dir: {}", ec.message()), Error::New(ec.message())));
  }
  ::chmod(entry.c_str(), 0755);

  // Must come before the moves: a process still running from the plugin's folder could hold or
  // write the very data being moved.
  killLeftovers(id);

  Retired out;
  out.Dir = entry;
  for (auto name_view : kRetirableDataDirs) {
    const std::string name(name_view);
    const std::string from = paths::Join(dir, name);
    if (!IsDirNoFollow(from)) continue;
    if (auto st = moveDirRetry(from, paths::Join(entry, name)); !st) {
      if (logger_) logger_->Errorf("[Plugin] Failed to retire {} for plugin {}: {}", name, id, st.error());
      // Items holds just the folders moved so far. If the second move fails, the first folder goes
      // back; if the first one fails, Items is empty and the rollback returns at once, which
      // leaves the empty entry to be removed here. fs::remove does not delete a folder with
      // contents, so data that could not be put back stays in the entry.
      rollbackRetiredData(id, entry, out.Items);
      std::error_code rec;
      if (out.Items.empty() || fs::is_empty(entry, rec)) fs::remove(entry, rec);
      return Fail(Wrap(st.error(), fmt::format("retire {}", name)));
    }
    out.Items.push_back(name);
  }
  if (out.Items.empty()) {
    fs::remove(entry, ec);
    return Retired{};
  }

  std::string internal_id;
  if (auto rec = host_->GetConfigManager().GetConfig(id)) internal_id = rec->InternalID;
  // Listing and ownership checks go by folder names and do not read this record, which is why a
  // failure to write it is a warning and the retirement still succeeds.
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  json::Put(meta, "plugin_id", id);
  json::Put(meta, "internal_id", internal_id);
  json::Put(meta, "retired_at", localTime(now, "%Y-%m-%d %H:%M:%S"));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : out.Items) items.push_back(i);
  json::PutValue(meta, "items", std::move(items));
  const std::string meta_path = paths::Join(entry, "_retired_meta.json");
  if (FILE* f = std::fopen(meta_path.c_str(), "wb")) {
    const std::string text = json::DumpIndent(meta, "  ");
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the condition so that the file is closed after a short write as well.
    // It also flushes buffered data, so it can fail even when fwrite reported every byte.
    if (std::fclose(f) != 0 || !ok) {
      if (logger_) logger_->Warnf("[Plugin] write retired meta for {} failed: {}", id, "short write");
    }
    ::chmod(meta_path.c_str(), 0644);
  } else if (logger_) {
    logger_->Warnf("[Plugin] write retired meta for {} failed: {}", id, std::strerror(errno));
  }
  if (logger_) logger_->Infof("[Plugin] Retired data for {} -> {}: [{}]", id, entry, fmt::join(out.Items, " "));
  return out;
}

// Stops at the first folder that cannot be moved back; that one and those after it remain in the
// entry, whose path is logged.
void PluginStore::rollbackRetiredData(std::string_view id, const std::string& entry,
                                      const std::vector<std::string>& items) {
  if (entry.empty() || items.empty()) return;
  const std::string dir = pluginDir(id);
  for (const auto& name : items) {
    if (auto st = moveDirRetry(paths::Join(entry, name), paths::Join(dir, name)); !st) {
      if (logger_) logger_->Errorf("[Plugin] Rollback retired {} for {} failed: {} (kept in {})", name, id, st.error(), entry);
      return;
    }
  }
  std::error_code ec;
  // Removed only when empty, as it is when a retirement fails before its record is written.
  if (fs::is_empty(entry, ec) && !ec) fs::remove(entry, ec);
}

// Collects the names under which the plugin's data may have been retired: the key, then the
// package id and the internal id if registered. The record's id takes precedence over the loaded
// plugin's. Empty and repeated names are dropped, so key "demo" with id "demo" and internal id
// "x1" gives "demo", "x1".
std::vector<std::string> PluginStore::retiredAliases(std::string_view key) {
  std::vector<std::string> out{std::string(key)};
  if (auto e = host_->GetRegistry().Get(key)) {
    std::string id = e->Plugin ? e->Plugin->ID() : "";
    std::string internal;
    if (e->Info) {
      const auto info = e->Info->Get();
      if (!info.ID.empty()) id = info.ID;
      internal = info.InternalID;
    }
    for (auto& a : {id, internal}) {
      if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

bool PluginStore::retiredEntryBelongsTo(const std::string& entry, const std::vector<std::string>& aliases) {
  const std::string name = paths::Base(entry);
  for (const auto& a : aliases) {
    if (name.starts_with(a + "_")) return true;
  }
  // When the name matches no alias, the contents decide: a data folder that the table ties to one
  // of the aliases makes the entry this plugin's.
  for (const auto& owner : plugin::kRetiredDataFolders) {
    if (!IsDirNoFollow(paths::Join(entry, owner.Folder))) continue;
    if (std::find(aliases.begin(), aliases.end(), owner.PluginID) != aliases.end()) return true;
  }
  return false;
}

Result<bool> PluginStore::HasRetirableData(std::string_view id) {
  const std::string key = host_->GetRegistry().ResolveKey(id);
  const std::string dir = pluginDir(key);
  for (auto name : kRetirableDataDirs) {
    auto entries = listDir(paths::Join(dir, name));
    // A folder that is missing or cannot be listed counts like an empty one, so the caller gets
    // false and not an error.
    if (entries && !entries->empty()) return true;
  }
  return false;
}

Result<std::vector<plugin::RetiredDataInfo>> PluginStore::CheckRetiredData(std::string_view id) {
  const std::string key = host_->GetRegistry().ResolveKey(id);
  const std::string root = retiredRoot();
  std::vector<plugin::RetiredDataInfo> out;
  if (!ExistsNoFollow(root)) return out;
  auto names = listDir(root);
  if (!names) return Fail(Wrap(names.error(), "read retired root"));
  const auto aliases = retiredAliases(key);
  for (const auto& name : *names) {
    const std::string entry = paths::Join(root, name);
    if (!IsDirNoFollow(entry) || !retiredEntryBelongsTo(entry, aliases)) continue;
    plugin::RetiredDataInfo info;
    for (auto item : kRetirableDataDirs) {
      if (IsDirNoFollow(paths::Join(entry, item))) info.Items.emplace_back(item);
    }
    // Without a data folder there is nothing to restore, so the entry is not offered.
    if (info.Items.empty()) continue;
    info.Dir = name;
    // The resolved key, not the name in the entry, so that a restore targets the folder of the
    // plugin as it is registered now.
    info.PluginID = key;
    info.RetiredAt = parseRetiredStamp(name);
    out.push_back(std::move(info));
  }
  return out;
}

Status PluginStore::RestoreRetiredData(std::string_view id) {
  const std::string key = host_->GetRegistry().ResolveKey(id);
  Busy busy(*this);
  // Claimed before the listing, so another run on this plugin cannot change its entries between
  // the check and the moves.
  if (!busy.Add({std::string(id), key})) return Fail(pluginBusyError());
  auto list = TRY(CheckRetiredData(id));
  if (list.empty()) return Fail(foundation::NewUserFacing(Error::New("未找到该插件的留存数据")));
  const auto& last = list.back();
  const std::string entry = paths::Join(retiredRoot(), last.Dir);
  const std::string dir = pluginDir(last.PluginID);
  for (const auto& item : last.Items) {
    const std::string dest = paths::Join(dir, item);
    if (ExistsNoFollow(dest)) {
      // Only a real, empty folder may be replaced. A file or a link at the destination becomes an
      // error here and is refused like a folder with contents.
      auto entries = IsDirNoFollow(dest) ? listDir(dest) : Result<std::vector<std::string>>(Fail("not a folder"));
      if (!entries || !entries->empty()) {
        return Fail(foundation::NewUserFacing(
            Errorf("插件目录已存在 {}，为防覆盖已停止恢复；请先卸载插件（不勾选保留）后再试", item)));
      }
      if (auto st = disk_.RemoveAll(dest); !st) {
        return Fail(coded10109(fmt::format("remove empty placeholder {}: {}", item, st.error().Text()), st.error()));
      }
    }
    // A failure leaves the folders already restored in place. A later call lists just those still
    // in the entry and so carries on with the rest.
    if (auto st = moveDirRetry(paths::Join(entry, item), dest); !st) {
      return Fail(coded10109(fmt::format("restore retired data {}: {}", item, st.error().Text()), st.error()));
    }
  }
  // The data is back by now, so a failed clean-up is logged and the restore still succeeds.
  if (auto st = disk_.RemoveAll(entry); !st && logger_) {
    logger_->Warnf("[Plugin] Failed to remove restored retired entry {}: {}", entry, st.error());
  }
  if (logger_) {
    logger_->Infof("[Plugin] Retired data restored for {} from {}: [{}]", last.PluginID, last.Dir,
                   fmt::join(last.Items, " "));
  }
  return Ok();
}

Status PluginStore::DiscardRetiredData(std::string_view id) {
  const std::string key = host_->GetRegistry().ResolveKey(id);
  Busy busy(*this);
  if (!busy.Add({std::string(id), key})) return Fail(pluginBusyError());
  const std::string root = retiredRoot();
  if (!ExistsNoFollow(root)) return Ok();
  auto names = listDir(root);
  if (!names) return Fail(Wrap(names.error(), "read retired root"));
  const auto aliases = retiredAliases(key);
  for (const auto& name : *names) {
    const std::string entry = paths::Join(root, name);
    // Unlike CheckRetiredData, this does not ask for a data folder, so an entry holding just its
    // record is removed too. The first failed removal ends the loop, with earlier entries already
    // gone.
    if (!IsDirNoFollow(entry) || !retiredEntryBelongsTo(entry, aliases)) continue;
    if (auto st = disk_.RemoveAll(entry); !st) {
      return Fail(coded10109(fmt::format("discard retired data {}: {}", name, st.error().Text()), st.error()));
    }
  }
  if (logger_) logger_->Infof("[Plugin] Retired data discarded for {}", key);
  return Ok();
}

}  // namespace pelora::market
