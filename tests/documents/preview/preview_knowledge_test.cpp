// Knowledge-base documents and notes: hooks answered by the scripted plugin host of tests/support,
// notes fetched over real loopback HTTP from the fake notes endpoint, the hook budget on a manual
// clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "documents/preview/preview_registry.h"
#include "documents/preview/preview_service.h"
#include "fixtures/fake_notes_server.h"
#include "foundation/http/client.h"
#include "preview_files.h"
#include "support/fake_plugin_host.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

using foundation::PreviewData;
using pelora::testing::FakeNotesServer;
using pelora::testing::FakePluginHost;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// The plugin manager's part as the preview sees it: hooks through the scripted host, the notes
// endpoint by a real GET with the plugin's token and a 5 s limit.
class HostSource final : public KnowledgePreviewSource {
 public:
  // A port of zero or less stands for a plugin whose endpoint is not up. The constructor takes it
  // as it is, and FetchAppPluginJSON then fails before any request is made.
  HostSource(std::shared_ptr<FakePluginHost> host, int notes_port, std::string token)
      : host_(std::move(host)), port_(notes_port), token_(std::move(token)) {}
  // `path` arrives with its query already escaped, such as "/app/note?id=a+b%26c", and is put
  // behind the loopback address unchanged. Both refusals come before the client is built, so an
  // unknown plugin or a port of 0 costs no network wait.
  Result<std::string> FetchAppPluginJSON(std::string_view plugin_id, std::string_view path) override {
    if (plugin_id != "notes") return Failf("plugin not found: {}", plugin_id);
    if (port_ <= 0) return Fail("mgmt endpoint not ready");
    foundation::HttpClient client({.timeout = std::chrono::seconds(5)});
    foundation::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.headers.push_back({"X-Auth-Token", token_});
    auto res = TRY(client.Fetch(req, 1 << 20));
    // A missing note (404) and a blank id (400) both become an error here, which is why
    // NotesOverLoopback can expect one message for the two.
    if (res.status != 200) return Failf("unexpected status {}", res.status);
    return res.body;
  }
  bool HasHooks(std::string_view name) override { return host_->HasHooks(name); }
  // The background context passes on no deadline of the caller, so the preview service itself has
  // to stop waiting. The slow-hook test relies on this call staying in flight after the preview
  // has answered.
  std::string TriggerHook(std::string_view name, std::string_view body) override {
    return host_->TriggerHookContext(Context::Background(), name, body);
  }

 private:
  // Shared with the test, which goes on scripting replies and reading calls after the source has
  // been handed to the service.
  std::shared_ptr<FakePluginHost> host_;
  int port_;
  std::string token_;
};

std::string Docs(const std::vector<nlohmann::json>& docs) {
  nlohmann::json j = nlohmann::json::object();
  j["documents"] = docs;
  j["error"] = "";
  return j.dump();
}
// `origin` comes before `source` and both are plain strings, so swapped arguments would compile
// unnoticed. Empty values are still written as keys; the Failures test covers entries that lack
// them.
nlohmann::json Doc(const std::string& id, const std::string& file_name, const std::string& origin,
                   const std::string& source, const std::string& type = "pdf") {
  return {{"id", id}, {"source_path", source}, {"file_name", file_name}, {"file_type", type}, {"origin_path", origin}};
}
// Going through dump() escapes quotes and line feeds, so markdown of several lines stays valid
// JSON.
std::string Content(const std::string& text) { return nlohmann::json{{"content", text}}.dump(); }

class KnowledgePreviewTest : public ::testing::Test {
 protected:
  // Port and token are copied into the source here, so the notes server must exist by now; it
  // does, because the fixture's members are constructed before SetUp runs.
  void SetUp() override {
    ps_->SetKnowledgePreviewSource(std::make_shared<HostSource>(host_, notes_.port(), notes_.token()));
  }
  TempDir dir_;
  std::shared_ptr<FakePluginHost> host_ = std::make_shared<FakePluginHost>();
  FakeNotesServer notes_;
  // Declared last and so released first, ahead of the notes server, the host and the directory.
  std::shared_ptr<PreviewService> ps_ = PreviewService::NewPreviewService(nullptr);
};

TEST(KnowledgePreviewNoSourceTest, NotReadyBeforeThePluginHostBoots) {
  auto ps = PreviewService::NewPreviewService(nullptr);
  EXPECT_EQ(ps->GetKnowledgePreview("kb", "d"), previewErrorData("知识库功能未就绪"));
  EXPECT_EQ(ps->GetNotePreview("42"), previewErrorData("笔记预览不可用"));
}

TEST_F(KnowledgePreviewTest, OriginPdfUnderTheTitleThenMarkdownOnceDeleted) {
  const auto pdf = dir_ / "origin" / "季度报告.pdf";
  WriteFile(pdf, "%PDF-1.7 body");
  const std::string source = (dir_ / "kb" / "store" / "d1.md").string();
  // "d0" stands first so that the entry has to be found by its id, and the title has blanks around
  // it that the name must lose. Nothing is written at `source`, so the markdown further down can
  // come from the hook alone.
  host_->Always("rag.get_documents", Docs({Doc("d0", "Other", "", ""), Doc("d1", " 季度报告 ", pdf.string(), source)}));
  host_->Always("rag.get_document_content", Content("# 季度报告\n![图](img/a.png)"));

  PreviewData d = ps_->GetKnowledgePreview("kb1", "d1");
  ASSERT_TRUE(d.CanPreview) << d.Error;
  EXPECT_EQ(d.Category, "pdf");
  EXPECT_EQ(d.Name, "季度报告");
  EXPECT_EQ(d.Content, base64Encode("%PDF-1.7 body"));
  EXPECT_EQ(host_->Calls("rag.get_documents"), std::vector<std::string>{R"({"kb_id":"kb1"})"});
  EXPECT_EQ(host_->CallCount("rag.get_document_content"), 0);

  std::filesystem::remove(pdf);
  d = ps_->GetKnowledgePreview("kb1", "d1");
  // The base directory is the folder of `source`, not of the deleted PDF, so "img/a.png" resolves
  // under kb/store.
  EXPECT_EQ(d, markdownPreviewData("季度报告", "# 季度报告\n![图](img/a.png)", (dir_ / "kb" / "store").string()));
  EXPECT_EQ(d.MimeType, "text/markdown;charset=utf-8");
  // Size counts UTF-8 bytes, not characters.
  EXPECT_EQ(d.Size, static_cast<int64_t>(std::string("# 季度报告\n![图](img/a.png)").size()));
  EXPECT_EQ(host_->Calls("rag.get_document_content"), std::vector<std::string>{R"({"doc_id":"d1","kb_id":"kb1"})"});
}

TEST_F(KnowledgePreviewTest, TextAndOversizedOriginsGiveTheMarkdown) {
  WriteFile(dir_ / "a.txt", "file text");
  pelora::testing::WriteSparse(dir_ / "huge.docx", 60 * kMiB);
  // With no title the name falls back step by step: the origin's file name without its last
  // extension ("Plan.final.pdf" gives "Plan.final", with backslashes taken as separators), then
  // the source's ("m.md" gives "m"), then a fixed text. "huge.docx" at 60 MiB is over the 50 MiB
  // limit for .docx.
  host_->Always("rag.get_documents",
                Docs({Doc("t", "", (dir_ / "a.txt").string(), ""), Doc("h", "", (dir_ / "huge.docx").string(), ""),
                      Doc("p", "", "D:\\docs\\Plan.final.pdf", ""),
                      Doc("m", "", "", "/kb/manual/m.md", "manual"), Doc("n", "", "", "", "note")}));
  host_->Always("rag.get_document_content", Content("plugin text"));
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {{"t", "a"}, {"h", "huge"}, {"p", "Plan.final"}, {"m", "m"}, {"n", "知识库文档"}};
  for (const auto& c : cases) {
    PreviewData d = ps_->GetKnowledgePreview("kb", c.id);
    EXPECT_EQ(d.Category, "markdown") << c.id << ": " << d.Error;
    EXPECT_EQ(d.Content, "plugin text") << c.id;
    EXPECT_EQ(d.Name, c.name) << c.id;
    // A manual document's images lie beside its origin, and it has none.
    EXPECT_EQ(d.MediaBaseDir, "") << c.id;
  }
}

TEST_F(KnowledgePreviewTest, Failures) {
  struct Case {
    // An empty string is a third state: the hook is registered but replies with nothing, and the
    // message differs from that of a missing hook.
    const char* docs;     // nullptr: the hook is not registered
    const char* content;  // nullptr: the hook is not registered
    // The prefix tells which of the two hooks failed and the rest gives the reason. A blank
    // "error" is passed over in favour of "message", and a body of white space counts as empty.
    const char* error;
  } cases[] = {
      {nullptr, nullptr, "读取知识库文档失败: 墨渊阁未运行，无法读取知识库"},
      {"", nullptr, "读取知识库文档失败: 知识库无响应"},
      {R"({"documents":[],"error":"知识库不存在"})", nullptr, "读取知识库文档失败: 知识库不存在"},
      {R"({"documents":[{"id":"other"}]})", nullptr, "读取知识库文档失败: 文档不存在: d1"},
      {R"({"documents":[{"id":"d1"}]})", nullptr, "读取文档正文失败: 墨渊阁未运行，无法读取知识库"},
      {R"({"documents":[{"id":"d1"}]})", R"({"content":"","error":" ","message":"正文丢失"})", "读取文档正文失败: 正文丢失"},
      {R"({"documents":[{"id":"d1"}]})", R"({"content":"  \n "})", "文档正文为空"},
      {R"({"documents":[{"id":"d1"}]})", R"({"content":""})", "文档正文为空"},
  };
  for (const auto& c : cases) {
    // Replies set with Always outlast a round, so both hooks are cleared first; otherwise a
    // nullptr case would be answered by its predecessor's script.
    host_->Unregister("rag.get_documents");
    host_->Unregister("rag.get_document_content");
    if (c.docs) host_->Always("rag.get_documents", c.docs);
    if (c.content) host_->Always("rag.get_document_content", c.content);
    EXPECT_EQ(ps_->GetKnowledgePreview("kb", "d1"), previewErrorData(c.error)) << c.error;
  }
  // A reply that is not JSON is reported, not shown.
  host_->Always("rag.get_documents", "not json");
  EXPECT_TRUE(ps_->GetKnowledgePreview("kb", "d1").Error.starts_with("读取知识库文档失败: ")) ;
}

TEST(KnowledgePreviewTimeoutTest, ASlowHookTimesOutAndItsLateReplyChangesNothing) {
  // Clock and executor are declared before the host and the service because those hold pointers or
  // references to them and must be destroyed first.
  ManualClock clock;
  Executor executor(2, 8);
  auto host = std::make_shared<FakePluginHost>(clock);
  PreviewServiceOptions opts;
  opts.clock = &clock;
  opts.executor = &executor;
  auto ps = PreviewService::NewPreviewService(nullptr, opts);
  ps->SetKnowledgePreviewSource(std::make_shared<HostSource>(host, 0, ""));
  host->Then("rag.get_documents", {Docs({Doc("d1", "late", "", "")}), std::chrono::seconds(6)});

  // The preview blocks until the manual clock moves, so it needs a thread of its own while this
  // one advances the time.
  auto slow = std::async(std::launch::async, [&] { return ps->GetKnowledgePreview("kb", "d1"); });
  ASSERT_TRUE(host->WaitInFlight(1));
  // Advancing before both timers are set would start them from the later time, and slow.get()
  // could then wait for ever.
  ASSERT_TRUE(clock.WaitForTimers(2));  // the budget and the plugin's 6 s
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(slow.get(), previewErrorData("读取知识库文档失败: 知识库响应超时"));

  // Scripted before the late reply is let go: if that reply were used after all, the name would be
  // "late" and not "fresh".
  host->Always("rag.get_documents", Docs({Doc("d1", "fresh", "", "")}));
  host->Always("rag.get_document_content", Content("fresh text"));
  clock.Advance(std::chrono::seconds(1));  // the late reply arrives, to nobody
  PreviewData d = ps->GetKnowledgePreview("kb", "d1");
  EXPECT_EQ(d.Name, "fresh") << d.Error;
  EXPECT_EQ(d.Content, "fresh text");
  // The late call ends on another thread, in real time, so it is polled for with up to 1000 sleeps
  // of 5 ms.
  for (int i = 0; i < 1000 && host->InFlight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host->InFlight(), 0);
}

TEST_F(KnowledgePreviewTest, NotesOverLoopback) {
  notes_.Put("42", {"  周会  ", "# 周会\n- 事项"});
  // An empty note is a valid preview with a substitute name, unlike a knowledge document, where an
  // empty body is an error.
  notes_.Put("a b&c", {"", ""});

  PreviewData d = ps_->GetNotePreview(" 42 ");
  EXPECT_EQ(d, markdownPreviewData("周会", "# 周会\n- 事项", ""));
  d = ps_->GetNotePreview("a b&c");
  EXPECT_TRUE(d.CanPreview);
  EXPECT_EQ(d.Name, "未命名笔记");
  EXPECT_EQ(d.Content, "");
  EXPECT_EQ(d.Size, 0);

  const auto failed = previewErrorData("笔记插件未运行或笔记不存在，无法预览");
  EXPECT_EQ(ps_->GetNotePreview("missing"), failed);  // 404
  EXPECT_EQ(ps_->GetNotePreview("   "), failed);      // 400
  // Ids are trimmed, then escaped: a raw "&" in "a b&c" would begin a second query parameter. The
  // blank id is still sent, as "id=".
  EXPECT_EQ(notes_.Targets(), (std::vector<std::string>{"/app/note?id=42", "/app/note?id=a+b%26c",
                                                        "/app/note?id=missing", "/app/note?id="}));

  // A plugin that is not running.
  auto stopped = PreviewService::NewPreviewService(nullptr);
  stopped->SetKnowledgePreviewSource(std::make_shared<HostSource>(host_, 0, ""));
  EXPECT_EQ(stopped->GetNotePreview("42"), failed);
}

// No note is stored in this fixture, so getting 405 and not 404 shows that the method is judged
// before the id is looked up.
TEST_F(KnowledgePreviewTest, TheNotesFakeAnswersOtherMethodsWith405) {
  httplib::Client c("127.0.0.1", notes_.port());
  auto res = c.Post("/app/note?id=42", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

}  // namespace
}  // namespace pelora::documents
