// The connection probes against tools/fake_provider on loopback: the request bytes and headers of the
// four probes, the replies and failure texts, the transport rules (no redirect, no public http, a
// bounded reply, the key never echoed) and the vision test picture.
#include "assistant/model_probe.h"

#include <stb_image.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/secrets/secrets.h"
#include "support/fake_provider_process.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

using testing::FakeProviderProcess;
using testing::TempDir;

// The cases below that expect a picture 460 pixels wide need this file on the machine. If it were
// missing, the font would be skipped like the "/nonexistent" one and the picture would come out
// 336 pixels wide.
constexpr char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kWqy[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Width and height of a "data:image/png;base64,…" picture; {0, 0} when it does not decode.
std::pair<int, int> PictureSize(const std::string& uri) {
  // rfind with start position 0 can match only at the very beginning, so the test below is a
  // prefix check and does not search the long picture text.
  const std::string prefix = "data:image/png;base64,";
  if (uri.rfind(prefix, 0) != 0) return {0, 0};
  auto png = foundation::DecodeBase64(uri.substr(prefix.size()));
  if (!png) return {0, 0};
  int w = 0, h = 0, n = 0;
  // Only the size is wanted. The 4 asks for four output channels, while n receives the channel
  // count of the file and is not used. The pixels belong to the caller and are freed before
  // returning.
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()),
                                            static_cast<int>(png->size()), &w, &h, &n, 4);
  if (px == nullptr) return {0, 0};
  stbi_image_free(px);
  return {w, h};
}

// Every fake provider is started with dir_ as its directory. The fakes are locals of the test
// bodies, so they end before the fixture removes the directory.
class ModelProbeTest : public ::testing::Test {
 protected:
  FakeProviderProcess Fake(std::vector<std::string> args) { return FakeProviderProcess(dir_.path(), FAKE_PROVIDER_PATH, std::move(args)); }
  // The long default keeps a slow machine from turning a normal reply into a timeout. Only the
  // silent-provider test passes a shorter one.
  ProbeOptions Opts(Duration timeout = seconds(30)) const {
    ProbeOptions o;
    o.timeout = timeout;
    return o;
  }
  TempDir dir_;
};

TEST_F(ModelProbeTest, FourProbesSendTheirBodiesAndTheBearerKey) {
  // The spaces around the content are deliberate: the reply is expected without them, so the probe
  // has to trim what the model says.
  auto fake = Fake({"--mode", "fixed", "--content", "  你好  "});
  // The base ends in a slash, and the expected URLs still have a single slash before
  // "chat/completions", so joining must not double it.
  const std::string base = fake.base("/v1/");

  // The blanks around the key must not reach the header: the table below expects "Bearer
  // sk-chat-0123456789".
  auto chat = TestLLMConnectivity(base, "  sk-chat-0123456789  ", "m1", Opts());
  EXPECT_TRUE(chat.ok) << chat.error;
  EXPECT_EQ(chat.url, fake.base("/v1/chat/completions"));
  EXPECT_EQ(chat.reply, "你好");
  EXPECT_EQ(chat.error, "");

  // The vision probe goes to the same path as the chat probe. Each kind of probe has its own key,
  // so the recorded requests can be told apart.
  auto vision = TestVisionConnectivity(base, "sk-vision", "v1", Opts());
  EXPECT_TRUE(vision.ok) << vision.error;
  auto embed = TestEmbeddingsConnectivity(base, "sk-embed", "e1", Opts());
  EXPECT_TRUE(embed.ok) << embed.error;
  EXPECT_EQ(embed.url, fake.base("/v1/embeddings"));
  EXPECT_EQ(embed.reply, "返回 1 条向量（4 维）");
  // A top_n of 1 is sent in the body and yields one result. With 0, in the next call, the field is
  // left out altogether and both built-in documents come back.
  auto rerank = TestRerankConnectivity(base, "sk-rerank", "r1", 1, Opts());
  EXPECT_TRUE(rerank.ok) << rerank.error;
  EXPECT_EQ(rerank.url, fake.base("/v1/rerank"));
  EXPECT_EQ(rerank.reply, "返回 1 条重排结果");
  auto rerank_all = TestRerankConnectivity(base, "sk-rerank", "r1", 0, Opts());
  EXPECT_EQ(rerank_all.reply, "返回 2 条重排结果");

  // The probe above ran without injected fonts, so building the picture again from an empty list
  // must give the same bytes. The body comparison relies on this picture being reproducible.
  auto picture = ocrTestPNGDataURI({});
  ASSERT_TRUE(picture);
  // Bodies are compared as text, not as parsed JSON, so key order, spacing and the unescaped
  // Chinese characters all count. The keys stand in alphabetical order.
  const std::string vision_body =
      R"({"max_tokens":32,"messages":[{"content":[{"text":"请识别图片中的文字，直接输出识别结果","type":"text"},)"
      R"({"image_url":{"url":")" + *picture + R"("},"type":"image_url"}],"role":"user"}],"model":"v1","stream":false})";
  const struct {
    const char* path;
    const char* auth;
    std::string body;
  } want[] = {
      {"/v1/chat/completions", "Bearer sk-chat-0123456789",
       R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":false})"},
      {"/v1/chat/completions", "Bearer sk-vision", vision_body},
      {"/v1/embeddings", "Bearer sk-embed", R"({"input":"嵌入连通性测试","model":"e1"})"},
      {"/v1/rerank", "Bearer sk-rerank",
       R"({"documents":["苹果是一种常见的水果","今天天气晴朗适合出行"],"model":"r1","query":"重排连通性测试","top_n":1})"},
      {"/v1/rerank", "Bearer sk-rerank",
       R"({"documents":["苹果是一种常见的水果","今天天气晴朗适合出行"],"model":"r1","query":"重排连通性测试"})"},
  };
  auto seen = fake.requests();
  // This has to stop the test, because the loop below runs over seen and indexes want with the
  // same counter.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["path"], want[i].path) << i;
    EXPECT_EQ(seen[i]["authorization"], want[i].auth) << i;
    EXPECT_EQ(seen[i]["content_type"], "application/json") << i;
    EXPECT_EQ(seen[i]["body"], want[i].body) << i;
  }
}

TEST_F(ModelProbeTest, InputsAreCheckedBeforeAnythingIsSent) {
  // Each case lacks exactly one input. Without a base there is no URL to report; with a missing
  // model or key the result still carries the URL that would have been called.
  const struct {
    const char* base;
    const char* key;
    const char* model;
    const char* url;
    const char* error;
  } cases[] = {
      {"  ", "sk", "m", "", "缺少 API 地址"},
      {"https://api.example.com/v1", "sk", "  ", "https://api.example.com/v1/chat/completions", "缺少模型 ID"},
      {"https://api.example.com/v1", " ", "m", "https://api.example.com/v1/chat/completions", "缺少 API Key"},
  };
  for (const auto& c : cases) {
    auto r = TestLLMConnectivity(c.base, c.key, c.model, Opts());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.error, c.error);
    // Nothing was sent, so there is no time to report. A timeout, by contrast, does report its
    // latency.
    EXPECT_EQ(r.latency_ms, 0);
    EXPECT_EQ(nlohmann::json::parse(ToJson(r).dump()).contains("error"), true);
  }
  // The bracket opens an IPv6 host and is not closed, so the request cannot be built. Only the
  // start of the message is fixed here.
  auto bad = TestLLMConnectivity("http://[bad/v1", "sk", "m", Opts());
  EXPECT_TRUE(bad.error.starts_with("构造请求失败: ")) << bad.error;
  EXPECT_EQ(bad.latency_ms, 0);
}

TEST_F(ModelProbeTest, ProviderAnswersBecomeTheDocumentedResults) {
  const std::string key = "sk-secret-0123456789";
  // Success needs status 200: a 201 with a usable answer still fails as "HTTP 201", and a message
  // inside the error object takes precedence over the bare status. Choices of the wrong type count
  // as a parse failure, but text after the first complete JSON value is tolerated and an empty
  // choices list gives an empty reply. The 401 case has the provider quote the key, which must
  // come out as "***".
  const struct {
    std::vector<std::string> args;
    int kind;  // 0 chat, 1 embeddings
    bool ok;
    const char* reply;
    const char* error;
  } cases[] = {
      {{"--status", "201", "--body", R"({"error":{"message":"配额不足"}})"}, 0, false, "", "配额不足"},
      {{"--status", "201", "--body", R"({"choices":[{"message":{"content":"x"}}]})"}, 0, false, "", "HTTP 201"},
      {{"--body", "<html><body>gateway</body></html>"}, 0, false, "", "响应解析失败 (HTTP 200)"},
      {{"--body", R"({"choices":"none"})"}, 0, false, "", "响应解析失败 (HTTP 200)"},
      {{"--body", R"({"choices":[]} trailing)"}, 0, true, "", ""},
      {{"--status", "401", "--error", "Incorrect API key provided: " + key + "."}, 0, false, "",
       "Incorrect API key provided: ***."},
      {{"--rows", "0"}, 1, true, "返回 0 条向量（0 维）", ""},
      {{"--rows", "3", "--dims", "1024"}, 1, true, "返回 3 条向量（1024 维）", ""},
      {{"--status", "500", "--body", "{}"}, 1, false, "", "HTTP 500"},
  };
  for (const auto& c : cases) {
    // A new provider per case makes the request count below belong to that case alone. The count
    // of one also shows that a failure such as 500 is not retried.
    auto fake = Fake(c.args);
    auto r = c.kind == 0 ? TestLLMConnectivity(fake.base(), key, "m", Opts())
                         : TestEmbeddingsConnectivity(fake.base(), key, "m", Opts());
    EXPECT_EQ(r.ok, c.ok) << c.args[1];
    EXPECT_EQ(r.reply, c.reply) << c.args[1];
    EXPECT_EQ(r.error, c.error) << c.args[1];
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(ModelProbeTest, ARedirectIsNotFollowed) {
  // The second provider is a real, reachable target, so its empty request list proves that the key
  // was not carried along to the redirect address.
  auto target = Fake({});
  auto fake = Fake({"--redirect", target.base("/v1/chat/completions")});
  auto r = TestLLMConnectivity(fake.base(), "sk-abc", "m", Opts());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP 302");
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(ModelProbeTest, PlainHttpToAPublicHostIsRefusedBeforeConnecting) {
  // The URL is filled in even though the call is refused, so the user can see which address was
  // meant.
  auto r = TestLLMConnectivity("http://8.8.8.8/v1", "sk-abc", "m", Opts());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.url, "http://8.8.8.8/v1/chat/completions");
  EXPECT_EQ(r.error, "请求失败: plain http is allowed only to a loopback or private-network host, not 8.8.8.8");
}

TEST_F(ModelProbeTest, TheReplyIsReadUpToSixteenMebibytes) {
  {
    // The limit is inclusive: a reply of exactly kProbeBodyLimit bytes still parses. One byte
    // more, below, ends as an ordinary parse failure with the HTTP status and has no message of
    // its own.
    auto fake = Fake({"--pad-to", std::to_string(kProbeBodyLimit)});
    auto r = TestLLMConnectivity(fake.base(), "sk-abc", "m", Opts());
    EXPECT_TRUE(r.ok) << r.error;
  }
  auto fake = Fake({"--pad-to", std::to_string(kProbeBodyLimit + 1)});
  auto r = TestLLMConnectivity(fake.base(), "sk-abc", "m", Opts());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "响应解析失败 (HTTP 200)");
}

TEST_F(ModelProbeTest, ASilentProviderEndsAtTheLimit) {
  auto fake = Fake({"--hang"});
  // The 300 ms limit is the only thing that ends this call. The latency check below asks for 250
  // ms, which leaves some room for timer differences.
  auto r = TestRerankConnectivity(fake.base(), "sk-abc", "r", 0, Opts(milliseconds(300)));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("请求失败: ")) << r.error;
  EXPECT_EQ(r.error.find("sk-abc"), std::string::npos);
  EXPECT_GE(r.latency_ms, 250);
}

TEST_F(ModelProbeTest, TheTestPictureUsesTheFirstSingleFontElseTheBitmapFont) {
  // The size shows which font was used: 336 pixels for the bitmap font, 460 for DejaVu. Missing
  // files and the .ttc collection are passed over, so in the fourth case the second entry wins.
  // Both DejaVu cases are equally wide although their texts differ, so the size says nothing about
  // the text drawn.
  const struct {
    std::vector<ProbeFont> fonts;
    std::pair<int, int> size;
  } cases[] = {
      {{}, {336, 90}},
      {{{"/nonexistent/msyh.ttc", "你好 OCR 12345"}}, {336, 90}},
      {{{kWqy, "你好 OCR 12345"}}, {336, 90}},
      {{{kWqy, "你好 OCR 12345"}, {kDejaVu, "OCR 12345"}}, {460, 90}},
      {{{kDejaVu, "你好 OCR 12345"}}, {460, 90}},
  };
  for (const auto& c : cases) {
    auto uri = ocrTestPNGDataURI(c.fonts);
    ASSERT_TRUE(uri);
    EXPECT_EQ(PictureSize(*uri), c.size) << c.fonts.size();
  }
}

TEST_F(ModelProbeTest, TheVisionProbeSendsTheInjectedFontsPicture) {
  auto fake = Fake({"--mode", "fixed", "--content", "OCR 12345"});
  ProbeOptions o = Opts();
  // Without this line the probe would send the bitmap picture of 336 by 90, and the size check at
  // the end would fail.
  o.fonts = {{kDejaVu, "OCR 12345"}};
  auto r = TestVisionConnectivity(fake.base(), "sk-v", "v", o);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply, "OCR 12345");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto body = nlohmann::json::parse(seen[0]["body"].get<std::string>());
  // Entry 0 of the content is the instruction text and entry 1 the picture, in the order the first
  // test pins down.
  const std::string uri = body["messages"][0]["content"][1]["image_url"]["url"];
  EXPECT_EQ(PictureSize(uri), (std::pair<int, int>{460, 90}));
}

}  // namespace
}  // namespace pelora::assistant
