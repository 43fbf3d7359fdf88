/*
 * Holds the built-in provider tables and the rules that bring model settings into a usable form.
 * Lookups return pointers or spans into the tables, which live as long as the process, so callers
 * may keep them. The URL functions turn a base URL typed by the user into a full endpoint, adding
 * only the parts that are absent. For an LLM entry, the advanced parameters are normalized first,
 * then applied, and applying them also fills in a missing id and name.
 */
#include "foundation/config/model_settings.h"

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "platform/secret_store.h"

namespace pelora::foundation {
namespace {

using nlohmann::ordered_json;

// The provider hosts are settings of this program; the paths after them are the providers' own.
const std::vector<LLMProviderInfo>& LLMTable() {
  // Allocated once and never freed, so that pointers and spans into the table stay valid even
  // while static objects are being destroyed at exit. The other tables do the same.
  static const auto* table = new std::vector<LLMProviderInfo>{
      {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", {"deepseek-v4-flash", "deepseek-v4-pro"}},
      {"zhipu", "智谱AI (ZhipuAI)", "https://open.bigmodel.cn/api/paas/v4",
       {"GLM-5.3-Flash", "GLM-4.7-Flash", "GLM-4-Flash-250414", "GLM-4.6V-Flash"}},
      {"siliconflow", "硅基流动 (SiliconFlow)", "https://api.siliconflow.cn/v1",
       {"Pro/moonshotai/Kimi-K2.6", "Pro/zai-org/GLM-5.1", "tencent/Hunyuan-MT-7B",
        "deepseek-ai/DeepSeek-R1-0528-Qwen3-8B"}},
      {"zai", "Z.ai（智谱海外）", "https://api.z.ai/api/paas/v4", {"glm-5.3", "glm-4.7"}},
      {"moonshot", "月之暗面 (Moonshot)", "https://api.moonshot.cn/v1", {"kimi-k2.6", "kimi-latest", "moonshot-v1-128k"}},
      {"qwen", "通义千问 (Qwen)", "https://dashscope.aliyuncs.com/compatible-mode/v1",
       {"qwen3-max", "qwen-plus", "qwen-turbo"}},
      {"minimax", "MiniMax", "https://api.minimaxi.com/v1", {"MiniMax-M2", "abab6.5s-chat"}},
      {"volcengine", "火山方舟 (Volcengine)", "https://ark.cn-beijing.volces.com/api/v3",
       {"doubao-seed-1-6", "doubao-1-5-pro-32k"}},
      {"openai", "OpenAI", "https://api.openai.com/v1", {"gpt-5.2", "gpt-5-mini", "gpt-4.1"}},
      {"anthropic", "Anthropic", "https://api.anthropic.com/v1",
       {"claude-sonnet-4-5", "claude-haiku-4-5", "claude-opus-4-1"}},
      {"gemini", "Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai",
       {"gemini-3-pro-preview", "gemini-2.5-flash"}},
      {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1",
       {"openrouter/auto", "anthropic/claude-sonnet-4.5", "deepseek/deepseek-v4"}},
      {"groq", "Groq", "https://api.groq.com/openai/v1", {"llama-3.3-70b-versatile", "moonshotai/kimi-k2-instruct"}},
      {"xai", "xAI", "https://api.x.ai/v1", {"grok-4", "grok-3-mini"}},
      {"mistral", "Mistral", "https://api.mistral.ai/v1", {"mistral-large-latest", "magistral-medium-latest"}},
      {"custom", "自定义 (OpenAI 兼容)", "", {}},
  };
  return *table;
}

const std::vector<OCRProviderInfo>& OCRTable() {
  // The order of the models matters here and in the rerank and embedding tables: the first is what
  // a save takes when the model is left blank.
  static const auto* table = new std::vector<OCRProviderInfo>{
      {"siliconflow", "硅基流动 (SiliconFlow)", "https://api.siliconflow.cn/v1",
       {"PaddlePaddle/PaddleOCR-VL-1.5", "deepseek-ai/DeepSeek-OCR"}},
      {"custom", "自定义 (OpenAI 兼容视觉)", "", {}},
  };
  return *table;
}

const std::vector<RerankProviderInfo>& RerankTable() {
  static const auto* table = new std::vector<RerankProviderInfo>{
      {"siliconflow", "硅基流动 (SiliconFlow)", "https://api.siliconflow.cn/v1",
       {"BAAI/bge-reranker-v2-m3", "Pro/BAAI/bge-reranker-v2-m3"}},
      {"custom", "自定义 (rerank 协议)", "", {}},
  };
  return *table;
}

const std::vector<EmbeddingProviderInfo>& EmbeddingTable() {
  static const auto* table = new std::vector<EmbeddingProviderInfo>{
      {"siliconflow",
       "硅基流动 (SiliconFlow)",
       "https://api.siliconflow.cn/v1",
       {"BAAI/bge-m3", "Pro/BAAI/bge-m3", "BAAI/bge-large-zh-v1.5", "BAAI/bge-large-en-v1.5",
        "netease-youdao/bce-embedding-base_v1", "Qwen/Qwen3-Embedding-0.6B", "Qwen/Qwen3-Embedding-4B",
        "Qwen/Qwen3-Embedding-8B"},
       {"Qwen/Qwen3-VL-Embedding-8B"}},
      {"custom", "自定义 (OpenAI 兼容 embeddings)", "", {}, {}},
  };
  return *table;
}

// Linear search with an exact, case-sensitive match on ID; null when there is none. The result
// points into rows, so rows must outlive it.
template <class Row>
const Row* FindIn(const std::vector<Row>& rows, std::string_view id) {
  for (const Row& r : rows) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// Works for each row type that has these four fields. ordered_json keeps the order of insertion,
// so the order of the calls is the order of the keys in the output.
template <class Row>
ordered_json RowToJson(const Row& r) {
  ordered_json j = ordered_json::object();
  json::Put(j, "id", r.ID);
  json::Put(j, "name", r.Name);
  json::Put(j, "base_url", r.BaseURL);
  json::Put(j, "models", std::optional<std::vector<std::string>>(r.Models));
  return j;
}

// The base URL with surrounding white space and every trailing "/" removed.
std::string CleanBase(std::string_view base) {
  std::string_view t = text::TrimSpace(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// True when the (lower-cased) text ends in a version segment: the part after the last "/v" is not
// empty, begins with 1-9 and goes on with a-z and 0-9 only.
bool EndsWithVersionSegment(std::string_view lower) {
  // Traced: "/api/paas/v4" leaves "4" and passes, and "/v1beta" leaves "1beta" and passes.
  // "/v1/models" leaves "1/models" and fails on the slash, and "/v0" fails on its first digit.
  size_t pos = lower.rfind("/v");
  if (pos == std::string_view::npos) return false;
  std::string_view seg = lower.substr(pos + 2);
  if (seg.empty() || seg[0] < '1' || seg[0] > '9') return false;
  for (char c : seg.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::span<const LLMProviderInfo> LLMProviders() { return LLMTable(); }
std::span<const OCRProviderInfo> OCRProviders() { return OCRTable(); }
std::span<const RerankProviderInfo> RerankProviders() { return RerankTable(); }
std::span<const EmbeddingProviderInfo> EmbeddingProviders() { return EmbeddingTable(); }

const LLMProviderInfo* FindLLMProvider(std::string_view id) { return FindIn(LLMTable(), id); }
const OCRProviderInfo* FindOCRProvider(std::string_view id) { return FindIn(OCRTable(), id); }
const RerankProviderInfo* FindRerankProvider(std::string_view id) { return FindIn(RerankTable(), id); }
const EmbeddingProviderInfo* FindEmbeddingProvider(std::string_view id) { return FindIn(EmbeddingTable(), id); }

ordered_json ToJson(const LLMProviderInfo& r) { return RowToJson(r); }
ordered_json ToJson(const OCRProviderInfo& r) { return RowToJson(r); }
ordered_json ToJson(const RerankProviderInfo& r) { return RowToJson(r); }
// Extends the common form with the vision models, which only embedding rows have.
ordered_json ToJson(const EmbeddingProviderInfo& r) {
  ordered_json j = RowToJson(r);
  json::Put(j, "vl_models", std::optional<std::vector<std::string>>(r.VLModels));
  return j;
}

// Builds the chat endpoint; an empty base gives an empty string. A base ending in "/v1/" becomes
// ".../v1/chat/completions", and one with no path gets "/v1/chat/completions". Matching is done on
// a lower-cased copy, while the result keeps the user's own spelling.
std::string ChatCompletionsURL(std::string_view base_url) {
  std::string base = CleanBase(base_url);
  if (base.empty()) return "";
  std::string lower = text::ToLower(base);
  // Looks anywhere in the text, not just at the end, so a full endpoint followed by a query string
  // is also returned as it is.
  if (lower.find("/chat/completions") != std::string::npos) return base;
  // "/openai" needs its own test: in a base ending in "/v1beta/openai" the version is not the last
  // segment, so the helper says no and a second "/v1" would be added.
  if (lower.ends_with("/openai") || lower.ends_with("/v1beta") || EndsWithVersionSegment(lower)) {
    return base + "/chat/completions";
  }
  return base + "/v1/chat/completions";
}

// Same rules as for chat, but a complete endpoint is recognised only at the end of the text, and
// "/openai" gets no special treatment: it is followed by "/v1/embeddings".
std::string EmbeddingsURL(std::string_view base_url) {
  std::string base = CleanBase(base_url);
  if (base.empty()) return "";
  std::string lower = text::ToLower(base);
  if (lower.ends_with("/embeddings")) return base;
  if (EndsWithVersionSegment(lower)) return base + "/embeddings";
  return base + "/v1/embeddings";
}

std::string RerankURL(std::string_view base_url) {
  std::string base = CleanBase(base_url);
  if (base.empty()) return "";
  std::string lower = text::ToLower(base);
  if (lower.ends_with("/rerank")) return base;
  if (EndsWithVersionSegment(lower)) return base + "/rerank";
  return base + "/v1/rerank";
}

// Gives 32 lower-case hex digits from 16 random bytes, two per byte with the high half first: 0xAF
// becomes "af". If no random bytes can be had, the id is the local time as 14 digits, which is
// precise only to the second.
std::string newLLMID() {
  auto bytes = platform::SecureRandomBytes(16);
  if (!bytes) return format::FormatLocal(RealClock().Now(), "%Y%m%d%H%M%S");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char c : *bytes) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// Fills in only what is missing, so an existing id or name is kept. A blank name is made of the
// provider's display name, or its raw id if unknown, and the model: provider "foo" with model
// "bar" gives "foo · bar".
void normalizeLLMConfig(LLMSettings& cfg) {
  if (cfg.ID.empty()) cfg.ID = newLLMID();
  if (text::TrimSpace(cfg.Name).empty()) {
    const LLMProviderInfo* row = FindLLMProvider(cfg.Provider);
    std::string name = row ? row->Name : cfg.Provider;
    if (!cfg.Model.empty()) name += " · " + cfg.Model;
    cfg.Name = std::move(name);
  }
}

// Brings the parameters into the allowed range instead of refusing them. An unknown Vision becomes
// "yes" and an unknown Thinking "auto"; the match is exact, in lower case. Negative counts become
// 0.
LLMAdvancedParams normalizeLLMAdvanced(LLMAdvancedParams p) {
  p.Vision = std::string(text::TrimSpace(p.Vision));
  if (p.Vision != "yes" && p.Vision != "no") p.Vision = "yes";
  p.Thinking = std::string(text::TrimSpace(p.Thinking));
  if (p.Thinking != "auto" && p.Thinking != "on" && p.Thinking != "off") p.Thinking = "auto";
  if (p.ContextInput < 0) p.ContextInput = 0;
  if (p.ContextOutput < 0) p.ContextOutput = 0;
  if (p.ToolRounds < 0) p.ToolRounds = 0;
  // The sampling values stay text and are only trimmed; nothing here checks that they are numbers.
  p.Temperature = std::string(text::TrimSpace(p.Temperature));
  p.TopP = std::string(text::TrimSpace(p.TopP));
  p.TopK = std::string(text::TrimSpace(p.TopK));
  return p;
}

// Copies p as it stands, so it should have been through normalizeLLMAdvanced. Set Name, Provider
// and Model on cfg beforehand, as the last step may build the name from them.
void applyLLMAdvanced(LLMSettings& cfg, const LLMAdvancedParams& p) {
  cfg.ContextInput = p.ContextInput;
  cfg.ContextOutput = p.ContextOutput;
  cfg.ToolRounds = p.ToolRounds;
  cfg.Vision = p.Vision;
  cfg.Thinking = p.Thinking;
  cfg.Temperature = p.Temperature;
  cfg.TopP = p.TopP;
  cfg.TopK = p.TopK;
  normalizeLLMConfig(cfg);
}

}  // namespace pelora::foundation
