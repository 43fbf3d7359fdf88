/*
 * Turns front-end calls on plugins into calls on the plugin host's port, which getPluginManager
 * hands out under a lock and, if none was given, takes from the kernel on first use. Where the
 * port is missing, methods that answer a Result or Status pass that error on through TRY, while
 * those that answer a plain value fall back to an empty list, "" or 0. The file and folder pickers
 * need no port and go to the kernel's shell instead. Settings calls build a hook name from the
 * plugin id and read the JSON reply as an object, null or an error.
 */
#include "app/plugin_services.h"

#include <array>
#include <filesystem>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "kernel/kernel.h"
#include "kernel/shell_context.h"
#include "plugin/manager.h"

namespace pelora::app {
namespace {

// The closing dot is part of the match: "vector.search" passes, "vectorize.run" does not.
constexpr std::array<std::string_view, 6> kHookPrefixes = {"vector.", "rag.", "rerank.", "qdrant_engine.", "starcase.",
                                                           "skills."};
// These open the settings hooks of whatever plugin id stands before the dot, for example
// "notes.get_config".
constexpr std::array<std::string_view, 3> kHookSuffixes = {".config_schema", ".get_config", ".set_config"};

bool Whitelisted(std::string_view event) {
  for (auto p : kHookPrefixes) {
    if (event.starts_with(p)) return true;
  }
  for (auto s : kHookSuffixes) {
    if (event.ends_with(s)) return true;
  }
  return false;
}

// A settings hook's reply: its object, none when the plugin is not there to answer, or an error.
Result<JSONMap> ParseConfigHookResult(std::string_view reply) {
  auto parsed = json::Parse(reply);
  if (parsed && parsed->is_object()) {
    // Only a non-empty text under "error" counts as a failure. A reply such as {"error":"","a":1}
    // is returned whole, "error" key included.
    auto err = parsed->find("error");
    if (err != parsed->end() && err->is_string()) {
      const std::string text = err->get<std::string>();
      if (!text.empty()) {
        // Texts that mean nobody answered become null, not an error. The first is matched as a
        // prefix, the next two exactly, the last anywhere: "hook not found: x" gives null, but
        // "circuit broken: x" fails as a plugin config hook error.
        if (text.starts_with("hook not found") || text == "circuit broken" || text == "component unavailable" ||
            text.find("not registered") != std::string::npos) {
          return JSONMap{nullptr};
        }
        return Failf("plugin config hook error: {}", text);
      }
    }
  }
  // A reply that does not parse also ends here, so malformed JSON reads as "no map" and is not
  // reported.
  if (!parsed || !parsed->is_object()) return JSONMap{nullptr};
  return JSONMap{nlohmann::ordered_json(*parsed)};
}

}  // namespace

nlohmann::ordered_json ToJson(const JSONMap& m) { return m.value; }

Status FromJson(const nlohmann::json& j, JSONMap* out) {
  // Checked before *out is touched, so a list or a text leaves the caller's old value in place.
  // Null passes and is stored as null.
  if (!j.is_null() && !j.is_object()) return Failf("want an object, got {}", j.type_name());
  out->value = nlohmann::ordered_json(j);
  return Ok();
}

// ---- pluginBase ----

PluginBase::PluginBase(std::shared_ptr<kernel::Kernel> k, std::shared_ptr<plugin::PluginManagerPort> pm)
    : k_(std::move(k)), pm_(std::move(pm)) {}

Result<std::shared_ptr<plugin::PluginManagerPort>> PluginBase::getPluginManager() {
  // Held across the test and the assignment, so two first callers cannot each create a port. A
  // failure is not remembered: while the kernel has no plugin manager each call asks again, and
  // the first one after it appears succeeds.
  pelora::MutexLock lk(mu_);
  if (!pm_ && k_) {
    if (auto m = k_->GetPluginManager()) pm_ = plugin::NewManagerPort(m);
  }
  if (!pm_) return Fail("插件管理器未初始化");
  return pm_;
}

void PluginBase::warnf(const std::string& text) {
  if (!k_) return;
  if (auto log = k_->GetLogger()) log->Warn(text);
}

void PluginBase::debugf(const std::string& text) {
  if (!k_) return;
  if (auto log = k_->GetLogger()) log->Debug(text);
}

// ---- PluginService ----

Result<std::string> PluginService::TriggerHook(std::string_view, std::string_view event, std::string_view data) {
  auto pm = TRY(getPluginManager());
  // The port is asked about registered hooks only when the name itself is not whitelisted.
  if (!Whitelisted(event) && !pm->HasHooks(event)) {
    return Failf("hook event {} is not in the whitelist", format::Quote(event));
  }
  return pm->TriggerHook(event, data);
}

int PluginService::GetVectorPluginHealthPort() {
  auto pm = getPluginManager();
  if (!pm) return 0;
  return (*pm)->GetPluginHealthPort("vector");
}

Result<std::vector<std::string>> PluginService::SelectMultipleFiles(std::string_view title) {
  std::shared_ptr<kernel::ShellContext> shell = k_ ? k_->GetShellContext() : nullptr;
  // Before the window exists this is an empty list, not an error.
  if (!shell) return std::vector<std::string>{};
  return shell->OpenMultipleFilesDialog(
      title, {{"文档文件 (*.pdf;*.docx;*.doc;*.txt;*.md;*.xlsx;*.xls;*.csv;*.wps)",
               "*.pdf;*.docx;*.doc;*.txt;*.md;*.xlsx;*.xls;*.csv;*.wps"},
              {"所有文件 (*.*)", "*.*"}});
}

Result<std::string> PluginService::SelectFolderForImport(std::string_view title) {
  std::shared_ptr<kernel::ShellContext> shell = k_ ? k_->GetShellContext() : nullptr;
  if (!shell) return std::string();
  return shell->OpenDirectoryDialog(title);
}

std::string PluginService::NotesMediaDir() {
  auto pm = getPluginManager();
  if (!pm) return "";
  std::string folder = "notes";
  // The folder follows the ID the loaded plugin reports, which may differ from the name it is
  // looked up by. An entry without a plugin object keeps the folder "notes".
  if (auto e = (*pm)->GetPlugin("notes"); e && e->Plugin) folder = e->Plugin->ID();
  return (std::filesystem::path((*pm)->GetPluginsDir()) / folder / "runtime_cache" / "notes" / "media").string();
}

std::vector<plugin::AppPluginInfo> PluginService::ListAppPlugins() {
  auto pm = getPluginManager();
  if (!pm) return {};
  return (*pm)->ListAppPlugins();
}

Status PluginService::LaunchAppPlugin(std::string_view id) { return TRY(getPluginManager())->LaunchAppPlugin(id); }

Status PluginService::SetAppPluginResident(std::string_view id, bool resident) {
  return TRY(getPluginManager())->SetAppPluginResident(id, resident);
}

// ---- PluginInstallService ----

Status PluginInstallService::ForceEnablePlugin(std::string_view id) {
  return TRY(getPluginManager())->ForceEnablePlugin(id);
}
Status PluginInstallService::LoadPluginForConfig(std::string_view id) { return TRY(getPluginManager())->LoadPlugin(id); }
Status PluginInstallService::StartLoadedPlugin(std::string_view id) {
  return TRY(getPluginManager())->StartLoadedPlugin(id);
}
Status PluginInstallService::StopLoadedPlugin(std::string_view id) {
  return TRY(getPluginManager())->StopLoadedPlugin(id);
}

std::vector<plugin::PluginEntryDTO> PluginInstallService::ListPlugins() {
  auto pm = getPluginManager();
  if (!pm) {
    // The return type cannot carry the error, so this log line is the only trace that the list is
    // empty for want of a manager.
    warnf(fmt::format("[PluginInstallService] ListPlugins failed: {}", pm.error().Text()));
    return {};
  }
  auto list = (*pm)->ListPlugins();
  debugf(fmt::format("[PluginInstallService] ListPlugins: {} plugins", list.size()));
  return list;
}

Result<JSONMap> PluginInstallService::GetPluginStatus(std::string_view id) {
  auto pm = TRY(getPluginManager());
  auto entry = pm->GetPlugin(id);
  if (!entry) return Failf("plugin not found: {}", id);
  if (!entry->Info) return Failf("plugin info not available: {}", id);
  // One copy is taken and the fields below are read from it; the state comes from the entry
  // itself.
  const plugin::PluginInfo info = entry->Info->Get();
  // An ordered_json keeps insertion order, so the keys must be added alphabetically to hold to the
  // byte order JSONMap promises.
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["enabled"] = info.Enabled;
  m["id"] = info.ID;
  m["internal_id"] = info.InternalID;
  m["name"] = info.Name;
  m["state"] = search::PluginStateString(entry->State);
  m["version"] = info.Version;
  return JSONMap{std::move(m)};
}

Status PluginInstallService::UninstallPlugin(std::string_view id, bool keep_data) {
  return TRY(getPluginManager())->UninstallPlugin(id, keep_data);
}
Result<bool> PluginInstallService::HasRetirableData(std::string_view id) {
  return TRY(getPluginManager())->HasRetirableData(id);
}
Result<std::vector<plugin::RetiredDataInfo>> PluginInstallService::CheckRetiredData(std::string_view id) {
  return TRY(getPluginManager())->CheckRetiredData(id);
}
Status PluginInstallService::RestoreRetiredData(std::string_view id) {
  return TRY(getPluginManager())->RestoreRetiredData(id);
}
Status PluginInstallService::DiscardRetiredData(std::string_view id) {
  return TRY(getPluginManager())->DiscardRetiredData(id);
}
bool PluginInstallService::IsLocalImportSupported() { return false; }
Result<JSONMap> PluginInstallService::ImportPluginFromLocalZip() {
  return Fail(foundation::NewUserFacing(Error::New("当前为正式版，本地导入插件功能未开放")));
}

// ---- PluginConfigService ----

Result<JSONMap> PluginConfigService::GetPluginConfigValues(std::string_view plugin_id) {
  auto pm = TRY(getPluginManager());
  // Goes straight to the port, past the whitelist in PluginService. For the id "rag" the hook is
  // "rag.get_config".
  return ParseConfigHookResult(pm->TriggerHook(std::string(plugin_id) + ".get_config", "{}"));
}

Result<JSONMap> PluginConfigService::SetPluginConfigValues(std::string_view plugin_id, const JSONMap& values) {
  auto pm = TRY(getPluginManager());
  // Only an object is written out as JSON; a null map, which FromJson lets through, is not sent as
  // the text "null".
  const std::string body = values.value.is_object() ? json::Dump(values.value) : "";
  return ParseConfigHookResult(pm->TriggerHook(std::string(plugin_id) + ".set_config", body));
}

}  // namespace pelora::app
