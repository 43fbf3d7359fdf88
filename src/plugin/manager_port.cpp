/*
 * Adapts the plugin Manager to the abstract port, so code holding the port needs only a forward
 * declaration of Manager. NewManagerPort wraps the shared manager in a ManagerPort; lifecycle,
 * listing and hook calls go straight to the manager and its result comes back unchanged, while
 * market calls fail before reaching it. The adapter holds nothing but the pointer and takes no
 * lock, so ordering and locking stay the manager's concern. ToJson stands apart and serialises
 * retired-data records.
 */
#include "plugin/manager_port.h"

#include "runtime/json.h"
#include "plugin/manager.h"

namespace pelora::plugin {
namespace {

constexpr const char* kMarketMissing = "plugin market not available";

class ManagerPort final : public PluginManagerPort {
 public:
  explicit ManagerPort(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  // The id is ignored, so an unknown plugin gets the same error as a known one.
  Result<std::vector<RetiredDataInfo>> CheckRetiredData(std::string_view) override { return Fail(kMarketMissing); }
  Status CloseAppPlugin(std::string_view id) override { return m_->CloseAppPlugin(id); }
  Status DisablePlugin(std::string_view id) override { return m_->DisablePlugin(id); }
  Status DiscardRetiredData(std::string_view) override { return Fail(kMarketMissing); }
  Status EnablePlugin(std::string_view id) override { return m_->EnablePlugin(id); }
  Status ForceEnablePlugin(std::string_view id) override { return m_->ForceEnablePlugin(id); }
  Result<PluginEntry> GetPlugin(std::string_view key) override { return m_->GetPluginEntry(key); }
  int GetPluginHealthPort(std::string_view id) override { return m_->GetPluginHealthPort(id); }
  std::string GetPluginsDir() override { return m_->GetPluginsDir(); }
  bool HasHooks(std::string_view event) override { return m_->HasHooks(event); }
  Result<bool> HasRetirableData(std::string_view) override { return Fail(kMarketMissing); }
  Status LaunchAppPlugin(std::string_view id) override { return m_->LaunchAppPlugin(id); }
  std::vector<AppPluginInfo> ListAppPlugins() override { return m_->ListAppPlugins(); }
  std::vector<PluginEntryDTO> ListPlugins() override { return m_->ListPlugins(); }
  Status LoadPlugin(std::string_view id) override { return m_->LoadPlugin(id); }
  Status RestoreRetiredData(std::string_view) override { return Fail(kMarketMissing); }
  Status SetAppPluginResident(std::string_view id, bool resident) override {
    return m_->SetAppPluginResident(id, resident);
  }
  Status StartLoadedPlugin(std::string_view id) override { return m_->StartLoadedPlugin(id); }
  Status StopLoadedPlugin(std::string_view id) override { return m_->StopLoadedPlugin(id); }
  std::string TriggerHook(std::string_view event, std::string_view body) override { return m_->TriggerHook(event, body); }
  Status UninstallPlugin(std::string_view, bool) override { return Fail(kMarketMissing); }

 private:
  // Shared ownership keeps the manager alive while a port is held; the forwarding calls
  // dereference it without a null check.
  std::shared_ptr<Manager> m_;
};

}  // namespace

// ordered_json keeps insertion order, so the order of the Put calls is the key order of the
// output. The items value starts as an array, so an empty list is written as [] and not as null.
nlohmann::ordered_json ToJson(const RetiredDataInfo& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "dir", i.Dir);
  json::Put(j, "plugin_id", i.PluginID);
  json::Put(j, "retired_at", i.RetiredAt);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& s : i.Items) items.push_back(s);
  json::PutValue(j, "items", std::move(items));
  return j;
}

std::shared_ptr<PluginManagerPort> NewManagerPort(std::shared_ptr<Manager> manager) {
  return std::make_shared<ManagerPort>(std::move(manager));
}

}  // namespace pelora::plugin
