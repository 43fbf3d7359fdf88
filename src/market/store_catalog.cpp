// The store's catalogue cards, the variant rules, the install from a card and the uninstall.
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "market/marketplace_manager.h"
#include "market/plugin_store.h"
#include "plugin/manager.h"
#include "plugin/tables.h"

namespace pelora::market {

namespace fs = std::filesystem;

// ordered_json keeps insertion order, so the order of the calls below is the order of the keys in
// the output. The key "ui_component" carries UIConfig; the other keys follow their fields' names.
nlohmann::ordered_json ToJson(const StoreItem& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", s.ID);
  json::Put(j, "name", s.Name);
  json::Put(j, "version", s.Version);
  json::PutOmitEmpty(j, "latest_version", s.LatestVersion);
  json::Put(j, "description", s.Description);
  json::Put(j, "author", s.Author);
  json::Put(j, "category", s.Category);
  json::Put(j, "icon", s.Icon);
  json::PutOmitEmpty(j, "icon_url", s.IconURL);
  json::Put(j, "size_mb", s.SizeMB);
  json::Put(j, "is_builtin", s.IsBuiltin);
  json::Put(j, "installed", s.Installed);
  json::PutOmitEmpty(j, "ui_component", s.UIConfig);
  json::PutOmitEmpty(j, "alias_of", s.AliasOf);
  json::PutOmitEmpty(j, "dependencies", s.Dependencies);
  json::PutOmitEmpty(j, "price_type", s.PriceType);
  json::PutOmitEmpty(j, "price", s.Price);
  json::PutOmitEmpty(j, "original_price", s.OriginalPrice);
  json::PutOmitEmpty(j, "install_count", s.InstallCount);
  json::PutOmitEmpty(j, "is_top", s.IsTop);
  json::PutOmitEmpty(j, "is_official", s.IsOfficial);
  json::PutOmitEmpty(j, "is_recommend", s.IsRecommend);
  json::PutOmitEmpty(j, "is_hot", s.IsHot);
  json::PutOmitEmpty(j, "is_cloud", s.IsCloud);
  json::PutOmitEmpty(j, "variant", s.Variant);
  json::PutOmitEmpty(j, "variant_name", s.VariantName);
  json::PutOmitEmpty(j, "file_size", s.FileSize);
  json::PutOmitEmpty(j, "installed_variant", s.InstalledVariant);
  json::PutOmitEmpty(j, "ui_mode", s.UIMode);
  json::PutOmitEmpty(j, "auto_start", s.AutoStart);
  json::PutOmitEmpty(j, "default_resident", s.DefaultResident);
  // Window is dereferenced only when set. A card without one has no "window" key at all, rather
  // than a null.
  if (s.Window) json::PutValue(j, "window", plugin::ToJson(*s.Window));
  json::PutOmitEmpty(j, "icon_emoji", s.IconEmoji);
  return j;
}

// Expects the output of normalizeVariant: the comparison is exact, and everything except "lite",
// the empty string included, gets the label of the full variant.
std::string_view variantLabel(std::string_view normalized) { return normalized == "lite" ? "轻量版" : "全量版"; }

// Matches the market's category name exactly; an unknown or empty category gets the parcel. The
// views point at string literals, so they stay valid.
std::string_view categoryIcon(std::string_view category) {
  if (category == "AI/检索") return "🧠";
  if (category == "媒体管理") return "🖼️";
  if (category == "工具效率") return "🔧";
  if (category == "文件处理") return "📁";
  if (category == "界面美化") return "🎨";
  return "📦";
}

// Joins with exactly one slash at the seam: base "B//" with asset "img/a.png" or "/img/a.png"
// gives "B/img/a.png" both times. An asset that is already absolute ignores the base.
std::string resolveAssetURL(std::string_view base, std::string_view asset) {
  if (asset.empty()) return "";
  if (asset.starts_with("http://") || asset.starts_with("https://")) return std::string(asset);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base that is empty, or was nothing but slashes, leaves the asset relative as it came.
  if (base.empty()) return std::string(asset);
  if (asset.starts_with("/")) return fmt::format("{}{}", base, asset);
  return fmt::format("{}/{}", base, asset);
}

namespace {

// The normalised variant of an installed row ("full" without a descriptive record).
std::string installedVariant(const plugin::PluginEntry& e) {
  return e.Info ? normalizeVariant(e.Info->Get().Variant) : "full";
}

// What an installed copy is looked for by when its id does not find it: the built-in catalogue's id
// of the first row bearing that display name (empty if none), then the name as it stands after the
// legacy renames.
struct NameLookup {
  // Both members are views. `name` may still point into the string given to lookupByName, so a
  // NameLookup must not outlive that argument.
  std::string_view builtin_id;
  std::string_view name;
};

// The catalogue is searched with the name as given, before the renames; a legacy rename changes
// only the name that the last lookup step uses.
NameLookup lookupByName(std::string_view name) {
  NameLookup out{{}, name};
  for (const auto& row : plugin::kBuiltinCatalogue) {
    if (row.Name != name) continue;
    out.builtin_id = row.ID;
    break;
  }
  // Each row is compared with the original name, not with the result so far, so renames do not
  // chain: with A to B and B to C in the table, "A" gives "B".
  for (const auto& alias : plugin::kLegacyDisplayNames) {
    if (alias.Old == name) out.name = alias.Current;
  }
  return out;
}

}  // namespace

// Searches the live registry from the surest key to the weakest: the id, the built-in id that
// belongs to the name, then the display name. InstalledPlugins::Find takes the same steps over a
// snapshot; change both together, or the cards and the install check will disagree about what is
// installed.
std::optional<plugin::PluginEntry> PluginStore::findInstalledEntry(std::string_view id, std::string_view name) {
  auto& reg = host_->GetRegistry();
  if (!id.empty()) {
    // A miss is not final. The catalogue's ids are the market's numbers turned into text, such as
    // "42", and a local copy may be registered under another id, so the search goes on by name.
    if (auto e = reg.Get(id)) return e;
  }
  if (name.empty()) return std::nullopt;
  const NameLookup by = lookupByName(name);
  if (!by.builtin_id.empty()) {
    if (auto e = reg.Get(by.builtin_id)) return e;
  }
  // The first match in ListAll's order wins. Entries without a descriptive record have no name to
  // compare and are passed over.
  for (auto& e : reg.ListAll()) {
    if (e.Info && e.Info->Get().Name == by.name) return e;
  }
  return std::nullopt;
}

// Copies what the lookups need out of the entries, then indexes the copies, so that the catalogue
// can match each card without scanning the registry again. The indexes hold positions in rows_,
// which does not change after construction.
InstalledPlugins::InstalledPlugins(const std::vector<plugin::PluginEntry>& entries) {
  rows_.reserve(entries.size());
  for (const auto& e : entries) {
    Row r;
    // An entry without a plugin is indexed under "". Find tests its keys for empty before it looks
    // them up, so such a row can be found only by internal id or name.
    r.ID = e.Plugin ? e.Plugin->ID() : "";
    if (e.Info) {
      // The record is read once, so the fields below all belong to the same reading.
      const plugin::PluginInfo info = e.Info->Get();
      r.HasInfo = true;
      r.Name = info.Name;
      r.InternalID = info.InternalID;
      r.Variant = info.Variant;
      r.Version = info.Version;
    }
    rows_.push_back(std::move(r));
  }
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    // emplace keeps an existing key, so of two rows with the same id the earlier one stays.
    by_id_.emplace(r.ID, i);
    if (r.HasInfo) {
      // The registry scans its rows in id order for an internal id, so the lowest id wins.
      auto [it, fresh] = by_internal_id_.emplace(r.InternalID, i);
      // For example, with "b" registered before "a" and both holding internal id "x", the entry
      // first points at "b" and then moves to "a".
      if (!fresh && r.ID < rows_[it->second].ID) it->second = i;
      by_name_.emplace(r.Name, i);  // registration order: the first one stays
    }
  }
}

// A row's own id goes before another row's internal id when both equal the key. The pointer leads
// into rows_ and is valid only as long as this object.
const InstalledPlugins::Row* InstalledPlugins::get(std::string_view key) const {
  if (auto it = by_id_.find(key); it != by_id_.end()) return &rows_[it->second];
  if (auto it = by_internal_id_.find(key); it != by_internal_id_.end()) return &rows_[it->second];
  return nullptr;
}

const InstalledPlugins::Row* InstalledPlugins::Find(std::string_view id, std::string_view name) const {
  if (!id.empty()) {
    if (const Row* r = get(id)) return r;
  }
  if (name.empty()) return nullptr;
  const NameLookup by = lookupByName(name);
  if (!by.builtin_id.empty()) {
    if (const Row* r = get(by.builtin_id)) return r;
  }
  // Only rows with a descriptive record are in by_name_, which matches the test in
  // findInstalledEntry's scan.
  if (auto it = by_name_.find(by.name); it != by_name_.end()) return &rows_[it->second];
  return nullptr;
}

// Refuses only a change of variant. With the full variant installed, a request for "lite" fails
// with both labels in the message, while a request for "full" passes, as does a plugin that is not
// installed.
Status PluginStore::checkVariantConflict(std::string_view id, std::string_view name, std::string_view variant) {
  auto e = findInstalledEntry(id, name);
  if (!e) return Ok();
  const std::string have = installedVariant(*e);
  const std::string want = normalizeVariant(variant);
  if (have == want) return Ok();
  return Fail(foundation::NewUserFacing(
      Errorf("本地已安装该插件的{}，请先卸载当前版本后再安装{}", variantLabel(have), variantLabel(want))));
}

// An unconfigured market and a failed fetch both give an empty list and differ only in the log, so
// a caller cannot tell them from a market that has no plugins.
std::vector<StoreItem> PluginStore::GetStoreCatalog() {
  auto client = market_ ? market_->marketplaceClientOrNil() : nullptr;
  if (!client) {
    if (logger_) logger_->Debugf("[Store] Marketplace client not configured yet, store catalog empty");
    return {};
  }
  if (logger_) logger_->Infof("[Store] Fetching cloud catalog from marketplace");
  auto rows = client->FetchPluginList();
  if (!rows) {
    if (logger_) logger_->Warnf("[Store] Failed to fetch cloud catalog: {}", rows.error());
    return {};
  }
  const std::string base = market_->GetMarketplaceURL();
  // Taken once, after the network request: every card is judged against the same state, and that
  // state is not older than the wait for the reply.
  const InstalledPlugins installed(host_->GetRegistry().ListAll());
  std::vector<StoreItem> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    StoreItem s;
    s.ID = std::to_string(r.ID);
    s.Variant = normalizeVariant(r.Variant);
    // A copy of the other variant is still reported. With "lite" installed and a "full" row from
    // the market, the card gets InstalledVariant "lite", Installed false and the market's version.
    if (const auto* e = installed.Find(s.ID, r.Name)) {
      s.InstalledVariant = e->HasInfo ? normalizeVariant(e->Variant) : "full";
      s.Installed = s.InstalledVariant == s.Variant;
      // Version shows what is installed when this very variant is present, and LatestVersion what
      // the market offers; comparing the two shows whether an upgrade exists.
      if (s.Installed && !e->Version.empty()) s.Version = e->Version;
    }
    if (s.Version.empty()) s.Version = r.LatestVersion;
    s.LatestVersion = r.LatestVersion;
    s.Name = r.Name;
    s.Description = r.Description;
    s.Author = r.Author;
    s.Category = r.CategoryName;
    s.Icon = r.Icon.empty() ? std::string(categoryIcon(r.CategoryName)) : r.Icon;
    // Built from the market's own value, not from s.Icon, so the fallback emoji never turns into a
    // URL; without a market icon this stays empty.
    s.IconURL = resolveAssetURL(base, r.Icon);
    s.IsBuiltin = r.IsBuiltin != 0;
    s.IsTop = r.IsTop != 0;
    s.IsOfficial = r.IsOfficial != 0;
    s.IsRecommend = r.IsRecommend != 0;
    s.IsHot = r.IsHot != 0;
    s.PriceType = r.PriceType;
    s.Price = r.CurrentPrice;
    s.OriginalPrice = r.OriginalPrice;
    s.InstallCount = r.InstallCount;
    s.FileSize = r.FileSize;
    s.VariantName = r.VariantName.empty() ? std::string(variantLabel(s.Variant)) : r.VariantName;
    s.IsCloud = true;
    out.push_back(std::move(s));
  }
  if (logger_) logger_->Infof("[Store] Fetched {} cloud plugins", out.size());
  return out;
}

// Normalises the variant first, so that the info request, the conflict check and the install all
// work with the same spelling.
Status PluginStore::InstallFromStore(std::string_view store_id, std::string_view variant_in) {
  const std::string variant = normalizeVariant(variant_in);
  if (logger_) logger_->Infof("[Plugin] InstallFromStore called for: {} (variant={})", store_id, variant);
  auto client = market_ ? market_->marketplaceClientOrNil() : nullptr;
  if (!client) return Fail(foundation::NewUserFacing(Error::New("云端商城未配置，无法安装云端插件")));
  const std::string tok = token();
  std::string name;
  // The name is wanted only for the conflict check. A failed request is logged and does not stop
  // the install; name then stays empty and the check goes by id alone.
  if (auto info = client->getPluginInfo(store_id, variant); !info) {
    if (logger_) {
      logger_->Warnf("[Plugin] Pre-install info fetch failed for {} (variant={}): {}", store_id, variant, info.error());
    }
  } else {
    name = info->Name;
  }
  // Runs before installFromMarketplace, so a refused variant ends here with the installed copy
  // untouched.
  TRY(checkVariantConflict(store_id, name, variant));
  return installFromMarketplace(tok, store_id, variant, false);
}

// ---- uninstall ----

void PluginStore::killLeftovers(const std::string& key) {
  std::string binary;
  // The program's name comes from the registry, else from the stored configuration. Uninstall
  // removes both, so this must run before Unregister and before the configuration record is
  // deleted.
  if (auto e = host_->GetRegistry().Get(key); e && e->Info) binary = e->Info->Get().Binary;
  if (binary.empty()) {
    if (auto rec = host_->GetConfigManager().GetConfig(key)) binary = rec->Binary;
  }
  // Any process whose program lies in the plugin's folder is ended, whatever its name.
  if (binary.empty() || !paths::IsSafeRelativeSubpath(pluginDir(key), binary)) binary = key + "-plugin";
  killLeftoverPluginProcess(paths::Join(pluginDir(key), binary), clock_, logger_.get(), options_.kill);
}

// The id is resolved before the busy mark is taken, because the mark covers both the caller's
// spelling and the registry key. `busy` stays in scope until uninstallLocked has returned.
Status PluginStore::UninstallPlugin(std::string_view id, bool keep_data) {
  const std::string key = host_->GetRegistry().ResolveKey(id);
  Busy busy(*this);
  if (!busy.Add({std::string(id), key})) return Fail(pluginBusyError());
  return uninstallLocked(key, keep_data);
}

// Needs the resolved key and the caller's busy mark. Until Unregister succeeds a failure can still
// be turned back; after that the plugin is gone from the registry, and the remaining steps clean
// up as far as they can.
Status PluginStore::uninstallLocked(const std::string& key, bool keep_data) {
  // A failure is only logged, since killLeftovers below deals with a process that is still
  // running.
  if (auto st = host_->DisablePlugin(key); !st && logger_) {
    logger_->Warnf("[Plugin] Failed to disable plugin {} during uninstall: {}", key, st.error());
  }
  Retired retired;
  if (keep_data) {
    // The data is set aside before anything is deleted, and a failure ends the uninstall while the
    // folder and the registry entry still exist.
    auto r = retirePluginData(key);
    if (!r) {
      if (logger_) logger_->Errorf("[Plugin] Abort uninstall {}: failed to retire data: {}", key, r.error());
      return Fail(foundation::NewUserFacing(Error::New(
          "未能保留插件数据（文件可能正被其他程序占用），已中止卸载，本地数据未被删除；请关闭占用程序后重试")));
    }
    retired = std::move(*r);
  }
  // A process still running from the folder would keep its files alive past the delete.
  killLeftovers(key);
  host_->GetHookManager().UnregisterPluginHooks(key);
  if (auto st = host_->GetRegistry().Unregister(key); !st) {
    // Puts the retired data back, as the plugin stays registered and will look for it. When
    // keep_data is false, `retired` is still empty here.
    rollbackRetiredData(key, retired.Dir, retired.Items);
    if (logger_) logger_->Errorf("[Plugin] Unregister plugin {} failed (technical detail): {}", key, st.error());
    return Fail(foundation::NewCodedError(foundation::ErrPluginUninstallFail));
  }
  const std::string dir = pluginDir(key);
  Status removed = Ok();
  // The configuration record is deleted only once the folder is gone. If that second step fails,
  // the next attempt starts again with RemoveAll on a folder that no longer exists.
  for (int attempt = 1; attempt <= options_.delete_tries; ++attempt) {
    removed = disk_.RemoveAll(dir);
    if (removed) removed = host_->GetConfigManager().Delete(key);
    if (removed) break;
    if (logger_) {
      logger_->Warnf("[Plugin] Delete plugin dir for {} attempt {}/{} failed: {}", key, attempt, options_.delete_tries,
                     removed.error());
    }
    pause(options_.delete_pause);
  }
  Status folder_left = Ok();
  if (!removed) {
    if (logger_) logger_->Errorf("[Plugin] Failed to delete plugin directory {} after retries: {}", dir, removed.error());
    // Renamed out of discovery's way; the start-up sweep removes "<id>.old".
    const std::string parked = dir + ".old";
    (void)disk_.RemoveAll(parked);  // an earlier leftover of the same name; the rename reports a real problem
    if (auto st = disk_.Rename(dir, parked); !st) {
      if (logger_) logger_->Errorf("[Plugin] Failed to move plugin directory {} aside: {}", dir, st.error());
      // Kept for later instead of returned, so that the application's configuration is still
      // cleaned below.
      folder_left = Fail(foundation::NewUserFacing(Errorf(
          "插件已卸载，但插件目录 {} 被其他程序占用，无法删除；请关闭占用程序后删除该目录，否则插件会在下次启动时重新出现", dir)));
    } else if (logger_) {
      logger_->Warnf("[Plugin] Plugin directory {} moved to {} for removal at next start", dir, parked);
    }
  }
  if (auto cfg = host_->GetConfigManager().GetAppConfigManager()) {
    // A failure here is logged and does not change the result: the plugin is already unregistered.
    if (auto st = cfg->UnregisterPlugin(key); !st && logger_) {
      logger_->Warnf("[Plugin] Failed to clean app_config for plugin {}: {}", key, st.error());
    }
  }
  TRY(folder_left);
  if (logger_) logger_->Infof("[Plugin] Plugin uninstalled (directory cleaned): {}", key);
  return Ok();
}

}  // namespace pelora::market
