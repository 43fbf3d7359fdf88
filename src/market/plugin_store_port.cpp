/*
 * Puts the plugin host, the plugin store and the market client behind one PluginStorePort,
 * forwarding each call with its arguments unchanged. Loading, starting, stopping, hooks and app
 * plugins go to a port made from the manager; uninstall, retired data, catalogue, install and
 * upgrade go to PluginStore. Account, health and address calls go to the market client, which is
 * reached through the store and may be null, so those methods test it first and answer by
 * themselves without one. The object holds just two shared pointers and has no lock of its own.
 */
#include "market/plugin_store_port.h"

#include "market/marketplace_manager.h"
#include "plugin/manager.h"

namespace pelora::market {
namespace {

// Error text for login and registration without a client. Logout, login status and the address
// answer with a plain success or an empty value instead.
constexpr std::string_view kNoMarket = "商城客户端未配置，请先设置商城地址";

class StorePort final : public PluginStorePort {
 public:
  // The store must not be null, since its methods and the market lookup go through it unchecked.
  // It also has a host of its own, so it should be built over the same manager; otherwise an
  // uninstall and a listing would act on different registries.
  StorePort(std::shared_ptr<plugin::Manager> m, std::shared_ptr<PluginStore> s)
      : host_(plugin::NewManagerPort(std::move(m))), store_(std::move(s)) {}

  // ---- the host's own ----
  Status CloseAppPlugin(std::string_view id) override { return host_->CloseAppPlugin(id); }
  Status DisablePlugin(std::string_view id) override { return host_->DisablePlugin(id); }
  Status EnablePlugin(std::string_view id) override { return host_->EnablePlugin(id); }
  Status ForceEnablePlugin(std::string_view id) override { return host_->ForceEnablePlugin(id); }
  Result<plugin::PluginEntry> GetPlugin(std::string_view key) override { return host_->GetPlugin(key); }
  int GetPluginHealthPort(std::string_view id) override { return host_->GetPluginHealthPort(id); }
  std::string GetPluginsDir() override { return host_->GetPluginsDir(); }
  bool HasHooks(std::string_view event) override { return host_->HasHooks(event); }
  Status LaunchAppPlugin(std::string_view id) override { return host_->LaunchAppPlugin(id); }
  std::vector<plugin::AppPluginInfo> ListAppPlugins() override { return host_->ListAppPlugins(); }
  std::vector<plugin::PluginEntryDTO> ListPlugins() override { return host_->ListPlugins(); }
  // Uses the host's port directly; the store's method of the same name serves its rollback and
  // duplicate handling.
  Status LoadPlugin(std::string_view id) override { return host_->LoadPlugin(id); }
  Status SetAppPluginResident(std::string_view id, bool resident) override {
    return host_->SetAppPluginResident(id, resident);
  }
  Status StartLoadedPlugin(std::string_view id) override { return host_->StartLoadedPlugin(id); }
  Status StopLoadedPlugin(std::string_view id) override { return host_->StopLoadedPlugin(id); }
  std::string TriggerHook(std::string_view event, std::string_view body) override {
    return host_->TriggerHook(event, body);
  }

  // ---- uninstall and retired data ----
  Result<std::vector<plugin::RetiredDataInfo>> CheckRetiredData(std::string_view id) override {
    return store_->CheckRetiredData(id);
  }
  Status DiscardRetiredData(std::string_view id) override { return store_->DiscardRetiredData(id); }
  Result<bool> HasRetirableData(std::string_view id) override { return store_->HasRetirableData(id); }
  Status RestoreRetiredData(std::string_view id) override { return store_->RestoreRetiredData(id); }
  // Goes through the store because an uninstall must be refused while an install, upgrade or
  // restore of the same plugin runs, and the store keeps that set of busy plugins.
  Status UninstallPlugin(std::string_view id, bool keep_data) override { return store_->UninstallPlugin(id, keep_data); }

  // ---- the market ----
  std::vector<StoreItem> GetStoreCatalog() override {
    return store_->GetStoreCatalog();
  }
  Status InstallFromStore(std::string_view id, std::string_view variant) override {
    // This entry point checks for an installed copy in the other variant before the pipeline
    // starts, which the store's InstallFromMarketplace leaves out.
    return store_->InstallFromStore(id, variant);
  }
  Status UpgradeFromStore(std::string_view id, std::string_view variant) override {
    return store_->UpgradeFromStore(id, variant);
  }
  std::string ConsumeInstallWarning(std::string_view id) override { return store_->ConsumeInstallWarning(id); }
  Result<StoreLoginStatus> StoreLogin(std::string_view username, std::string_view password) override {
    if (!market()) return Fail(std::string(kNoMarket));
    return market()->StoreLogin(username, password);
  }
  Result<StoreLoginStatus> StoreRegister(std::string_view username, std::string_view password,
                                         std::string_view nickname) override {
    if (!market()) return Fail(std::string(kNoMarket));
    return market()->StoreRegister(username, password, nickname);
  }
  // Without a client there is no session to end, so this is a success.
  Status StoreLogout() override { return market() ? market()->StoreLogout() : Ok(); }
  StoreLoginStatus GetStoreLoginStatus() override { return market() ? market()->GetStoreLoginStatus() : StoreLoginStatus{}; }
  MarketplaceHealthStatus CheckMarketplaceHealth() override {
    // Reports the client API version and a message even without a client; the remaining fields
    // keep their defaults.
    if (!market()) {
      MarketplaceHealthStatus s;
      s.ClientAPIVersion = std::string(kClientAPIVersion);
      s.Message = "商城正在初始化，请稍后重试";
      return s;
    }
    return market()->CheckMarketplaceHealth();
  }
  std::string GetMarketplaceURL() override {
    return market() ? market()->GetMarketplaceURL() : "";
  }

 private:
  // Returns a reference to the store's own pointer, which stays valid because store_ keeps the
  // store alive.
  const std::shared_ptr<MarketplaceManager>& market() const { return store_->Market(); }

  std::shared_ptr<plugin::PluginManagerPort> host_;
  std::shared_ptr<PluginStore> store_;
};

}  // namespace

// The returned port shares ownership of the store and hands its share of the manager to the host
// port, so callers may drop their own pointers.
std::shared_ptr<PluginStorePort> NewPluginStorePort(std::shared_ptr<plugin::Manager> manager,
                                                    std::shared_ptr<PluginStore> store) {
  return std::make_shared<StorePort>(std::move(manager), std::move(store));
}

}  // namespace pelora::market
