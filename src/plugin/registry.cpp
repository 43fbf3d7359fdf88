/*
 * Keeps the rows in a map by id, their registration order in a vector, and each row's state a
 * second time in a lock-free index. Register, Unregister and state changes update these under the
 * writer lock, so they stay in step. Lookups turn the key into an id first; StateOf tries the
 * index before that and takes the lock only when it misses. Logging and the plugin's own Stop run
 * after the lock is released.
 */
#include "plugin/registry.h"

#include <algorithm>
#include <mutex>

#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "plugin/plugin_fields.h"

namespace pelora::plugin {

using nlohmann::ordered_json;

// The calls set the key order of the written JSON: the shared head, then these three keys, then
// the shared tail.
constexpr auto kPluginInfoFields = [](auto& v, auto& r) {
  kPluginHeadFields(v, r);
  v.Field("enabled", r.Enabled);
  v.FieldOmitEmpty("alias_of", r.AliasOf);
  v.FieldOmitEmpty("variant", r.Variant);
  kPluginTailFields(v, r);
};

ordered_json ToJson(const PluginInfo& i) { return foundation::fields::Write(i, kPluginInfoFields); }

Status FromJson(const nlohmann::json& j, PluginInfo* out) {
  return foundation::fields::Read(j, "PluginInfo", *out, kPluginInfoFields);
}

// Copied field by field, so a field added to both records needs a line here or it keeps its
// default. AliasOf is not set, and the config values, data scopes and SDK versions are not carried
// over.
PluginInfo PluginInfoFromConfig(const PluginConfigFile& c) {
  PluginInfo i;
  i.ID = c.ID;
  i.InternalID = c.InternalID;
  i.Name = c.Name;
  i.Version = c.Version;
  i.Description = c.Description;
  i.Author = c.Author;
  i.Category = c.Category;
  i.Dependencies = c.Dependencies;
  i.UIComponent = c.UIComponent;
  i.Binary = c.Binary;
  i.Enabled = c.Enabled;
  i.Variant = c.Variant;
  i.UIMode = c.UIMode;
  i.AutoStart = c.AutoStart;
  i.DefaultResident = c.DefaultResident;
  i.Window = c.Window;
  i.Icon = c.Icon;
  return i;
}

ordered_json ToJson(const PluginEntryDTO& dto) {
  ordered_json j = ordered_json::object();
  ordered_json p = ordered_json::object();
  json::Put(p, "id", dto.ID);
  json::Put(p, "name", dto.Name);
  json::Put(p, "version", dto.Version);
  j["Plugin"] = std::move(p);
  json::PutRecord(j, "Info", dto.Info);
  json::Put(j, "State", static_cast<int64_t>(dto.State));
  json::PutValue(j, "Config", ordered_json(dto.Config));
  return j;
}

Registry::Registry(std::shared_ptr<foundation::Logger> logger) : logger_(std::move(logger)) {}

// Ids are tried first, so an internal id equal to another plugin's id never hides that plugin. The
// scan runs in ascending id order: if rows "a" and "b" both have internal id "x", the key "x"
// gives "a". An unmatched key comes back unchanged, and the caller's find then misses.
std::string Registry::resolveLocked(std::string_view key) const {
  if (rows_.contains(key)) return std::string(key);
  for (const auto& [id, row] : rows_) {
    if (row.info && row.info->Get().InternalID == key) return id;
  }
  return std::string(key);
}

std::string Registry::ResolveKey(std::string_view key) const {
  pelora::ReaderLock lk(mu_);
  return resolveLocked(key);
}

PluginEntry Registry::toEntry(const Row& row) {
  return PluginEntry{row.plugin, row.info, row.state, row.config, row.ctx};
}

Status Registry::Register(std::shared_ptr<Plugin> plugin, std::shared_ptr<SharedPluginInfo> info) {
  const std::string id = plugin->ID();
  {
    pelora::WriterLock lk(mu_);
    if (rows_.contains(id)) return Failf("plugin already registered: {}", id);
    // One atomic shared by the row and the index, so a store through the row reaches the lock-free
    // readers.
    auto hot = std::make_shared<std::atomic<search::PluginState>>(search::PluginState::kUnloaded);
    rows_.emplace(id, Row{plugin, std::move(info), search::PluginState::kUnloaded, ConfigMap::object(), nullptr, hot});
    order_.push_back(id);
    states_.Put(id, std::move(hot));
  }
  if (logger_) logger_->Infof("[Registry] Plugin registered: {} ({} v{})", id, plugin->Name(), plugin->Version());
  return Ok();
}

Status Registry::Unregister(std::string_view key) {
  std::shared_ptr<Plugin> plugin;
  std::string id;
  {
    pelora::WriterLock lk(mu_);
    id = resolveLocked(key);
    auto it = rows_.find(id);
    if (it == rows_.end()) return Failf("plugin not found: {}", key);
    // Taken out before the erase, so the object outlives its row and can be stopped once the lock
    // is free.
    plugin = std::move(it->second.plugin);
    rows_.erase(it);
    states_.Erase(id);
    if (auto o = std::find(order_.begin(), order_.end(), id); o != order_.end()) order_.erase(o);
  }
  if (plugin) {
    if (auto st = plugin->Stop(); !st && logger_) {
      logger_->Errorf("[Registry] Failed to stop plugin {}: {}", id, st.error());
    }
  }
  if (logger_) logger_->Infof("[Registry] Plugin unregistered: {}", id);
  return Ok();
}

std::optional<search::PluginState> Registry::StateOf(std::string_view key, std::string* id) const {
  // A registered id wins over any internal id (as in resolveLocked), so a hit here is the answer.
  if (const auto* hot = states_.Find(key)) {
    if (id != nullptr) *id = std::string(key);
    return hot->load(std::memory_order_acquire);
  }
  // Reached for internal ids and unknown keys. The plain id is looked up again because a plugin
  // may have registered since the index missed.
  pelora::ReaderLock lk(mu_);
  auto it = rows_.find(key);
  if (it == rows_.end()) it = rows_.find(resolveLocked(key));
  // On a miss *id keeps whatever the caller had in it.
  if (it == rows_.end()) return std::nullopt;
  if (id != nullptr) *id = it->first;
  return it->second.state;
}

std::optional<PluginEntry> Registry::Get(std::string_view key) const {
  pelora::ReaderLock lk(mu_);
  auto it = rows_.find(resolveLocked(key));
  if (it == rows_.end()) return std::nullopt;
  return toEntry(it->second);
}

void Registry::SetStateWithReason(std::string_view key, search::PluginState state, std::string_view reason) {
  std::string id;
  {
    pelora::WriterLock lk(mu_);
    id = resolveLocked(key);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    // Both copies change under the writer lock, so concurrent setters cannot leave them different.
    // The release store pairs with the acquire load in StateOf.
    it->second.state = state;
    it->second.hot_state->store(state, std::memory_order_release);
  }
  if (!logger_) return;
  // The reason is logged only with kError; for other states it is dropped.
  if (!reason.empty() && state == search::PluginState::kError) {
    logger_->Errorf("[Registry] Plugin state changed: {} -> {} (reason: {})", id, "error", reason);
  } else {
    logger_->Infof("[Registry] Plugin state changed: {} -> {}", id, search::PluginStateString(state));
  }
}

void Registry::SetConfig(std::string_view key, ConfigMap config) {
  pelora::WriterLock lk(mu_);
  auto it = rows_.find(resolveLocked(key));
  if (it != rows_.end()) it->second.config = std::move(config);
}

void Registry::SetContext(std::string_view key, std::shared_ptr<PluginContext> ctx) {
  pelora::WriterLock lk(mu_);
  auto it = rows_.find(resolveLocked(key));
  if (it != rows_.end()) it->second.ctx = std::move(ctx);
}

std::vector<PluginEntry> Registry::ListAll() const {
  pelora::ReaderLock lk(mu_);
  std::vector<PluginEntry> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) {
    if (auto it = rows_.find(id); it != rows_.end()) out.push_back(toEntry(it->second));
  }
  return out;
}

std::vector<PluginEntryDTO> Registry::ListAllDTO() const {
  std::vector<PluginEntry> rows = ListAll();
  std::vector<PluginEntryDTO> out;
  out.reserve(rows.size());
  for (const PluginEntry& e : rows) {
    PluginEntryDTO dto;
    if (e.Plugin) {
      dto.ID = e.Plugin->ID();
      dto.Name = e.Plugin->Name();
      dto.Version = e.Plugin->Version();
    }
    // Read through the shared pointer after the lock was released, so it may be newer than the
    // state copied with the row.
    if (e.Info) dto.Info = e.Info->Get();
    dto.State = e.State;
    dto.Config = e.Config;
    out.push_back(std::move(dto));
  }
  return out;
}

}  // namespace pelora::plugin
