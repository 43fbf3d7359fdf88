// Uninstalling a process plugin through the front end's own path (the market's store behind the plugin
// port, as the program builds it) over a kernel booted as the program boots it: the notes and links the
// running plugin pushed over the plugin RPC leave search, a restart before the uninstall keeps them, and
// a restart after it does not bring them back.
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/plugin_store_service.h"
#include "foundation/config/app_config_manager.h"
#include "kernel/kernel_fixture.h"
#include "plugin/manager.h"
#include "search/service/search_service.h"
#include "support/test_plugin_folder.h"

namespace pelora::app {
namespace {

using kernel::Kernel;
using nlohmann::json;
using pelora::testing::Eventually;

class PluginUninstallTest : public kernel::testsupport::KernelTest {
 protected:
  // The test plugin as an enabled process plugin whose hook "<id>.push" pushes, on each call, the next
  // of `pushes` (data.Push arguments) over the plugin RPC.
  void Install(const std::string& id, const json& pushes, json record) {
    json steps = json::array();
    for (const auto& p : pushes) steps.push_back({{"parent_rpc", {{"method", "data.Push"}, {"params", p}}}});
    folder_ = std::make_unique<pelora::testing::TestPluginFolder>(
        root() / "plugins", id, json{{"hooks", {id + ".push"}}, {"methods", {{"trigger_hook:" + id + ".push", steps}}}});
    record.update({{"id", id}, {"name", id}, {"enabled", true}, {"config", json::object()},
                   {"data_scopes", {"notes:rw", "links:rw"}}});
    pelora::testing::WriteFile(root() / "plugins" / id / "plugin.json", record.dump());
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled(id, true);
    ASSERT_TRUE(store->Save());
  }
  static bool Running(plugin::Manager& pm, const std::string& id) {
    auto e = pm.GetPluginEntry(id);
    return e && e->State == search::PluginState::kRunning;
  }
  static std::set<std::string> Items(Kernel& k, const std::string& query) {
    foundation::SearchRequest req;
    req.Query = query;
    req.Limit = 20;
    req.TraceID = "uninstall";
    std::set<std::string> items;
    for (const auto& it : k.GetSearchService()->Search(req).Items) items.insert(it.Type + ":" + it.Title);
    return items;
  }

  std::unique_ptr<pelora::testing::TestPluginFolder> folder_;
};

json Push(const std::string& plugin, const std::string& entity, const std::string& key, json record) {
  record.update({{"op", "upsert"}, {"updated_at", "2024-01-01T00:00:00Z"}});
  return {{"PluginID", plugin}, {"Entity", entity}, {"IdempotencyKey", key}, {"Records", {record}}};
}

TEST_F(PluginUninstallTest, PushedNotesAndLinksLeaveSearchWithTheUninstallAndStayGone) {
  struct Case {
    std::string name;
    json record;  // merged into plugin.json
    std::string key;  // of the pushes and their records (the earlier case's records stay in app.db)
  };
  const Case cases[] = {
      {"no internal id", json::object(), "a"},
      {"an internal id of its own", {{"internal_id", "quill-notes"}}, "b"},
  };
  StoreConsent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "quill";
    const json pushes = json::array(
        {Push(id, "note", "k-note-" + c.key, {{"local_id", "n-" + c.key}, {"title", "zephyr budget review"}, {"body", "quarterly"}}),
         Push(id, "link", "k-link-" + c.key,
              {{"local_id", "l-" + c.key}, {"title", "zephyr budget site"}, {"meta", {{"url", "https://zephyr.example"}}}})});
    Install(id, pushes, c.record);
    const std::set<std::string> pushed = {"note:zephyr budget review", "url:zephyr budget site"};
    const auto hasBoth = [&](Kernel& k) {
      auto items = Items(k, "zephyr");
      return items.contains(*pushed.begin()) && items.contains(*pushed.rbegin());
    };
    {
      auto k = Start(Options());
      auto pm = k->GetPluginManager();
      ASSERT_TRUE(Eventually([&] { return Running(*pm, id); })) << Log();
      for (int i = 0; i < 2; ++i) {
        const std::string reply = pm->TriggerHook(id + ".push", "{}");
        const json r = json::parse(reply, nullptr, false);
        ASSERT_TRUE(r.is_object() && r.value("error", json()).is_null()) << reply;
      }
      // Both pushes landed over the plugin RPC.
      std::vector<json> calls;
      for (const auto& r : folder_->Records())
        if (r.contains("parent_rpc")) calls.push_back(r["parent_rpc"]);
      ASSERT_EQ(calls.size(), 2u);
      for (const auto& call : calls) EXPECT_TRUE(call["error"].is_null()) << call.dump();
      ASSERT_TRUE(Eventually([&] { return hasBoth(*k); })) << fmt::format("{}", fmt::join(Items(*k, "zephyr"), ", "));
      ASSERT_TRUE(k->Shutdown());
    }
    {
      // The shutdown unloaded the plugin: what it pushed is still found after the restart.
      auto k = Start(Options());
      auto pm = k->GetPluginManager();
      ASSERT_TRUE(Eventually([&] { return Running(*pm, id); })) << Log();
      ASSERT_TRUE(Eventually([&] { return hasBoth(*k); })) << fmt::format("{}", fmt::join(Items(*k, "zephyr"), ", "));
      auto port = NewPluginStoreParts(k).plugin_port;
      ASSERT_NE(port, nullptr);
      auto st = port->UninstallPlugin(id, false);
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_FALSE(std::filesystem::exists(root() / "plugins" / id));
      EXPECT_TRUE(Eventually([&] { return Items(*k, "zephyr").empty(); }))
          << fmt::format("{}", fmt::join(Items(*k, "zephyr"), ", "));
      ASSERT_TRUE(k->Shutdown());
    }
    {
      auto k = Start(Options());
      EXPECT_FALSE(k->GetPluginManager()->GetPluginEntry(id));
      EXPECT_TRUE(Items(*k, "zephyr").empty()) << fmt::format("{}", fmt::join(Items(*k, "zephyr"), ", "));
      ASSERT_TRUE(k->Shutdown());
    }
  }
}

}  // namespace
}  // namespace pelora::app
