// The AI services for plugins: the reading of the model's answers (tags, categories, embeddings), the
// service over a real plugin manager running tools/test_plugin as "vector", cloud OCR against
// tools/fake_provider, and the local OCR engine on the real models.
#include "assistant/ai_public_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "plugin/manager.h"
#include "support/fake_provider_proc.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::assistant {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Folds a result into one string, with "ok: " in front of a value, so that a single comparison
// checks both the outcome and the text and an error cannot pass for a reply.
std::string text(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().Text(); }
// The same idea for results whose value is not a string: the value is left out and a test checks
// it separately.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

TEST(AIPublicParsing, TagItems) {
  // A leading number is removed only when a list mark follows it, as in "2、" or "4)". "3D打印" and
  // "12月" keep their digits because these belong to the word, while "12" consists of digits alone
  // and is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"- 1. 人工智能", "人工智能"}, {"·机器学习", "机器学习"}, {"2、深度学习", "深度学习"},
      {"3．神经网络", "神经网络"},   {"12", ""},                  {"3D打印", "3D打印"},
      {"12月", "12月"},             {"  “《引号》” ", "引号"},   {"* (标签)", "(标签"},
      {"4) 列表", "列表"},
  };
  for (const auto& [item, want] : cases) {
    auto got = normalizeTags({item}, 10);
    // A dropped item leaves an empty list, which is compared as an empty string.
    EXPECT_EQ(got.empty() ? "" : got.front(), want) << item;
  }
}

TEST(AIPublicParsing, TagLists) {
  using V = std::vector<std::string>;
  struct Case {
    std::string reply;
    int max;
    V want;
  };
  // A JSON list is looked for first, even inside prose; failing that, the reply is split at
  // commas, semicolons, tabs, line breaks and the Chinese marks. In the row with limit 3, the
  // repeated "a" and the "1" are removed before counting, so "c" still fits and "d" does not.
  const Case cases[] = {
      {R"(["a","b"])", 10, {"a", "b"}},
      {"好的，标签如下：[\"a\",\"b\"] 希望有帮助", 10, {"a", "b"}},   // prose around a JSON list
      {"a,b；c", 10, {"a", "b", "c"}},                                 // comma and full-width semicolon
      {"机器 学习\n深度、学习，x;y\tz\r\nw", 10, {"机器 学习", "深度", "学习", "x", "y", "z", "w"}},  // a space does not split
      {R"(["a","a","b","1","c","d"])", 3, {"a", "b", "c"}},  // dropped duplicates and digits do not count
      {"[not json] a, b", 10, {"not json] a", "b"}},        // brackets not a list: split, ends stripped
      {"   ", 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTagList(c.reply, c.max), c.want) << c.reply;
}

TEST(AIPublicParsing, CategoryMatching) {
  // The reply is first compared whole after normalising, so "工作。" loses its full stop and equals
  // "工作". If no candidate is equal, one contained in the reply is accepted, as "生活" is in "这是生活类".
  const std::vector<std::string> cands = {"工作", "生活"};
  EXPECT_EQ(text(matchCategory("工作。", cands)), "ok: 工作");      // first pass
  EXPECT_EQ(text(matchCategory("这是生活类", cands)), "ok: 生活");  // second pass
  EXPECT_EQ(text(matchCategory("娱乐", cands)), R"(llm category "娱乐" is not among candidates)");
  EXPECT_EQ(text(matchCategory(" \n", cands)), "llm returned empty category");
  // Case, blanks and punctuation are ignored for the comparison, but the result is the caller's
  // own string with its blanks, so it can be looked up in the caller's list.
  EXPECT_EQ(text(matchCategory("WORK!", {"Play", " work "})), "ok:  work ");  // the candidate as given
  // Blanks, the comma, the full-width colon and the full-width question mark disappear, and the
  // letters become lower case.
  EXPECT_EQ(normalizeCategory(" A b,c：D？ "), "abcd");
}

TEST(AIPublicParsing, EmbeddingReplies) {
  struct Case {
    std::string reply;
    size_t expected;
    std::string want;
  };
  // A dimension of 0 is replaced by the length of the vectors, here 2, while a stated one is taken
  // as it is, so 768 stands beside a vector of three numbers. No vectors at all has its own
  // message instead of a count mismatch, and an error code prefers "detail" and falls back to
  // "message" when that is empty.
  const Case cases[] = {
      {R"({"code":0,"vectors":[[1,2],[3,4]],"dimension":0})", 2, "ok dim=2"},
      {R"({"code":0,"vectors":[[1,2,3]],"dimension":768})", 1, "ok dim=768"},
      {R"({"code":0,"vectors":[[1],[2],[3]]})", 2, "embedding count mismatch: got 3 want 2"},
      {R"({"code":0,"vectors":[]})", 2, "embedding returned no vectors"},
      {R"({"code":5,"message":"m","detail":"d"})", 1, "embedding failed: d"},
      {R"({"code":5,"message":"m","detail":""})", 1, "embedding failed: m"},
      {R"({"code":"x"})", 1, "parse embeddings response: …"},
      {"nope", 1, "parse embeddings response: …"},
  };
  for (const auto& c : cases) {
    auto got = parseEmbeddingsReply(c.reply, c.expected);
    std::string s = got ? "ok dim=" + std::to_string(got->Dim) : got.error().Text();
    // An expected text ending in "…" is compared as a prefix, because the rest is the JSON
    // parser's own wording. The mark takes three bytes in UTF-8, hence the 3.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(s.starts_with(c.want.substr(0, c.want.size() - 3))) << c.reply << " -> " << s;
    } else {
      EXPECT_EQ(s, c.want) << c.reply;
    }
  }
}

// The plugin manager as the service reaches it.
class ManagerHost final : public PluginHost {
 public:
  // A null manager is accepted as long as no method is called; the missing-channel test uses this
  // to get past the check for a host.
  explicit ManagerHost(std::shared_ptr<plugin::Manager> m) : m_(std::move(m)) {}
  bool HasHooks(std::string_view event) override { return m_->HasHooks(event); }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    return m_->TriggerHookContext(ctx, event, body);
  }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view id,
                                                     std::string_view body) override {
    return m_->CallPluginHTTPChatToolsContext(ctx, id, body);
  }

 private:
  std::shared_ptr<plugin::Manager> m_;
};

// A plugin manager over a temporary plugins folder running the test plugin as "vector" with `script`.
class VectorHost {
 public:
  // The order matters: the settings store is attached before the record is saved, and the plugin's
  // folder is on disk before the plugin is registered, loaded and started. EXPECT is used because
  // a fatal assertion cannot return from a constructor.
  explicit VectorHost(json script) {
    manager_ = std::make_shared<plugin::Manager>((tmp_ / "plugins").string(), logger_);
    store_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_);
    (void)store_->Load();
    manager_->GetConfigManager().SetAppConfigManager(store_);
    folder_ = std::make_unique<testing::TestPluginFolder>(tmp_ / "plugins", "vector", std::move(script));
    plugin::PluginConfigFile rec;
    rec.ID = "vector";
    rec.Name = "vector";
    rec.Config = json::object();
    EXPECT_TRUE(manager_->GetConfigManager().Save(rec));
    EXPECT_TRUE(manager_->RegisterRemotePlugin(rec));
    EXPECT_TRUE(manager_->LoadPlugin("vector"));
    EXPECT_TRUE(manager_->StartLoadedPlugin("vector"));
  }
  // The manager is stopped while the plugin's folder and the temporary directory still exist; both
  // are removed only afterwards, with the members.
  ~VectorHost() { manager_->Shutdown(); }
  // The service gets its settings through a function that shares ownership of the store, so the
  // function stays valid apart from this host.
  std::shared_ptr<AIPublicService> service(std::shared_ptr<documents::LocalOCRHandler> local = nullptr) {
    auto store = store_;
    return std::make_shared<AIPublicService>(logger_, std::make_shared<ManagerHost>(manager_),
                                             [store] { return store; }, std::move(local));
  }
  // The payloads the hook `event` received, parsed.
  std::vector<json> hookBodies(const std::string& event) const {
    // Rebuilt on each call from the requests recorded so far. The inner "params" is the hook's
    // payload and may arrive either as JSON text or as a JSON value, so text is parsed and
    // anything else is taken as it is.
    std::vector<json> out;
    for (const auto& r : folder_->Requests()) {
      if (r.value("method", "") == "trigger_hook" && r["params"].value("event", "") == event) {
        const auto& p = r["params"]["params"];
        out.push_back(p.is_string() ? json::parse(p.get<std::string>()) : p);
      }
    }
    return out;
  }
  foundation::AppConfigManager& store() { return *store_; }
  fs::path dir() const { return tmp_.path(); }

 private:
  // First in the list, because logger_ below is built from its path, and destroyed last, after
  // everything that works inside it.
  testing::TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> store_;
  std::shared_ptr<plugin::Manager> manager_;
  std::unique_ptr<testing::TestPluginFolder> folder_;
};

// The hook's result is itself a string of JSON, so the answer is dumped to text before it is put
// into the step.
json chatStep(const std::string& reply, const std::string& error = "") {
  return {{"result", json{{"reply", reply}, {"error", error}, {"status", "ok"}}.dump()}};
}

TEST(AIPublicService, TextOperationsThroughTheVectorPlugin) {
  // The steps are used up in order, one for each chat call below: summary, tags, category, then
  // three failing summaries. Adding or moving a call shifts the answers of those after it.
  json chat = json::array({chatStep("  一段摘要  "), chatStep("前言 [\"a\",\"b\"] 结尾"), chatStep("工作。"),
                           chatStep("", "model overloaded"), json{{"hook_error", "plugin not running"}}, chatStep("  ")});
  // Three vectors for the two texts sent later, to provoke the count mismatch.
  json vectors = json::array({json::array({1, 2}), json::array({3, 4}), json::array({5, 6})});
  json embed = json::array({json{{"result", json{{"code", 0}, {"vectors", vectors}, {"dimension", 2}}.dump()}}});
  json script = json::object();
  script["hooks"] = json::array({"vector.chat", "vector.generate_embeddings"});
  script["methods"] = json::object();
  script["methods"]["trigger_hook:vector.chat"] = chat;
  script["methods"]["trigger_hook:vector.generate_embeddings"] = embed;
  VectorHost host(script);
  auto svc = host.service();
  const Context bg = Context::Background();
  // A limit of 0 stands for the default; the prompt checked below then speaks of 200 characters.
  // In the same way -1 tags becomes 10.
  EXPECT_EQ(text(svc->Summarize(bg, "原文", 0)), "ok: 一段摘要");
  auto tags = svc->ExtractTags(bg, "原文", -1);
  ASSERT_TRUE(tags) << tags.error().Text();
  EXPECT_EQ(*tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text(svc->Classify(bg, "原文", {"工作", "生活"})), "ok: 工作");
  EXPECT_EQ(text(svc->Summarize(bg, "x", 5)), "llm error: model overloaded");
  EXPECT_EQ(text(svc->Summarize(bg, "x", 5)), "llm error: plugin not running");  // the plugin's own envelope
  // The scripted reply is two blanks. Trimming leaves nothing, and that is reported as an error
  // instead of an empty summary.
  EXPECT_EQ(text(svc->Summarize(bg, "x", 5)), "llm returned empty reply");
  EXPECT_EQ(errorOf(svc->Embed(bg, {"one", "two"})), "embedding count mismatch: got 3 want 2");

  auto bodies = host.hookBodies("vector.chat");
  // Only the first three prompts are examined; the later calls were there for their errors.
  ASSERT_GE(bodies.size(), 3u);
  // The system text is copied from the body itself, so this comparison is about the message and
  // the absence of other fields. The prompt's wording is checked next.
  EXPECT_EQ(bodies[0].dump(), json({{"message", "原文"}, {"system", bodies[0]["system"]}}).dump());
  EXPECT_EQ(bodies[0].begin().key(), "message");  // "message" before "system"
  EXPECT_EQ(bodies[0]["system"],
            "你是一个精准的文本摘要助手。请把用户给出的文本概括为不超过 200 "
            "个汉字的摘要，保留关键信息、直接输出摘要正文，不要输出标题、引号、项目符号或任何解释。");
  EXPECT_EQ(bodies[1]["system"],
            "你是一个关键词抽取助手。请从用户给出的文本中抽取至多 10 "
            "个最具代表性的关键词或标签，用 JSON 字符串数组输出，例如 [\"标签1\",\"标签2\"]；不要输出除 JSON "
            "以外的任何内容。");
  // The candidates stand at the end of the prompt, one per line and in the caller's order.
  EXPECT_EQ(bodies[2]["system"],
            "你是一个文本分类器。请把用户给出的文本归入指定候选类别中的恰好一个，只输出该候选类别的原文，不要输出解释、"
            "标点或任何多余内容。候选类别：\n工作\n生活");
  auto emb = host.hookBodies("vector.generate_embeddings");
  // Both texts travel in a single hook call, not one call for each.
  ASSERT_EQ(emb.size(), 1u);
  EXPECT_EQ(emb[0], json({{"texts", {"one", "two"}}}));

  // A caller that already gave up gets its context's error before any hook call.
  auto [done, cancel] = WithCancel(bg);
  cancel();
  EXPECT_EQ(text(svc->Summarize(done, "x", 1)), "context canceled");
  EXPECT_EQ(errorOf(svc->Embed(done, {"x"})), "context canceled");
}

TEST(AIPublicService, MissingChannels) {
  // The plugin runs but offers neither the chat nor the embedding hook, so a started plugin alone
  // does not count as a ready channel.
  VectorHost host(json{{"hooks", json::array({"vector.other"})}});
  auto svc = host.service();
  const Context bg = Context::Background();
  EXPECT_EQ(text(svc->Summarize(bg, "x", 1)), "llm channel unavailable: vector plugin not ready");
  EXPECT_EQ(errorOf(svc->Embed(bg, {"x"})), "embed channel unavailable: vector plugin not ready");
  // With every part null, each operation must still answer with the error of the part it needs.
  AIPublicService bare(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(text(bare.Classify(bg, "x", {"a"})), "llm channel unavailable: vector plugin not ready");
  EXPECT_EQ(text(bare.OCRImage(bg, "/x.png")), "plugin manager unavailable");
  EXPECT_EQ(text(bare.OCRImageLocal(bg, "/x.png")), "local ocr unavailable");
  // The host exists but wraps no manager. The check for a host passes, and the missing settings
  // are reported before anything is called on it.
  AIPublicService no_config(nullptr, std::make_shared<ManagerHost>(nullptr), nullptr, nullptr);
  EXPECT_EQ(text(no_config.OCRImage(bg, (host.dir() / "app_config.json").string())), "config manager unavailable");
  // Here the settings are present but hold no OCR model, which is a different error from having no
  // settings.
  EXPECT_EQ(text(svc->OCRImage(bg, (host.dir() / "app_config.json").string())), "cloud OCR not configured");
}

TEST(AIPublicService, CloudOCRImageLimitsAndKinds) {
  VectorHost host(json::object());
  testing::TempDir tmp;
  // The provider is scripted with one answer, enough for the single image that should reach it.
  testing::FakeProviderProc provider(tmp.path(), {json{{"content", "图中文字"}}});
  // The saved base address points at the local fake provider, so the cloud path runs in full
  // without leaving the machine.
  ASSERT_TRUE(host.store().SaveOCRModel("custom", "sk-1", provider.base("/v1"), "vision"));
  auto svc = host.service();
  const Context bg = Context::Background();
  // The sizes straddle the limit: 10485760 bytes, which is 10 * 1024 * 1024, is still accepted,
  // and one byte more is refused.
  const fs::path exact = tmp / "exact.png", over = tmp / "over.png", fifo = tmp / "fifo.png";
  std::ofstream(exact, std::ios::binary) << std::string(documents::kMaxOCRImageBytes, 'x');
  std::ofstream(over, std::ios::binary) << std::string(documents::kMaxOCRImageBytes + 1, 'x');
  // Opening a pipe for reading blocks until somebody writes to it. The service has to look at the
  // kind of file before opening it, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(text(svc->OCRImage(bg, over.string())), "image too large: 10485761 bytes > 10485760 limit");
  EXPECT_EQ(text(svc->OCRImage(bg, fifo.string())), "image path is not a regular file: " + fifo.string());
  EXPECT_EQ(text(svc->OCRImage(bg, tmp.str())), "image path is a directory: " + tmp.str());
  EXPECT_TRUE(text(svc->OCRImage(bg, (tmp / "none.png").string())).starts_with("stat image: "));
  // Checked before the accepted image is sent, so the one request counted below belongs to that
  // image.
  EXPECT_TRUE(provider.requests().empty());  // refused before any OCR work
  EXPECT_EQ(text(svc->OCRImage(bg, exact.string())), "ok: 图中文字");
  ASSERT_EQ(provider.requests().size(), 1u);
  // The key saved with the model reaches the provider as a bearer token.
  EXPECT_EQ(provider.requests()[0]["authorization"], "Bearer sk-1");
}

// The engine's folders under a temporary data root, with the real mobile models.
class ModelRuntime final : public documents::OCRRuntime {
 public:
  explicit ModelRuntime(fs::path root) : root_(std::move(root)) {}
  // The engine's models are expected below this folder, so the path the test copies them to must
  // agree with it.
  std::string sharedOCRDir() const override { return (root_ / "data/ocr_models").string(); }
  std::string pluginDir() const override { return (root_ / "plugins/screenshot").string(); }
  foundation::Logger& logger() const override { return *logger_; }

 private:
  fs::path root_;
  // Built from root_, which has to be declared above it, because members are initialised in the
  // order of declaration.
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((root_ / "logs").string());
};

TEST(AIPublicService, LocalOCROnTheRealEngine) {
  testing::TempDir root;
  const fs::path models = root / "data/ocr_models/models/mobile";
  fs::create_directories(models);
  const fs::path src(PELORA_OCR_MODELS);
  // The two model files are copied under the short names det.onnx and rec.onnx, while the
  // character list keeps its own name.
  fs::copy_file(src / "ch_PP-OCRv4_det_infer.onnx", models / "det.onnx");
  fs::copy_file(src / "ch_PP-OCRv4_rec_infer.onnx", models / "rec.onnx");
  fs::copy_file(src / "ppocr_keys_v1.txt", models / "ppocr_keys_v1.txt");
  auto engine = std::make_shared<documents::OCRService>(std::make_shared<ModelRuntime>(root.path()));
  // Only the local engine is given; reading an image locally needs neither a plugin host nor
  // settings.
  AIPublicService svc(nullptr, nullptr, nullptr, engine);
  auto got = svc.OCRImageLocal(Context::Background(), std::string(PELORA_OCR_FIXTURES) + "/light_chinese.png");
  ASSERT_TRUE(got) << got.error().Text();
  // The exact text is left open, since it depends on what the models recognise; the test asks only
  // that something was read.
  EXPECT_FALSE(got->empty());
  // An ended context stops the work before it begins.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(text(svc.OCRImageLocal(done, std::string(PELORA_OCR_FIXTURES) + "/light_chinese.png")), "context canceled");
  const fs::path fifo = root / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The local path refuses a pipe with the same message as the cloud path, again without blocking
  // on it.
  EXPECT_EQ(text(svc.OCRImageLocal(Context::Background(), fifo.string())),
            "image path is not a regular file: " + fifo.string());
}

}  // namespace
}  // namespace pelora::assistant
