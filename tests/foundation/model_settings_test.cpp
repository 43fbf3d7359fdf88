/*
 * Tests the model settings: how a base address becomes an endpoint URL, what the built-in provider
 * tables hold, how a model record is normalized, and how the config manager saves and returns
 * models. The first tests call free functions and keep no state. The fixture tests drive a manager
 * over a JSON file in a temporary folder, with the secret key file redirected there and time taken
 * from a manual clock. A save takes a plain key; the model getters return it in plain form, while
 * GetConfig and the file hold the protected form. SetUp does not load, so tests call Load
 * themselves, except the one about reads before it.
 */
#include "foundation/config/model_settings.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "foundation/config/app_config_manager.h"
#include "runtime/format.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// ---- URL builders ----

TEST(ModelURLTest, ChatCompletionsTable) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://api.deepseek.com/v1/", "https://api.deepseek.com/v1/chat/completions"},
      {"https://api.deepseek.com/v1///", "https://api.deepseek.com/v1/chat/completions"},
      {"https://ark.cn-beijing.volces.com/api/v3", "https://ark.cn-beijing.volces.com/api/v3/chat/completions"},
      {"https://example.com", "https://example.com/v1/chat/completions"},
      {"https://example.com/v0", "https://example.com/v0/v1/chat/completions"},
      {"https://example.com/v1.5", "https://example.com/v1.5/v1/chat/completions"},
      {"https://vendor.example.com", "https://vendor.example.com/v1/chat/completions"},
      {"https://x.com/v1/chat/completions/", "https://x.com/v1/chat/completions"},
      {"https://x.com/proxy/chat/completions?k=1", "https://x.com/proxy/chat/completions?k=1"},
      {"https://x.com/API/V1", "https://x.com/API/V1/chat/completions"},
      {"https://x.com/v1beta", "https://x.com/v1beta/chat/completions"},
      {"https://generativelanguage.googleapis.com/v1beta/openai",
       "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"},
      {"  https://x.com/v4  ", "https://x.com/v4/chat/completions"},
      {"", ""},
      {"   ", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatCompletionsURL(c.base), c.want) << c.base;
}

TEST(ModelURLTest, EmbeddingsAndRerankTables) {
  // Each builder recognizes only its own endpoint as already complete. A base ending in
  // /v1/embeddings passes through EmbeddingsURL unchanged, but RerankURL sees an ordinary path
  // there and appends /v1/rerank, and the other way round.
  struct Case {
    const char* base;
    const char* embeddings;
    const char* rerank;
  } cases[] = {
      {"https://api.siliconflow.cn/v1", "https://api.siliconflow.cn/v1/embeddings", "https://api.siliconflow.cn/v1/rerank"},
      {"https://x.com/openai", "https://x.com/openai/v1/embeddings", "https://x.com/openai/v1/rerank"},
      {"https://x.com", "https://x.com/v1/embeddings", "https://x.com/v1/rerank"},
      {"https://x.com/v1/embeddings/", "https://x.com/v1/embeddings", "https://x.com/v1/embeddings/v1/rerank"},
      {"https://x.com/v1/rerank", "https://x.com/v1/rerank/v1/embeddings", "https://x.com/v1/rerank"},
      {"https://x.com/V2", "https://x.com/V2/embeddings", "https://x.com/V2/rerank"},
      {"https://x.com/v0", "https://x.com/v0/v1/embeddings", "https://x.com/v0/v1/rerank"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EmbeddingsURL(c.base), c.embeddings) << c.base;
    EXPECT_EQ(RerankURL(c.base), c.rerank) << c.base;
  }
}

// Guards the table data against the URL rules: a row whose base ended in a slash, or in a segment
// not taken as a version, would come out with a different URL than base plus endpoint. A base
// ending in /api/paas/v4, for instance, must lead to /api/paas/v4/chat/completions with no extra
// /v1.
TEST(ModelURLTest, EveryChatRowGetsChatCompletionsAppended) {
  for (const auto& row : LLMProviders()) {
    // A row without a base URL must be skipped: the builder answers an empty string for it, while
    // the expected side would be the bare "/chat/completions".
    if (row.BaseURL.empty()) continue;
    EXPECT_EQ(ChatCompletionsURL(row.BaseURL), row.BaseURL + "/chat/completions") << row.ID;
  }
  for (const auto& row : EmbeddingProviders()) {
    if (!row.BaseURL.empty()) {
      EXPECT_EQ(EmbeddingsURL(row.BaseURL), row.BaseURL + "/embeddings");
    }
  }
  for (const auto& row : RerankProviders()) {
    if (!row.BaseURL.empty()) {
      EXPECT_EQ(RerankURL(row.BaseURL), row.BaseURL + "/rerank");
    }
  }
}

// ---- provider tables ----

TEST(ProviderTablesTest, RowsInOrderWithTheirPathsAndModels) {
  // A null name means that only the suffix of the display name is checked, and an empty path means
  // that the row must have no base URL at all.
  struct Row {
    const char* id;
    const char* name;
    const char* path;
    std::vector<std::string> models;
  };
  // Rows are compared by index, so the order is part of the expectation: inserting or moving a
  // provider means editing this list at the same position.
  const std::vector<Row> want = {
      {"deepseek", "DeepSeek", "/v1", {"deepseek-v4-flash", "deepseek-v4-pro"}},
      {"zhipu", "智谱AI (ZhipuAI)", "/api/paas/v4",
       {"GLM-5.3-Flash", "GLM-4.7-Flash", "GLM-4-Flash-250414", "GLM-4.6V-Flash"}},
      {"siliconflow", "硅基流动 (SiliconFlow)", "/v1",
       {"Pro/moonshotai/Kimi-K2.6", "Pro/zai-org/GLM-5.1", "tencent/Hunyuan-MT-7B",
        "deepseek-ai/DeepSeek-R1-0528-Qwen3-8B"}},
      {"zai", nullptr, "/api/paas/v4", {"glm-5.3", "glm-4.7"}},
      {"moonshot", "月之暗面 (Moonshot)", "/v1", {"kimi-k2.6", "kimi-latest", "moonshot-v1-128k"}},
      {"qwen", "通义千问 (Qwen)", "/compatible-mode/v1", {"qwen3-max", "qwen-plus", "qwen-turbo"}},
      {"minimax", "MiniMax", "/v1", {"MiniMax-M2", "abab6.5s-chat"}},
      {"volcengine", "火山方舟 (Volcengine)", "/api/v3", {"doubao-seed-1-6", "doubao-1-5-pro-32k"}},
      {"openai", "OpenAI", "/v1", {"gpt-5.2", "gpt-5-mini", "gpt-4.1"}},
      {"anthropic", "Anthropic", "/v1", {"claude-sonnet-4-5", "claude-haiku-4-5", "claude-opus-4-1"}},
      {"gemini", "Google Gemini", "/v1beta/openai", {"gemini-3-pro-preview", "gemini-2.5-flash"}},
      {"openrouter", "OpenRouter", "/api/v1", {"openrouter/auto", "anthropic/claude-sonnet-4.5", "deepseek/deepseek-v4"}},
      {"groq", "Groq", "/openai/v1", {"llama-3.3-70b-versatile", "moonshotai/kimi-k2-instruct"}},
      {"xai", "xAI", "/v1", {"grok-4", "grok-3-mini"}},
      {"mistral", "Mistral", "/v1", {"mistral-large-latest", "magistral-medium-latest"}},
      {"custom", "自定义 (OpenAI 兼容)", "", {}},
  };
  auto rows = LLMProviders();
  // Has to stop the test on a mismatch, because the loop below indexes rows by the positions of
  // the expected list. A new provider changes both this number and that list.
  ASSERT_EQ(rows.size(), 16u);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(rows[i].ID, want[i].id);
    if (want[i].name) {
      EXPECT_EQ(rows[i].Name, want[i].name);
    } else {
      EXPECT_TRUE(rows[i].Name.ends_with("（智谱海外）")) << rows[i].Name;
    }
    if (*want[i].path) {
      EXPECT_TRUE(rows[i].BaseURL.starts_with("https://"));
      EXPECT_TRUE(rows[i].BaseURL.ends_with(want[i].path));
      // Host, then the path: nothing else in between.
      std::string host = rows[i].BaseURL.substr(8, rows[i].BaseURL.size() - 8 - std::string(want[i].path).size());
      EXPECT_EQ(host.find('/'), std::string::npos) << host;
    } else {
      EXPECT_EQ(rows[i].BaseURL, "");
    }
    EXPECT_EQ(rows[i].Models, want[i].models);
  }

  // The size checks are assertions because the following lines index into the tables; a shorter
  // table would otherwise be read past its end.
  ASSERT_EQ(OCRProviders().size(), 2u);
  EXPECT_EQ(OCRProviders()[0].Models,
            (std::vector<std::string>{"PaddlePaddle/PaddleOCR-VL-1.5", "deepseek-ai/DeepSeek-OCR"}));
  EXPECT_EQ(OCRProviders()[1].Name, "自定义 (OpenAI 兼容视觉)");
  ASSERT_EQ(RerankProviders().size(), 2u);
  EXPECT_EQ(RerankProviders()[0].Models,
            (std::vector<std::string>{"BAAI/bge-reranker-v2-m3", "Pro/BAAI/bge-reranker-v2-m3"}));
  EXPECT_EQ(RerankProviders()[1].Name, "自定义 (rerank 协议)");
  ASSERT_EQ(EmbeddingProviders().size(), 2u);
  EXPECT_EQ(EmbeddingProviders()[0].Models.size(), 8u);
  EXPECT_EQ(EmbeddingProviders()[0].Models.front(), "BAAI/bge-m3");
  EXPECT_EQ(EmbeddingProviders()[0].Models.back(), "Qwen/Qwen3-Embedding-8B");
  // Vision-language models are kept in a list of their own, from which the default for the VL
  // embedding slot is taken, separately from the text models above.
  EXPECT_EQ(EmbeddingProviders()[0].VLModels, std::vector<std::string>{"Qwen/Qwen3-VL-Embedding-8B"});
  EXPECT_EQ(EmbeddingProviders()[1].Name, "自定义 (OpenAI 兼容 embeddings)");

  // The lookups return a pointer into a table, or null when no id matches; an empty id matches
  // nothing.
  ASSERT_NE(FindLLMProvider("gemini"), nullptr);
  EXPECT_EQ(FindLLMProvider("Gemini"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(FindLLMProvider(""), nullptr);
  EXPECT_EQ(FindOCRProvider("custom")->BaseURL, "");
  EXPECT_EQ(FindRerankProvider("deepseek"), nullptr);
  EXPECT_NE(FindEmbeddingProvider("siliconflow"), nullptr);
}

TEST(ModelRulesTest, IdsNamesAndAdvancedParameters) {
  std::set<std::string> ids;
  // Collecting the ids in a set turns uniqueness into a size check: one repeated id among the 50
  // would leave fewer than 50 entries.
  for (int i = 0; i < 50; ++i) {
    std::string id = newLLMID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);

  // A blank name is replaced by the provider's table name, or by the provider id itself when no
  // table row has it, followed by " · " and the model if there is one. So my-gateway with m1
  // becomes "my-gateway · m1", and without a model there is no dangling separator.
  struct NameCase {
    const char* name;
    const char* provider;
    const char* model;
    const char* want;
  } names[] = {
      {"", "deepseek", "deepseek-v4-pro", "DeepSeek · deepseek-v4-pro"},
      {"  ", "custom", "", "自定义 (OpenAI 兼容)"},
      {"", "my-gateway", "", "my-gateway"},
      {"", "my-gateway", "m1", "my-gateway · m1"},
      {" Mine ", "deepseek", "x", " Mine "},  // a name that is not blank stays untrimmed
  };
  for (const auto& c : names) {
    LLMSettings s;
    s.Name = c.name;
    s.Provider = c.provider;
    s.Model = c.model;
    normalizeLLMConfig(s);
    EXPECT_EQ(s.Name, c.want);
    // The records start without an id, so normalizing also has to hand out a fresh one; the record
    // below shows that an id already present is left alone.
    EXPECT_EQ(s.ID.size(), 32u);
  }
  LLMSettings keep;
  keep.ID = "fixed";
  normalizeLLMConfig(keep);
  EXPECT_EQ(keep.ID, "fixed");

  // The aggregate is filled by position: three numbers, Vision, Thinking, then three number texts.
  // Negative numbers become 0, an unknown Vision becomes "yes", an empty Thinking becomes "auto",
  // and the texts are trimmed but stay strings.
  LLMAdvancedParams p{-1, -5, -2, "maybe", "", " 0.7 ", " 0.9", "40 "};
  LLMAdvancedParams n = normalizeLLMAdvanced(p);
  EXPECT_EQ(n, (LLMAdvancedParams{0, 0, 0, "yes", "auto", "0.7", "0.9", "40"}));
  EXPECT_EQ(normalizeLLMAdvanced({8000, 2000, 5, " no ", "off", "", "", ""}),
            (LLMAdvancedParams{8000, 2000, 5, "no", "off", "", "", ""}));
  EXPECT_EQ(normalizeLLMAdvanced({0, 0, 0, "YES", "On", "", "", ""}).Vision, "yes");
  // "On" falls back to "auto" while "off" above is kept, so an unexpected spelling of Thinking
  // does not reach the stored settings.
  EXPECT_EQ(normalizeLLMAdvanced({0, 0, 0, "no", "On", "", "", ""}).Thinking, "auto");
}

// ---- settings operations of the manager ----

class ModelSettingsTest : public ::testing::Test {
 protected:
  // The key file path goes into the environment before the manager is built, so that no test
  // creates or reads a key outside its own temporary folder.
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (dir_ / "key" / "secret.key").c_str(), 1);
    m_ = std::make_unique<AppConfigManager>(path(), nullptr, clock_);
  }
  // The variable belongs to the whole process; left set, it would point later tests at a folder
  // that is already gone.
  void TearDown() override { ::unsetenv("PELORA_SECRET_KEY_FILE"); }
  std::string path() const { return (dir_ / "app_config.json").string(); }
  // An empty id asks for a new model. The base URL is left empty and the advanced parameters at
  // their defaults, so callers state only what their test is about.
  Result<LLMSettings> SaveNew(std::string_view name, std::string_view provider, std::string_view key,
                              std::string_view model = "") {
    return m_->SaveLLMConfig("", name, provider, key, "", model, {});
  }

  // The order matters on destruction: the manager goes first, then the clock it was given, then
  // the folder with its files.
  TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<AppConfigManager> m_;
};

// Follows the default through a chain of deletes. With A, B and C stored and C as default,
// deleting C makes A the default, deleting A makes B the default, and deleting B leaves none.
TEST_F(ModelSettingsTest, DefaultModelIsHandedOverOnDelete) {
  ASSERT_TRUE(m_->Load());
  EXPECT_EQ(m_->GetDefaultLLMConfig(), std::nullopt);
  EXPECT_EQ(m_->GetDefaultLLMID(), "");
  auto a = SaveNew("A", "deepseek", "sk-a");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->APIKey, "sk-a");
  EXPECT_EQ(m_->GetDefaultLLMID(), a->ID);
  auto b = SaveNew("B", "openai", "sk-b");
  auto c = SaveNew("C", "qwen", "sk-c");
  ASSERT_TRUE(b && c);
  EXPECT_EQ(m_->GetDefaultLLMID(), a->ID);  // the first stays default

  ASSERT_TRUE(m_->SetDefaultLLMConfig(c->ID));
  EXPECT_EQ(m_->GetDefaultLLMConfig()->Name, "C");
  ASSERT_TRUE(m_->DeleteLLMConfig(c->ID));
  EXPECT_EQ(m_->GetDefaultLLMID(), a->ID);  // the first remaining model
  ASSERT_TRUE(m_->DeleteLLMConfig(a->ID));
  EXPECT_EQ(m_->GetDefaultLLMID(), b->ID);
  ASSERT_TRUE(m_->DeleteLLMConfig(b->ID));
  EXPECT_EQ(m_->GetDefaultLLMConfig(), std::nullopt);
  EXPECT_EQ(m_->GetConfig().DefaultLLMID, "");
  // With no default left, the field is omitted from the file rather than written as an empty
  // string.
  EXPECT_EQ(ReadFile(path()).find("default_llm_id"), std::string::npos);

  // Unknown and empty ids.
  EXPECT_TRUE(m_->DeleteLLMConfig("nope"));
  // Deleting is idempotent: an id that matches nothing counts as success. Choosing a default is
  // stricter and refuses an unknown id, but accepts an empty one.
  EXPECT_TRUE(m_->DeleteLLMConfig(""));
  auto st = m_->SetDefaultLLMConfig("nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "大模型配置不存在");
  EXPECT_TRUE(m_->SetDefaultLLMConfig(""));
}

TEST_F(ModelSettingsTest, SavingModelsKeepsKeysProtectedAndRefusesNewWithoutKey) {
  ASSERT_TRUE(m_->Load());
  // The refusal has to come before any change: neither the list nor the file may show a trace of
  // the rejected model.
  auto bad = SaveNew("x", "deepseek", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "新增模型配置必须提供 API Key");
  EXPECT_TRUE(m_->GetLLMConfigs().empty());
  EXPECT_FALSE(fs::exists(path()));

  // Provider, base URL and model are padded with blanks to show that a save trims them before the
  // default name is looked up; an untrimmed " deepseek " would not match its table row.
  auto a = m_->SaveLLMConfig("", "", " deepseek ", "sk-secret-a", " https://api.deepseek.com/v1 ", " deepseek-v4-pro ",
                             {0, 0, 0, "whatever", "", "", "", ""});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "DeepSeek · deepseek-v4-pro");
  EXPECT_EQ(a->Provider, "deepseek");
  EXPECT_EQ(a->BaseURL, "https://api.deepseek.com/v1");
  EXPECT_EQ(a->Vision, "yes");
  EXPECT_EQ(a->Thinking, "auto");
  EXPECT_EQ(a->UpdatedAt, format::FormatRFC3339Local(clock_.Now()));
  // The raw file is searched, since the returned record holds the plain key and could not reveal a
  // leak to disk.
  std::string file = ReadFile(path());
  EXPECT_EQ(file.find("sk-secret-a"), std::string::npos);
  EXPECT_NE(file.find("\"api_key\": \"dpapi:"), std::string::npos);
  EXPECT_FALSE(fs::exists(path() + ".bak"));  // model saves do not refresh the backup

  // An update with an empty key keeps the stored key; an id that is not stored adds a new model.
  clock_.Advance(seconds(5));
  auto upd = m_->SaveLLMConfig(a->ID, "Renamed", "deepseek", "", "", "deepseek-v4-flash", {});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->ID, a->ID);
  EXPECT_EQ(upd->APIKey, "sk-secret-a");
  EXPECT_EQ(upd->Name, "Renamed");
  // Only the key treats empty as "keep". An empty base URL overwrites the stored one, so callers
  // have to pass along the values they want to retain.
  EXPECT_EQ(upd->BaseURL, "");
  // Differs only because the clock was advanced before the update; the manual clock would
  // otherwise give both saves the same time.
  EXPECT_NE(upd->UpdatedAt, a->UpdatedAt);
  auto other = m_->SaveLLMConfig("not-stored", "", "my-gw", "dpapi:AAAA", "", "", {});
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, "not-stored");
  EXPECT_EQ(other->Name, "my-gw");
  EXPECT_EQ(m_->GetConfig().LLMs[1].APIKey, "dpapi:AAAA");  // an already protected key is kept as given
  EXPECT_EQ(m_->GetLLMConfigs().size(), 2u);
  EXPECT_EQ(m_->GetLLMConfig(a->ID)->Name, "Renamed");
  EXPECT_EQ(m_->GetLLMConfig("  "), std::nullopt);
  EXPECT_EQ(m_->GetLLMConfig("missing"), std::nullopt);

  // Another manager reads the same settings back from the file.
  AppConfigManager again(path(), nullptr, clock_);
  ASSERT_TRUE(again.Load());
  // The comparison includes the opened keys, which works because both managers find the same key
  // file through the environment.
  EXPECT_EQ(again.GetLLMConfigs(), m_->GetLLMConfigs());
}

// The old single record is present on purpose: a successful save would have moved it into the
// list, so the test also proves that the move is not left half done when protecting a key fails.
TEST_F(ModelSettingsTest, UnprotectableKeyRefusesTheSaveAndChangesNothing) {
  WriteFile(path(), R"({"version":1,"llm":{"id":"old","name":"","provider":"openai","api_key":"sk-legacy"}})");
  ASSERT_TRUE(m_->Load());
  const std::string before = ReadFile(path());
  // A regular file stands where the key's folder would have to be, so no key file can be created
  // below it. The variable changes after Load, hence the location must be looked up when a key is
  // protected, not when the manager is built.
  WriteFile(dir_ / "blocker", "x");
  ::setenv("PELORA_SECRET_KEY_FILE", (dir_ / "blocker" / "k").c_str(), 1);
  auto r = SaveNew("n", "openai", "sk-new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "API Key 加密失败");
  auto r2 = m_->SaveOCRModel("siliconflow", "sk-ocr", "", "");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "API Key 加密失败");
  // Compares the complete text, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_TRUE(m_->GetConfig().LLM.has_value());
  EXPECT_FALSE(m_->GetOCRModel());
}

TEST_F(ModelSettingsTest, LegacySingleModelMovesOnFirstSave) {
  WriteFile(path(), R"({"version":1,"llm":{"id":"old","name":"","provider":"openai","api_key":"sk-legacy","model":"gpt-4.1"}})");
  ASSERT_TRUE(m_->Load());
  // Loading alone does not convert the old record: it stays outside the list and is not the
  // default until something is saved.
  EXPECT_TRUE(m_->GetLLMConfigs().empty());
  EXPECT_EQ(m_->GetDefaultLLMConfig(), std::nullopt);

  auto n = SaveNew("New", "deepseek", "sk-new");
  ASSERT_TRUE(n);
  auto list = m_->GetLLMConfigs();
  ASSERT_EQ(list.size(), 2u);
  // The moved record comes before the new one, receives a fresh id and becomes the default. Its
  // empty name turns into this fixed text, not into the "OpenAI · gpt-4.1" that normalizeLLMConfig
  // would build.
  EXPECT_EQ(list[0].Name, "默认大模型");
  EXPECT_EQ(list[0].APIKey, "sk-legacy");  // plain text of the old record still reads
  EXPECT_EQ(list[0].Model, "gpt-4.1");
  EXPECT_EQ(list[0].ID.size(), 32u);
  EXPECT_NE(list[0].ID, "old");
  EXPECT_EQ(list[1].ID, n->ID);
  EXPECT_EQ(m_->GetDefaultLLMID(), list[0].ID);
  EXPECT_FALSE(m_->GetConfig().LLM.has_value());
  // The quote and colon in the search text keep it from matching a longer field name that merely
  // begins with llm.
  EXPECT_EQ(ReadFile(path()).find("\"llm\":"), std::string::npos);
}

TEST_F(ModelSettingsTest, RerankClampsAndOptionalKey) {
  ASSERT_TRUE(m_->Load());
  // A disabled slot may be created without a key. TopN is held within 0 to 20, so 25 becomes 20
  // and the -3 further down becomes 0; the empty base URL and model are filled from the provider's
  // table row.
  auto r = m_->SaveRerankModel(false, "siliconflow", "", "", "", 25);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->TopN, 20);
  EXPECT_EQ(r->BaseURL, "https://api.siliconflow.cn/v1");
  EXPECT_EQ(r->Model, "BAAI/bge-reranker-v2-m3");
  EXPECT_EQ(r->APIKey, "");
  auto r2 = m_->SaveRerankModel(true, "siliconflow", "", "", "", -3);  // existing slot: no key needed
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->TopN, 0);
  EXPECT_TRUE(r2->Enabled);
  std::string file = ReadFile(path());
  // A TopN of 0 is left out of the file, and the getter still has to report it as 0.
  EXPECT_EQ(file.find("top_n"), std::string::npos);
  EXPECT_EQ(m_->GetRerankModel()->TopN, 0);

  // A second manager on another file is needed because the slot of m_ already exists. Here the
  // slot is new and enabled at once, and that combination requires a key.
  AppConfigManager fresh((dir_ / "other.json").string(), nullptr, clock_);
  ASSERT_TRUE(fresh.Load());
  auto need = fresh.SaveRerankModel(true, "siliconflow", "", "", "", 5);
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error().Text(), "新增模型配置必须提供 API Key");
}

TEST_F(ModelSettingsTest, OCRAndEmbeddingSlotsTakeTableDefaults) {
  ASSERT_TRUE(m_->Load());
  EXPECT_FALSE(m_->SaveOCRModel("siliconflow", "", "", ""));  // a new slot needs a key
  auto ocr = m_->SaveOCRModel("siliconflow", "sk-ocr", "", "");
  ASSERT_TRUE(ocr);
  EXPECT_EQ(ocr->BaseURL, "https://api.siliconflow.cn/v1");
  EXPECT_EQ(ocr->Model, "PaddlePaddle/PaddleOCR-VL-1.5");
  EXPECT_EQ(ocr->APIKey, "sk-ocr");
  // The stored key belongs to the slot, not to the provider: switching to my-vision with an empty
  // key still keeps sk-ocr.
  auto ocr2 = m_->SaveOCRModel("my-vision", "", "", "");  // outside the tables: empty stays empty
  ASSERT_TRUE(ocr2);
  EXPECT_EQ(ocr2->BaseURL, "");
  EXPECT_EQ(ocr2->Model, "");
  EXPECT_EQ(ocr2->APIKey, "sk-ocr");

  // Both embedding slots use the same provider but different model lists: this one takes the VL
  // model, the text slot below the first regular one. Their keys are stored apart, so the second
  // save must not disturb the first.
  auto vl = m_->SaveVLEmbeddingModel("siliconflow", "sk-vl", "", "");
  ASSERT_TRUE(vl);
  EXPECT_EQ(vl->Model, "Qwen/Qwen3-VL-Embedding-8B");
  // A model of only blanks counts as not given and takes the table default.
  auto text = m_->SaveTextEmbeddingModel(" siliconflow ", "sk-t", "", " ");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Provider, "siliconflow");
  EXPECT_EQ(text->Model, "BAAI/bge-m3");
  EXPECT_EQ(m_->GetTextEmbeddingModel()->APIKey, "sk-t");
  EXPECT_EQ(m_->GetVLEmbeddingModel()->APIKey, "sk-vl");
  EXPECT_TRUE(m_->GetConfig().VLEmbeddingModel->APIKey.starts_with("dpapi:"));

  ASSERT_TRUE(m_->SetAutoFailoverLLM(true));
  EXPECT_TRUE(m_->GetAutoFailoverLLM());
}

// Load is left out on purpose: getters must answer with empty values, and a save must work without
// it.
TEST_F(ModelSettingsTest, ReadsAnswerEmptyBeforeLoad) {
  EXPECT_TRUE(m_->GetLLMConfigs().empty());
  EXPECT_FALSE(m_->GetOCRModel());
  EXPECT_FALSE(m_->GetRerankModel());
  EXPECT_FALSE(m_->GetAutoFailoverLLM());
  EXPECT_EQ(m_->GetDefaultLLMID(), "");
  // A save installs the default document first.
  ASSERT_TRUE(SaveNew("A", "xai", "sk"));
  EXPECT_EQ(m_->GetConfig().Version, 1);
  EXPECT_EQ(m_->GetMarketplaceURL(), kDefaultMarketplaceURL);
}

}  // namespace
}  // namespace pelora::foundation
