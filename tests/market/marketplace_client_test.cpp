// The market client against tools/fake_market: addresses and paths, request bodies, the reply
// envelope and its limits, FlexibleFloat, the account replies, version comparison, and the wait for a
// client that is still being configured, and the plugin host holding the one market.
#include "market/marketplace_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "market/marketplace_manager.h"
#include "market_fixture.h"
#include "platform/process_metrics.h"
#include "plugin/manager.h"

namespace pelora::market {
namespace {

using namespace testing;

// Each test scripts a FakeMarket, builds a client for its address and calls it directly, then
// checks both the parsed result and the request the market logged. Error texts are compared
// because each names the step that failed: creating the request, fetching, parsing the envelope or
// parsing its data.
class MarketClientTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  // The suffix is glued to the address as a user might type it, which lets a test add trailing
  // slashes.
  MarketplaceClient Client(const FakeMarket& m, std::string suffix = "") {
    return MarketplaceClient(m.url() + suffix, logger_, (tmp_ / "marketplace").string());
  }
};

// The total stays 1 whatever the list holds; the price test still gets its four entries, so the
// list itself decides how many come back.
json ListRoute(json list) { return {{"path", "/api/plugins"}, {"body_json", Envelope({{"list", list}, {"total", 1}})}}; }

TEST_F(MarketClientTest, TrailingSlashesLeaveOneSlashBeforeApi) {
  FakeMarket m(tmp_.path(), {{"routes", {ListRoute(json::array())}}});
  auto client = Client(m, "///");
  EXPECT_EQ(client.BaseURL(), m.url());
  ASSERT_TRUE(client.FetchPluginList());
  EXPECT_EQ(m.Requests().at(0)["target"], "/api/plugins?pageSize=50");
}

// Full is expressed by leaving the variant parameter out, so an unknown word such as "other"
// produces the same request as "full". " LITE " shows that blanks and case are dropped first.
TEST_F(MarketClientTest, LiteAsksForTheLiteVariantAndEverythingElseForFull) {
  json info = Envelope({{"id", 12}, {"name", "n"}, {"version", "1.2.0"}, {"min_sdk_version", "1.0"}});
  FakeMarket m(tmp_.path(), {{"routes", {{{"path", "/api/plugins/12"}, {"body_json", info}}}}});
  auto client = Client(m);
  for (std::string v : {"lite", " LITE ", "full", "", "other"}) {
    auto r = client.getPluginInfo("12", v);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Version, "1.2.0");
    EXPECT_EQ(r->MinSDKVersion, "1.0");
  }
  auto reqs = m.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["target"], "/api/plugins/12?variant=lite");
  EXPECT_EQ(reqs[1]["target"], "/api/plugins/12?variant=lite");
  EXPECT_EQ(reqs[2]["target"], "/api/plugins/12");
  EXPECT_EQ(reqs[3]["target"], "/api/plugins/12");
  EXPECT_EQ(reqs[4]["target"], "/api/plugins/12");
}

// Null and the empty string both read as 0, so a caller cannot tell a missing price from a free
// plugin.
TEST_F(MarketClientTest, FlexibleFloatTakesNumbersQuotedNumbersNullAndEmpty) {
  json list = json::array();
  for (json price : {json(12.5), json("12.5"), json(nullptr), json("")}) {
    // The original price is a string that itself contains quotes, and it must still read as 3.
    list.push_back({{"id", 1}, {"name", "p"}, {"current_price", price}, {"original_price", "\"3\""}});
  }
  FakeMarket m(tmp_.path(), {{"routes", {ListRoute(list)}}});
  auto r = Client(m).FetchPluginList();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_DOUBLE_EQ((*r)[0].CurrentPrice, 12.5);
  EXPECT_DOUBLE_EQ((*r)[1].CurrentPrice, 12.5);
  EXPECT_DOUBLE_EQ((*r)[2].CurrentPrice, 0);
  EXPECT_DOUBLE_EQ((*r)[3].CurrentPrice, 0);
  EXPECT_DOUBLE_EQ((*r)[0].OriginalPrice, 3);
}

// The first entry is valid, yet it is not returned: one price that cannot be read rejects the list
// instead of skipping the entry.
TEST_F(MarketClientTest, AQuotedWordFailsTheWholeList) {
  json list = {{{"id", 1}, {"current_price", 1}}, {{"id", 2}, {"current_price", "free"}}};
  FakeMarket m(tmp_.path(), {{"routes", {ListRoute(list)}}});
  auto r = Client(m).FetchPluginList();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("解析插件列表数据失败: ")) << r.error().Text();
}

TEST_F(MarketClientTest, AccountBodiesAreJsonWithSortedKeys) {
  json ok = Envelope({{"username", "alice"}, {"token", "tok-1"}});
  FakeMarket m(tmp_.path(), {{"routes",
                              {{{"method", "POST"}, {"path", "/api/auth/login"}, {"body_json", ok}},
                               {{"method", "POST"}, {"path", "/api/auth/register"}, {"body_json", ok}}}}});
  auto client = Client(m);
  ASSERT_TRUE(client.Login("alice", "p<w>&"));
  ASSERT_TRUE(client.Register("alice", "pw", ""));
  auto reqs = m.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"], R"({"password":"p\u003cw\u003e\u0026","username":"alice"})");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // An empty nickname is still sent as a field.
  EXPECT_EQ(reqs[1]["body"], R"({"nickname":"","password":"pw","username":"alice"})");
}

// A login needs a reply that parses, reports success and carries a token; each case breaks one of
// these. The 401 shows that the market's own message is used when the envelope can be read, and
// the 502 that an HTML page ends as a parse error instead.
TEST_F(MarketClientTest, LoginRepliesThatAreNotALogin) {
  struct Case {
    const char* name;
    json route;
    std::string want_prefix;
  };
  // 70 * 1024 is 71680 bytes, which takes the reply past the 65536 byte cut.
  std::string big_message(70 * 1024, 'm');
  std::vector<Case> cases = {
      {"401 with success false", {{"status", 401}, {"body_json", Envelope(nullptr, false, "密码错误")}},
       "商城登录失败: 密码错误"},
      {"HTML error page", {{"status", 502}, {"body", "<html><body>Bad Gateway</body></html>"}}, "解析登录响应失败: "},
      {"no token", {{"body_json", Envelope({{"username", "alice"}})}}, "商城登录失败: 响应缺少 token"},
      // Cut at 64 KiB, the rest is left unread: what remains is no longer JSON.
      {"70 KiB body", {{"body_json", Envelope({{"username", "a"}, {"token", "t"}}, true, big_message)}},
       "解析登录响应失败: "},
      {"data of the wrong shape", {{"body_json", Envelope({{"id", "seven"}})}}, "解析登录数据失败: "},
  };
  // The loop needs a reference because it fills in the method and path that the cases share.
  for (auto& c : cases) {
    c.route["method"] = "POST";
    c.route["path"] = "/api/auth/login";
    FakeMarket m(tmp_.path(), {{"routes", {c.route}}});
    auto r = Client(m).Login("alice", "secret-pw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.name << ": " << r.error().Text();
    // Error texts can end up on screen or in a log, so none may repeat the password.
    EXPECT_EQ(r.error().Text().find("secret-pw"), std::string::npos) << c.name;
  }
}

// Both methods check their arguments before sending: the script has no routes, and the market must
// not have seen a request at all.
TEST_F(MarketClientTest, EmptyUserNameOrPasswordAsksNothing) {
  FakeMarket m(tmp_.path(), json::object());
  auto client = Client(m);
  for (auto [u, p] : {std::pair{"", "pw"}, std::pair{"alice", ""}}) {
    auto r = client.Login(u, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "用户名和密码不能为空");
    EXPECT_FALSE(client.Register(u, p, "nick"));
  }
  EXPECT_TRUE(m.Requests().empty());
}

// The cap is 8 * 1024 * 1024 = 8388608 bytes, so 9 MiB is just enough to exceed it.
TEST_F(MarketClientTest, AnEnvelopeAboveTheCapIsRefusedWithoutBeingRead) {
  // The reply opens like a valid envelope and then stays inside a string, so the size is what gets
  // it refused.
  const std::string prefix = R"({"success":true,"data":{"list":[]},"pad":")";
  FakeMarket m(tmp_.path(), {{"routes",
                              {{{"path", "/api/plugins"}, {"body_prefix", prefix}, {"body_size", 9 * 1024 * 1024}},
                               {{"path", "/api/health"}, {"body_prefix", prefix}, {"body_size", 256 * 1024 * 1024}}}}});
  auto client = Client(m);
  auto r = client.FetchPluginList();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "解析插件列表响应失败: reply larger than 8388608 bytes");

  // A market that sends 256 MiB costs the client its 8 MiB cap, not the reply.
  auto before = platform::ReadProcessMemory();
  auto h = client.CheckHealth();
  auto after = platform::ReadProcessMemory();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "解析健康检查响应失败: reply larger than 8388608 bytes");
  ASSERT_TRUE(before && after);
  // The peak does not fall again, so its growth shows the most the call ever held. The 64 MiB
  // margin leaves room above the 8 MiB cap yet stays far below the 256 MiB reply.
  EXPECT_LT(after->peak_resident_bytes, before->peak_resident_bytes + 64 * 1024 * 1024);
}

// The market fills the 5000 byte body with 'x', and only the first 1024 bytes may appear in the
// error.
TEST_F(MarketClientTest, UpdateCheckSendsTheInstalledListAndCutsErrorBodies) {
  FakeMarket m(tmp_.path(), {{"routes", {{{"path", "/api/plugins/check"}, {"status", 500},
                                          {"body_size", 5000}}}}});
  auto r = Client(m).CheckUpdates({{"vector", "0.3.43"}, {"notes", "1.0 beta"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "更新检查失败 (HTTP 500): " + std::string(1024, 'x'));
  auto req = m.Requests().at(0);
  // The installed list travels as JSON in the query with the keys ID and Version. Brackets, quotes
  // and commas are percent-encoded, while the space in "1.0 beta" becomes a plus sign.
  EXPECT_EQ(req["target"],
            "/api/plugins/check?installed=%5B%7B%22ID%22%3A%22vector%22%2C%22Version%22%3A%220.3.43%22%7D%2C%7B%22ID%22%"
            "3A%22notes%22%2C%22Version%22%3A%221.0+beta%22%7D%5D");
  EXPECT_EQ(req["headers"]["x-device-id"].get<std::string>().size(), 32u);
}

// The host is an address reserved for documentation, so the test relies on the refusal and not on
// a connection failing. The other tests may use plain http because the fake market listens on
// loopback. Login and list share the rule but put their own step in front of the text.
TEST_F(MarketClientTest, PlainHttpToAnotherHostIsRefusedBeforeConnecting) {
  MarketplaceClient client("http://192.0.2.1:1", logger_, tmp_.str());
  auto r = client.Login("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "创建登录请求失败: plain http is allowed only to a loopback host, not 192.0.2.1");
  auto list = client.FetchPluginList();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "获取插件列表失败: plain http is allowed only to a loopback host, not 192.0.2.1");
}

// The result is -1, 0 or 1. Each version is split at the dots and compared number by number, so
// "1.2" is below "1.10" because 2 is less than 10. A sign is part of the number, which puts "-1"
// below "0".
TEST(CompareAPIVersion, ComparesThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (auto c : std::vector<Case>{
           {"1.2", "1.10", -1},        // numbers, not text
           {"1.0.0", "1", 0},          // missing pieces are 0
           {"1.x.3", "1.0.3", 0},      // a word counts as 0
           {"v2", "0", 0},             // no prefix is stripped
           {"", "0.0.0", 0},
           {" 2 . 3 ", "2.3", 0},      // pieces are trimmed
           {"1.0.1", "1.0.0", 1},
           {"1.0.0.9", "1.0.0", 0},    // only three pieces count
           {"-1", "0", -1},
           {"+2", "2", 0},
       }) {
    EXPECT_EQ(compareAPIVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// The whole word has to match after trimming and lowering the case, so "lite2" falls back to full.
TEST(NormalizeVariant, OnlyLiteIsLite) {
  EXPECT_EQ(normalizeVariant("lite"), "lite");
  EXPECT_EQ(normalizeVariant("\tLiTe \n"), "lite");
  for (const char* v : {"", "full", "lite2", "轻量版"}) EXPECT_EQ(normalizeVariant(v), "full") << v;
}

// ---- the manager's wait for a client ----

class MarketWaitTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Declared before the manager that is built with it, so it also outlives the manager.
  ManualClock clock_;
  MarketplaceManager manager_{(tmp_ / "plugins").string(), nullptr, nullptr, clock_};
};

TEST_F(MarketWaitTest, NoClientAfterTheWait) {
  // Starts out non-null, so the null checked at the end must come from the wait and not from a
  // variable nobody wrote.
  std::shared_ptr<const MarketplaceClient> got = std::make_shared<MarketplaceClient>("x", nullptr, "");
  std::thread waiter([&] { got = manager_.waitMarketplaceClient(); });
  // Blocks until the waiter has set its timer. Advancing the clock earlier could put the deadline
  // beyond the new time and leave join waiting for ever.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(3));
  waiter.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(manager_.GetMarketplaceURL(), "");
}

TEST_F(MarketWaitTest, AConfigurationDuringTheWaitAnswersAtOnce) {
  std::shared_ptr<const MarketplaceClient> got;
  std::thread waiter([&] { got = manager_.waitMarketplaceClient(); });
  // Makes sure the wait has begun, so the configuration below arrives during it and not before.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  manager_.SetMarketplaceConfig("https://market.example/", "");
  waiter.join();  // no clock movement: the signal alone ends the wait
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->BaseURL(), "https://market.example");
  EXPECT_EQ(got->CacheDir(), (tmp_ / "marketplace").string());
  // The manager reports the address as it was given, while the client's base address has lost the
  // trailing slash.
  EXPECT_EQ(manager_.GetMarketplaceURL(), "https://market.example/");
}

// The client is shared and replaced as a whole, not changed in place, so a call already running on
// the first one keeps its address.
TEST_F(MarketWaitTest, ASecondConfigurationReplacesTheClient) {
  manager_.SetMarketplaceConfig("https://one.example", "");
  auto first = manager_.waitMarketplaceClient();
  manager_.SetMarketplaceConfig("https://two.example", (tmp_ / "cache").string());
  auto second = manager_.waitMarketplaceClient();
  EXPECT_EQ(first->BaseURL(), "https://one.example");  // a holder keeps the client it has
  EXPECT_EQ(second->BaseURL(), "https://two.example");
  EXPECT_EQ(manager_.marketplaceCacheDirOrDefault(), (tmp_ / "cache").string());
  EXPECT_TRUE(manager_.IsMarketplaceConfigured());
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // a configured manager never starts a wait
}

// ---- the plugin host's market ----

TEST(HostMarketplaceTest, TheHostHoldsOneMarketAndKeepsAConfigurationAskedBeforeIt) {
  TempDir tmp;
  // The temporary folder is declared first, so it is removed only after the host is gone.
  plugin::Manager host((tmp / "plugins").string(), nullptr);
  EXPECT_EQ(host.GetMarketplace(), nullptr);
  host.SetMarketplaceConfig("https://early.example/", "");  // no market installed yet
  // The host asks its market for the address, so the request above is remembered but not yet
  // visible.
  EXPECT_EQ(host.GetMarketplaceURL(), "");

  // Creates the market, installs it in the host and applies the configuration kept from before.
  auto market = HostMarketplace(host, nullptr);
  ASSERT_NE(market, nullptr);
  EXPECT_EQ(host.GetMarketplace(), market);
  EXPECT_EQ(HostMarketplace(host, nullptr), market);  // every caller gets the same one
  // Takes the client without waiting, so it has to be there as soon as the market is installed.
  auto client = market->marketplaceClientOrNil();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->BaseURL(), "https://early.example");
  // With no cache folder given, the default is "marketplace" next to the plugin folder, not inside
  // it.
  EXPECT_EQ(client->CacheDir(), (tmp / "marketplace").string());
  EXPECT_EQ(host.GetMarketplaceURL(), "https://early.example/");

  // With a market installed, the host passes a configuration straight on, and the market already
  // held by the caller sees it.
  host.SetMarketplaceConfig("https://late.example", (tmp / "cache").string());
  EXPECT_EQ(market->marketplaceClientOrNil()->BaseURL(), "https://late.example");
  EXPECT_EQ(market->marketplaceCacheDirOrDefault(), (tmp / "cache").string());
  host.Shutdown();
}

// A market object exists even when no address was ever set, so callers must ask
// IsMarketplaceConfigured and not rely on the pointer being null.
TEST(HostMarketplaceTest, AnUnconfiguredHostGivesAMarketWithoutAClient) {
  TempDir tmp;
  plugin::Manager host((tmp / "plugins").string(), nullptr);
  auto market = HostMarketplace(host, nullptr);
  ASSERT_NE(market, nullptr);
  EXPECT_FALSE(market->IsMarketplaceConfigured());
  EXPECT_EQ(host.GetMarketplaceURL(), "");
  host.Shutdown();
}

}  // namespace
}  // namespace pelora::market
