// The data channel through the real server and client on loopback, the real data service on a real
// app.db and the real plugin.json store: who may call (the bound id, never the text sent), the scope
// look-up, the missing store, and push, pull and ack round trips with meta kept byte for byte.
#include <gtest/gtest.h>

#include "plugin/plugin_config.h"
#include "plugin_services/data/service.h"
#include "plugin_services/rpc/channel_records.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

// Drives plugin data calls from a client, over loopback, to a server whose host hands them to the
// configuration store and the data service. The fixture builds these layers on a temporary folder,
// and each client carries one token that fixes its caller's identity. Tests then vary the plugin
// id sent, take stores away from the running host, or follow one batch key through push, repeat,
// pull and ack. Refusals are compared by their full text, so the order of the server's checks
// shows in which message comes back. The last test needs no server and runs the record decoders
// and the encoder alone.
Record Note(std::string id, std::string meta = "", std::string title = "t") {
  Record r;
  r.LocalID = std::move(id);
  r.Op = "upsert";
  r.Title = std::move(title);
  r.Meta = std::move(meta);
  r.UpdatedAt = "2024-01-01T00:00:00Z";
  return r;
}

// Push, pull and ack carry different result types; reducing each to "ok" or its error text lets
// one vector of strings hold all three outcomes.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

class DataChannelTest : public ::testing::Test {
 protected:
  // The manifests must be on disk before LoadConfig runs, and the stores are handed to the host
  // before the server starts.
  void SetUp() override {
    // Three plugins on disk: "notes" declares its scope, "bare" declares none, the window plugin
    // "notes-app" is known by its internal id "tool-notes"; "ghost" has a folder but is not loaded.
    Manifest("notes", R"({"id":"notes","data_scopes":["notes:rw"]})");
    Manifest("bare", R"({"id":"bare"})");
    // The scope has no ":rw" here, yet the table below expects both push and pull to pass with it.
    Manifest("notes-app", R"({"id":"notes-app","internal_id":"tool-notes","data_scopes":["notes"]})");
    // The scope is declared, so a refusal for "ghost" can only come from its configuration not
    // being loaded.
    Manifest("ghost", R"({"id":"ghost","data_scopes":["notes"]})");
    plugins_ = std::make_shared<plugin::PluginConfigManager>(tmp_.str() + "/plugins", nullptr);
    for (const char* id : {"notes", "bare", "notes-app"}) ASSERT_TRUE(plugins_->LoadConfig(id));
    host_->SetPluginConfig(nullptr);
    host_->SetPluginConfigStore(plugins_);

    RepositoryOptions ro;
    ro.clock = &clock_;
    auto repo = Repository::Open(tmp_.str() + "/data/app.db", ro);
    ASSERT_TRUE(repo) << repo.error().Text();
    ServiceOptions so;
    so.clock = &clock_;
    // release() gives up the pointer and the shared_ptr takes it over in the same expression, so
    // the repository has one owner at any time.
    service_ = std::make_shared<Service>(std::shared_ptr<Repository>(repo->release()), nullptr, so);
    host_->SetPluginData(service_);

    ParentRPCServerOptions opts;
    opts.clock = &clock_;
    auto s = ParentRPCServer::NewParentRPCServer(host_, opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  void Manifest(const std::string& folder, const std::string& body) {
    testing::WriteFile(tmp_.path() / "plugins" / folder / "plugin.json", body);
  }
  // The id given here is tied to the token when it is issued; the plugin id sent with each later
  // call is a separate value, which is how the tests make the two disagree.
  std::shared_ptr<ParentRPCClient> Client(const std::string& bound) {
    return ClientWithToken(server_->NewTokenForPlugin(bound));
  }
  // A token the server never issued still yields a client; the refusal comes with each call, not
  // on construction.
  std::shared_ptr<ParentRPCClient> ClientWithToken(const std::string& token) {
    auto c = ParentRPCClient::NewParentRPCClient(server_->Addr(), token);
    EXPECT_TRUE(c);
    return *c;
  }
  // The three methods' outcomes for one caller and PluginID.
  std::vector<std::string> AllThree(ParentRPCClient& c, const std::string& plugin_id) {
    // A braced list is evaluated left to right, so the push runs before the pull and the ack.
    // Where all three pass, the ack drops the receipt for "k1", and the next caller's push is
    // again a new one.
    return {Text(c.PushPluginData(plugin_id, "note", "k1", {Note("a")})),
            Text(c.PullPluginData(plugin_id, "note", "", 10)),
            Text(c.AckPluginData(plugin_id, "note", {"k1"}, ""))};
  }

  // Members are destroyed in reverse order: server_ goes first, clock_ and tmp_ last. Keep it so,
  // because the repository, the service and the server were all given a pointer to clock_, and
  // app.db lies inside tmp_.
  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  std::shared_ptr<plugin::PluginConfigManager> plugins_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<ParentRPCServer> server_;
};

TEST_F(DataChannelTest, TheBoundIdentityDecidesWhoMayCall) {
  auto notes = Client("notes");
  const std::string mismatch_case = R"(plugin_id "Notes" 与 token 绑定的 "notes" 不一致)";
  const std::string mismatch_other = R"(plugin_id "bare" 与 token 绑定的 "notes" 不一致)";
  const std::string unbound = "session token 未绑定插件身份，禁止访问数据面";
  struct Case {
    const char* why;
    std::shared_ptr<ParentRPCClient> client;
    std::string plugin_id;
    std::vector<std::string> want;  // push, pull, ack
  };
  // The sent id is trimmed before it is compared: " notes " equals "notes", while two spaces
  // become empty and are reported as a missing id, not as a mismatch.
  const Case cases[] = {
      {"spaces around the bound id pass", notes, " notes ", {"ok", "ok", "ok"}},
      {"letter case counts", notes, "Notes", {mismatch_case, mismatch_case, mismatch_case}},
      {"another plugin's id", notes, "bare", {mismatch_other, mismatch_other, mismatch_other}},
      {"no id", notes, "  ", {"缺少 plugin_id", "缺少 plugin_id", "缺少 plugin_id"}},
      {"unbound token", ClientWithToken(server_->NewToken()), "notes", {unbound, unbound, unbound}},
      {"token never issued", ClientWithToken("0123456789abcdef0123456789abcdef"), "notes",
       {std::string(kUnauthorizedText), std::string(kUnauthorizedText), std::string(kUnauthorizedText)}},
      {"no data_scopes: only Ack", Client("bare"), "bare",
       {"插件 bare 未在 plugin.json 声明 data_scopes", "插件 bare 未在 plugin.json 声明 data_scopes", "ok"}},
      {"configuration not loaded", Client("ghost"), "ghost",
       {"插件 ghost 配置未加载，无法校验 data_scopes", "插件 ghost 配置未加载，无法校验 data_scopes", "ok"}},
      {"window plugin by its internal id", Client("tool-notes"), "tool-notes", {"ok", "ok", "ok"}},
      {"window plugin by its plugin id", Client("tool-notes"), "notes-app",
       {R"(plugin_id "notes-app" 与 token 绑定的 "tool-notes" 不一致)",
        R"(plugin_id "notes-app" 与 token 绑定的 "tool-notes" 不一致)",
        R"(plugin_id "notes-app" 与 token 绑定的 "tool-notes" 不一致)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllThree(*c.client, c.plugin_id), c.want) << c.why;

  // What "notes" and the window plugin wrote stays under their own bound ids.
  auto mine = notes->PullPluginData("notes", "note", "", 10);
  ASSERT_TRUE(mine);
  // The limit is 10, so a count of 1 is no cut-off: the single record is "a" from the first case,
  // and the refused pushes added nothing.
  ASSERT_EQ(mine->Records.size(), 1u);
  auto theirs = Client("tool-notes")->PullPluginData("tool-notes", "note", "", 10);
  ASSERT_TRUE(theirs);
  // This caller pushed the local id "a" as well, so equal local ids under two bound ids do not
  // overwrite each other.
  EXPECT_EQ(theirs->Records.size(), 1u);
}

TEST_F(DataChannelTest, MissingStoresAreReportedAfterTheCallerCheck) {
  auto notes = Client("notes");
  host_->SetPluginData(nullptr);
  const std::string missing = "主程序插件数据存储不可用";
  EXPECT_EQ(AllThree(*notes, "notes"), (std::vector<std::string>{missing, missing, missing}));
  // The caller check still comes first.
  EXPECT_EQ(AllThree(*notes, "Notes")[2], R"(plugin_id "Notes" 与 token 绑定的 "notes" 不一致)");

  host_->SetPluginConfig(std::nullopt);  // no configuration store at all
  const std::string no_store = "插件配置管理器未初始化";
  // The data store is still missing too. Push and pull name the configuration manager because the
  // scope look-up comes before the data store; ack looks up no scope and so reports the data
  // store.
  EXPECT_EQ(AllThree(*notes, "notes"), (std::vector<std::string>{no_store, no_store, missing}));
}

TEST_F(DataChannelTest, PushPullAndAckRoundTrip) {
  auto c = Client("notes");
  // Parsing and writing this out again would change the spacing, and with sorted keys would put
  // "a" before "z", so only the untouched text can match later.
  const std::string odd_meta = R"({ "z" : [1, 2 ],"a":{"k" :"v"} ,  "中":null })";
  auto pushed = c->PushPluginData("notes", "note", "batch-1", {Note("n1", odd_meta), Note("n2"), Note("n3", "7")});
  ASSERT_TRUE(pushed) << pushed.error().Text();
  EXPECT_EQ(pushed->Applied, 3);
  EXPECT_EQ(pushed->Message, "ok");
  EXPECT_EQ(pushed->ServerRev.size(), 3u);

  // The same key again answers the first result (the receipt), nothing new is written.
  auto again = c->PushPluginData("notes", "note", "batch-1", {Note("n4")});
  ASSERT_TRUE(again);
  // The second push held one record, so 3 can only be the stored answer of the first; a real write
  // would give 1.
  EXPECT_EQ(again->Applied, 3);

  auto page1 = c->PullPluginData("notes", "note", "", 2);
  ASSERT_TRUE(page1) << page1.error().Text();
  ASSERT_EQ(page1->Records.size(), 2u);
  EXPECT_TRUE(page1->HasMore);
  EXPECT_EQ(page1->Message, "ok");
  auto page2 = c->PullPluginData("notes", "note", page1->NextCursor, 2);
  ASSERT_TRUE(page2);
  // Three records at two a page leave one. Had the repeated push written "n4", this page would
  // hold two.
  ASSERT_EQ(page2->Records.size(), 1u);
  EXPECT_FALSE(page2->HasMore);

  auto byIDs = c->PullPluginDataByIDs("notes", "note", {"n1", "n3"});
  ASSERT_TRUE(byIDs) << byIDs.error().Text();
  ASSERT_EQ(byIDs->Records.size(), 2u);
  // Keyed by local id, so the check does not depend on the order in which the records come back.
  std::map<std::string, std::string> metas;
  for (const auto& r : byIDs->Records) metas[r.LocalID] = r.Meta;
  EXPECT_EQ(metas["n1"], odd_meta);  // byte for byte: spacing, key order, non-ASCII
  EXPECT_EQ(metas["n3"], "7");

  auto removed = c->AckPluginData("notes", "note", {"batch-1", "never-pushed"}, "");
  ASSERT_TRUE(removed) << removed.error().Text();
  // Two keys were sent, but only "batch-1" has a receipt; an unknown key is not counted and is no
  // error.
  EXPECT_EQ(*removed, 1);
  // With the receipt gone the key is new again.
  auto fresh = c->PushPluginData("notes", "note", "batch-1", {Note("n4")});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Applied, 1);

  // The data service's own refusals come back unchanged.
  EXPECT_EQ(Text(c->PushPluginData("notes", "link", "k", {Note("x")})), "插件 notes 未声明 links:rw，拒绝写入 link");
}

TEST(ChannelRecordsTest, PushedRecordsKeepMetaAndReadKeysInAnyCase) {
  auto r = DecodePushedRecord(R"({"LOCAL_ID":"a","Op":"upsert","meta": [ 1,{"b" :2} ] ,"rev":3})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->LocalID, "a");
  EXPECT_EQ(r->Op, "upsert");
  // Spaces around the value are dropped, those inside it stay.
  EXPECT_EQ(r->Meta, R"([ 1,{"b" :2} ])");
  EXPECT_EQ(r->Rev, 3);
  // A null meta reads as empty text, not as the word "null".
  EXPECT_EQ(DecodePushedRecord(R"({"local_id":"a","meta":null})")->Meta, "");
  // A revision sent as text fails the whole record instead of being converted.
  EXPECT_FALSE(DecodePushedRecord(R"({"local_id":"a","rev":"3"})"));
  auto args = DecodePushPluginDataArgs(R"({"token":"t","pluginid":"p","Records":[{"local_id":"x","meta":{ }}]})");
  ASSERT_TRUE(args) << args.error().Text();
  EXPECT_EQ(args->Token, "t");
  EXPECT_EQ(args->PluginID, "p");
  ASSERT_EQ(args->Records.size(), 1u);
  EXPECT_EQ(args->Records[0].Meta, "{ }");
  // An empty op is still written, while empty fields such as the title are left out; meta goes in
  // as raw text, so "{ }" keeps its space.
  EXPECT_EQ(EncodePushedRecord(args->Records[0]), R"({"local_id":"x","op":"","meta":{ }})");
}

}  // namespace
}  // namespace pelora::plugin_services
