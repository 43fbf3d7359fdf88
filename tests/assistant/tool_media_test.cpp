// search_media, open_ui and use_skill as the model calls them: lenient "top_k", media types, the
// result lines (size, local date, semantic mark, degraded note), the interface actions and the skill
// instructions with their status.
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/tool_calls.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "search/service/search_service_port.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

// The media search of the main program as the tool sees it: answers what the test sets, records
// each request. The other operations are not used by the tools.
class MediaSearch final : public search::SearchServicePort {
 public:
  foundation::MediaSearchResult result;
  // Grows with every SearchMedia call, so a test that reads requests[0] in a loop has to clear it
  // first.
  std::vector<foundation::MediaSearchRequest> requests;

  // The request is copied, so the test can still inspect it after the tool call has returned.
  foundation::MediaSearchResult SearchMedia(const foundation::MediaSearchRequest& r) override {
    requests.push_back(r);
    return result;
  }
  Status ActivateSearchItem(const foundation::SearchItem&) override { return {}; }
  std::string ClassifyIntent(std::string_view) override { return "unknown"; }
  Status ClearHistory() override { return {}; }
  Result<std::string> CopyFileName(std::string_view p) override { return std::string(p); }
  Result<std::string> CopyPath(std::string_view p) override { return std::string(p); }
  Result<int64_t> GetFileCount() override { return 0; }
  Result<std::vector<std::string>> GetHistory(int) override { return std::vector<std::string>{}; }
  search::SearchCacheStats GetSearchCacheStats() override { return {}; }
  bool IsIndexBuilding() override { return false; }
  bool IsReady() override { return true; }
  Status OpenFile(std::string_view) override { return {}; }
  Status OpenFolder(std::string_view) override { return {}; }
  Status OpenURL(std::string_view) override { return {}; }
  Status RecordSearchFeedback(const foundation::SearchFeedbackRequest&) override { return {}; }
  Status RemoveHistory(std::string_view) override { return {}; }
  foundation::SearchResult Search(foundation::SearchRequest&) override { return {}; }
  std::pair<int64_t, int64_t> SemanticCacheStats() override { return {0, 0}; }
};

class Skills final : public skills::RemoteProvider {
 public:
  // A Result rather than a plain string, so one field scripts both outcomes: instructions to
  // return, or a Fail that Load passes on.
  Result<std::string> content = std::string("步骤");
  Result<std::vector<skills::RemoteSkillInfo>> List(const Context&) override {
    return std::vector<skills::RemoteSkillInfo>{};
  }
  // The requested name is ignored, so a skill name seen in the tool's output comes from the call's
  // arguments and not from here.
  Result<std::string> Load(const Context&, std::string_view) override { return content; }
};

class ToolMediaTest : public ::testing::Test {
 protected:
  // The service and the test share media_, so a result set later in a test is what the next tool
  // call receives.
  ToolMediaTest() {
    AIServiceOptions o;
    o.tools.home = tmp_.str();
    engine_ = std::make_unique<AIService>(nullptr, o);
    engine_->SetSearchService(media_);
  }
  // Passes no status callback and a plain background context, so the tools must work without
  // anyone listening for progress. UseSkill calls dispatchTool itself where it needs both.
  std::string call(const std::string& name, const std::string& args) {
    return engine_->dispatchTool(Context::Background(), name, args, nullptr);
  }

  // Declared before engine_ and therefore destroyed after it, which keeps the home directory in
  // place for the whole life of the service.
  pelora::testing::TempDir tmp_;
  std::shared_ptr<MediaSearch> media_ = std::make_shared<MediaSearch>();
  std::unique_ptr<AIService> engine_;
};

TEST(FlexInt, Values) {
  struct Case {
    std::string raw;
    int64_t want;
  };
  // Each raw value is JSON text, so "\"5\"" is a quoted string holding 5. Null, nothing at all and
  // a blank string count as 0, and a fraction is cut: 12.7 gives 12. Negative and large values
  // pass unchanged, because the range is the caller's concern; search_media turns 50 into 8
  // itself.
  for (const Case& c : {Case{"", 0}, Case{"null", 0}, Case{" 7 ", 7}, Case{"\"5\"", 5}, Case{"\" \"", 0},
                        Case{"12.7", 12}, Case{"\"12.7\"", 12}, Case{"-3", -3}, Case{"50", 50}}) {
    auto got = flexInt(c.raw);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  // Text that is no number is an error instead of 0, so the caller can tell a wrong argument from
  // an absent one.
  auto bad = flexInt("\"abc\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid integer \"abc\"");
}

TEST_F(ToolMediaTest, TopKAndMediaType) {
  struct Case {
    std::string args;
    int64_t top_k;
    std::string type;
  };
  // A top_k of 0, a missing one and 50 all become the default 8; 50 is not lowered to some
  // maximum. A media type that is missing or not recognised falls back to "image", and the match
  // is case-sensitive.
  const Case cases[] = {
      {R"({"query":"海边照片","top_k":"5"})", 5, "image"},
      {R"({"query":"海边照片","top_k":12.7,"media_type":"video"})", 12, "video"},
      {R"({"query":"海边照片","top_k":50,"media_type":"audio"})", 8, "audio"},
      {R"({"query":"海边照片","top_k":0,"media_type":"Video"})", 8, "image"},  // a capital: image
      {R"({"query":"海边照片","media_type":"all"})", 8, "all"},
  };
  for (const Case& c : cases) {
    // The fake is shared by the cases, so without this requests[0] would still be the first case's
    // request.
    media_->requests.clear();
    call("search_media", c.args);
    ASSERT_EQ(media_->requests.size(), 1u) << c.args;
    EXPECT_EQ(media_->requests[0].TopK, c.top_k) << c.args;
    // The request carries the count twice, and both fields must hold the value after the default
    // has been applied.
    EXPECT_EQ(media_->requests[0].Limit, c.top_k) << c.args;
    EXPECT_EQ(media_->requests[0].MediaType, c.type) << c.args;
    EXPECT_EQ(media_->requests[0].Offset, 0);
  }
  // The next three calls must be answered before any search runs: a bad integer, a blank query and
  // a query judged not to be visual. The log is emptied here so that the final check covers
  // exactly these.
  media_->requests.clear();
  EXPECT_EQ(call("search_media", R"({"query":"海边照片","top_k":"abc"})"), "参数解析失败: invalid integer \"abc\"");
  EXPECT_EQ(call("search_media", R"({"query":"  "})"), "缺少搜索描述，请提供想查找的媒体内容描述。");
  EXPECT_TRUE(call("search_media", R"({"query":"季度报表\n汇总"})").starts_with("当前查询不是视觉检索意图"));
  EXPECT_TRUE(media_->requests.empty());
}

// The zone is set because the date line is in local time and would otherwise depend on the
// machine. The taken time is 15:00 UTC, which is 23:00 of the same day in Shanghai.
TEST_F(ToolMediaTest, ResultLines) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  foundation::MediaCard a;
  a.Path = "/p/sea.jpg";
  a.Width = 1920;
  a.Height = 1080;
  a.TakenAt = 1714579200 - 3600;  // 2024-05-01 16:00 UTC-less-one-hour: 2024-05-01 23:00 in Shanghai
  // This value adds the semantic mark to the line. The "keyword" match of the second card adds
  // none.
  a.Match = "semantic";
  foundation::MediaCard b;
  b.Path = "/p/clip.mp4";
  b.Width = 640;  // no height: no size
  b.Match = "keyword";
  media_->result.Items = std::vector<foundation::MediaCard>{a, b};
  // Larger than the number of items, to show that the heading reports both figures: 2 listed, 9
  // candidates.
  media_->result.Total = 9;
  // With items present, the degraded flag adds a separate note that carries Info in brackets. With
  // no items, as further down, Info is put at the end of the "nothing found" sentence.
  media_->result.Degraded = true;
  media_->result.Info = "超时";
  EXPECT_EQ(call("search_media", R"({"query":"海边照片"})"),
            "在主程序媒体检索中找到 2 个相关媒体（共 9 个候选）：\n"
            "1. /p/sea.jpg [1920x1080] 拍摄于 2024-05-01（语义命中）\n"
            "2. /p/clip.mp4\n"
            "注意：墨渊阁不可用或响应异常（超时），以上为文件名关键词匹配结果。\n"
            "以上为本地媒体文件路径，用户可在媒体库或文件管理器中查看。");
  ::unsetenv("TZ");
  ::tzset();

  // Clears the items and the degraded flag, so this reply shows the plain empty case. Audio gets
  // an extra hint about file name matching, which the picture search below does not.
  media_->result = {};
  EXPECT_EQ(call("search_media", R"({"query":"会议录音","media_type":"audio"})"),
            "主程序媒体检索中未找到与「会议录音」相关的音频。可尝试更简短的描述或换一组关键词（该类型暂仅支持文件名关键词匹配）。");
  media_->result.Degraded = true;
  media_->result.Info = "插件离线";
  EXPECT_EQ(call("search_media", R"({"query":"猫的照片"})"),
            "主程序媒体检索中未找到与「猫的照片」相关的图片。可尝试更简短的描述或换一组关键词。（插件离线）");
  // A second service that is never given a search port. The tool answers with a sentence the model
  // can read.
  AIServiceOptions o;
  o.tools.home = tmp_.str();
  AIService bare(nullptr, o);
  EXPECT_EQ(bare.dispatchTool(Context::Background(), "search_media", R"({"query":"猫的照片"})", nullptr),
            "媒体检索服务未就绪，请稍后重试。");
}

TEST_F(ToolMediaTest, OpenUI) {
  // Must come before the handler is set, since it checks the reply given without one.
  EXPECT_EQ(call("open_ui", R"({"action":"knowledge.create"})"), "界面动作不可用（主程序未就绪），未能执行「打开知识库创建界面」。");
  std::vector<std::pair<std::string, std::string>> ran;
  // Captured by reference, so changing it later changes what the installed handler returns without
  // installing it again.
  bool answer = true;
  engine_->SetUIActionHandler([&](std::string_view action, std::string_view params) {
    // Stores copies as strings, because the views are only good for the duration of the handler
    // call.
    ran.emplace_back(action, params);
    return answer;
  });
  // The action is trimmed before it is matched and before it reaches the handler, as the recorded
  // pair shows; the reply uses the readable label instead of the id.
  EXPECT_EQ(call("open_ui", R"({"action":" knowledge.create ","params":"p"})"), "已执行界面动作：打开知识库创建界面。");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], std::make_pair(std::string("knowledge.create"), std::string("p")));
  answer = false;
  EXPECT_EQ(call("open_ui", R"({"action":"knowledge.create"})"), "界面动作「打开知识库创建界面」执行失败或被拒绝。");
  EXPECT_EQ(call("open_ui", R"({"action":""})"), "错误：action 不能为空。当前支持的动作：knowledge.create（打开知识库创建界面）");
  EXPECT_EQ(call("open_ui", R"({"action":"settings.open"})"),
            "不支持的界面动作「settings.open」。当前支持的动作：knowledge.create（打开知识库创建界面）");
  EXPECT_TRUE(call("open_ui", "[").starts_with("参数解析失败: "));
  // An unsupported action is answered with the list of supported ones and does not count as a tool
  // failure, unlike the failed skill load in UseSkill.
  EXPECT_FALSE(isToolFailureResult(call("open_ui", R"({"action":"settings.open"})")));
}

TEST_F(ToolMediaTest, UseSkill) {
  // Runs before a provider is set; after SetSkillProvider this reply can no longer be obtained.
  EXPECT_EQ(call("use_skill", R"({"name":"a"})"), "错误：技能管理插件未安装或未启用，无法调用技能。");
  auto skills = std::make_shared<Skills>();
  engine_->SetSkillProvider(skills);
  EXPECT_EQ(call("use_skill", R"({"name":"  "})"), "错误：缺少技能 ID（name）。");
  EXPECT_TRUE(call("use_skill", "x").starts_with("参数解析失败: "));

  std::vector<std::string> statuses;
  std::vector<std::pair<std::string, std::string>> structured;
  // Progress goes out on two channels. This handler travels in the context and gets the skill and
  // the text separately, while the callback given to dispatchTool gets one finished line.
  Context ctx = WithSkillStatusHandler(Context::Background(), [&](const std::string& s, const std::string& t) {
    structured.emplace_back(s, t);
  });
  const std::string out = engine_->dispatchTool(ctx, "use_skill", R"({"name":" pdf ","request":" 合并两份 "})",
                                                [&](const std::string& line) { statuses.push_back(line); });
  // The name and the request were both sent with spaces around them and appear trimmed.
  EXPECT_EQ(out,
            "【技能 pdf 执行说明】\n步骤\n\n【用户本次请求】\n合并两份\n\n请严格按上述技能说明完成本次任务；说明中要求的脚本/文件若未随技能提供，请如实告知用户。");
  EXPECT_EQ(statuses, std::vector<std::string>{"🛠 调用技能 pdf：正在加载技能说明"});
  ASSERT_EQ(structured.size(), 1u);
  EXPECT_EQ(structured[0], std::make_pair(std::string("pdf"), std::string("正在加载技能说明")));

  // The piece is 6 characters of 3 bytes, 18 bytes, so the loop stops at 40,014 bytes, well past
  // the limit.
  std::string big;
  while (big.size() < 40'000) big += "中文技能说明";
  skills->content = big;
  const std::string cut = call("use_skill", R"({"name":"pdf"})");
  const std::string head = "【技能 pdf 执行说明】\n";
  const std::string note = "\n…（技能说明过长，已截断）";
  // Asserted before use, because the length of the body is computed from it.
  const size_t end = cut.find(note);
  ASSERT_NE(end, std::string::npos);
  const std::string body = cut.substr(head.size(), end - head.size());
  EXPECT_LE(body.size(), 32'768u);
  // The cut falls on a character boundary. With 3-byte characters, 10,922 of them fit, 32,766
  // bytes, so at most 2 bytes of the limit stay unused.
  EXPECT_GT(body.size(), 32'768u - 3);
  EXPECT_TRUE(text::IsValidUtf8(body));
  EXPECT_EQ(body, big.substr(0, body.size()));
  EXPECT_TRUE(cut.substr(end + note.size()).starts_with("\n\n请严格按上述技能说明"));  // no request part

  // The provider's error text follows the tool's own prefix, and this reply does count as a
  // failure.
  skills->content = Fail("技能 pdf 正文为空");
  const std::string failed = call("use_skill", R"({"name":"pdf"})");
  EXPECT_EQ(failed, "调用技能 pdf 失败: 技能 pdf 正文为空");
  EXPECT_TRUE(isToolFailureResult(failed));
}

}  // namespace
}  // namespace pelora::assistant
