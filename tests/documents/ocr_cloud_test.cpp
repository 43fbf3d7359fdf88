// Cloud OCR against tools/fake_provider on loopback: the address, headers and body bytes, every
// failure text, the key kept out of errors, refused addresses and images, the host's settings file,
// and the engine's choice between cloud and local.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "documents/ocr/cloud_ocr.h"
#include "documents/ocr/ocr_service.h"
#include "foundation/secrets/secrets.h"
#include "ocr_test_support.h"
#include "support/fake_provider_proc.h"

namespace pelora::documents {
namespace {

using namespace ocrtest;
using nlohmann::json;
using testing::FakeProviderProc;

// Unlike a bare error message, success carries the prefix "ok: ", so recognised text can never
// pass for a failure that happens to have the same words.
std::string text(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().Text(); }

// Creates missing parent folders and replaces the old content, which lets the settings test write
// one path again for each case. The view's length is used, so zero bytes are written too.
void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Points the client at the fake provider. The key is a literal found nowhere else in the messages,
// so a search for it shows whether an error leaks it.
OCRModelConfig settingsFor(const FakeProviderProc& p, std::string_view path = "/v1") {
  return {"openai", "sk-secret-key-123", p.base(path), "vision-1"};
}

TEST(CloudOCR, AddressRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1//", "https://api.example.com/v1//chat/completions"},  // one slash removed only
      {"  https://api.example.com/v1/ \t", "https://api.example.com/v1/chat/completions"},
  };
  // White space around the base goes first, then one trailing slash, then "/chat/completions" is
  // added. "/v1//" therefore becomes "/v1/" and ends as "/v1//chat/completions".
  for (const auto& [base, want] : cases) EXPECT_EQ(cloudOCRURL(base), want) << base;
}

TEST(CloudOCR, RequestHeadersAndBodyBytes) {
  Root root(false);
  // The provider gives its scripted answers in the order of the requests: the padded text to the
  // first call, "x" to the second.
  FakeProviderProc p(root.path(), {json{{"content", "  第一行\n第二行  "}}, json{{"content", "x"}}});
  // A JPEG is sent with its own bytes under the PNG label.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF-bytes\x00\xFF" + std::string(1000, '\x7F');
  writeFile(root.path() / "a.jpg", jpeg);
  // The expected text below shows that the outer spaces are trimmed while the line break inside
  // stays.
  auto got = cloudOCRRecognize(settingsFor(p, "/v1/"), (root.path() / "a.jpg").string(), seconds(10));
  EXPECT_EQ(text(got), "ok: 第一行\n第二行");
  got = cloudOCRRecognize(settingsFor(p, "/v1//"), (root.path() / "a.jpg").string(), seconds(10));
  EXPECT_EQ(text(got), "ok: x");

  auto reqs = p.requests();
  // Must hold before reqs[0] and reqs[1] are read.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[1]["path"], "/v1//chat/completions");
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["authorization"], "Bearer sk-secret-key-123");
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  const std::string body = reqs[0]["body"];
  // Compared as raw text, not as parsed JSON, so key order and spacing count as well; the keys
  // stand in alphabetical order, as nlohmann's default object writes them. The instruction can be
  // spliced in unescaped because it has no quote, backslash or control character.
  const std::string want = R"({"max_tokens":2048,"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,)" +
                           foundation::EncodeBase64(jpeg) + R"("},"type":"image_url"},{"text":")" +
                           std::string(kCloudOCRInstruction) +
                           R"(","type":"text"}],"role":"user"}],"model":"vision-1","stream":false,"temperature":0.1})";
  EXPECT_EQ(body, want);
  // The body check above uses the same constant as the client and would follow any change to it,
  // so the wording is pinned separately.
  EXPECT_EQ(std::string(kCloudOCRInstruction),
            "请识别图片中的全部文字，按原始阅读顺序逐行输出纯文本，不要添加任何解释、标注或多余符号。");
}

// The body is built from the file in pieces: every size around the piece boundaries gives the same
// bytes as the body of the whole image, and the whole image's base64 is the standard one.
TEST(CloudOCR, BodyFromTheFileEqualsTheBodyOfTheWholeImage) {
  Root root(false);
  // 196608 bytes, a multiple of 3. Base64 turns 3 bytes into 4 characters, so a full piece encodes
  // without padding and the encoded pieces can simply be joined. With another size, "=" would land
  // in the middle of the data.
  constexpr size_t kPiece = 3 * 64 * 1024;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The sizes cover an empty file and each remainder by 3, both within one piece and after full
  // ones: kPiece + 1 leaves one byte and ends in "==", 3 * kPiece + 2 leaves two and ends in "=".
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, kPiece - 1, kPiece, kPiece + 1,
                      kPiece + 2, 3 * kPiece + 1, 3 * kPiece + 2}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const fs::path file = root.path() / fmt::format("img-{}.png", size);
    writeFile(file, bytes);
    // The quotes and the Chinese letters make both builders escape the model name in the same way.
    const std::string model = "模型 \"q\"";
    auto built = cloudOCRBodyFromFile(model, file.string());
    ASSERT_TRUE(built) << built.error().Text();
    const std::string whole = cloudOCRBody(model, bytes);
    EXPECT_EQ(*built, whole) << size;
    // Equality only shows that the two builders agree. Parsing one of them and comparing with
    // EncodeBase64 shows that what they agree on is right.
    const json parsed = json::parse(whole);
    EXPECT_EQ(parsed["messages"][0]["content"][0]["image_url"]["url"],
              "data:image/png;base64," + foundation::EncodeBase64(bytes)) << size;
    EXPECT_EQ(parsed["model"], model);
  }
  // The limit holds for the bytes read: exactly the limit is built, one byte more is refused.
  writeFile(root.path() / "limit.png", std::string(kPiece + 1, 'x'));
  EXPECT_TRUE(cloudOCRBodyFromFile("m", (root.path() / "limit.png").string(), kPiece + 1));
  EXPECT_EQ(cloudOCRBodyFromFile("m", (root.path() / "limit.png").string(), kPiece).error().Text(),
            fmt::format("image too large: {} bytes > {} limit", kPiece + 1, kPiece));
}

// A larger image crosses the wire byte for byte as the body of the whole image.
TEST(CloudOCR, LargeImageBodyArrivesByteForByte) {
  Root root(false);
  FakeProviderProc p(root.path(), {json{{"content", "ok"}}});
  // 1048578 bytes: five pieces of 196608 and 65538 more, so the body is joined from several pieces
  // before it is sent.
  std::string bytes((1u << 20) + 2, '\0');
  std::mt19937 rng(11);
  for (auto& b : bytes) b = static_cast<char>(rng());
  writeFile(root.path() / "big.png", bytes);
  EXPECT_EQ(text(cloudOCRRecognize(settingsFor(p), (root.path() / "big.png").string(), seconds(20))), "ok: ok");
  auto reqs = p.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A plain comparison, so that a mismatch does not print two bodies of well over a million
  // characters.
  EXPECT_TRUE(reqs[0]["body"] == cloudOCRBody("vision-1", bytes));
}

TEST(CloudOCR, FailureTexts) {
  Root root(false);
  writeFile(root.path() / "a.png", "png-bytes");
  // 1,000 bytes: 299 ASCII bytes then Chinese, so byte 300 falls inside a character.
  std::string long401 = std::string(299, 'a') + "中文字符";
  while (long401.size() < 1000) long401 += "b";
  struct Case {
    // The line for the fake provider: "content" is wrapped in a normal answer, "body" is sent as
    // it stands.
    json line;
    std::string want;  // exact text, or a prefix when it ends in "…"
  };
  // An error message wins over choices in the same answer, but a blank one counts as no error and
  // the text is returned. In the long 401 case the body is trimmed and cut at 300 bytes. The first
  // Chinese character takes bytes 300 to 302, so the cut would split it; it is dropped whole,
  // which leaves the 299 letters.
  const std::vector<Case> cases = {
      {{{"body", R"({"choices":[]})"}}, "云端未返回识别结果"},
      {{{"body", R"({"id":"x"})"}}, "云端未返回识别结果"},
      {{{"content", " \n\t "}}, "云端识别结果为空"},
      {{{"body", R"({"choices":[{"message":{"content":"text"}}],"error":{"message":"quota exceeded"}})"}},
       "云端返回错误: quota exceeded"},
      {{{"body", R"({"choices":[{"message":{"content":"text"}}],"error":{"message":"  "}})"}}, "ok: text"},
      {{{"status", 401}, {"body", "  " + long401 + "  "}}, "HTTP 401: " + std::string(299, 'a')},
      {{{"status", 500}, {"body", "upstream down"}}, "HTTP 500: upstream down"},
      {{{"body", "not json"}}, "解析响应失败: …"},
      {{{"body", R"({"choices":[)"}, {"size", 5 << 20}}, "解析响应失败: …"},  // cut at 4 MiB
      {{{"status", 401}, {"body", R"({"error":"bad key sk-secret-key-123"})"}}, R"(HTTP 401: {"error":"bad key ***"})"},
      {{{"body", R"({"error":{"message":"key sk-secret-key-123 revoked"}})"}}, "云端返回错误: key *** revoked"},
  };
  // The answers are queued in the order of the loop below, and each case must make exactly one
  // request. A retry would use up the next case's answer and shift all that follow.
  std::vector<json> script;
  for (const auto& c : cases) script.push_back(c.line);
  FakeProviderProc p(root.path(), script);
  for (const auto& c : cases) {
    const std::string got = text(cloudOCRRecognize(settingsFor(p), (root.path() / "a.png").string(), seconds(10)));
    if (c.want.ends_with("…")) {
      // "…" is 3 bytes in UTF-8, so this removes the marker and leaves the prefix to compare.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.line.dump().substr(0, 80) << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.line.dump().substr(0, 80);
    }
    // Run for each case, not only for those that echo the key. Searching for its first part also
    // catches a key that is only partly masked.
    EXPECT_EQ(got.find("sk-secret"), std::string::npos) << got;
  }
}

TEST(CloudOCR, TimeLimitAndRefusedAddresses) {
  Root root(false);
  writeFile(root.path() / "a.png", "png-bytes");
  // The first request is never answered, so only the caller's time limit can end it; the second
  // gets a redirect.
  FakeProviderProc p(root.path(), {json{{"hang", true}}, json{{"status", 302}, {"body", ""}}});
  auto got = cloudOCRRecognize(settingsFor(p), (root.path() / "a.png").string(), milliseconds(300));
  EXPECT_TRUE(text(got).starts_with("请求失败: ")) << text(got);
  got = cloudOCRRecognize(settingsFor(p), (root.path() / "a.png").string(), seconds(10));  // no redirect followed
  EXPECT_TRUE(text(got).starts_with("请求失败: ") || text(got).starts_with("HTTP 302")) << text(got);

  // Plain http to a public host gets nothing: refused before connecting, naming the rule.
  OCRModelConfig pub{"x", "sk-secret-key-123", "http://8.8.8.8/v1", "m"};
  got = cloudOCRRecognize(pub, (root.path() / "a.png").string(), seconds(10));
  EXPECT_EQ(text(got), "请求失败: plain http is allowed only to a loopback or private-network host, not 8.8.8.8");
  // No image named "x" was written, yet the answer is about missing settings: they are checked
  // before the file is touched.
  EXPECT_EQ(text(cloudOCRRecognize(std::nullopt, "x", seconds(1))), "云端 OCR 未配置");
}

TEST(CloudOCR, ImagesReadOnlyAsRegularFilesWithinTheLimit) {
  Root root(false);
  // One answer is enough, since only the last call may reach the provider. Its blank content gives
  // an error that can only come after a full round trip.
  FakeProviderProc p(root.path(), {json{{"content", " "}}});
  const fs::path fifo = root.path() / "pipe.png";
  // Opening a pipe for reading waits until somebody writes, and nobody does here. The kind of file
  // has to be settled without such an open, or the call would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit of 2048, and below it a file of exactly the limit.
  writeFile(root.path() / "big.png", std::string(2049, 'x'));
  writeFile(root.path() / "ok.png", std::string(2048, 'x'));
  CloudOCROptions small;
  small.max_image_bytes = 2048;
  const auto s = settingsFor(p);
  EXPECT_EQ(text(cloudOCRRecognize(s, fifo.string(), seconds(5))),
            "读取图片失败: image path is not a regular file: " + fifo.string());
  EXPECT_EQ(text(cloudOCRRecognize(s, (root.path() / "big.png").string(), seconds(5), small)),
            "读取图片失败: image too large: 2049 bytes > 2048 limit");
  EXPECT_TRUE(text(cloudOCRRecognize(s, (root.path() / "missing.png").string(), seconds(5))).starts_with("读取图片失败: open "));
  // None of the three refusals above may have sent anything.
  EXPECT_TRUE(p.requests().empty());
  // Exactly the limit is sent.
  EXPECT_EQ(text(cloudOCRRecognize(s, (root.path() / "ok.png").string(), seconds(5), small)), "云端识别结果为空");
  EXPECT_EQ(p.requests().size(), 1u);

  // The check gives the same message without the prefix "读取图片失败: ", which the recognise call puts
  // in front.
  EXPECT_EQ(checkOCRImageFile(fifo.string()).error().Text(), "image path is not a regular file: " + fifo.string());
  EXPECT_EQ(checkOCRImageFile(root.path().string()).error().Text(), "image path is a directory: " + root.path().string());
  EXPECT_TRUE(checkOCRImageFile((root.path() / "nope").string()).error().Text().starts_with("stat image: "));
}

TEST(CloudOCR, SettingsFromTheHostFile) {
  Root root(false);
  ::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1);
  // The settings file is found from the plugins folder: data/app_config.json lies beside it, under
  // the same parent.
  const fs::path file = root.path() / "data/app_config.json";
  const std::string plugins = (root.path() / "plugins").string();
  const std::string sealed = foundation::Encrypt("sk-sealed");
  // Without this check, a key that Encrypt returned unchanged would make the sealed case below
  // just another plain one.
  ASSERT_TRUE(sealed.starts_with("dpapi:"));
  auto doc = [](const std::string& key) {
    return json{{"version", 3}, {"ocr_model", {{"provider", "p"}, {"api_key", key}, {"base_url", "https://h/v1"}, {"model", "m"}}}}
        .dump();
  };
  struct Case {
    std::string bytes;
    // Empty where no settings at all are expected.
    std::optional<std::string> key;
  };
  // A byte order mark before the JSON is skipped, and a sealed key comes back opened. A blank key,
  // a sealed key that cannot be opened, a missing ocr_model and bytes that are not JSON all give
  // the same result, no settings, so the caller gets no reason.
  const Case cases[] = {
      {doc("sk-plain"), "sk-plain"},
      {"\xEF\xBB\xBF" + doc("sk-bom"), "sk-bom"},
      {doc(sealed), "sk-sealed"},
      {doc("   "), std::nullopt},
      {doc("dpapi:broken!!"), std::nullopt},
      {R"({"version":3})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    writeFile(file, c.bytes);
    auto got = globalOCRFromFile(plugins);
    // Both sides must agree on whether there is a value before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(*got, (OCRModelConfig{"p", *c.key, "https://h/v1", "m"}));
    }
  }
  fs::remove(file);
  EXPECT_FALSE(globalOCRFromFile(plugins));
}

// The host runtime with cloud settings of the test's choosing.
class CloudRuntime : public HostRuntime {
 public:
  using HostRuntime::HostRuntime;
  // Reads the field on each call, so a change made by the test reaches an engine that already
  // exists.
  std::optional<OCRModelConfig> ResolveGlobalOCR() const override { return settings; }
  std::optional<OCRModelConfig> settings;
};

TEST(CloudOCR, RecognizeImageFallsBackToLocalWithAWarning) {
  Root root(false);
  auto logger = foundation::Logger::NewLoggerWithDir((root.path() / "logs").string());
  auto rt = std::make_shared<CloudRuntime>(root.path(), logger);
  // The order matters: the first recognition meets the 500 and falls back, the second gets the
  // text.
  FakeProviderProc p(root.path(), {json{{"status", 500}, {"body", "down"}}, json{{"content", "云端文字"}}});
  rt->settings = settingsFor(p);
  writeFile(root.path() / "a.png", "png-bytes");
  OCRServiceOptions o;
  o.prefer_cloud = true;
  OCRService engine(rt, o);
  // No engine has been saved yet, so prefer_cloud together with usable settings decides.
  EXPECT_EQ(engine.effectiveEngine(), "cloud");
  // The cloud fails: the local engine answers (its models are missing here).
  EXPECT_EQ(text(engine.RecognizeImage((root.path() / "a.png").string())), std::string(kOCRModelsNotReady));
  EXPECT_NE(root.log().find("[OCR] Cloud recognize failed, fallback to local: HTTP 500: down"), std::string::npos);
  // The same engine goes to the cloud again, so one failure does not switch it to local for good.
  EXPECT_EQ(text(engine.RecognizeImage((root.path() / "a.png").string())), "ok: 云端文字");
  EXPECT_NE(root.log().find("[OCR] Cloud recognize ok (model=vision-1)"), std::string::npos);

  // An explicit choice, or no settings, keeps the engine setting.
  ASSERT_TRUE(SaveOCREngine(*rt, "mobile"));
  // A saved choice beats prefer_cloud, even though the cloud settings are still there.
  EXPECT_EQ(engine.effectiveEngine(), "mobile");
  ASSERT_TRUE(SaveOCREngine(*rt, "cloud"));
  rt->settings.reset();
  // The saved "cloud" stands without settings too. The lack is only noticed on recognition, which
  // logs a warning and goes to the local engine.
  EXPECT_EQ(engine.effectiveEngine(), "cloud");
  EXPECT_EQ(text(engine.RecognizeImage((root.path() / "a.png").string())), std::string(kOCRModelsNotReady));
  EXPECT_NE(root.log().find("[OCR] Cloud engine selected but OCR model not configured, fallback to local"),
            std::string::npos);
  // Default options do not prefer the cloud, so this answer comes from the saved choice alone.
  EXPECT_EQ(OCRService(rt).effectiveEngine(), "cloud");
  // Removes the saved choice. With cloud settings present but neither a choice nor the preference,
  // the engine is "mobile".
  fs::remove(root.sharedSetting());
  rt->settings = settingsFor(p);
  EXPECT_EQ(OCRService(rt).effectiveEngine(), "mobile");  // the tool does not prefer the cloud
}

}  // namespace
}  // namespace pelora::documents
