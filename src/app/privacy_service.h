// The bound privacy service: lets the front end read the consent status, accept or decline the
// privacy policy and record consent to the features "ai" (before the assistant is first used) and
// "store" (before the plugin store is first opened). Everything is stored and gated by the kernel;
// this service only forwards and reports.
//
// The front end shows the consent dialog at start when neither "global_consented" nor "declined" is
// set, and sends the status's "policy_version" to AcceptAgreement when the user agrees.
//
// A null kernel answers as an absent kernel does: a status with every flag false (and "restricted"
// true), and the error "配置服务未初始化" from every storing method.
//
// Safe for concurrent use as far as the kernel's privacy operations are (they are).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel

namespace pelora::app {

// The privacy policy this program shows, and where its page lives on the maker's web service (whose
// base address is the "marketplace_url" setting of app_config.json, else the built-in default).
inline constexpr std::string_view kPrivacyPolicyVersion = "1.0";
inline constexpr std::string_view kPrivacyPolicyPath = "/yinsi/260816.html";

// The answer of GetStatus.
struct PrivacyStatus {
  bool GlobalConsented = false;  // consent to the policy counts (stored and not withdrawn)
  bool AIConsented = false;      // consent to the feature "ai" is stored
  bool StoreConsented = false;   // consent to the feature "store" is stored
  std::string PolicyVersion;     // the current policy version, kPrivacyPolicyVersion
  std::string PolicyURL;         // the policy page's address
  bool Declined = false;         // refused in this run, or a refusal is stored
  bool Restricted = false;       // !GlobalConsented

  bool operator==(const PrivacyStatus&) const = default;
};

// {"global_consented", "ai_consented", "store_consented", "policy_version", "policy_url", "declined",
// "restricted"}, in that order.
nlohmann::ordered_json ToJson(const PrivacyStatus& s);

class PrivacyService {
 public:
  // `kernel` may be null.
  explicit PrivacyService(std::shared_ptr<kernel::Kernel> kernel);

  // The current status. Never fails.
  Result<PrivacyStatus> GetStatus();
  // Accepts the policy (`version`, or "1.0" when empty): stores the consent, clears a refusal, opens
  // the privacy gate and starts the privacy-sensitive background (once per process). Errors:
  // "配置服务未初始化", or the settings' save error (then the gate stays closed).
  Status AcceptAgreement(std::string_view version);
  // The same as AcceptAgreement.
  Status ConsentGlobal(std::string_view version);
  // Refuses the policy: stores the refusal (consent given earlier stops counting, so the next start
  // stays restricted) and puts this run into restricted mode; what already runs keeps running.
  // Errors: "配置服务未初始化", the save error.
  Status DeclineAgreement();
  // Records consent to "ai" or "store" (exactly those texts). Errors: "未知的授权类型: <feature>" for
  // any other text (nothing stored), "配置服务未初始化", the save error.
  Status ConsentFeature(std::string_view feature);

 private:
  std::string policyURL() const;

  std::shared_ptr<kernel::Kernel> kernel_;
};

}  // namespace pelora::app
