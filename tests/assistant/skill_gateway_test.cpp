// The assistant's skills over the real plugin manager: tools/test_plugin runs as the skills plugin,
// the manager answers as the hook gateway (which plugin owns an event, whether it has handlers, the
// table, the gated call), and the assistant given the manager offers and loads the plugin's skills.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/skill_provider.h"
#include "foundation/log/logger.h"
#include "plugin/manager.h"
#include "plugin/ports/hook_gateway.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::assistant {
namespace {

using nlohmann::json;

// The same name serves as the hook event and, behind the prefix "trigger_hook:", as the key of the
// scripted reply. The part before the dot is the plugin ID the gateway is expected to report.
constexpr char kList[] = "skills.skill_list";
constexpr char kContent[] = "skills.skill_content";

// A plugin manager over a temporary plugins folder running the test plugin as "skills".
class SkillsPluginHost {
 public:
  // The order matters: the manager and the plugin folder share one path, the config is saved
  // before the plugin is registered, and loading comes before starting. The checks are EXPECT
  // because ASSERT returns from the function, which a constructor does not allow.
  SkillsPluginHost() {
    // "weekly" is enabled and complete; "off" is disabled and lacks a description and version.
    const json list = {{"status", "ok"},
                       {"skills", {{{"id", "weekly"}, {"name", "周报"}, {"description", "写周报"}, {"version", "1"}, {"enabled", true}},
                                   {{"id", "off"}, {"name", "Off"}, {"enabled", false}}}}};
    const json content = {{"status", "ok"}, {"id", "weekly"}, {"name", "周报"}, {"content", "第一步：列出本周完成的事。"}};
    // dump() turns each reply into a string, so a hook result is JSON text inside the script's own
    // JSON and has to be parsed again by whoever receives it.
    json script = {{"hooks", {kList, kContent}},
                   {"methods", {{std::string("trigger_hook:") + kList, {{{"result", list.dump()}}}},
                                {std::string("trigger_hook:") + kContent, {{{"result", content.dump()}}}}}}};
    manager_ = std::make_shared<plugin::Manager>((tmp_ / "plugins").string(), logger_);
    folder_ = std::make_unique<testing::TestPluginFolder>(tmp_ / "plugins", "skills", std::move(script));
    plugin::PluginConfigFile rec;
    rec.ID = "skills";
    rec.Name = "skills";
    rec.Config = json::object();
    EXPECT_TRUE(manager_->GetConfigManager().Save(rec));
    EXPECT_TRUE(manager_->RegisterRemotePlugin(rec));
    EXPECT_TRUE(manager_->LoadPlugin("skills"));
    EXPECT_TRUE(manager_->StartLoadedPlugin("skills"));
  }
  // This runs before any member is destroyed. After it folder_, manager_, logger_ and tmp_ go in
  // that order, so the temporary directory outlives everything that was given a path inside it.
  ~SkillsPluginHost() { manager_->Shutdown(); }

  std::shared_ptr<plugin::Manager> manager() const { return manager_; }
  // The payloads the hook `event` received.
  std::vector<std::string> hookBodies(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& r : folder_->Requests()) {
      // The method is compared first, so the event is looked up only in hook calls and not in the
      // other requests the plugin received.
      if (r.value("method", "") == "trigger_hook" && r["params"].value("event", "") == event) {
        const auto& p = r["params"]["params"];
        // A string payload is taken without JSON quotes and any other value is dumped compactly,
        // so a test can compare with "{}" in both cases.
        out.push_back(p.is_string() ? p.get<std::string>() : p.dump());
      }
    }
    return out;
  }

 private:
  // tmp_ must stay the first member: the initializer of logger_ already builds a path from it.
  testing::TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<plugin::Manager> manager_;
  std::unique_ptr<testing::TestPluginFolder> folder_;
};

TEST(SkillGatewayTest, TheManagerIsTheHookGateway) {
  SkillsPluginHost host;
  std::shared_ptr<plugin::HookGateway> gateway = host.manager();
  EXPECT_EQ(gateway->GetPluginIDForEvent(kList), "skills");
  // "skills.none" carries the plugin's prefix but no plugin registered it, so ownership has to
  // follow the registered hooks and not the text before the dot.
  EXPECT_EQ(gateway->GetPluginIDForEvent("skills.none"), "");
  EXPECT_TRUE(gateway->HasHooks(kContent));
  EXPECT_FALSE(gateway->HasHooks("skills.none"));
  const auto table = gateway->ListHooks();
  // ASSERT stops the test here because table.at() throws on a missing key, and the index 0 below
  // needs at least one hook.
  ASSERT_TRUE(table.contains(kList));
  ASSERT_EQ(table.at(kList).size(), 1u);
  EXPECT_EQ(table.at(kList)[0].PluginID, "skills");
  EXPECT_TRUE(table.contains(kContent));
  const json reply = json::parse(gateway->TriggerHook(kList, "{}"));
  EXPECT_EQ(reply["skills"][0]["id"], "weekly");
  // An event nobody registered comes back as the bus's envelope, not as a failed call.
  EXPECT_NE(gateway->TriggerHook("skills.none", "{}").find("\"error\""), std::string::npos);
}

TEST(SkillGatewayTest, TheAssistantGivenTheManagerOffersAndLoadsItsSkills) {
  SkillsPluginHost host;
  AIService engine(nullptr);
  // Only the second argument, the hook gateway, is set; the skills must reach the engine through
  // it alone.
  engine.SetPluginManager(nullptr, host.manager());
  const Context ctx = Context::Background();
  bool offered = false;
  for (const ToolDef& t : engine.getToolDefs(ctx)) {
    // The flag stays false both when the tool is missing and when its description lacks this exact
    // line of ID, name and description.
    if (t.Name == "use_skill") offered = t.Description.find("- weekly：周报（写周报）\n") != std::string::npos;
  }
  EXPECT_TRUE(offered);
  // The blanks around the name must be trimmed: the payload checked below holds plain "weekly".
  // The "request" text does not go to the plugin.
  const std::string used = engine.executeSkillTool(ctx, R"({"name":" weekly ","request":"本周"})", nullptr);
  EXPECT_NE(used.find("【技能 weekly 执行说明】\n第一步：列出本周完成的事。"), std::string::npos) << used;
  // Comparing the whole vector also pins the count: getToolDefs sent one list request, and loading
  // the skill added no second one.
  EXPECT_EQ(host.hookBodies(kList), std::vector<std::string>{"{}"});
  EXPECT_EQ(host.hookBodies(kContent), std::vector<std::string>{R"({"id":"weekly"})"});
}

TEST(SkillGatewayTest, WithoutTheManagerNoSkillIsOffered) {
  AIService engine(nullptr);
  engine.SetPluginManager(nullptr, nullptr);
  for (const ToolDef& t : engine.getToolDefs(Context::Background())) EXPECT_NE(t.Name, "use_skill");
  // A model can still name a tool it was not offered, so the call itself must cope with a null
  // gateway and answer with text.
  EXPECT_EQ(engine.executeSkillTool(Context::Background(), R"({"name":"weekly"})", nullptr),
            "错误：技能管理插件未安装或未启用，无法调用技能。");
}

}  // namespace
}  // namespace pelora::assistant
