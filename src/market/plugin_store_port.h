// PluginStorePort: the plugin host's port (plugin::PluginManagerPort) with the market's operations
// answered: the store's catalogue, install and upgrade, the install warning, the market account and
// health, and the uninstall and retired-data operations that the host's own port cannot answer.
//
// The market operations use the store's market manager as it is configured: before privacy consent
// it has no client, so they answer as not configured and request nothing.
//
// Safe for concurrent use as far as the manager and the store are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "market/marketplace_types.h"
#include "market/plugin_store.h"
#include "plugin/manager_port.h"

namespace pelora::plugin {
class Manager;
}  // namespace pelora::plugin

namespace pelora::market {

class PluginStorePort : public plugin::PluginManagerPort {
 public:
  virtual std::vector<StoreItem> GetStoreCatalog() = 0;
  virtual Status InstallFromStore(std::string_view id, std::string_view variant) = 0;
  virtual Status UpgradeFromStore(std::string_view id, std::string_view variant) = 0;
  virtual std::string ConsumeInstallWarning(std::string_view id) = 0;
  virtual Result<StoreLoginStatus> StoreLogin(std::string_view username, std::string_view password) = 0;
  virtual Result<StoreLoginStatus> StoreRegister(std::string_view username, std::string_view password,
                                                 std::string_view nickname) = 0;
  virtual Status StoreLogout() = 0;
  virtual StoreLoginStatus GetStoreLoginStatus() = 0;
  virtual MarketplaceHealthStatus CheckMarketplaceHealth() = 0;
  // The configured market address, not trimmed; "" before the first configuration.
  virtual std::string GetMarketplaceURL() = 0;
};

// The port over `manager` and `store` (neither null; the store's market may be null).
std::shared_ptr<PluginStorePort> NewPluginStorePort(std::shared_ptr<plugin::Manager> manager,
                                                    std::shared_ptr<PluginStore> store);

}  // namespace pelora::market
