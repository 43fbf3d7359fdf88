// The bound privacy service over a real kernel on a temporary data root: the status the consent
// dialog reads, acceptance, refusal (also after consent, which withdraws it for the next start),
// feature consent, and the answers without a kernel.
#include "app/privacy_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/config/app_config.h"
#include "kernel/kernel_fixture.h"
#include "storage/service/settings_service.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using kernel::Kernel;
using kernel::testsupport::CountOf;
using kernel::testsupport::ReadLogs;
using kernel::testsupport::TestOptions;
using testing::Eventually;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

constexpr std::string_view kStarted = "Starting privacy-sensitive background initialization...";
constexpr std::string_view kCompleted = "Privacy-sensitive background initialization completed";
const std::string kDefaultPolicyURL = std::string(foundation::kDefaultMarketplaceURL) + "/yinsi/260816.html";

class PrivacyServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (kernel_) {
      ASSERT_TRUE(kernel_->Shutdown());
    }
  }

  fs::path root() const { return tmp_ / "root"; }

  // A booted kernel over the data root (a previous one is shut down first) and a service over it.
  void Boot() {
    if (kernel_) {
      ASSERT_TRUE(kernel_->Shutdown());
    }
    kernel_ = Kernel::NewKernel(TestOptions(root(), tmp_.path()));
    ASSERT_TRUE(kernel_->Initialize());
    svc_ = std::make_unique<PrivacyService>(kernel_);
  }

  PrivacyStatus Status() {
    auto s = svc_->GetStatus();
    EXPECT_TRUE(s.has_value());
    return s.value_or(PrivacyStatus{});
  }
  foundation::SettingsDocument Stored() { return kernel_->GetCoreConfigService()->GetAll(); }
  size_t Count(std::string_view line) { return CountOf(ReadLogs(root()), line); }

  TempDir tmp_;
  std::shared_ptr<Kernel> kernel_;
  std::unique_ptr<PrivacyService> svc_;
};

TEST_F(PrivacyServiceTest, StatusBeforeConsent) {
  Boot();
  const PrivacyStatus s = Status();
  EXPECT_EQ(s, (PrivacyStatus{false, false, false, "1.0", kDefaultPolicyURL, false, true}));
  EXPECT_EQ(ToJson(s).dump(),
            R"({"global_consented":false,"ai_consented":false,"store_consented":false,"policy_version":"1.0",)"
            R"("policy_url":"https://market.tolvane-pelora.com/yinsi/260816.html","declined":false,"restricted":true})");
  EXPECT_EQ(Count(kStarted), 0u);
}

TEST_F(PrivacyServiceTest, AcceptWithEmptyVersionStoresOnePointZeroAndStartsTheBackgroundOnce) {
  Boot();
  ASSERT_TRUE(svc_->AcceptAgreement(""));
  EXPECT_EQ(Stored().PrivacyPolicyVersion, "1.0");
  const int64_t first_at = Stored().PrivacyGlobalConsentedAt;
  EXPECT_GT(first_at, 0);
  const PrivacyStatus s = Status();
  EXPECT_TRUE(s.GlobalConsented);
  EXPECT_FALSE(s.Restricted);
  EXPECT_FALSE(s.Declined);
  ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 1; }));

  // ConsentGlobal is the same acceptance: it stores again and starts nothing new.
  ASSERT_TRUE(svc_->ConsentGlobal("2.0"));
  EXPECT_EQ(Stored().PrivacyPolicyVersion, "2.0");
  EXPECT_GE(Stored().PrivacyGlobalConsentedAt, first_at);
  EXPECT_EQ(Status().PolicyVersion, "1.0");  // the version the program shows does not change
  ASSERT_TRUE(kernel_->Shutdown());
  EXPECT_EQ(Count(kStarted), 1u);
}

TEST_F(PrivacyServiceTest, DeclineBeforeConsentIsRestricted) {
  Boot();
  ASSERT_TRUE(svc_->DeclineAgreement());
  const PrivacyStatus s = Status();
  EXPECT_TRUE(s.Declined);
  EXPECT_TRUE(s.Restricted);
  EXPECT_FALSE(s.GlobalConsented);
  EXPECT_GT(Stored().PrivacyDeclinedAt, 0);
  EXPECT_EQ(Count(kStarted), 0u);
}

TEST_F(PrivacyServiceTest, DeclineAfterConsentWithdrawsItUntilAcceptedAgain) {
  Boot();
  ASSERT_TRUE(svc_->AcceptAgreement("1.0"));
  ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 1; }));

  ASSERT_TRUE(svc_->DeclineAgreement());
  PrivacyStatus s = Status();
  EXPECT_TRUE(s.Declined);
  EXPECT_TRUE(s.Restricted);
  EXPECT_FALSE(s.GlobalConsented);
  EXPECT_FALSE(kernel_->IsPrivacyTaskAllowed());
  EXPECT_GT(Stored().PrivacyDeclinedAt, 0);

  // The next start stays restricted: the withdrawn consent starts nothing.
  Boot();
  s = Status();
  EXPECT_TRUE(s.Declined);
  EXPECT_TRUE(s.Restricted);
  EXPECT_FALSE(s.GlobalConsented);
  EXPECT_EQ(Count(kStarted), 1u);

  // Accepting again clears the refusal and starts the background in this run.
  ASSERT_TRUE(svc_->AcceptAgreement(""));
  s = Status();
  EXPECT_FALSE(s.Declined);
  EXPECT_FALSE(s.Restricted);
  EXPECT_TRUE(s.GlobalConsented);
  EXPECT_EQ(Stored().PrivacyDeclinedAt, 0);
  ASSERT_TRUE(Eventually([&] { return Count(kCompleted) == 2; }));
}

TEST_F(PrivacyServiceTest, FeatureConsentTakesExactlyAiAndStore) {
  Boot();
  for (std::string_view bad : {"AI", "Store", "", "ai "}) {
    SCOPED_TRACE(bad);
    auto st = svc_->ConsentFeature(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "未知的授权类型: " + std::string(bad));
  }
  EXPECT_EQ(Stored().PrivacyAIConsentedAt, 0);
  EXPECT_EQ(Stored().PrivacyStoreConsentedAt, 0);
  EXPECT_FALSE(Status().AIConsented);

  ASSERT_TRUE(svc_->ConsentFeature("ai"));
  PrivacyStatus s = Status();
  EXPECT_TRUE(s.AIConsented);
  EXPECT_FALSE(s.StoreConsented);
  EXPECT_FALSE(s.GlobalConsented);  // a feature consent is not consent to the policy
  ASSERT_TRUE(svc_->ConsentFeature("store"));
  EXPECT_TRUE(Status().StoreConsented);
  EXPECT_EQ(Count("[Privacy] Feature consent granted: ai"), 1u);
  EXPECT_EQ(Count("[Privacy] Feature consent granted: store"), 1u);

  // Stored: a restart still reports both.
  Boot();
  s = Status();
  EXPECT_TRUE(s.AIConsented);
  EXPECT_TRUE(s.StoreConsented);
}

TEST_F(PrivacyServiceTest, PolicyAddressFollowsTheWebServiceSetting) {
  WriteFile(root() / "data" / "app_config.json",
            R"({"version":1,"migrated":false,"marketplace_url":"https://mirror.example.cn/","plugins":{},"api_keys":{}})");
  Boot();
  EXPECT_EQ(Status().PolicyURL, "https://mirror.example.cn/yinsi/260816.html");
}

TEST(PrivacyServiceWithoutKernel, AnswersAsAnAbsentKernel) {
  PrivacyService svc(nullptr);
  auto s = svc.GetStatus();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (PrivacyStatus{false, false, false, "1.0", kDefaultPolicyURL, false, true}));
  for (auto st : {svc.AcceptAgreement(""), svc.ConsentGlobal("1.0"), svc.DeclineAgreement(), svc.ConsentFeature("ai")}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "配置服务未初始化");
  }
}

}  // namespace
}  // namespace pelora::app
