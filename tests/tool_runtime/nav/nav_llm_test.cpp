// The tool plugins' choice of a chat model, with the real plugin RPC server answering GetLLMConfigs
// from a real AppConfigManager, and the host's app_config.json read when the host has no models.
#include "tool_runtime/nav/nav_llm.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/config/model_settings.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"

namespace pelora::tool_runtime::nav {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Checks which chat model a tool ends up with, its request address included. Host plays the other
// side: an RPC server answers from the manager in `served`, while fileManager() writes a second
// app_config.json under "data", a sibling of the plugins folder handed over in the context. Tests
// fill one or both and then resolve through ctx(), which can leave out the client so that just the
// file remains. The two configurations live in separate folders, so a result shows which of them
// was read.
struct Host {
  TempDir root;
  std::shared_ptr<testing::FakeRPCHost> rpc_host = std::make_shared<testing::FakeRPCHost>();
  std::unique_ptr<plugin_services::ParentRPCServer> server;
  std::shared_ptr<foundation::AppConfigManager> served;  // what GetLLMConfigs answers from
  std::shared_ptr<plugin_services::ParentRPCClient> client;

  Host() {
    fs::create_directories(root / "served");
    fs::create_directories(root / "data");
    served = foundation::AppConfigManager::NewAppConfigManager((root / "served" / "app_config.json").string(), nullptr);
    EXPECT_TRUE(served->Load());
    // The RPC host gets its configuration before the server starts, and the client comes last
    // because it needs the server's address and a token issued for the plugin.
    rpc_host->SetPluginConfig(served);
    server = std::move(*plugin_services::ParentRPCServer::NewParentRPCServer(rpc_host));
    client = *plugin_services::ParentRPCClient::NewParentRPCClient(server->Addr(), server->NewTokenForPlugin("nav"));
  }
  LLMContext ctx(bool with_client = true) {
    LLMContext c;
    c.plugins_dir = (root / "plugins").string();
    c.plugin_dir = (root / "plugins" / "nav").string();
    // The callback captures this Host, so a context must not outlive it. Without a client the
    // callback stays empty, which stands for a tool that has no connection.
    if (with_client) c.client = [this] { return client; };
    return c;
  }
  // The host's own settings file, as the real manager writes it.
  std::shared_ptr<foundation::AppConfigManager> fileManager() {
    auto m = foundation::AppConfigManager::NewAppConfigManager((root / "data" / "app_config.json").string(), nullptr);
    EXPECT_TRUE(m->Load());
    return m;
  }
};

// The empty first argument names no existing entry, so the manager creates one and returns its ID.
// A failed save is reported and yields an empty string.
std::string add(foundation::AppConfigManager& m, const std::string& name, const std::string& provider,
                const std::string& key, const std::string& base, const std::string& model) {
  auto r = m.SaveLLMConfig("", name, provider, key, base, model, {});
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->ID : std::string();
}

TEST(NavLLMTest, PreferredModelThenTheHostDefault) {
  Host h;
  const std::string a = add(*h.served, "A", "", "ka", "https://a.example/v1", "model-a");
  const std::string b = add(*h.served, "B", "", "kb", "https://b.example", "model-b");
  auto ctx = h.ctx();
  auto got = ResolveNavLLM(ctx);
  ASSERT_TRUE(got);
  // No default was chosen, yet "A", the model added first, is the one that is used.
  EXPECT_EQ(got->Source, "default");
  EXPECT_EQ(got->Model, "model-a");
  EXPECT_EQ(got->APIKey, "ka");
  // A base address that already ends in "/v1" gains just "/chat/completions"; the bare host of
  // model B further down gains "/v1" as well.
  EXPECT_EQ(got->APIURL, "https://a.example/v1/chat/completions");

  // The blanks around the id are trimmed before saving, as the exact file text below shows.
  ASSERT_TRUE(SaveNavLLMSettings(ctx, " " + b + " "));
  EXPECT_EQ(ReadFile(fs::path(ctx.plugin_dir) / "plugin_config" / "llm.json"), "{\n  \"llm_id\": \"" + b + "\"\n}");
  got = ResolveNavLLM(ctx);
  // "ref" marks a model picked by the tool's own setting, "default" one that was fallen back to.
  EXPECT_EQ(got->Source, "ref");
  EXPECT_EQ(got->APIURL, "https://b.example/v1/chat/completions");

  ASSERT_TRUE(SaveNavLLMSettings(ctx, "gone"));  // a model the host no longer has
  got = ResolveNavLLM(ctx);
  EXPECT_EQ(got->Source, "default");
  EXPECT_EQ(got->Model, "model-a");
  (void)a;
}

TEST(NavLLMTest, ProviderFillsABlankAddressAndModel) {
  Host h;
  // Taken from the provider table, so the expected values follow the table when it changes.
  const auto& provider = foundation::LLMProviders().front();
  add(*h.served, "P", provider.ID, "k", "", "");
  auto got = ResolveNavLLM(h.ctx());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Model, provider.Models.front());
  EXPECT_EQ(got->APIURL, foundation::ChatCompletionsURL(provider.BaseURL));
  EXPECT_TRUE(got->APIURL.ends_with("/chat/completions"));
}

TEST(NavLLMTest, TheFileIsReadOnlyWhenTheHostHasNoModels) {
  Host h;
  auto file = h.fileManager();
  add(*file, "F", "", "kf", "https://f.example/v1", "model-f");
  auto got = ResolveNavLLM(h.ctx());  // the host answers no models: the file
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Model, "model-f");
  EXPECT_EQ(got->APIKey, "kf");  // opened from its protected form
  EXPECT_TRUE(ResolveNavLLM(h.ctx(false)));  // no client at all: the file too

  // The host answers with a model that cannot be used: none, and the file is not read.
  add(*h.served, "Broken", "no-such-provider", "k", "", "");
  // The file still holds the usable model-f, so an empty result proves that one host model, even a
  // broken one, stops the fallback.
  EXPECT_FALSE(ResolveNavLLM(h.ctx()));
}

TEST(NavLLMTest, BlankKeyOfTheChosenModelGivesNone) {
  Host h;
  // The text starts with a UTF-8 byte order mark, which the reader has to skip. Model "a" is the
  // default but has no key, and "b" has a key but no model.
  WriteFile(h.root / "data" / "app_config.json",
            "\xEF\xBB\xBF" R"({"llms":[{"id":"a","name":"A","api_key":"","base_url":"https://a/v1","model":"m"},)"
            R"({"id":"b","name":"B","api_key":"kb","base_url":"https://b/v1","model":""}],"default_llm_id":"a"})");
  // The choice stops at the default: its blank key gives no model, and "b" is not tried instead.
  EXPECT_FALSE(ResolveNavLLM(h.ctx(false)));
  // Listing is looser than resolving: both entries appear although neither can be used, so a user
  // can still see and pick them.
  auto options = ListNavLLMOptions(h.ctx(false));
  EXPECT_EQ(options, (std::vector<NavLLMOption>{{"a", "A", "m", true}, {"b", "B", "", false}}));
  WriteFile(h.root / "data" / "app_config.json",
            R"({"llms":[{"id":"a","name":"A","model":"m"},{"id":"b","name":"B","model":"n"}],"default_llm_id":""})");
  // A blank default id makes the first entry the default, while an id that matches nothing, as
  // below, marks none.
  EXPECT_TRUE(ListNavLLMOptions(h.ctx(false)).front().IsDefault);
  WriteFile(h.root / "data" / "app_config.json",
            R"({"llms":[{"id":"a","name":"A","model":"m"}],"default_llm_id":"zzz"})");
  EXPECT_FALSE(ListNavLLMOptions(h.ctx(false)).front().IsDefault);
}

TEST(NavLLMTest, StandaloneNotesToolUsesItsOwnModel) {
  TempDir dir;
  LLMContext ctx;
  ctx.plugin_dir = dir.str();
  ctx.standalone = true;
  // With no local file there is nothing to fall back to, since a standalone tool has no host to
  // ask.
  EXPECT_FALSE(ResolveNotesLLM(ctx));
  // The blanks around the address and the key are there to be trimmed; a key sent with them would
  // not match.
  WriteFile(dir / "plugin_config" / "llm_local.json",
            R"({"provider":"","base_url":" https://x.example/v1 ","model":"m","api_key":" plain-key "})");
  auto got = ResolveNotesLLM(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->APIKey, "plain-key");
  EXPECT_EQ(got->Source, "local");
  EXPECT_EQ(got->APIURL, "https://x.example/v1/chat/completions");
}

}  // namespace
}  // namespace pelora::tool_runtime::nav
