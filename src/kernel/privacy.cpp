// The privacy gate: nothing that reads the user's files, starts plugins or reaches the network runs
// before consent. Consent counts when a policy version is stored and no later refusal is: a refusal
// after consent withdraws it, so the next start stays restricted (ConsentGlobalPrivacy clears the
// refusal again).
#include "foundation/config/app_config.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "kernel/kernel.h"
#include "plugin/manager.h"
#include "storage/service/settings_service.h"

namespace pelora::kernel {

namespace {
constexpr std::string_view kNoConfigService = "配置服务未初始化";
}

// Without a config manager the built-in default address is used, so callers always get a string to
// pass on.
std::string Kernel::marketplaceURL() const {
  return app_config_mgr_ ? app_config_mgr_->GetMarketplaceURL() : std::string(foundation::kDefaultMarketplaceURL);
}

// Reads the stored state on each call, so a consent or refusal takes effect at once. A missing
// settings service counts as no consent.
bool Kernel::IsGlobalPrivacyConsented() {
  if (!config_service_) return false;
  return !config_service_->GetPrivacyPolicyVersion().empty() && !config_service_->IsPrivacyDeclined();
}

bool Kernel::IsPrivacyTaskAllowed() { return IsGlobalPrivacyConsented(); }

bool Kernel::IsFeatureConsented(std::string_view feature) {
  return config_service_ && config_service_->IsPrivacyFeatureConsented(feature);
}

bool Kernel::IsPrivacyDeclined() {
  // The in-memory flag is checked first, so a refusal made in this run is answered without asking
  // the settings service; the stored one covers refusals from earlier runs.
  if (privacy_declined_.load()) return true;
  return config_service_ && config_service_->IsPrivacyDeclined();
}

Status Kernel::ConsentGlobalPrivacy(std::string_view version) {
  if (!config_service_) return Fail(std::string(kNoConfigService));
  // Consent is stored before anything acts on it; if storing fails, the marketplace is left as it
  // was.
  if (auto st = config_service_->ConsentGlobalPrivacy(version); !st) return st;
  logger_->Infof("[Privacy] Global consent granted (version={}), applying pending network init", version);
  if (plugin_manager_) {
    plugin_manager_->SetMarketplaceConfig(marketplaceURL(), "");
    logger_->Info("[Kernel] Marketplace configured after privacy consent");
  }
  return Ok();
}

Status Kernel::ConsentPrivacyFeature(std::string_view feature) {
  if (!config_service_) return Fail(std::string(kNoConfigService));
  if (auto st = config_service_->ConsentPrivacyFeature(feature); !st) return st;
  logger_->Infof("[Privacy] Feature consent granted: {}", feature);
  return Ok();
}

// The order matters: consent is stored first, then the refusal flag is cleared, and only then is
// the gate opened, so a woken waiter finds both already settled. A failed store returns before the
// gate is touched.
Status Kernel::AcceptPrivacyAgreement(std::string_view version) {
  if (auto st = ConsentGlobalPrivacy(version); !st) return st;
  privacy_declined_.store(false);
  openGate();
  startPrivacySensitiveBackground();
  return Ok();
}

Status Kernel::DeclinePrivacyAgreement() {
  if (!config_service_) return Fail(std::string(kNoConfigService));
  if (auto st = config_service_->MarkPrivacyDeclined(); !st) return st;
  // Set only after the refusal was stored, so a failed write leaves the running state unchanged.
  privacy_declined_.store(true);
  // The initial scan is marked as not running and finished, so readers of these flags do not wait
  // for a scan that the refusal holds back.
  initial_scanning_.store(false);
  initial_scan_done_.store(true);
  logger_->Info("[Privacy] consent declined: restricted mode, scanning/index/plugins stay suspended");
  return Ok();
}

void Kernel::openGate() {
  // The flag changes under the mutex, so a waiter cannot test it, miss this notification and then
  // sleep.
  MutexLock lock(gate_mu_);
  gate_open_ = true;
  gate_cv_.notify_all();
}

void Kernel::awaitPrivacyConsent() {
  // Wakes the wait on shutdown, which does not go through openGate. It is registered before
  // gate_mu_ is taken because the callback locks that mutex itself; taking it also keeps the
  // wakeup from falling between the loop's test and its wait.
  const uint64_t hook = ctx_.OnDone([this] {
    MutexLock lock(gate_mu_);
    gate_cv_.notify_all();
  });
  bool opened = false;
  {
    MutexLock lock(gate_mu_);
    while (!gate_open_ && !ctx_.Done()) gate_cv_.wait(lock.native());
    // Shutdown wins when both happened: an open gate with a finished context still counts as not
    // opened, so no background work starts.
    opened = gate_open_ && !ctx_.Done();
  }
  // The callback captures this, so it is removed once the wait is over, after gate_mu_ has been
  // released.
  ctx_.RemoveOnDone(hook);
  if (opened) {
    logger_->Info("[Privacy] gate opened after consent, starting suspended background tasks");
    startPrivacySensitiveBackground();
  } else {
    logger_->Info("[Privacy] kernel shutting down before consent; background tasks never started");
  }
}

}  // namespace pelora::kernel
