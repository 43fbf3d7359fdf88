// The repair of architecture answers: citations renumbered, invalid and repeated ones dropped, code
// and links untouched, the block checked, rendered and degraded; and the repair inside a real turn
// whose loop talks to a scripted "/chat/tools" endpoint of the "vector" plugin over loopback.
#include "assistant/archassist/arch_reply.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "chat_tools_fixture.h"
#include "foundation/audit/audit_log.h"
#include "foundation/log/logger.h"
#include "support/temp_dir.h"

namespace pelora::assistant::archassist {
namespace {

namespace fs = std::filesystem;
using pelora::testing::StopReply;

const std::vector<std::string> kThree = {"doc:a", "doc:b", "doc:c"};

// The match is on the whole note text, so a note that differs by a single character does not
// count.
bool hasNote(const RefCheckOutcome& r, const std::string& note) {
  return std::find(r.notes.begin(), r.notes.end(), note) != r.notes.end();
}

// Source 3 is cited first and becomes [1], source 1 comes next and becomes [2], and the second [3]
// reuses the number it already has. The ids come back in the new order, so position n holds the
// source of citation [n+1]. The note lists the moves by old number, and doc:b gets a note of its
// own because the text never cites it.
TEST(RefCheck, RenumbersInOrderOfFirstCitation) {
  auto r = RefCheck("甲[3]，乙[1]，丙[3]。", kThree);
  EXPECT_EQ(r.answer, "甲[1]，乙[2]，丙[1]。");
  EXPECT_EQ(r.cited_ids, (std::vector<std::string>{"doc:c", "doc:a"}));
  EXPECT_EQ(r.notes, (std::vector<std::string>{"引用重排：[1]→[2] [3]→[1]", "来源 [2] doc:b 未被正文引用，从列表剔除"}));
}

TEST(RefCheck, RangesInvalidNumbersRepeatsAndGeneralMarks) {
  struct Case {
    std::string in, out;
    std::vector<std::string> cited;
    std::string note;  // one of the notes
  };
  // Each row runs against the same three sources. A range is cut to the numbers that exist, so
  // [2-4] stands for 2 and 3 and becomes [1][2], and the two-billion range yields three citations.
  // A repeat is dropped only when nothing but space lies between the two, and that space stays in
  // the text; the word between them in the fifth row keeps both. The twenty-digit number exceeds
  // 64 bits and must come out as invalid, not as some wrapped value.
  const std::vector<Case> cases = {
      {"见[2-4]。", "见[1][2]。", {"doc:b", "doc:c"}, "引用重排：[2]→[1] [3]→[2]"},
      {"见[1][7]。", "见[1]。", {"doc:a"}, "剔除非法编号：[7]"},
      {"见[1][1]。", "见[1]。", {"doc:a"}, "相邻重复引用去重：[1]"},
      {"见[1] [1]。", "见[1] 。", {"doc:a"}, "相邻重复引用去重：[1]"},
      {"见[1]和[1]。", "见[1]和[1]。", {"doc:a"}, "来源 [2] doc:b 未被正文引用，从列表剔除"},
      {"常识[G1]与[ g 2 ]。", "常识（通用知识）与（通用知识）。", {}, "通用知识标记归一：[G1] → （通用知识）"},
      {"全部[1-2000000000]。", "全部[1][2][3]。", {"doc:a", "doc:b", "doc:c"}, ""},
      {"溢出[99999999999999999999]。", "溢出。", {}, "剔除非法编号：[99999999999999999999]"},
      {"正文[1]\n\n## 参考来源\n[1] doc:a\n", "正文[1]", {"doc:a"}, "剥离模型自写参考来源列表段"},
  };
  for (const auto& c : cases) {
    auto r = RefCheck(c.in, kThree);
    EXPECT_EQ(r.answer, c.out) << c.in;
    EXPECT_EQ(r.cited_ids, c.cited) << c.in;
    // An empty note means the row makes no claim about notes; the others only need theirs among
    // those returned.
    if (!c.note.empty()) {
      EXPECT_TRUE(hasNote(r, c.note)) << c.in;
    }
  }
}

// The first real citation is [3], so it becomes [1] both times it appears in prose. The bracketed
// numbers in the inline code, the link target and the fenced block keep their digits and do not
// count as citations either, which is why doc:a and doc:b are missing from the cited ids.
TEST(RefCheck, CodeAndLinksAreLeftAlone) {
  const std::string in = "引[3]，`数组[2]`，[文档](http://x/[1])\n```\nv[2] = 1; [1]\n```\n尾[3]";
  auto r = RefCheck(in, kThree);
  EXPECT_EQ(r.answer, "引[1]，`数组[2]`，[文档](http://x/[1])\n```\nv[2] = 1; [1]\n```\n尾[1]");
  EXPECT_EQ(r.cited_ids, (std::vector<std::string>{"doc:c"}));
  // An unclosed fence protects up to the end; inline code inside a link text comes back whole.
  EXPECT_EQ(RefCheck("a[1]\n```\n[2]", kThree).answer, "a[1]\n```\n[2]");
  EXPECT_EQ(RefCheck("[`x[2]`](u) [2]", kThree).answer, "[`x[2]`](u) [1]");
}

// Follows one good answer through the whole chain: parsing swaps the block for a placeholder,
// validation corrects origins and confidences, rendering turns the fields into a section, and
// applying puts that section where the placeholder stands. The text before and after the block has
// to survive every step.
TEST(ArchBlock, ParseValidateRenderAndApply) {
  const std::string answer =
      "结论见下。\n```arch_context\n{\"fields\":[{\"field\":\"history_decision\",\"value\":\"插件独立进程\",\"origin\":\"explicit\","
      "\"confidence\":0.9,\"evidence\":[{\"source_id\":\"doc:a\",\"line_hint\":\"L1-L2\",\"quote\":\"q\"}]},"
      "{\"field\":\"constraint\",\"value\":\"仅限本机\",\"origin\":\"explicit\",\"confidence\":0.7},"
      "{\"field\":\"existing_pain\",\"value\":\"启动慢\",\"origin\":\"inferred\",\"confidence\":1.5},"
      "{\"field\":\"version_diff\",\"value\":\"v2 改协议\",\"missing\":true},"
      "{\"field\":\"pending_confirm\",\"value\":\" 是否支持远程 \"}]}\n```\n后文保留。";
  // The five fields cover different paths: a well-supported decision, an explicit claim with low
  // confidence, a confidence above 1, a field marked missing, and a value with spaces around it.
  ParsedArchContext p = ParseArchContextJSON(answer);
  ASSERT_FALSE(p.error) << p.error->Text();
  EXPECT_EQ(p.marked, "结论见下。\n" + std::string(kArchContextPlaceholder) + "\n后文保留。");
  auto fields = ValidateFields(p.fields);
  // This has to stop the test on failure, because the lines below index into the fields.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].Origin, "explicit");
  EXPECT_EQ(fields[1].Origin, "inferred");
  EXPECT_DOUBLE_EQ(fields[1].Confidence, 0.6) << "explicit at 0.7 is inferred at 0.6";
  EXPECT_DOUBLE_EQ(fields[2].Confidence, 0.6) << "clamped to 1, then lowered";
  const std::string section = RenderContextMarkdown(fields);
  // The section has its own order, not that of the input. The missing field and the one to confirm
  // come first as questions, with the outer spaces trimmed, then decision, pain and constraint.
  // Inferred entries carry the （待确认） mark. Two of the three conclusions are inferred here, about
  // 67%, so the closing notice appears.
  EXPECT_EQ(section,
            "\n#### 架构上下文（本地资料）\n\n**待你确认**\n- v2 改协议\n- 是否支持远程\n\n- **已做决策**：插件独立进程\n"
            "- **现存痛点**：启动慢（待确认）\n- **技术约束**：仅限本机（待确认）\n"
            "\nℹ️ 本地资料不足：推测性结论占比超过 50%，建议补充资料或人工确认。");
  EXPECT_EQ(ApplyRendered(p.marked, section), "结论见下。\n" + section + "\n后文保留。");
  // Without a placeholder the section goes on a new line at the end, and an empty section then
  // leaves the text as it was, with no stray newline.
  EXPECT_EQ(ApplyRendered("无标记", "节"), "无标记\n节");
  EXPECT_EQ(ApplyRendered("无标记", ""), "无标记");

  // The 50% line: 2 of 3 inferred, yes; 1 of 2, no.
  auto field = [](std::string kind, std::string origin) {
    ArchContextField f;
    f.Field = std::move(kind);
    f.Value = "v";
    f.Origin = std::move(origin);
    f.Confidence = origin == "explicit" ? 0.9 : 0.5;
    return f;
  };
  // The field values are all "v", so this text can only come from the notice.
  const std::string half = "50%";
  EXPECT_NE(RenderContextMarkdown({field("constraint", "explicit"), field("constraint", "inferred"),
                                   field("constraint", "inferred")})
                .find(half),
            std::string::npos);
  EXPECT_EQ(RenderContextMarkdown({field("constraint", "explicit"), field("constraint", "inferred")}).find(half),
            std::string::npos);
  // No fields give an empty string, not a heading with nothing under it.
  EXPECT_EQ(RenderContextMarkdown({}), "");
}

TEST(ArchBlock, BrokenBlocksAndDegrading) {
  // The fence is never closed, so the parser reports that no block was found and hands the text
  // back unchanged. The citation and the two general marks are there for the degrading step below.
  const std::string open_only = "正文[1]与[G2][G3]。\n```arch_context\n{\"fields\":[]}\n";
  ParsedArchContext p = ParseArchContextJSON(open_only);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->Text(), "arch_context block not found");
  EXPECT_EQ(p.marked, open_only);
  const std::string note =
      "> ℹ️ 本轮为纯提示词模式（结构化抽取暂不可用）：本地资料相关论断均按推断处理（待确认），请人工核实。";
  // Degrading cuts the unclosed block through to the end, removes [1] without a trace, merges the
  // adjacent [G2][G3] into one general mark and adds the notice as a last paragraph.
  EXPECT_EQ(DegradeReply(open_only), "正文与（通用知识）。\n\n" + note);

  // This block is closed but its "fields" is a string. The error is set, yet the placeholder has
  // still replaced the block, so a caller must check the error and not judge by the marked text.
  ParsedArchContext bad = ParseArchContextJSON("a\n```arch_context\n{\"fields\":\"x\"}\n```\nb");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.marked, "a\n" + std::string(kArchContextPlaceholder) + "\nb");

  // A range goes as a whole, the number in inline code stays, and the reference list at the end is
  // cut even though its title has no heading marks. The removed block leaves an empty line behind.
  EXPECT_EQ(DegradeReply("甲[1-2]乙 `c[1]`\n```arch_context\n{}\n```\n丙\n参考文献\n[1] x"),
            "甲乙 `c[1]`\n\n丙\n\n" + note);
}

// ---------------------------------------------------------------- inside a turn

class ArchTurnTest : public ::testing::Test {
 protected:
  // Builds a docs tree with two documents on plugins, one fresh and one 100 days old. The age
  // difference fixes their order: the fresh one is source [1] and the old one source [2], and the
  // tests below rely on those numbers. The data root set here is also where audit() looks for the
  // log.
  ArchTurnTest() {
    const fs::path docs = tmp_ / "repo" / "docs";
    fs::create_directories(docs / "01-架构设计");
    write(docs / "01-架构设计" / "插件进程.md", "# 插件进程\n\n插件各自独立运行。\n", 0);
    write(docs / "01-架构设计" / "插件协议.md", "# 插件协议\n\n插件经本机通信。\n", 100);
    a_ = (docs / "01-架构设计" / "插件进程.md").string();
    b_ = (docs / "01-架构设计" / "插件协议.md").string();
    AIServiceOptions o;
    o.retrieval.data_root = (tmp_ / "data").string();
    // No pause between pieces of output, so the tests do not wait on pacing.
    o.turn.pacing.pause = Duration::zero();
    logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    engine_ = std::make_unique<AIService>(logger_, o);
    engine_->SetPluginManager(host_);
    engine_->SetArchReplyTools(std::make_shared<ArchAssistTools>(docs.string(), (tmp_ / "repo").string()));
  }
  void write(const fs::path& p, const std::string& data, int days) {
    std::ofstream(p.string(), std::ios::binary) << data;
    // Zero days leaves the time of writing in place; other ages are set back from now.
    if (days > 0) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  }
  // Pieces are appended to `text` as they arrive, so the caller must pass an empty string to
  // compare the whole output.
  Result<TurnOutcome> ask(const std::string& q, std::string& text) {
    return engine_->ChatStream(Context::Background(), {{"user", q}}, [&](const std::string& s) { text += s; }, nullptr,
                               nullptr);
  }
  // The log holds one JSON object per line. If the file was never created the stream fails to
  // open, the loop does not run and the result is empty, which is what the tests without an audit
  // entry expect.
  std::vector<nlohmann::json> audit() {
    std::ifstream in(foundation::LogPath((tmp_ / "data").string()));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Folder iteration has no fixed order, so search this text for messages and do not compare
  // positions in it.
  std::string logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += pelora::testing::ReadFile(e.path());
    return all;
  }

  // The order of these members matters. The folder comes first so that it is destroyed after the
  // logger and engine that use it, and the hooks and the server precede the host, which keeps a
  // reference to the first and reads port and token from the second while it is being constructed.
  pelora::testing::TempDir tmp_;
  pelora::testing::FakePluginHost hooks_;
  pelora::testing::ChatToolsServer server_;
  std::shared_ptr<pelora::testing::LoopbackPluginHost> host_ =
      std::make_shared<pelora::testing::LoopbackPluginHost>(hooks_, server_.port(), server_.token());
  std::shared_ptr<foundation::Logger> logger_;
  std::unique_ptr<AIService> engine_;
  std::string a_, b_;
};

// The first reply has no block, so the turn asks again, and only the second reply reaches the
// user. It cites [2] before [1], so the two are swapped and the references follow: the older
// document b_ is now number 1.
TEST_F(ArchTurnTest, InvalidThenValidBlockIsRepairedAndAudited) {
  server_.Then(StopReply("没有结构块的回答[1]"));
  server_.Then(StopReply(
      "进程隔离[2]，见[1]。\n```arch_context\n{\"fields\":[{\"field\":\"history_decision\",\"value\":\"独立进程\","
      "\"origin\":\"explicit\",\"confidence\":0.95}]}\n```\n完。"));
  std::string text;
  auto got = ask("我们的插件怎么隔离？", text);
  ASSERT_TRUE(got) << got.error().Text();
  // Nothing of the rejected first reply may show up here, so the text cannot have been streamed
  // before it was checked.
  EXPECT_EQ(text, "进程隔离[1]，见[2]。\n\n#### 架构上下文（本地资料）\n\n- **已做决策**：独立进程\n\n完。");
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The retry repeats the user's question and adds the parser's own error text, so a change to
  // that message also changes this prompt.
  const std::string retry = reqs[1]["messages"][0]["content"];
  EXPECT_EQ(retry, "我们的插件怎么隔离？\n\n[系统提示] 你上一次回答中的 arch_context JSON 块不合法（arch_context block not found）。"
                   "请重新输出完整回答：正文 + 严格符合系统提示结构的 ```arch_context JSON 块。");
  EXPECT_NE(std::string(reqs[0]["system"]).find("[1] doc:docs/01-架构设计/插件进程.md"), std::string::npos);
  ASSERT_EQ(got->refs.size(), 2u);
  EXPECT_EQ(got->refs[0].SourceFile, b_);
  EXPECT_EQ(got->refs[0].Index, 1);
  EXPECT_EQ(got->refs[1].SourceFile, a_);
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["category"], "arch_ctx");
  EXPECT_EQ(lines[0]["skill"], "archassist");
  EXPECT_EQ(lines[0]["action"], "ref_fix");
  EXPECT_EQ(lines[0]["detail"], "引用重排：[1]→[2] [2]→[1]");
}

// After two failures the degraded text is built from the first reply, not the second. Its [1] is
// removed, so no references remain, and this removal is not logged as a citation fix. The two log
// lines separate the failed retry from the decision to degrade.
TEST_F(ArchTurnTest, InvalidTwiceIsDegradedWithoutAudit) {
  server_.Then(StopReply("第一次[1]回答"));
  server_.Then(StopReply("第二次也没有块"));
  std::string text;
  auto got = ask("我们的插件怎么隔离？", text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(text, "第一次回答\n\n> ℹ️ 本轮为纯提示词模式（结构化抽取暂不可用）：本地资料相关论断均按推断处理（待确认），请人工核实。");
  EXPECT_TRUE(got->refs.empty());
  EXPECT_TRUE(audit().empty());
  const std::string l = logs();
  EXPECT_NE(l.find("架构辅助：重试后 arch_context JSON 仍不合法：arch_context block not found"), std::string::npos);
  EXPECT_NE(l.find("架构辅助：arch_context JSON 不合法，降级为纯文本回答：arch_context block not found"), std::string::npos);
}

// The citations are already in order and an empty field list is a valid block, so one request is
// enough. The placeholder is replaced by nothing and the newline before the fence stays.
TEST_F(ArchTurnTest, ValidBlockWithNothingToFixWritesNoAudit) {
  server_.Then(StopReply("甲[1]乙[2]\n```arch_context\n{\"fields\":[]}\n```"));
  std::string text;
  auto got = ask("我们的插件怎么隔离？", text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(text, "甲[1]乙[2]\n");
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

}  // namespace
}  // namespace pelora::assistant::archassist
