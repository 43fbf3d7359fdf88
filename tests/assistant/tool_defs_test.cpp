// The tools offered to the model: the eight fixed definitions byte for byte against a golden file,
// and the skill tool built from the skills plugin's list.
#include "assistant/tool_defs.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

// The macro must expand to a string literal with the test data folder, so the file read and
// rewritten is the one in that folder.
const std::string kGolden = std::string(PELORA_ASSISTANT_TESTDATA) + "/tool_defs.golden.json";

TEST(ToolDefs, EightFixedToolsMatchTheGoldenFile) {
  const std::string got = json::DumpIndent(toolDefsJson(getBaseToolDefs()), "  ") + "\n";
  // With the variable set, even to an empty value, the file is rewritten before the comparison,
  // which then passes for any output. Check the changed golden file by eye after such a run.
  if (std::getenv("PELORA_UPDATE_GOLDEN") != nullptr) pelora::testing::WriteFile(kGolden, got);
  EXPECT_EQ(got, pelora::testing::ReadFile(kGolden));
}

// IDs count from 1, so skillsOf(23) ends at "s23" and the twentieth entry is "s20".
std::vector<skills::RemoteSkillInfo> skillsOf(size_t n) {
  std::vector<skills::RemoteSkillInfo> out;
  for (size_t i = 1; i <= n; ++i) out.push_back({"s" + std::to_string(i), "技能" + std::to_string(i), "说明", "1"});
  return out;
}

TEST(ToolDefs, SkillToolListsTwentySkills) {
  // 23 skills are three more than the description lists: 20 get a line each and the closing line
  // gives 23 - 20 = 3.
  const ToolDef def = useSkillToolDef(skillsOf(23));
  EXPECT_EQ(def.Name, "use_skill");
  EXPECT_TRUE(def.Description.starts_with(
      "调用本机已启用的 AI 技能（SKILL.md 指令集）。当用户任务与下列技能描述匹配时调用，返回该技能的完整执行说明。\n可用技能：\n- s1：技能1（说明）\n"));
  EXPECT_NE(def.Description.find("- s20：技能20（说明）\n- 其余 3 个技能未列出\n"), std::string::npos);
  EXPECT_EQ(def.Description.find("s21"), std::string::npos);
  EXPECT_TRUE(def.Description.ends_with("- 其余 3 个技能未列出\n"));
  // Parameters is a JSON schema kept as text, so it is parsed first; only "name" is required and
  // "request" stays optional.
  const auto params = json::Parse(def.Parameters);
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["required"], nlohmann::json::array({"name"}));
  EXPECT_EQ((*params)["properties"]["request"]["type"], "string");
}

TEST(ToolDefs, SkillDescriptions) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "长";
  // "b" has 200 characters between two blanks. The blanks are trimmed before the cut, or the
  // expected text would start with a space.
  const ToolDef def = useSkillToolDef({{"a", "名称A", "", ""}, {"b", "名称B", std::string(" ") + long_text + " ", ""}});
  EXPECT_NE(def.Description.find("- a：名称A（名称A）\n"), std::string::npos);  // empty description shows the name
  // "长" takes 3 bytes in UTF-8, so 120 * 3 = 360 bytes are the first 120 characters, and "…" marks
  // the cut.
  const std::string cut = long_text.substr(0, 120 * 3);
  EXPECT_NE(def.Description.find("- b：名称B（" + cut + "…）\n"), std::string::npos);
  // Exactly twenty skills all fit, so there is no line about the rest.
  EXPECT_EQ(useSkillToolDef(skillsOf(20)).Description.find("其余"), std::string::npos);
}

// A provider whose list the test sets.
class ListedSkills final : public skills::RemoteProvider {
 public:
  // The same result, a list or an error, is handed out on every call.
  explicit ListedSkills(Result<std::vector<skills::RemoteSkillInfo>> list) : list_(std::move(list)) {}
  Result<std::vector<skills::RemoteSkillInfo>> List(const Context&) override { return list_; }
  Result<std::string> Load(const Context&, std::string_view) override { return Fail("unused"); }

 private:
  Result<std::vector<skills::RemoteSkillInfo>> list_;
};

TEST(ToolDefs, EngineOffersTheSkillToolOnlyWithSkills) {
  pelora::testing::TempDir tmp;
  AIServiceOptions o;
  o.tools.home = tmp.str();
  AIService engine(nullptr, o);
  // The definitions are fetched anew on each call, so names() follows every change of provider
  // below.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : engine.getToolDefs(Context::Background())) out.push_back(d.Name);
    return out;
  };
  // The vectors are compared whole, which makes the order of the tools part of the check.
  const std::vector<std::string> eight = {"search_files",   "search_media", "read_file", "create_file",
                                          "delete_file",    "list_directory", "open_ui", "ask_user"};
  EXPECT_EQ(names(), eight);  // no skills plugin
  engine.SetSkillProvider(std::make_shared<ListedSkills>(std::vector<skills::RemoteSkillInfo>{}));
  EXPECT_EQ(names(), eight);
  // A failing list only hides the skill tool; the eight fixed ones must still be offered.
  engine.SetSkillProvider(std::make_shared<ListedSkills>(Fail("插件无响应")));
  EXPECT_EQ(names(), eight);
  engine.SetSkillProvider(std::make_shared<ListedSkills>(skillsOf(23)));
  // The skill tool comes after the fixed ones, so their order is the same with and without skills.
  auto nine = eight;
  nine.push_back("use_skill");
  EXPECT_EQ(names(), nine);
}

}  // namespace
}  // namespace pelora::assistant
