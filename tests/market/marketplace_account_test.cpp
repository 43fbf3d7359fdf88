// The market account kept in a real app_config.json, and the log bundle upload request.
#include <cstdlib>

#include <gtest/gtest.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "market/marketplace_manager.h"
#include "market_fixture.h"

namespace pelora::market {
namespace {

using namespace testing;

// The two secrets are distinct and unusual strings, so a plain substring search over a log or the
// configuration file shows which of them got out.
constexpr const char* kPassword = "pw-Secret-42";
constexpr const char* kToken = "tok-Secret-77";

// Each test gets its own temporary folder holding the configuration file, the logs, the plugin
// folder and the secret key. A test points manager_ at a FakeMarket, calls an account method, then
// checks the reply, the text of app_config.json and what config_ reads back.
class MarketAccountTest : public ::testing::Test {
 protected:
  // The key path goes into the environment before the configuration is loaded and before a token
  // is stored, so tokens are protected with a key from this folder. The members already exist
  // here, because the fixture is constructed before SetUp runs. A failed Load stops the test
  // before its body.
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
    ASSERT_TRUE(config_->Load());
  }
  // Runs after each test, including those of MarketUploadTest, while tmp_ still exists. LogText
  // reads only files ending in .log, so the fake market's own requests-N.jsonl, where a login body
  // rightly holds the password, does not trip the search.
  void TearDown() override {
    // Neither the password nor the token ever reaches a log line.
    std::string logs = LogText(tmp_.path());
    EXPECT_EQ(logs.find(kPassword), std::string::npos);
    EXPECT_EQ(logs.find(kToken), std::string::npos);
    ::unsetenv("PELORA_SECRET_KEY_FILE");
  }
  std::string ConfigFile() { return ReadFile(tmp_ / "app_config.json"); }

  // Declaration order matters: the logger, the configuration and the manager take their paths from
  // tmp_, and the manager also takes the three members before it.
  TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> config_ =
      foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_, clock_);
  MarketplaceManager manager_{(tmp_ / "plugins").string(), logger_, config_, clock_};
};

// Leaves the status out, so a test that needs a refusal writes its route by hand.
json LoginRoute(const std::string& path, json reply) {
  return {{"method", "POST"}, {"path", path}, {"body_json", std::move(reply)}};
}

// The user types "alice" and the market answers "Alice"; the market's spelling is the one that
// must end up in the status, the file and the log.
TEST_F(MarketAccountTest, LoginStoresTheMarketsNameAndAProtectedToken) {
  FakeMarket m(tmp_.path(), {{"routes", {LoginRoute("/api/auth/login", Envelope({{"username", "Alice"}, {"token", kToken}}))}}});
  manager_.SetMarketplaceConfig(m.url(), "");
  auto s = manager_.StoreLogin("alice", kPassword);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->LoggedIn);
  EXPECT_EQ(s->Username, "Alice");

  auto doc = json::parse(ConfigFile());
  EXPECT_EQ(doc["marketplace_store"]["username"], "Alice");
  EXPECT_TRUE(doc["marketplace_store"]["token"].get<std::string>().starts_with("dpapi:"));
  // Searches the whole file, not just the token field, so a plain copy under another key would be
  // caught too.
  EXPECT_EQ(ConfigFile().find(kToken), std::string::npos);
  EXPECT_EQ(ConfigFile().find(kPassword), std::string::npos);
  // The file holds the protected form, but the configuration manager hands back the plain token.
  EXPECT_EQ(config_->GetStoreToken(), kToken);
  auto status = manager_.GetStoreLoginStatus();
  EXPECT_TRUE(status.LoggedIn);
  EXPECT_EQ(status.Username, "Alice");
  // Also shows that LogText really sees this run's lines, which the search in TearDown depends on.
  EXPECT_NE(LogText(tmp_.path()).find("Store login success, token persisted: user=Alice"), std::string::npos);

  ASSERT_TRUE(manager_.StoreLogout());
  ASSERT_TRUE(manager_.StoreLogout());  // nobody logged in: still fine
  status = manager_.GetStoreLoginStatus();
  EXPECT_FALSE(status.LoggedIn);
  EXPECT_EQ(status.Username, "");
  // Logging out removes the whole section instead of leaving empty fields behind.
  EXPECT_FALSE(json::parse(ConfigFile()).contains("marketplace_store"));
}

TEST_F(MarketAccountTest, ARefusedLoginLeavesTheStoredOneAndNamesNoSecret) {
  // Another user is stored first, so a refused login that cleared or overwrote the account would
  // show.
  ASSERT_TRUE(config_->SetStoreAuth("bob", kToken));
  FakeMarket m(tmp_.path(), {{"routes",
                              {{{"method", "POST"}, {"path", "/api/auth/login"}, {"status", 401},
                                {"body_json", Envelope(nullptr, false, "用户名或密码错误")}}}}});
  manager_.SetMarketplaceConfig(m.url(), "");
  auto s = manager_.StoreLogin("alice", kPassword);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "商城登录失败: 用户名或密码错误");
  EXPECT_EQ(config_->GetStoreUsername(), "bob");
  EXPECT_EQ(config_->GetStoreToken(), kToken);
}

// Only the register route is scripted, so the token must come from that reply without a second
// login. The nickname differs from the user name in case, which shows that the name is the one
// reported.
TEST_F(MarketAccountTest, RegisterStoresTheLoginToo) {
  FakeMarket m(tmp_.path(), {{"routes", {LoginRoute("/api/auth/register", Envelope({{"username", "carol"}, {"token", kToken}}))}}});
  manager_.SetMarketplaceConfig(m.url(), "");
  auto s = manager_.StoreRegister("carol", kPassword, "Carol");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Username, "carol");
  EXPECT_EQ(config_->GetStoreToken(), kToken);
}

// No market address is set, and nobody advances clock_, so a call that waited on it for a client
// would hang here.
TEST_F(MarketAccountTest, WithoutAClient) {
  auto login = manager_.StoreLogin("alice", kPassword);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text(), "商城客户端未配置，请先设置商城地址");
  auto reg = manager_.StoreRegister("alice", kPassword, "");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Text(), "商城客户端未配置，请先设置商城地址");
  // The bundle file does not exist either, yet the error is about the market: the client is
  // checked before the file is opened.
  auto up = manager_.UploadLogBundle("{}", (tmp_ / "bundle.zip").string(), "cid");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "云端商城未配置，无法上传日志");
  EXPECT_TRUE(foundation::IsUserFacing(up.error()));
}

// The client is configured and both routes would answer with a token, so the only thing lacking is
// a place to store it. Operations that must write fail, while logging out and asking for the
// status treat the absence as nobody logged in.
TEST_F(MarketAccountTest, WithoutAConfigurationManager) {
  FakeMarket m(tmp_.path(), {{"routes",
                              {LoginRoute("/api/auth/login", Envelope({{"username", "a"}, {"token", kToken}})),
                               LoginRoute("/api/auth/register", Envelope({{"username", "a"}, {"token", kToken}}))}}});
  MarketplaceManager bare((tmp_ / "plugins").string(), logger_, nullptr, clock_);
  bare.SetMarketplaceConfig(m.url(), "");
  auto login = bare.StoreLogin("a", kPassword);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text(), "全局配置管理器未初始化");
  auto reg = bare.StoreRegister("a", kPassword, "");
  ASSERT_FALSE(reg);
  EXPECT_EQ(foundation::GetCode(reg.error()), foundation::ErrConfigWriteFail);
  EXPECT_EQ(reg.error().Text(), foundation::ErrorMessage(foundation::ErrConfigWriteFail));
  EXPECT_TRUE(bare.StoreLogout());
  EXPECT_FALSE(bare.GetStoreLoginStatus().LoggedIn);
  auto sync = bare.SyncStoreAuth("a", kToken);
  ASSERT_FALSE(sync);
  EXPECT_EQ(foundation::GetCode(sync.error()), foundation::ErrConfigWriteFail);
}

TEST_F(MarketAccountTest, HandOverAndTokensThatOpenToNothing) {
  auto empty = manager_.SyncStoreAuth("dave", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "用户名或 token 不能为空");
  EXPECT_TRUE(foundation::IsUserFacing(empty.error()));
  // The rejected hand-over must not leave the name behind without its token.
  EXPECT_EQ(config_->GetStoreUsername(), "");

  ASSERT_TRUE(manager_.SyncStoreAuth("dave", kToken));
  EXPECT_TRUE(manager_.GetStoreLoginStatus().LoggedIn);

  // A stored token that cannot be opened (another user's key) authorises nothing.
  ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "other-key" / "secret.key").c_str(), 1);
  // The same objects are asked again without a reload, so the change of key file alone turns the
  // status to logged out, and the name is blanked along with it.
  auto status = manager_.GetStoreLoginStatus();
  EXPECT_FALSE(status.LoggedIn);
  EXPECT_EQ(status.Username, "");
}

// ---- log upload ----

class MarketUploadTest : public MarketAccountTest {
 protected:
  // The size is 4 + 3000 + 3 = 3007 bytes, which the upload test expects to arrive. The zero bytes
  // and the "end" after them would expose code that treats the bundle as a C string.
  std::string Bundle() {
    std::string bytes = std::string("PK\x03\x04", 4) + std::string(3000, '\0') + "end";
    WriteFile(tmp_ / "bundle.zip", bytes);
    return (tmp_ / "bundle.zip").string();
  }
};

// A string body is sent as raw text and anything else as JSON, so UploadRoute(413, "") answers an
// empty body, not a quoted empty string.
json UploadRoute(int status, json body) {
  json r = {{"method", "POST"}, {"path", "/api/logs/upload"}, {"status", status}};
  if (body.is_string()) r["body"] = body;
  else r["body_json"] = body;
  return r;
}

TEST_F(MarketUploadTest, TheFormCarriesTheManifestThenTheBundle) {
  ASSERT_TRUE(config_->SetStoreAuth("alice", kToken));
  // The extra braces around rejected_files make an array holding one object; the log line below
  // reports that array's length as rejected=1.
  json ack = {{"upload_uid", "u-1"}, {"accepted_files", 3}, {"rejected_files", {{{"name", "x.log"}, {"reason", "big"}}}}};
  FakeMarket m(tmp_.path(), {{"routes", {UploadRoute(200, Envelope(ack))}}});
  manager_.SetMarketplaceConfig(m.url(), "");
  // The markup characters must arrive unchanged, unlike in the login body, where they are escaped.
  const std::string manifest = R"({"files":["app.log"],"note":"a <b> & c"})";
  auto r = manager_.UploadLogBundle(manifest, Bundle(), "client-1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->UploadUID, "u-1");
  EXPECT_EQ(r->AcceptedFiles, 3);
  ASSERT_EQ(r->RejectedFiles.size(), 1u);
  EXPECT_EQ(r->RejectedFiles[0].Reason, "big");

  auto req = m.Requests().at(0);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_TRUE(req["headers"]["content-type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(req["headers"]["x-client-id"], "client-1");
  EXPECT_EQ(req["headers"]["authorization"], std::string("Bearer ") + kToken);
  auto parts = req["multipart"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["name"], "manifest");
  // The manifest is a bare form field; only the bundle is sent as a file with a name and a type.
  EXPECT_FALSE(parts[0].contains("filename"));
  EXPECT_FALSE(parts[0].contains("content_type"));
  EXPECT_EQ(parts[0]["content"], manifest);
  EXPECT_EQ(parts[1]["name"], "bundle");
  EXPECT_EQ(parts[1]["filename"], "bundle.zip");
  EXPECT_EQ(parts[1]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts[1]["size"], 3007);
  EXPECT_NE(LogText(tmp_.path()).find("Log bundle uploaded: uid=u-1 accepted=3 rejected=1"), std::string::npos);
}

// The 401, 413 and 429 cases have fixed texts and a sentinel that callers can test for. The others
// carry the market's own words with surrounding blanks trimmed, so "\n\n  boom happened \n\n"
// becomes "boom happened".
TEST_F(MarketUploadTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    json route;
    const Error* sentinel;
    std::string want_text;
  };
  for (const auto& c : std::vector<Case>{
           {"401", UploadRoute(401, "{}"), &ErrLogUploadUnauthorized, "日志上传未授权"},
           {"413", UploadRoute(413, ""), &ErrLogBundleTooLarge, "日志包超过大小上限"},
           {"429", UploadRoute(429, ""), &ErrLogUploadRateLimited, "日志上传过于频繁"},
           {"500", UploadRoute(500, "\n\n  boom happened \n\n"), nullptr, "日志上传失败: HTTP 500 boom happened"},
           {"success false", UploadRoute(200, Envelope(nullptr, false, "  quota reached \n")), nullptr,
            "日志上传失败: quota reached"},
       }) {
    FakeMarket m(tmp_.path(), {{"routes", {c.route}}});
    // Each case starts its own market on its own port, so the manager is pointed at the new one
    // every time round.
    manager_.SetMarketplaceConfig(m.url(), "");
    auto r = manager_.UploadLogBundle("{}", Bundle(), "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want_text) << c.name;
    if (c.sentinel != nullptr) {
      // Wrapping must keep the error's identity, since callers may add context before comparing.
      EXPECT_TRUE(Is(Wrap(r.error(), "upload logs"), *c.sentinel)) << c.name;
    }
    auto headers = m.Requests().at(0)["headers"];
    EXPECT_FALSE(headers.contains("authorization")) << c.name;  // nobody is logged in
    // An empty client id leaves the header out instead of sending it blank.
    EXPECT_FALSE(headers.contains("x-client-id")) << c.name;
  }
}

// The route would accept the upload, so the empty request list proves that the file is opened
// before the market is contacted.
TEST_F(MarketUploadTest, AMissingBundleAsksNothing) {
  FakeMarket m(tmp_.path(), {{"routes", {UploadRoute(200, Envelope(json::object()))}}});
  manager_.SetMarketplaceConfig(m.url(), "");
  auto r = manager_.UploadLogBundle("{}", (tmp_ / "missing.zip").string(), "cid");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("打开日志包失败: ")) << r.error().Text();
  EXPECT_TRUE(m.Requests().empty());
}

}  // namespace
}  // namespace pelora::market
