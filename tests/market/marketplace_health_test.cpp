// The market's health as the store page sees it: API versions, an unreachable or silent market, and a
// market that is not configured in time.
#include <thread>

#include <gtest/gtest.h>

#include "runtime/json.h"
#include "market/marketplace_client.h"
#include "market/marketplace_manager.h"
#include "market_fixture.h"

namespace pelora::market {
namespace {

using namespace testing;

// The caller's API version goes into the envelope unchanged while service and version stay fixed,
// so a difference between two answers can only come from that one field.
json HealthRoute(const std::string& api) {
  return {{"path", "/api/health"},
          {"body_json", Envelope({{"service", "market"}, {"version", "2.0.1"}, {"apiVersion", api}})}};
}

TEST(MarketHealth, APIVersionsAtOrAboveOneAreCompatible) {
  TempDir tmp;
  for (std::string api : {"1", "1.0", "2.3", "0.9", ""}) {
    FakeMarket m(tmp.path(), {{"routes", {HealthRoute(api)}}});
    auto s = MarketplaceClient(m.url(), nullptr, tmp.str()).NegotiateVersion();
    // Spelled out by value rather than computed, so the expectation does not repeat the comparison
    // under test. For "0.9" the market still counts as reachable, but Compatible is false and the
    // message reads 商城 API 版本过旧（0.9）.
    const bool want = api == "1" || api == "1.0" || api == "2.3";
    EXPECT_TRUE(s.Reachable) << api;
    EXPECT_EQ(s.Compatible, want) << api;
    EXPECT_EQ(s.Message, want ? "商城服务正常" : "商城 API 版本过旧（" + api + "），桌面端要求 ≥ 1，部分功能可能不可用");
    EXPECT_EQ(s.ServerVersion, "2.0.1");
    EXPECT_EQ(s.APIVersion, api);
    EXPECT_EQ(s.ClientAPIVersion, "1");
  }
}

TEST(MarketHealth, AFailingOrSilentMarketIsUnreachable) {
  TempDir tmp;
  {
    FakeMarket m(tmp.path(), {{"routes", {{{"path", "/api/health"}, {"status", 503}, {"body", "busy"}}}}});
    auto s = MarketplaceClient(m.url(), nullptr, tmp.str()).NegotiateVersion();
    EXPECT_FALSE(s.Reachable);
    EXPECT_FALSE(s.Compatible);
    EXPECT_EQ(s.Message, "商城服务不可达: 商城健康检查失败: HTTP 503");
    // Pins key order as well as values: what the market would have supplied is empty, yet
    // clientApiVersion is still "1" because the client fills it in itself.
    EXPECT_EQ(pelora::json::Dump(ToJson(s)),
              R"({"reachable":false,"service":"","serverVersion":"","apiVersion":"","compatible":false,)"
              R"("clientApiVersion":"1","message":"商城服务不可达: 商城健康检查失败: HTTP 503"})");
  }
  {
    FakeMarket m(tmp.path(), {{"routes", {{{"path", "/api/health"}, {"hang", true}}}}});
    MarketplaceClientOptions o;
    o.health_timeout = milliseconds(300);  // the 10 s of the program, shortened
    auto s = MarketplaceClient(m.url(), nullptr, tmp.str(), o).NegotiateVersion();
    EXPECT_FALSE(s.Reachable);
    // Only the start is compared, because the text goes on with a port that differs between runs.
    EXPECT_TRUE(s.Message.starts_with("商城服务不可达: 商城健康检查请求失败: GET http://127.0.0.1:")) << s.Message;
  }
}

TEST(MarketHealth, NoClientWithinTheWaitMeansInitialising) {
  TempDir tmp;
  ManualClock clock;
  MarketplaceManager manager((tmp / "plugins").string(), nullptr, nullptr, clock);
  MarketplaceHealthStatus s;
  // The check blocks until the manual clock moves, so it needs a thread of its own; s is read only
  // after the join.
  std::thread caller([&] { s = manager.CheckMarketplaceHealth(); });
  // Time may advance only once the manager has registered its timer. An earlier Advance could pass
  // before the wait began and leave the caller blocked.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(3));
  caller.join();
  EXPECT_FALSE(s.Reachable);
  EXPECT_EQ(s.Message, "商城正在初始化，请稍后重试");
  EXPECT_EQ(s.ClientAPIVersion, "1");
}

TEST(MarketHealth, AConfiguredManagerAsksTheMarket) {
  TempDir tmp;
  FakeMarket m(tmp.path(), {{"routes", {HealthRoute("1")}}});
  ManualClock clock;
  MarketplaceManager manager((tmp / "plugins").string(), nullptr, nullptr, clock);
  // The trailing slash is deliberate: the configured address must still lead to the route
  // /api/health.
  manager.SetMarketplaceConfig(m.url() + "/", "");
  auto s = manager.CheckMarketplaceHealth();
  EXPECT_TRUE(s.Reachable);
  EXPECT_TRUE(s.Compatible);
  EXPECT_EQ(s.Service, "market");
}

}  // namespace
}  // namespace pelora::market
