/*
 * Answers consent queries and passes consent changes to the kernel, holding nothing but the kernel
 * pointer. GetStatus collects the flags from the kernel and adds the policy version, the policy
 * address and the derived restricted flag. The storing calls return the kernel's own status, or
 * one fixed error when there is no kernel.
 */
#include "app/privacy_service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/config/app_config.h"
#include "foundation/config/app_config_manager.h"
#include "kernel/kernel.h"

namespace pelora::app {

namespace {
// What an absent kernel's storing operations answer.
constexpr std::string_view kNoConfigService = "配置服务未初始化";
}  // namespace

nlohmann::ordered_json ToJson(const PrivacyStatus& s) {
  nlohmann::ordered_json j;
  j["global_consented"] = s.GlobalConsented;
  j["ai_consented"] = s.AIConsented;
  j["store_consented"] = s.StoreConsented;
  j["policy_version"] = s.PolicyVersion;
  j["policy_url"] = s.PolicyURL;
  j["declined"] = s.Declined;
  j["restricted"] = s.Restricted;
  return j;
}

PrivacyService::PrivacyService(std::shared_ptr<kernel::Kernel> kernel) : kernel_(std::move(kernel)) {}

std::string PrivacyService::policyURL() const {
  std::shared_ptr<foundation::AppConfigManager> app_config = kernel_ ? kernel_->GetAppConfigManager() : nullptr;
  // Trailing slashes are stripped from the base below because kPrivacyPolicyPath begins with one;
  // a base ending in "//" still joins with a single slash.
  std::string base = app_config ? app_config->GetMarketplaceURL() : std::string(foundation::kDefaultMarketplaceURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kPrivacyPolicyPath);
}

Result<PrivacyStatus> PrivacyService::GetStatus() {
  PrivacyStatus s;
  // Without a kernel the flags keep their false defaults, while the version and address are filled
  // in all the same.
  if (kernel_) {
    s.GlobalConsented = kernel_->IsGlobalPrivacyConsented();
    s.AIConsented = kernel_->IsFeatureConsented("ai");
    s.StoreConsented = kernel_->IsFeatureConsented("store");
    s.Declined = kernel_->IsPrivacyDeclined();
  }
  s.PolicyVersion = std::string(kPrivacyPolicyVersion);
  s.PolicyURL = policyURL();
  // Depends on global consent alone: consent to "ai" or "store" does not lift the restriction.
  s.Restricted = !s.GlobalConsented;
  return s;
}

Status PrivacyService::AcceptAgreement(std::string_view version) {
  if (!kernel_) return Fail(std::string(kNoConfigService));
  return kernel_->AcceptPrivacyAgreement(version);
}

Status PrivacyService::ConsentGlobal(std::string_view version) { return AcceptAgreement(version); }

Status PrivacyService::DeclineAgreement() {
  if (!kernel_) return Fail(std::string(kNoConfigService));
  return kernel_->DeclinePrivacyAgreement();
}

Status PrivacyService::ConsentFeature(std::string_view feature) {
  if (!kernel_) return Fail(std::string(kNoConfigService));
  return kernel_->ConsentPrivacyFeature(feature);
}

}  // namespace pelora::app
