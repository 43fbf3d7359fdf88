// Saving answers into a knowledge base, against the scripted plugin host: the sink's cases as one
// table (bodies byte for byte), titles, passage titles, and the time limits on the manual clock.
#include "assistant/wiki_sink.h"

#include <ctime>
#include <future>

#include <gtest/gtest.h>

#include "runtime/executor.h"
#include "support/fake_plugin_host.h"
#include "support/local_time.h"

namespace pelora::assistant {
namespace {

using Fake = pelora::testing::FakePluginHost;

// The scripted host as the assistant reaches the plugin manager.
class Host final : public PluginHost {
 public:
  // Keeps a reference, so the fake must outlive the host; the fixture declares hooks_ before host_
  // for this.
  explicit Host(Fake& f) : f_(f) {}
  bool HasHooks(std::string_view event) override { return f_.HasHooks(event); }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    return f_.TriggerHookContext(ctx, event, body);
  }
  // The sink reaches the plugins through hooks, so a call that lands here shows up as an error.
  Result<std::string> CallPluginHTTPChatToolsContext(const Context&, std::string_view, std::string_view) override {
    return Fail("not used");
  }

 private:
  Fake& f_;
};

// The order matters: when no base is named, the cases expect the first entry, kb1, as the target.
const std::string kKBs = R"({"kbs":[{"id":"kb1","name":"工作"},{"id":"kb2","name":"生活"}]})";

// The chunks list c0 first but the references list c1 first, so the score has to be joined to its
// passage by chunk_id. The 0.99 of c0, whose kb_id is empty, must not count: with 0.85 for c1 the
// answer is still written.
std::string Passage(double score, const std::string& kb = "kb2") {
  return R"({"chunks":[{"id":"c0","kb_id":"","doc_id":"d0"},{"id":"c1","kb_id":")" + kb +
         R"(","doc_id":"d9","content":"x","metadata":{"doc_title":"周报"}}],"references":[{"chunk_id":"c1","score":)" +
         std::to_string(score) + R"(},{"chunk_id":"c0","score":0.99}]})";
}

using pelora::testing::LocalTime;

class WikiSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWall(LocalTime(2024, 1, 2, 3, 4));
    // The sink gets its host through a function and its time from the manual clock, so its limits
    // expire only when a test advances clock_.
    sink_ = std::make_unique<WikiSinkService>([this] { return host_; }, nullptr,
                                              WikiSinkOptions{.clock = &clock_, .executor = &executor_});
  }
  // Runs before the members are destroyed. hooks_ goes before executor_, so a worker still waiting
  // inside a hook has to be let go first; hanging hooks need the release, delayed ones the clock.
  void TearDown() override {
    hooks_.ReleaseHangs();
    clock_.Advance(hours(1));  // delayed hooks answer, so the workers end
  }
  // Sets the answers for a normal save. The default score of 0.5 is too low for a conflict, so a
  // test that wants one passes or sets another search answer.
  void Script(const std::string& search = Passage(0.5)) {
    hooks_.Always("rag.list_kb", kKBs);
    hooks_.Always("rag.search_all", search);
    hooks_.Always("rag.get_document_content", R"({"content":"旧内容"})");
    hooks_.Always("rag.create_document", R"({"status":"ok","doc":{"id":"d1"}})");
  }
  // The empty defaults mean the first listed base, with the duplicate check on and no target
  // document.
  Result<foundation::WikiSinkResult> Sink(std::string title, std::string content, std::string kb = "",
                                          std::string mode = "", std::string doc = "") {
    return sink_->Sink(Context::Background(), title, content, kb, mode, doc);
  }

  // First of the members because hooks_ is built from it and sink_ points to it; being destroyed
  // last, it outlives both.
  ManualClock clock_;
  Executor executor_{8, 64};
  Fake hooks_{clock_};
  std::shared_ptr<PluginHost> host_ = std::make_shared<Host>(hooks_);
  std::unique_ptr<WikiSinkService> sink_;
};

TEST_F(WikiSinkTest, Cases) {
  struct Case {
    std::string name;
    // Runs after Script, so it only has to change the one hook that the case is about.
    std::function<void()> setup;
    std::string title, content, kb, mode, doc;
    std::string error;                    // the whole text, or a prefix ending in ": "
    foundation::WikiSinkResult want;      // when no error
    std::vector<std::string> write;       // the write bodies expected
  };
  // The body of a new document has no doc_id, even when the caller passed one, as the case with
  // mode "new" and d5 shows.
  const std::string created = R"({"content":"新回答","kb_id":"kb1","title":"标题"})";
  // The score must be above 0.85 to stop the write: 0.85 creates, 0.86 reports a conflict and
  // writes nothing. A conflict names the base of the duplicate, kb2, not the target kb1. The mode
  // is matched without regard to case and the ids are trimmed. Failures before the write expect no
  // bodies, while a bad reply to the write still expects the one that was sent.
  const std::vector<Case> cases = {
      {"blank content", [] {}, "标题", " \n\t ", "", "", "", "AI 回复内容为空，无法沉淀", {}, {}},
      {"no semantic plugin", [this] { hooks_.Unregister("rag.search_all"); }, "标题", "新回答", "", "", "",
       "墨渊阁未运行，暂时无法写入知识库", {}, {}},
      {"no knowledge base", [this] { hooks_.Always("rag.list_kb", R"({"kbs":[]})"); }, "标题", "新回答", "", "", "", "",
       {.Status = "need_kb"}, {}},
      {"listing fails: no base", [this] { hooks_.Always("rag.list_kb", Fake::Envelope(500, "x", "boom", "rag.list_kb")); },
       "标题", "新回答", "", "", "", "", {.Status = "need_kb"}, {}},
      {"unlisted base written as given", [] {}, "标题", "新回答", " kbX ", "", "", "",
       {.Status = "created", .KBID = "kbX", .DocID = "d1", .Title = "标题"},
       {R"({"content":"新回答","kb_id":"kbX","title":"标题"})"}},
      {"0.85 is no duplicate", [this] { hooks_.Always("rag.search_all", Passage(0.85)); }, "标题", "新回答", "", "", "", "",
       {.Status = "created", .KBID = "kb1", .KBName = "工作", .DocID = "d1", .Title = "标题"}, {created}},
      {"0.86 is a conflict", [this] { hooks_.Always("rag.search_all", Passage(0.86)); }, "标题", "新回答", "", "", "", "",
       {.Status = "conflict", .KBID = "kb2", .KBName = "生活", .DocID = "d9", .Title = "周报", .Score = 0.86,
        .Existing = foundation::WikiSinkDuplicate{"kb2", "d9", "周报", 0.86}},
       {}},
      {"duplicate in an unlisted base takes the target's name", [this] { hooks_.Always("rag.search_all", Passage(0.9, "kb7")); },
       "标题", "新回答", "", "", "", "",
       {.Status = "conflict", .KBID = "kb7", .KBName = "工作", .DocID = "d9", .Title = "周报", .Score = 0.9,
        .Existing = foundation::WikiSinkDuplicate{"kb7", "d9", "周报", 0.9}},
       {}},
      {"new skips the check", [this] { hooks_.Always("rag.search_all", Passage(0.99)); }, "标题", "新回答", "", "new", "d5", "",
       {.Status = "created", .KBID = "kb1", .KBName = "工作", .DocID = "d1", .Title = "标题"}, {created}},
      {"Append", [] {}, "标题", " 新回答 ", "kb1", "Append", " d9 ", "",
       {.Status = "updated", .KBID = "kb1", .KBName = "工作", .DocID = "d1", .Title = "标题"},
       {R"({"content":"旧内容\n\n---\n\n新回答","doc_id":"d9","kb_id":"kb1","title":"标题"})"}},
      {"append to an empty document", [this] { hooks_.Always("rag.get_document_content", R"({"content":"  \n"})"); },
       "标题", "新回答", "kb1", "append", "d9", "",
       {.Status = "updated", .KBID = "kb1", .KBName = "工作", .DocID = "d1", .Title = "标题"},
       {R"({"content":"新回答","doc_id":"d9","kb_id":"kb1","title":"标题"})"}},
      {"overwrite keeps the given id when the reply has none", [this] { hooks_.Always("rag.create_document", R"({"status":"ok"})"); },
       "标题", "新回答", "kb1", "overwrite", "d9", "",
       {.Status = "updated", .KBID = "kb1", .KBName = "工作", .DocID = "d9", .Title = "标题"},
       {R"({"content":"新回答","doc_id":"d9","kb_id":"kb1","title":"标题"})"}},
      {"overwrite without a doc id", [] {}, "标题", "新回答", "kb1", "overwrite", " ", "缺少目标文档 ID，无法覆盖或追加", {}, {}},
      {"read error", [this] { hooks_.Always("rag.get_document_content", R"({"error":"文档不存在"})"); }, "标题", "新回答", "kb1",
       "append", "d9", "文档不存在", {}, {}},
      {"read undecodable", [this] { hooks_.Always("rag.get_document_content", R"({"content":5})"); }, "标题", "新回答", "kb1",
       "append", "d9", "解析原文档内容失败: ", {}, {}},
      {"write error", [this] { hooks_.Always("rag.create_document", R"({"error":"磁盘已满"})"); }, "标题", "新回答", "kb1", "new",
       "", "磁盘已满", {}, {created}},
      {"write undecodable", [this] { hooks_.Always("rag.create_document", "not json"); }, "标题", "新回答", "kb1", "new", "",
       "解析知识库写入结果失败: ", {}, {created}},
      {"write empty reply", [this] { hooks_.Always("rag.create_document", ""); }, "标题", "新回答", "kb1", "new", "",
       "知识库返回空响应", {}, {created}},
      {"write not registered", [this] { hooks_.Unregister("rag.create_document"); }, "标题", "新回答", "kb1", "new", "",
       "墨渊阁未注册 rag.create_document 能力", {}, {}},
      {"host's time-out envelope", [this] {
         // Of the two messages in the envelope, the more detailed second one is what the user must
         // see. A similar envelope from the listing hook is not reported and leads to "need_kb".
         hooks_.Always("rag.create_document",
                       Fake::Envelope(500, "hook execution failed", "hook execution timeout (30s)", "rag.create_document"));
       },
       "标题", "新回答", "kb1", "new", "", "hook execution timeout (30s)", {}, {created}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the answers that the previous case replaced or unregistered; without it the cases
    // would depend on their order.
    Script();
    c.setup();
    // The fake's log keeps growing over the table, so the calls of this case are those after this
    // count.
    const int writes_before = hooks_.CallCount("rag.create_document");
    const int calls_before = hooks_.TotalCalls();
    auto r = Sink(c.title, c.content, c.kb, c.mode, c.doc);
    if (!c.error.empty()) {
      // The value in the message is read only if the assertion fails, which is when r holds one.
      ASSERT_FALSE(r) << foundation::ToJson(*r).dump();
      // These errors end with the JSON parser's own words, which the test does not fix.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
      } else {
        EXPECT_EQ(r.error().Text(), c.error);
      }
      // Blank content must be refused before any hook is called, not merely before the write.
      if (c.name == "blank content") {
        EXPECT_EQ(hooks_.TotalCalls(), calls_before);
      }
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want) << foundation::ToJson(*r).dump();
    }
    // Checked for failures too, so a case that should be refused cannot pass after writing
    // something.
    auto writes = hooks_.Calls("rag.create_document");
    writes.erase(writes.begin(), writes.begin() + writes_before);
    EXPECT_EQ(writes, c.write);
  }
}

TEST_F(WikiSinkTest, HookBodiesAreSortedJSON) {
  Script();
  // With no title given, the first line supplies it: the opening words, the bold marks and the
  // colon are dropped, leaving 周报.
  ASSERT_TRUE(Sink("", "好的，以下是**周报**：\n本周完成<A&B>", "", "", ""));
  EXPECT_EQ(hooks_.Calls("rag.list_kb").front(), "{}");
  EXPECT_EQ(hooks_.Calls("rag.search_all").front(),
            R"({"min_score":0,"query":"周报\n好的，以下是**周报**：\n本周完成\u003cA\u0026B\u003e","top_k":1})");
  EXPECT_EQ(hooks_.Calls("rag.create_document").front(),
            R"({"content":"好的，以下是**周报**：\n本周完成\u003cA\u0026B\u003e","kb_id":"kb1","title":"周报"})");
  // Appending reads the old text first. The save above did no such read, so front() is the request
  // of this call.
  ASSERT_TRUE(Sink("标题", "新回答", "kb1", "append", "d9"));
  EXPECT_EQ(hooks_.Calls("rag.get_document_content").front(), R"({"doc_id":"d9","kb_id":"kb1"})");
}

TEST_F(WikiSinkTest, Titles) {
  // Passed in as an argument, so the fallback title is fixed: Wiki_20240102_0304.
  const WallTime now = LocalTime(2024, 1, 2, 3, 4);
  std::string thirty, thirty_one;
  // The limit is 30 characters, not bytes; this string is 90 bytes long and must still pass uncut.
  for (int i = 0; i < 30; ++i) thirty += "字";
  thirty_one = thirty + "多";
  struct Case {
    std::string title, content, want;
  };
  // Fenced code is skipped, and a text with nothing else gets the dated title. Opening phrases are
  // removed repeatedly, so 下面是以下是报告 gives 报告. A line with only marks and a dash leaves nothing,
  // and the next line is used. The ellipsis comes on top of the 30 characters.
  const Case cases[] = {
      {"", "好的，以下是**周报**：\n正文", "周报"},
      {"", "```\nint main() {}\n```\n\n```python\nprint(1)\n```", "Wiki_20240102_0304"},
      {"", "  \n### 当然可以。好的，结论：\n其余", "结论"},
      {"", "下面是以下是报告", "报告"},
      {"", "> **—**\n- 第二行标题", "第二行标题"},
      {thirty, "x", thirty},
      {thirty_one, "x", thirty + "…"},
      {"  周报  ", "x", "周报"},
      {"", "# " + thirty_one, thirty + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveWikiTitle(c.title, c.content, now), c.want) << c.content;
  // Trimming comes before counting: 6 characters become 3, so nothing is cut and no ellipsis is
  // added.
  EXPECT_EQ(TruncateRunes("  abc ", 3), "abc");
  EXPECT_EQ(TruncateRunes("ab cd", 3), "ab…");  // cut, trimmed again
}

TEST_F(WikiSinkTest, PassageTitles) {
  // Fills just the three fields that can supply a title; they are tried in this order, and a blank
  // one passes on to the next.
  auto chunk = [](std::string doc_title, std::string title, std::string file) {
    foundation::Chunk c;
    c.Metadata.DocTitle = std::move(doc_title);
    c.Metadata.Title = std::move(title);
    c.Metadata.SourceFile = std::move(file);
    return c;
  };
  EXPECT_EQ(WikiChunkTitle(chunk(" 周报 ", "标题", "/a/b.md")), "周报");
  EXPECT_EQ(WikiChunkTitle(chunk(" ", "标题", "/a/b.md")), "标题");
  // Backslashes separate folders as slashes do, and only the last extension is removed, so .final
  // stays.
  EXPECT_EQ(WikiChunkTitle(chunk("", "", R"(C:\kb\周报.final.md)")), "周报.final");
  EXPECT_EQ(WikiChunkTitle(chunk("", "", "/srv/notes/readme")), "readme");
  // A path that gives no usable name gets the fixed title, the same as a blank path.
  EXPECT_EQ(WikiChunkTitle(chunk("", "", ".")), "已有笔记");
  EXPECT_EQ(WikiChunkTitle(chunk("", "", "  ")), "已有笔记");
}

TEST_F(WikiSinkTest, ListingPastItsLimitCountsAsNoKnowledgeBase) {
  Script();
  // The answer would come after 4 seconds of manual time, one second past the point where the sink
  // gives up.
  hooks_.Always("rag.list_kb", Fake::Answer{kKBs, seconds(4)});
  // Sink blocks until the clock moves, so it needs its own thread while this one moves the clock.
  auto fut = std::async(std::launch::async, [&] { return Sink("标题", "新回答"); });
  // Both waits must come before the advance. A timer set after it would count from the later time,
  // and get() would then wait for ever.
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the hook's delay and the sink's limit
  clock_.Advance(seconds(3));
  auto r = fut.get();
  // The time-out is not an error here: the caller gets the same result as for an empty list, and
  // nothing is written.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "need_kb");
  EXPECT_EQ(hooks_.CallCount("rag.create_document"), 0);
}

TEST_F(WikiSinkTest, AWriteThatNeverAnswersEndsAtItsLimit) {
  Script();
  // The last value makes the hook hang until ReleaseHangs, whatever the clock says.
  hooks_.Always("rag.create_document", Fake::Answer{R"({"doc":{"id":"late"}})", {}, true});
  auto fut = std::async(std::launch::async, [&] { return Sink("标题", "新回答", "kb1", "new"); });
  ASSERT_TRUE(hooks_.WaitInFlight(1));
  // Only the sink's limit is on the clock here, since a hanging hook has no delay of its own.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(59));
  // A short wait in real time, giving the worker a chance to finish if the limit had fired too
  // early.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Brings the total to 60 seconds, which the message shows as 1m0s. Unlike a slow listing, a
  // write without an answer is reported as an error.
  clock_.Advance(seconds(1));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "知识库响应超时（1m0s）");
  hooks_.ReleaseHangs();  // the late reply is dropped
}

}  // namespace
}  // namespace pelora::assistant
