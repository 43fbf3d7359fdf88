// The bound plugin-store service: its answers without a plugin manager, the start page's overview
// from tools/fake_market, nothing sent before consent, and which addresses it opens.
#include "app/plugin_store_service.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "market/market_fixture.h"
#include "market/marketplace_manager.h"
#include "market/plugin_store.h"
#include "market/plugin_store_port.h"
#include "plugin/manager.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

using market::testing::Envelope;
using market::testing::FakeMarket;
using market::testing::LogText;
using nlohmann::json;

TEST(PluginStoreServiceTest, WithoutAPluginManagerEveryAnswerIsEmptyOrTheManagerText) {
  PluginStoreService s(nullptr, nullptr);
  EXPECT_TRUE(s.GetStoreCatalog().empty());
  EXPECT_EQ(s.ConsumeInstallWarning("12"), "");
  EXPECT_EQ(s.GetStoreLoginStatus().dump(), R"({"loggedIn":false,"username":""})");
  EXPECT_EQ(s.CheckMarketplaceHealth().dump(),
            R"({"reachable":false,"compatible":false,"clientApiVersion":"1","message":"插件管理器未初始化"})");
  // Without a manager the two lists are null and not empty arrays; the exact dump pins this form.
  EXPECT_EQ(ToJson(s.GetHomeOverview()).dump(), R"({"noticeBarEnabled":false,"notices":null,"ads":null})");
  const std::vector<Status> failures = {s.InstallFromStore("12", "full"), s.UpgradeFromStore("12", "lite"),
                                        s.StoreLogin("u", "p"), s.StoreRegister("u", "p", "n"), s.StoreLogout()};
  for (const auto& st : failures) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "插件管理器未初始化");
  }
}

// Runs the service over a real host, store and port, with a fake market at the far end. logger_ is
// built from tmp_ by its initializer, so tmp_ must stay declared above it.
class OverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
    cfg_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_);
    (void)cfg_->Load();
    host_ = std::make_shared<plugin::Manager>((tmp_ / "plugins").string(), logger_);
  }
  void TearDown() override {
    host_->Shutdown();
    ::unsetenv("PELORA_SECRET_KEY_FILE");
  }
  // The service over a real store port whose market is `m` (configured when `consent`).
  std::unique_ptr<PluginStoreService> Service(const FakeMarket& m, bool consent) {
    auto mm = std::make_shared<market::MarketplaceManager>((tmp_ / "plugins").string(), logger_, cfg_);
    auto store = std::make_shared<market::PluginStore>(host_, mm, logger_);
    // The market address is set just when consent is given. It gets a trailing slash, yet the
    // request recorded in the good-reply test starts with a single one, so joining address and
    // path must not double it.
    if (consent) mm->SetMarketplaceConfig(m.url() + "/", "");
    auto port = market::NewPluginStorePort(host_, store);
    PluginStoreServiceOptions o;
    o.logger = logger_;
    // Captured by value, because the options outlive this function's parameter.
    o.consented = [consent] { return consent; };
    return std::make_unique<PluginStoreService>(nullptr, port, o);
  }
  std::string Log() { return LogText(tmp_ / "logs"); }

  pelora::testing::TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> cfg_;
  std::shared_ptr<plugin::Manager> host_;
};

json OverviewRoute(json route) {
  route["path"] = "/api/home/overview";
  return route;
}

TEST_F(OverviewTest, AGoodReplyIsTheOverview) {
  // The overview must give back the market's data unchanged, markup in the notice included.
  json data = {{"noticeBarEnabled", true},
               {"notices", {{{"id", 1}, {"content", "<b>维护</b>"}, {"link", "https://m.example/n"}, {"display_platform", "desktop"}}}},
               {"ads", {{{"id", 2}, {"text", "新插件"}, {"link", "https://m.example/a"}}}}};
  FakeMarket m(tmp_.path(), {{"routes", {OverviewRoute({{"body_json", Envelope(data)}})}}});
  auto s = Service(m, true);
  EXPECT_EQ(json::parse(ToJson(s->GetHomeOverview()).dump()), data);
  auto reqs = m.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/api/home/overview?platform=desktop");
}

TEST_F(OverviewTest, BadRepliesGiveTheEmptyOverviewAndOneWarning) {
  const std::string empty = R"({"noticeBarEnabled":false,"notices":null,"ads":null})";
  // Ends inside an open JSON string, so the x filler that follows leaves the body unparsable. It
  // is 35 bytes long, so the logged excerpt of 120 holds 85 filler characters.
  const std::string prefix = R"({"success":true,"data":{"notices":")";
  struct Case {
    json route;
    std::string warning;
  };
  // Order matters: the log grows over the cases, and the second warning is also the start of the
  // third, so the second must be checked before the third runs. The third body is valid JSON in an
  // envelope marked false, hence <nil> where a parse error would stand; its data is dropped.
  const std::vector<Case> cases = {
      {{{"status", 404}, {"body", "no"}}, "[HomeOverview] 首页总览接口非 200: 404"},
      {{{"body_prefix", prefix}, {"body_size", 3 * 1024 * 1024}},
       "[HomeOverview] 解析响应失败: "},
      {{{"body_json", Envelope({{"noticeBarEnabled", true}, {"notices", {{{"id", 1}, {"content", "x"}}}}}, false, "off")}},
       "[HomeOverview] 解析响应失败: <nil> (body={\"data\""},
  };
  for (const auto& c : cases) {
    FakeMarket m(tmp_.path(), {{"routes", {OverviewRoute(c.route)}}});
    auto s = Service(m, true);
    EXPECT_EQ(ToJson(s->GetHomeOverview()).dump(), empty) << c.warning;
    EXPECT_NE(Log().find(c.warning), std::string::npos) << c.warning;
  }
  // The 3 MiB body is logged as its first 120 bytes and "...".
  std::string logged = prefix + std::string(120 - prefix.size(), 'x') + "...)";
  EXPECT_NE(Log().find("(body=" + logged), std::string::npos);
}

TEST_F(OverviewTest, NothingIsRequestedBeforeConsent) {
  // The market would answer with the notice bar enabled, so the false below shows that its reply
  // was not used.
  FakeMarket m(tmp_.path(), {{"routes", {OverviewRoute({{"body_json", Envelope({{"noticeBarEnabled", true}})}})}}});
  auto s = Service(m, false);
  EXPECT_FALSE(s->GetHomeOverview().NoticeBarEnabled);
  EXPECT_TRUE(s->GetStoreCatalog().empty());
  EXPECT_TRUE(m.Requests().empty());
}

TEST(OpenStoreInBrowserTest, OnlyWebAddressesOpen) {
  std::vector<std::string> opened;
  PluginStoreServiceOptions o;
  // Records the address instead of opening it, so the test can check exactly what gets through.
  o.open_url = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return Ok();
  };
  PluginStoreService s(nullptr, nullptr, o);
  struct Case {
    const char* url;
    const char* error;  // "" when it opens
  };
  const Case cases[] = {
      {"", "商城地址为空"},
      {"https://market.example/p/12", ""},
      {"HTTP://127.0.0.1:8080/x", ""},
      {"file:///etc/passwd", "仅支持打开 http 或 https 网址"},
      {"javascript:alert(1)", "仅支持打开 http 或 https 网址"},
      {"/usr/bin/xterm", "仅支持打开 http 或 https 网址"},
      {"https://", "仅支持打开 http 或 https 网址"},
      {"https://a.example/ x", "仅支持打开 http 或 https 网址"},
  };
  for (const auto& c : cases) {
    auto st = s.OpenStoreInBrowser(c.url);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.url;
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Text(), c.error) << c.url;
    }
  }
  // Accepted addresses arrive in order and unchanged, with HTTP still in capitals; the refused
  // ones did not reach the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://market.example/p/12", "HTTP://127.0.0.1:8080/x"}));

  // Without open_url even a good address fails, with the text for a window that is not ready. The
  // null manager plays no part in opening an address.
  PluginStoreService no_window(nullptr, nullptr);
  auto st = no_window.OpenStoreInBrowser("https://market.example/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "窗口尚未就绪，无法打开浏览器");
}

}  // namespace
}  // namespace pelora::app
