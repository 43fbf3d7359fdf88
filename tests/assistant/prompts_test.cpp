// The system prompts: stable per question, one hint per intent, sections in order, no material.
#include "assistant/prompts.h"

#include <gtest/gtest.h>

#include "assistant/archassist/arch_detect.h"

namespace pelora::assistant {
namespace {

// Matches do not overlap, since the search goes on behind each hit. The needle must not be empty:
// the position would never advance and the loop would not end.
size_t count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + needle.size())) ++n;
  return n;
}

TEST(SystemPrompt, SameQuestionSamePromptAndOneHintPerIntent) {
  EXPECT_EQ(buildBaseSystemPrompt("合同模板"), buildBaseSystemPrompt("合同模板"));
  struct Case {
    std::string question;
    const char* hint_line;
  };
  std::string paragraph;
  // This makes 100 characters, or 300 bytes in UTF-8, enough for the question to be taken as
  // pasted material.
  for (int i = 0; i < 100; ++i) paragraph += "字";
  const Case cases[] = {
      {"报销怎么走流程", "本轮是通用问题："},
      {"本项目的进度", "本轮针对本项目："},
      {paragraph, "本轮用户提供了一段文本素材"},
      {"合同模板", "本轮可能存在两种理解："},
  };
  for (const Case& c : cases) {
    const std::string p = buildBaseSystemPrompt(c.question);
    // The two checks work together: the heading occurs once, and the expected line follows it
    // directly, so no second hint can stand beside it.
    EXPECT_EQ(count(p, "## 本轮意图（系统判定）\n"), 1u) << c.question;
    EXPECT_NE(p.find(std::string("## 本轮意图（系统判定）\n") + c.hint_line), std::string::npos) << c.question;
    EXPECT_EQ(p.back(), '\n');
  }
  // A blank question has no intent to judge, so the heading is missing too.
  EXPECT_EQ(buildBaseSystemPrompt("   ").find("## 本轮意图"), std::string::npos);
  EXPECT_EQ(IntentHint("ambiguous"),
            "## 本轮意图（系统判定）\n本轮可能存在两种理解：先用一句话说明，再分别简答；若两种答案差异大，先澄清再作答。\n");
}

TEST(SystemPrompt, SectionsInOrderWithoutMaterial) {
  const std::string p = buildBaseSystemPrompt("合同模板");
  const char* sections[] = {"## 先判断问题类型",           "## 本地检索优先（最高优先级）",
                            "## 参考素材融合规则（最高优先级）", "## 工具能力边界（最高优先级）",
                            "## 检索降级信号的应答规则（最高优先级）", "## 工具与执行",
                            "## 会话检索上下文规则（最高优先级）", "## 本轮意图（系统判定）"};
  // Starting at 0 with a strict comparison also means that the first section cannot open the
  // prompt; some text has to stand before it.
  size_t at = 0;
  for (const char* s : sections) {
    const size_t next = p.find(s);
    ASSERT_NE(next, std::string::npos) << s;
    EXPECT_GT(next, at) << s;
    at = next;
  }
  // The loop's prompt never carries retrieved material: the model retrieves through tools.
  EXPECT_EQ(p.find("【参考素材"), std::string::npos);
  EXPECT_EQ(p.find("[来源1] 《"), std::string::npos);
  // The prompt must name each of these signals, so that the model knows how to answer when one of
  // them turns up in a tool result.
  for (const char* signal : {"[RETRIEVAL_FALLBACK]", "[RETRIEVAL_UNAVAILABLE]", "[RETRIEVAL_ASYNC]", "[NO_LOCAL_MATCH]",
                             "[WEAK_LOCAL_MATCH]", "[SPARSE_LOCAL_MATCH]", "[BELOW_CITATION_FLOOR]"}) {
    EXPECT_NE(p.find(signal), std::string::npos) << signal;
  }
}

TEST(SystemPrompt, ArchBlockWithAndWithoutExcerpts) {
  const std::string empty = buildArchAssistPrompt("");
  // The block begins with a line break, which separates it from whatever prompt it is appended to.
  EXPECT_EQ(empty.rfind("\n## 架构辅助模式（快速模式，最高优先级）\n", 0), 0u);
  EXPECT_NE(empty.find("```arch_context\n{\"fields\":[\n"), std::string::npos);
  EXPECT_NE(empty.find("2. 正文：现状摘要（≤3 行）+ 建议步骤（≤5 步）。\n"), std::string::npos);
  const std::string tail =
      "### 参考素材\n本次无匹配素材：直接按通用知识回答，不要伪造 [n] 编号或来源路径，也不要声明「本地未找到」。\n";
  // Comparing the end of the text shows that nothing follows the note about missing material.
  EXPECT_EQ(empty.substr(empty.size() - tail.size()), tail);

  archassist::DocExcerpt e;
  e.SourceID = "doc:docs/01-架构设计/插件.md";
  e.Content = "# 插件\n\n插件进程隔离。";
  // The section comes from the real formatter, which numbers excerpts from 1, so the prompt below
  // is tested with the form it receives in use.
  const std::string section = archassist::FormatExcerptSection({e});
  EXPECT_EQ(section,
            "【参考素材｜自行判断取舍，无关内容直接忽略；不要向用户描述检索过程】\n"
            "以下为本地文档摘录（共 1 篇），编号 [n] 仅供引用定位，正文不必复述编号：\n\n"
            "[1] doc:docs/01-架构设计/插件.md\n# 插件\n\n插件进程隔离。\n\n");
  const std::string with = buildArchAssistPrompt(section);
  // The excerpts are added unchanged as the last part and take the place of the note about missing
  // material.
  EXPECT_EQ(with.substr(with.size() - section.size()), section);
  EXPECT_EQ(with.find("本次无匹配素材"), std::string::npos);
  EXPECT_NE(with.find("### arch_context 填写规则"), std::string::npos);
}

}  // namespace
}  // namespace pelora::assistant
