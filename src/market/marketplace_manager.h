// MarketplaceManager: the plugin manager's market state and its market operations — the current
// MarketplaceClient and its configuration, the wait for a client that is still being configured, the
// market account kept in app_config.json, the health check of the store page and the log upload.
// The plugin manager holds the program's one, installed through its market port (HostMarketplace);
// the store, the account and the log upload share it, and with it the login.
//
// States: not configured (no client; the readiness signal open) → configured (a client; the signal
// closed, once) → reconfigured (a new client replaces the old one; calls already running finish with
// the client they hold).
//
// The password is never stored or logged; the token is stored only protected (through
// AppConfigManager) and never reaches a log line, an error text or a URL.
//
// Safe for concurrent use: the three market fields are read under a shared lock and replaced under an
// exclusive one; no lock is held during a market call.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "market/marketplace_client.h"
#include "market/marketplace_types.h"
#include "plugin/ports/marketplace_port.h"

namespace pelora::foundation {
class AppConfigManager;
}  // namespace pelora::foundation
namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::plugin {
class Manager;
}  // namespace pelora::plugin

namespace pelora::market {

struct MarketplaceManagerOptions {
  Duration client_wait = seconds(3);  // waitMarketplaceClient's longest wait
  // Options of every client built. An empty key_fingerprint takes the application configuration's
  // (GetMarketplaceKeyFingerprint), or the build's default without a configuration.
  MarketplaceClientOptions client;
};

class MarketplaceManager final : public plugin::MarketplacePort {
 public:
  // `plugins_dir` places the default cache folder ("marketplace" beside it). `logger` and
  // `app_config` may be null (no configuration: the account operations answer their "not
  // initialised" texts). `clock` times the wait for a client and must outlive the manager.
  MarketplaceManager(std::string plugins_dir, std::shared_ptr<foundation::Logger> logger,
                     std::shared_ptr<foundation::AppConfigManager> app_config, Clock& clock = RealClock(),
                     MarketplaceManagerOptions options = {});

  MarketplaceManager(const MarketplaceManager&) = delete;
  MarketplaceManager& operator=(const MarketplaceManager&) = delete;

  // ---- configuration ----

  // Builds a client for `base_url` (trailing "/" removed in the client) with `cache_dir`, or the
  // folder "marketplace" beside the plugins folder when empty, and makes it current; closes the
  // readiness signal the first time. Logs "[Marketplace] Configured: baseURL=<as given>, cacheDir=<dir>".
  void SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir) override;
  // The address as last configured, not trimmed; "" before the first configuration.
  std::string GetMarketplaceURL() const override;
  // The cache folder in use (the default before the first configuration).
  std::string marketplaceCacheDirOrDefault() const;
  // The current client; null when not configured.
  std::shared_ptr<const MarketplaceClient> marketplaceClientOrNil() const;
  // The current client; otherwise waits for the first configuration or `client_wait` on the clock,
  // whichever comes first: the client after the signal, null after the wait.
  std::shared_ptr<const MarketplaceClient> waitMarketplaceClient() const;
  bool IsMarketplaceConfigured() const override;

  // ---- account ----

  // Logs in at the market and stores the market's user name and token. Errors: "商城客户端未配置，
  // 请先设置商城地址"; the client's Login error unchanged; "全局配置管理器未初始化"; "保存商城登录态失败: …".
  // The stored login is unchanged on every failure before the save.
  Result<StoreLoginStatus> StoreLogin(std::string_view username, std::string_view password);
  // As StoreLogin with Register; a missing configuration or a failed save gives the coded error 10103
  // (its technical detail logged).
  Result<StoreLoginStatus> StoreRegister(std::string_view username, std::string_view password,
                                         std::string_view nickname);
  // Forgets the stored login (the market is not told). Success without a configuration or a login;
  // a failed save gives the coded error 10103.
  Status StoreLogout();
  // Logged in exactly when a user name is stored and its token opens to a non-empty text.
  StoreLoginStatus GetStoreLoginStatus() const;
  // Stores a login obtained elsewhere. Errors: the user-facing "用户名或 token 不能为空"; coded 10103
  // without a configuration or when the save fails.
  Status SyncStoreAuth(std::string_view username, std::string_view token);

  // ---- health and upload ----

  // The client's NegotiateVersion after waitMarketplaceClient; without a client reachable false with
  // "商城正在初始化，请稍后重试". Never fails.
  MarketplaceHealthStatus CheckMarketplaceHealth() const;
  // Uploads the bundle with the stored token. Error: the user-facing "云端商城未配置，无法上传日志"
  // without a client; otherwise the client's errors (sentinels included) unchanged.
  Result<LogUploadAck> UploadLogBundle(std::string_view manifest, const std::string& bundle_path,
                                       std::string_view client_id) const;

 private:
  struct Ready {
    pelora::Mutex mu;
    std::condition_variable cv;
    bool closed GUARDED_BY(mu) = false;
  };

  std::string defaultCacheDir() const;

  const std::string plugins_dir_;
  const std::shared_ptr<foundation::Logger> logger_;
  const std::shared_ptr<foundation::AppConfigManager> app_config_;
  Clock& clock_;
  const MarketplaceManagerOptions options_;
  const std::shared_ptr<Ready> ready_;

  mutable pelora::SharedMutex mu_;
  std::string marketplace_url_ GUARDED_BY(mu_);
  std::shared_ptr<const MarketplaceClient> client_ GUARDED_BY(mu_);
  std::string cache_dir_ GUARDED_BY(mu_);
};

// The plugin host's market: the one installed in `host`, else a new one over the host's plugins
// folder and logger and `app_config`, installed now (a configuration the host was asked for before
// is applied to it). Null only when the host holds a market of another kind.
std::shared_ptr<MarketplaceManager> HostMarketplace(plugin::Manager& host,
                                                    std::shared_ptr<foundation::AppConfigManager> app_config);

}  // namespace pelora::market
