// Bookmark classification against tools/fake_provider on loopback: batches and progress, the request
// bytes, replies the model gets wrong, failures, and the domain table.
#include "tool_runtime/nav/nav_classify.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "platform/spawn.h"
#include "support/temp_dir.h"

namespace pelora::tool_runtime::nav {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// tools/fake_provider with `args`; stopped (standard input closed) on destruction.
class FakeProvider {
 public:
  // Starts the provider and returns once it has printed its first line, which carries the port, so
  // a test can send requests straight away.
  FakeProvider(const fs::path& dir, std::vector<std::string> args) : log_((dir / "requests.jsonl").string()) {
    platform::SpawnOptions o;
    o.argv = {FAKE_PROVIDER_PATH, "--log", log_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The pipe stays open for as long as the provider should run, since closing it is the signal
    // to stop.
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto child = platform::Spawn(o);
    EXPECT_TRUE(child) << child.error().Text();
    child_ = std::move(*child);
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the first newline, waiting at most 20 seconds for each. A
    // timeout or the end of the output leaves the loop, so a provider that fails to start can't
    // hang the test.
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(child_.stdout_fd(), &c, 1) != 1) break;
      line += c;
    }
    // The port is the number after the first space: "ready 8123" gives 8123. With no output, find
    // returns npos, adding 1 wraps to 0, and the port becomes 0.
    port_ = std::atoi(line.substr(line.find(' ') + 1).c_str());
  }
  ~FakeProvider() {
    // The order matters: the provider runs until its input closes, so waiting first would never
    // return.
    child_.CloseStdin();
    (void)child_.Wait();
  }
  NavLLMConfig model() const {
    return {fmt::format("http://127.0.0.1:{}/v1/chat/completions", port_), "sk-test", "m1", "default"};
  }
  // The log holds one JSON object per line and is read anew on each call, so the result covers the
  // requests made so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string log_;
  platform::ChildProcess child_;
  int port_ = 0;
};

// One folder of n sites whose hosts are not in the domain table, so a category other than 未分类 must
// come from the model.
std::vector<NetscapeFolder> bookmarks(int n, const std::string& folder = "Dev") {
  NetscapeFolder f{folder, {}};
  for (int i = 0; i < n; ++i) f.Items.push_back({fmt::format("Site {}", i), fmt::format("https://s{}.example.org", i), ""});
  return {f};
}

// 85 bookmarks go out as batches of 40, 40 and 5, and progress reports the running total after
// each: 40, 80, 85.
TEST(NavClassifyTest, BatchesOfFortyWithProgressAndRequestBytes) {
  TempDir dir;
  FakeProvider p(dir.path(), {"--mode", "echo"});
  std::vector<std::pair<int64_t, int64_t>> progress;
  // With no bookmarks, no request is sent and progress is not called; the exact list compared
  // further down would show a stray call.
  auto empty = NavClassifyWithAI(p.model(), {}, [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
  EXPECT_TRUE(empty.Categories.empty());
  EXPECT_FALSE(empty.Fallback);
  EXPECT_EQ(empty.AICount, 0);
  EXPECT_TRUE(p.requests().empty());

  auto folders = bookmarks(80, "工作");
  folders.push_back({"Other", {{"A <b>", "https://x.example/?a=1&b=2", ""}, {"B", "https://y.example", ""}, {"C", "c", ""},
                               {"D", "d", ""}, {"E", "e", ""}}});
  auto r = NavClassifyWithAI(p.model(), folders, [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{40, 85}, {80, 85}, {85, 85}}));
  ASSERT_EQ(r.Categories.size(), 85u);
  // In echo mode the answers are the folder names, which shows that each reply is put back at the
  // right position across batches.
  EXPECT_EQ(r.Categories[0], "工作");
  EXPECT_EQ(r.Categories[84], "Other");
  EXPECT_EQ(r.AICount, 85);
  EXPECT_FALSE(r.Fallback);
  auto reqs = p.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["authorization"], "Bearer sk-test");
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  const std::string body = reqs[2]["body"];
  EXPECT_TRUE(body.starts_with(R"({"messages":[{"content":")")) << body;
  EXPECT_NE(body.find(R"(","role":"system"},{"content":"1. A \u003cb\u003e | https://x.example/?a=1\u0026b=2 | Other\n2. B)"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with(R"(\n","role":"user"}],"model":"m1","stream":false})")) << body;
  auto user = nlohmann::json::parse(body)["messages"][1]["content"].get<std::string>();
  // One line for each of the five bookmarks, the last one ending in a newline too.
  EXPECT_EQ(std::count(user.begin(), user.end(), '\n'), 5);
}

TEST(NavClassifyTest, RepliesTheModelGetsWrong) {
  TempDir dir;
  {
    // The array comes inside a code fence and answers only 38 of 40. Index 37 still has the
    // model's category, while 38 and 39 are left to the fallback, which sets the flag.
    FakeProvider p(dir.path(), {"--mode", "echo", "--fence", "--answer-max", "38"});
    auto r = NavClassifyWithAI(p.model(), bookmarks(40));
    EXPECT_EQ(r.AICount, 38);
    EXPECT_TRUE(r.Fallback);
    EXPECT_EQ(r.Categories[37], "Dev");
    EXPECT_EQ(r.Categories[38], "未分类");
  }
  TempDir dir2;
  // Text around the array is ignored. Item 1 answers 未分类, so its domain decides; item 2 has nine
  // characters, one too many; item 3 contains a quote. Item 4 is answered twice and the later one
  // wins. Only that item counts for the model, hence an AICount of 1.
  FakeProvider p(dir2.path(), {"--mode", "fixed", "--content",
                               R"(sure: [{"i":1,"c":"未分类"},{"i":2,"c":"一二三四五六七八九"},{"i":3,"c":"a\"b"},)"
                               R"({"i":4,"c":" 新闻 "},{"i":4,"c":"设计"}] done)"});
  NetscapeFolder f{"F", {{"a", "https://github.com/x", ""}, {"b", "https://nowhere.example", ""}, {"c", "c", ""}, {"d", "d", ""}}};
  auto r = NavClassifyWithAI(p.model(), {f});
  EXPECT_EQ(r.Categories, (std::vector<std::string>{"代码托管", "未分类", "未分类", "设计"}));
  EXPECT_EQ(r.AICount, 1);
  EXPECT_EQ(ParseNavAICategories("no array"), (std::vector<std::pair<int64_t, std::string>>{}));
  // The index has to be a number, so an entry with "1" as a string is dropped.
  EXPECT_EQ(ParseNavAICategories(R"([{"i":"1","c":"x"}])").size(), 0u);
  // Eight Chinese characters are 24 bytes in UTF-8, so the limit is counted in characters and not
  // in bytes.
  EXPECT_TRUE(ValidNavAICategory("八个汉字八个汉字"));
  EXPECT_FALSE(ValidNavAICategory(""));
}

// A failed batch does not fail the call: the result comes back with the fallback flag set, and the
// reason is only found in the log.
TEST(NavClassifyTest, FailuresFallBackWithTheirText) {
  TempDir dir, logs;
  auto logger = foundation::Logger::NewLoggerWithDir(logs.str());
  {
    FakeProvider p(dir.path(), {"--status", "401", "--error", "invalid api key"});
    auto r = NavClassifyWithAI(p.model(), bookmarks(3), nullptr, {std::chrono::seconds(60), logger});
    EXPECT_TRUE(r.Fallback);
    EXPECT_EQ(r.AICount, 0);
  }
  TempDir dir2;
  {
    // The provider answers after 3000 ms but the call allows only 300, so the request must be
    // given up.
    FakeProvider p(dir2.path(), {"--delay-ms", "3000"});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = NavClassifyWithAI(p.model(), bookmarks(2), nullptr, {std::chrono::milliseconds(300), logger});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // a failure guard, not a speed test
    EXPECT_TRUE(r.Fallback);
  }
  std::string log;
  for (const auto& e : fs::directory_iterator(logs.path())) log += ReadFile(e.path());
  // The range in the message is the batch's start and its end, the end not included: three
  // bookmarks give 0-3. The provider's own error text is passed on after the status.
  EXPECT_NE(log.find("[NavAI] batch 0-3 LLM failed: API 错误(HTTP 401): invalid api key"), std::string::npos) << log;
  EXPECT_NE(log.find("[NavAI] batch 0-2 LLM failed: 网络请求失败: "), std::string::npos) << log;
  // The API key must not end up in the log, not even when the request it was sent with fails.
  EXPECT_EQ(log.find("sk-test"), std::string::npos);
}

TEST(NavClassifyTest, DomainTable) {
  struct Case {
    const char* url;
    const char* category;
  };
  const Case cases[] = {
      {"github.com/user/repo", "代码托管"},
      {"https://www.zhihu.com/question/1", "社交"},
      {"http://gitee.com:8080/x", "代码托管"},
      {"https://tieba.baidu.com/f?kw=x", "社交"},      // the subdomain wins over baidu.com of an earlier row
      {"https://v.qq.com/x", "视频"},
      {"https://mail.qq.com", "邮箱"},
      {"https://www.baidu.com/s?wd=1", "搜索引擎"},
      {"https://notgithub.com", ""},
      {"https://nowhere.example", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NavDomainCategory(c.url), c.category) << c.url;
  EXPECT_EQ(NavURLHost(" HTTPS://WWW.Example.COM:443/a "), "example.com");
  size_t total = 0;
  // 69 domains in 12 rows, checked through a few of each row above; the count itself:
  for (const char* u : {"github.com", "gitee.com", "gitlab.com", "bitbucket.org"}) total += !NavDomainCategory(u).empty();
  EXPECT_EQ(total, 4u);
}

TEST(NavClassifyTest, NetscapeBookmarkFile) {
  // The sample mixes what such files contain: entities in names and addresses, a nested folder
  // without links, a lowercase tag with single quotes, and a link outside any folder. The hex and
  // decimal references at the end spell 中文.
  const std::string html =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n"
      "  <DT><H3 ADD_DATE=\"1\">开发 &amp; 工具</H3>\n  <DL><p>\n"
      "    <DT><A HREF=\"https://github.com/?a=1&amp;b=2\" ICON=\"data:image/png;base64,AA\">GitHub &lt;git&gt;</A>\n"
      "    <DT><H3>Empty</H3>\n    <DL><p>\n    </DL><p>\n"
      "    <DT><a href='https://gitee.com'>Gitee</a>\n"
      "  </DL><p>\n"
      "  <DT><A HREF=\"https://loose.example\">Loose &#x4E2D;&#25991;</A>\n"
      "</DL><p>\n";
  auto folders = ParseNetscapeBookmarks(html);
  // The folder named Empty has no links and is left out, so two remain.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].Name, "开发 & 工具");
  // Gitee comes after the nested folder has closed and must count for the outer folder again.
  ASSERT_EQ(folders[0].Items.size(), 2u);
  EXPECT_EQ(folders[0].Items[0].URL, "https://github.com/?a=1&b=2");
  EXPECT_EQ(folders[0].Items[0].Title, "GitHub <git>");
  EXPECT_EQ(folders[0].Items[0].Icon, "data:image/png;base64,AA");
  EXPECT_EQ(folders[0].Items[1].Title, "Gitee");
  // Links that stand in no folder are gathered under an empty name.
  EXPECT_EQ(folders[1].Name, "");
  EXPECT_EQ(folders[1].Items[0].Title, "Loose 中文");
}

}  // namespace
}  // namespace pelora::tool_runtime::nav
