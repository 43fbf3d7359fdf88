// PluginStoreService: the plugin store's face towards the front end. It forwards the catalogue,
// install, upgrade, install warning and account operations to the plugin store's port, shapes the
// health and login status into plain objects, fetches the start page's notices and advertisements
// from the maker's web service, and opens store pages in the user's browser.
//
// Without a port (no plugin manager yet) the catalogue is empty, the status logged out, the health
// says "插件管理器未初始化", the overview is empty and every other operation fails with that text.
// Before privacy consent nothing reaches the network: the overview is the empty one.
//
// Safe for concurrent use: it keeps nothing but the port and its options.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "market/plugin_store.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel
namespace pelora::market {
class PluginStorePort;
}  // namespace pelora::market
namespace pelora::plugin {
class PluginManagerPort;
}  // namespace pelora::plugin

namespace pelora::app {

struct HomeNoticeItem {
  int64_t ID = 0;
  std::string Content;
  std::string Link;
  std::string DisplayPlatform;
};
struct HomeAdItem {
  int64_t ID = 0;
  std::string Text;
  std::string Link;
};
// The start page's overview; the empty one is false with both lists null.
struct HomeOverviewData {
  bool NoticeBarEnabled = false;
  std::optional<std::vector<HomeNoticeItem>> Notices;
  std::optional<std::vector<HomeAdItem>> Ads;
};
nlohmann::ordered_json ToJson(const HomeOverviewData& d);

struct PluginStoreServiceOptions {
  Duration overview_timeout = seconds(8);
  uint64_t overview_limit = 2097152;  // 2 MiB
  // Whether privacy consent is given; the kernel's when null (none: false).
  std::function<bool()> consented;
  // Opens a checked http(s) address; the kernel's window context when null (none: an error).
  std::function<Status(const std::string& url)> open_url;
  // The log; the kernel's when null.
  std::shared_ptr<foundation::Logger> logger;
  // The built-in market address used while none is configured; the application configuration's
  // when empty.
  std::string default_market_url;
};

class PluginStoreService {
 public:
  // `k` and `port` may be null.
  PluginStoreService(std::shared_ptr<kernel::Kernel> k, std::shared_ptr<market::PluginStorePort> port,
                     PluginStoreServiceOptions options = {});

  std::vector<market::StoreItem> GetStoreCatalog();
  Status InstallFromStore(std::string_view id, std::string_view variant);
  Status UpgradeFromStore(std::string_view id, std::string_view variant);
  std::string ConsumeInstallWarning(std::string_view id);
  Status StoreLogin(std::string_view username, std::string_view password);
  Status StoreRegister(std::string_view username, std::string_view password, std::string_view nickname);
  Status StoreLogout();
  // {"loggedIn", "username"}.
  nlohmann::ordered_json GetStoreLoginStatus();
  // {"reachable","service","serverVersion","apiVersion","compatible","clientApiVersion","message"};
  // without a port only "reachable", "compatible", "clientApiVersion" and "message".
  nlohmann::ordered_json CheckMarketplaceHealth();
  // "/api/home/overview?platform=desktop" of the configured (else the built-in) market address, on a
  // client of its own (8 s), read up to 2 MiB; the empty overview on any failure (a warning logged)
  // and before consent (nothing sent).
  HomeOverviewData GetHomeOverview();
  // Opens an http or https address in the user's browser. Errors: "商城地址为空"; "仅支持打开 http 或
  // https 网址"; "窗口尚未就绪，无法打开浏览器" without a window context; the opener's error.
  Status OpenStoreInBrowser(std::string_view url);

 private:
  Result<std::shared_ptr<market::PluginStorePort>> port();
  std::shared_ptr<foundation::Logger> logger();
  bool consented();

  std::shared_ptr<kernel::Kernel> k_;
  std::shared_ptr<market::PluginStorePort> port_;
  PluginStoreServiceOptions options_;
};

// The program's plugin port with the market's operations answered, and the store service over it,
// both over the plugin host's market (configured by the kernel once privacy consent is given). The
// port is null and the service has none when the kernel has no plugin manager.
struct PluginStoreParts {
  std::shared_ptr<plugin::PluginManagerPort> plugin_port;
  std::shared_ptr<PluginStoreService> service;
};
PluginStoreParts NewPluginStoreParts(const std::shared_ptr<kernel::Kernel>& k);

}  // namespace pelora::app
