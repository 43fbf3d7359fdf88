/*
 * Holds the current market client, replaces it on each configuration and runs login, registration,
 * health check and log upload through it. An operation copies the shared pointer under mu_,
 * releases the lock and calls the market on its copy, so a reconfiguration does not disturb a
 * running call. Only the health check waits for a first client, using the one-time signal in
 * ready_; login, registration and upload fail at once without one. A login, whether from the
 * market or handed in, is saved through app_config_, and the upload reads its token back from
 * there.
 */
#include "market/marketplace_manager.h"

#include "foundation/config/app_config.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "plugin/manager.h"

namespace pelora::market {

// The readiness signal lives in its own shared object because timer callbacks keep a reference to
// it and may run after a waiter has returned.
MarketplaceManager::MarketplaceManager(std::string plugins_dir, std::shared_ptr<foundation::Logger> logger,
                                       std::shared_ptr<foundation::AppConfigManager> app_config, Clock& clock,
                                       MarketplaceManagerOptions options)
    : plugins_dir_(std::move(plugins_dir)),
      logger_(std::move(logger)),
      app_config_(std::move(app_config)),
      clock_(clock),
      options_(std::move(options)),
      ready_(std::make_shared<Ready>()) {}

std::string MarketplaceManager::defaultCacheDir() const {
  // A plugins folder "data/plugins" gives "data/marketplace". Only a const member is read, so this
  // may be called with or without mu_ held.
  return paths::Join(paths::Dir(plugins_dir_), "marketplace");
}

void MarketplaceManager::SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir) {
  std::string dir = cache_dir.empty() ? defaultCacheDir() : std::string(cache_dir);
  MarketplaceClientOptions client_options = options_.client;
  // Works on a copy, so options_ keeps its empty fingerprint and the next configuration asks
  // app_config_ again instead of reusing an earlier answer. A fingerprint set in the options takes
  // precedence over both other sources.
  if (client_options.key_fingerprint.empty()) {
    client_options.key_fingerprint = app_config_ ? app_config_->GetMarketplaceKeyFingerprint()
                                                 : std::string(foundation::kDefaultMarketplaceKeyFingerprint);
  }
  // Built before the lock is taken, so readers are not held up by the construction.
  auto client = std::make_shared<const MarketplaceClient>(base_url, logger_, dir, std::move(client_options));
  {
    // The address, folder and client change in one exclusive section. This must come before the
    // signal below: a waiter woken by it goes straight to client_ and would otherwise find null.
    pelora::WriterLock lk(mu_);
    marketplace_url_ = std::string(base_url);
    cache_dir_ = dir;
    client_ = std::move(client);
  }
  {
    // The signal closes once and stays closed; a second configuration skips this and only replaces
    // the client.
    pelora::MutexLock lk(ready_->mu);
    if (!ready_->closed) {
      ready_->closed = true;
      ready_->cv.notify_all();
    }
  }
  if (logger_) logger_->Infof("[Marketplace] Configured: baseURL={}, cacheDir={}", base_url, dir);
}

std::string MarketplaceManager::GetMarketplaceURL() const {
  pelora::ReaderLock lk(mu_);
  return marketplace_url_;
}

std::string MarketplaceManager::marketplaceCacheDirOrDefault() const {
  pelora::ReaderLock lk(mu_);
  return cache_dir_.empty() ? defaultCacheDir() : cache_dir_;
}

std::shared_ptr<const MarketplaceClient> MarketplaceManager::marketplaceClientOrNil() const {
  pelora::ReaderLock lk(mu_);
  return client_;
}

bool MarketplaceManager::IsMarketplaceConfigured() const { return marketplaceClientOrNil() != nullptr; }

// Takes the current client at once if there is one; otherwise sleeps on the shared condition
// variable until the signal closes or this call's own timer fires.
std::shared_ptr<const MarketplaceClient> MarketplaceManager::waitMarketplaceClient() const {
  if (auto c = marketplaceClientOrNil()) return c;
  struct Waiter {
    bool timed_out = false;  // guarded by Ready::mu
  };
  // Each call has its own timeout flag while all calls share one condition variable. One caller's
  // timer wakes everybody, but the others find their own flag still false and go back to waiting.
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Ready> ready = ready_;
  // The callback captures shared pointers rather than this or locals, so it stays valid if it runs
  // late. The flag is set under the mutex the waiter checks it with, so the wake-up cannot be
  // missed.
  TimerHandle timer = clock_.AfterFunc(options_.client_wait, [ready, waiter] {
    pelora::MutexLock lk(ready->mu);
    waiter->timed_out = true;
    ready->cv.notify_all();
  });
  bool signalled = false;
  {
    pelora::MutexLock lk(ready->mu);
    while (!ready->closed && !waiter->timed_out) ready->cv.wait(lk.native());
    // Reads the signal, not the timeout flag: if both happened before the waiter woke, the
    // configuration wins and the client is returned.
    signalled = ready->closed;
  }
  timer.Stop();
  if (!signalled) return nullptr;
  return marketplaceClientOrNil();
}

// ---- account ----

Result<StoreLoginStatus> MarketplaceManager::StoreLogin(std::string_view username, std::string_view password) {
  auto client = marketplaceClientOrNil();
  if (!client) return Fail("商城客户端未配置，请先设置商城地址");
  LoginResult r = TRY(client->Login(username, password));
  // Checked only after the market has answered, so a login error from the market is reported ahead
  // of a missing configuration.
  if (!app_config_) return Fail("全局配置管理器未初始化");
  if (auto st = app_config_->SetStoreAuth(r.Username, r.Token); !st) {
    return Fail(Wrap(st.error(), "保存商城登录态失败"));
  }
  if (logger_) logger_->Infof("[Marketplace] Store login success, token persisted: user={}", r.Username);
  return StoreLoginStatus{true, r.Username};
}

Result<StoreLoginStatus> MarketplaceManager::StoreRegister(std::string_view username, std::string_view password,
                                                           std::string_view nickname) {
  auto client = marketplaceClientOrNil();
  if (!client) return Fail("商城客户端未配置，请先设置商城地址");
  LoginResult r = TRY(client->Register(username, password, nickname));
  if (!app_config_) {
    if (logger_) logger_->Error("[Marketplace] Store register failed (technical detail): app config manager not initialized");
    return Fail(foundation::NewCodedError(foundation::ErrConfigWriteFail));
  }
  if (auto st = app_config_->SetStoreAuth(r.Username, r.Token); !st) {
    // The cause goes to the log only; the caller gets the code without the underlying text.
    if (logger_) logger_->Errorf("[Marketplace] Store register save auth failed (technical detail): {}", st.error().Text());
    return Fail(foundation::NewCodedError(foundation::ErrConfigWriteFail));
  }
  if (logger_) logger_->Infof("[Marketplace] Store register success, token persisted: user={}", r.Username);
  return StoreLoginStatus{true, r.Username};
}

Status MarketplaceManager::StoreLogout() {
  if (!app_config_) return Ok();
  if (auto st = app_config_->ClearStoreAuth(); !st) {
    if (logger_) logger_->Errorf("[Marketplace] Store logout clear auth failed (technical detail): {}", st.error().Text());
    return Fail(foundation::NewCodedError(foundation::ErrConfigWriteFail));
  }
  if (logger_) logger_->Info("[Marketplace] Store logout, token cleared");
  return Ok();
}

StoreLoginStatus MarketplaceManager::GetStoreLoginStatus() const {
  if (!app_config_) return {};
  std::string name = app_config_->GetStoreUsername();
  // A token that opens to nothing authorises nothing: such a login is reported as logged out.
  if (name.empty() || app_config_->GetStoreToken().empty()) return {};
  return StoreLoginStatus{true, std::move(name)};
}

Status MarketplaceManager::SyncStoreAuth(std::string_view username, std::string_view token) {
  // Both values are checked before anything is saved, so an incomplete pair leaves the stored
  // login as it was.
  if (username.empty() || token.empty()) return Fail(foundation::NewUserFacing(Error::New("用户名或 token 不能为空")));
  if (!app_config_) {
    if (logger_) logger_->Error("[Marketplace] SyncStoreAuth failed (technical detail): app config manager not initialized");
    return Fail(foundation::NewCodedError(foundation::ErrConfigWriteFail));
  }
  if (auto st = app_config_->SetStoreAuth(username, token); !st) {
    if (logger_) logger_->Errorf("[Marketplace] SyncStoreAuth save auth failed (technical detail): {}", st.error().Text());
    return Fail(foundation::NewCodedError(foundation::ErrConfigWriteFail));
  }
  if (logger_) logger_->Infof("[Marketplace] Store auth synced from web, token persisted: user={}", username);
  return Ok();
}

// ---- health and upload ----

MarketplaceHealthStatus MarketplaceManager::CheckMarketplaceHealth() const {
  // May block for up to client_wait, 3 seconds by default, before the fallback below is used.
  if (auto client = waitMarketplaceClient()) return client->NegotiateVersion();
  if (logger_) logger_->Debug("[Marketplace] Client not configured yet, health check skipped");
  MarketplaceHealthStatus out;
  out.ClientAPIVersion = std::string(kClientAPIVersion);
  out.Message = "商城正在初始化，请稍后重试";
  return out;
}

Result<LogUploadAck> MarketplaceManager::UploadLogBundle(std::string_view manifest, const std::string& bundle_path,
                                                         std::string_view client_id) const {
  auto client = marketplaceClientOrNil();
  if (!client) return Fail(foundation::NewUserFacing(Error::New("云端商城未配置，无法上传日志")));
  // Without a configuration or a login the token is empty, and the client then sends no
  // Authorization header; the upload is still attempted.
  std::string token = app_config_ ? app_config_->GetStoreToken() : std::string();
  return client->UploadLogBundle(manifest, bundle_path, client_id, token);
}

std::shared_ptr<MarketplaceManager> HostMarketplace(plugin::Manager& host,
                                                    std::shared_ptr<foundation::AppConfigManager> app_config) {
  // The factory borrows host and app_config by reference, so it is valid only during this call.
  // app_config is moved from only if the factory runs.
  auto port = host.InstallMarketplace([&]() -> std::shared_ptr<plugin::MarketplacePort> {
    return std::make_shared<MarketplaceManager>(host.GetPluginsDir(), host.GetLogger(), std::move(app_config));
  });
  return std::dynamic_pointer_cast<MarketplaceManager>(port);
}

}  // namespace pelora::market
