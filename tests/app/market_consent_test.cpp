// The plugin host's one market client in the real program's wiring: a kernel on a temporary data root
// whose app_config.json points at tools/fake_market, the store service and the log upload service
// built as the program builds them. Nothing reaches the market before consent; consent (given now,
// or stored at boot) configures the client; the store and the log upload share it and its login.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/log_upload_service.h"
#include "app/plugin_store_service.h"
#include "kernel/kernel_fixture.h"
#include "market/market_fixture.h"

namespace pelora::app {
namespace {

using kernel::Kernel;
using kernel::testsupport::CountOf;
using market::testing::Envelope;
using market::testing::FakeMarket;
using nlohmann::json;
using pelora::testing::Eventually;
using pelora::testing::WriteFile;

constexpr const char* kMainLog = "app-2024-05-06.log";

json Script() {
  json list = Envelope({{"list", json::array({{{"id", 12}, {"name", "向量"}, {"latestVersion", "1.0.0"}}})}, {"total", 1}});
  json login = Envelope({{"id", 7}, {"username", "zhang"}, {"token", "tok-1"}});
  json ack = Envelope({{"upload_uid", "u-1"}, {"accepted_files", 1}, {"rejected_files", json::array()}});
  return {{"routes",
           {{{"path", "/api/plugins"}, {"body_json", list}},
            {{"method", "POST"}, {"path", "/api/auth/login"}, {"body_json", login}},
            {{"method", "POST"}, {"path", "/api/logs/upload"}, {"body_json", ack}}}}};
}

class MarketConsentTest : public kernel::testsupport::KernelTest {
 protected:
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
    market_ = std::make_unique<FakeMarket>(tmp_.path(), Script());
    WriteFile(dataDir() / "app_config.json",
              json{{"version", 1}, {"marketplace_url", market_->url() + "/"}, {"plugins", json::object()},
                   {"api_keys", json::object()}}
                  .dump());
    WriteFile(root() / "logs" / kMainLog, "[2024-05-06 10:00:00] search ready\n");
  }
  void TearDown() override {
    if (k_) {
      EXPECT_TRUE(k_->Shutdown());
    }
    ::unsetenv("PELORA_SECRET_KEY_FILE");
  }

  // The store and log upload services over the kernel, as the program builds them.
  void BuildServices() {
    store_ = NewPluginStoreParts(k_).service;
    upload_ = NewLogUploadService(k_);
  }
  static LogUploadRequest MainLog() {
    LogUploadRequest r;
    r.IDs = {std::string("main::::") + kMainLog};
    return r;
  }
  Result<LogUploadResult> Upload() { return upload_->UploadLogs(MainLog()); }
  size_t RequestsTo(std::string_view path) {
    size_t n = 0;
    for (const auto& r : market_->Requests()) n += r["path"] == path;
    return n;
  }
  std::string ConfiguredLine() const {
    return "[Marketplace] Configured: baseURL=" + market_->url() + "/, cacheDir=" + (root() / "marketplace").string();
  }

  std::unique_ptr<FakeMarket> market_;
  std::shared_ptr<Kernel> k_;
  std::shared_ptr<PluginStoreService> store_;
  std::shared_ptr<LogUploadService> upload_;
};

TEST_F(MarketConsentTest, NothingIsSentBeforeConsentAndConsentConfiguresTheOneClient) {
  k_ = Kernel::NewKernel(Options());
  ASSERT_TRUE(k_->Initialize());
  BuildServices();

  EXPECT_TRUE(store_->GetStoreCatalog().empty());
  EXPECT_FALSE(store_->GetHomeOverview().NoticeBarEnabled);
  const Status login = store_->StoreLogin("zhang", "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text(), "商城客户端未配置，请先设置商城地址");
  const auto upload = Upload();
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().Text(), "云端商城未配置，无法上传日志");
  EXPECT_TRUE(market_->Requests().empty());
  EXPECT_EQ(CountOf(Log(), "[Marketplace] Configured"), 0u);

  ASSERT_TRUE(k_->AcceptPrivacyAgreement("1.0"));
  EXPECT_EQ(CountOf(Log(), "[Kernel] Marketplace configured after privacy consent"), 1u);
  EXPECT_GE(CountOf(Log(), ConfiguredLine()), 1u);

  // The catalogue now comes from the configured market, at its address with one "/" before "api".
  const auto items = store_->GetStoreCatalog();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "向量");
  ASSERT_EQ(RequestsTo("/api/plugins"), 1u);

  // One login: given at the store, the log upload is logged in and sends the store's token.
  ASSERT_TRUE(store_->StoreLogin("zhang", "pw"));
  EXPECT_EQ(store_->GetStoreLoginStatus().dump(), R"({"loggedIn":true,"username":"zhang"})");
  auto estimate = upload_->EstimateBundleSize(MainLog());
  ASSERT_TRUE(estimate) << estimate.error().Text();
  EXPECT_FALSE(estimate->Anonymous);
  const auto sent = Upload();
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->UploadUID, "u-1");
  json upload_request;
  for (const auto& r : market_->Requests()) {
    if (r["path"] == "/api/logs/upload") upload_request = r;
  }
  ASSERT_TRUE(upload_request.is_object());
  EXPECT_EQ(upload_request["headers"]["authorization"], "Bearer tok-1");

  // Logged out at the store: the upload goes anonymously.
  ASSERT_TRUE(store_->StoreLogout());
  estimate = upload_->EstimateBundleSize(MainLog());
  ASSERT_TRUE(estimate);
  EXPECT_TRUE(estimate->Anonymous);
}

TEST_F(MarketConsentTest, ConsentStoredAtBootConfiguresTheClientBeforeTheServicesAsk) {
  StoreConsent();
  k_ = Start(Options());
  // The boot configured the host's market before any service was built; the first service to use
  // the market gets that configuration.
  BuildServices();
  EXPECT_EQ(CountOf(Log(), "[Kernel] Marketplace configured after privacy consent"), 0u);
  EXPECT_EQ(CountOf(Log(), "skipping marketplace config"), 0u);
  EXPECT_EQ(CountOf(Log(), ConfiguredLine()), 1u);
  EXPECT_EQ(store_->GetStoreCatalog().size(), 1u);
  EXPECT_EQ(RequestsTo("/api/plugins"), 1u);
  const auto sent = Upload();
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(RequestsTo("/api/logs/upload"), 1u);
}

}  // namespace
}  // namespace pelora::app
