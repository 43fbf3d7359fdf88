// The AI model settings' fixed parts: the built-in provider tables (ready-made providers with their
// endpoints and model names), the functions that turn a provider's base URL into the URL of its
// chat-completions, embeddings or rerank interface, and the rules that fill a chat model's id and
// display name and clean its advanced parameters. The operations that read and save the settings are
// methods of AppConfigManager (app_config_manager.h).
//
// Everything here is pure (apart from newLLMID's random source) and safe for concurrent use; the
// tables live for the process.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/config/app_config.h"

namespace pelora::foundation {

// One provider row. The first of `Models` is the row's default model. The "custom" rows have an empty
// base URL and no models. JSON: "id", "name", "base_url", "models" (and "vl_models" for embeddings).
struct LLMProviderInfo {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::vector<std::string> Models;
};
struct OCRProviderInfo {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::vector<std::string> Models;
};
struct RerankProviderInfo {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::vector<std::string> Models;
};
struct EmbeddingProviderInfo {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::vector<std::string> Models;
  std::vector<std::string> VLModels;  // image-and-text (vision) embedding models
};

// The tables, in their fixed order: 16 chat rows, 2 OCR rows, 2 rerank rows, 2 embedding rows.
std::span<const LLMProviderInfo> LLMProviders();
std::span<const OCRProviderInfo> OCRProviders();
std::span<const RerankProviderInfo> RerankProviders();
std::span<const EmbeddingProviderInfo> EmbeddingProviders();

// The first row whose id equals `id` exactly (case-sensitive), or nullptr. The row lives for the
// process.
const LLMProviderInfo* FindLLMProvider(std::string_view id);
const OCRProviderInfo* FindOCRProvider(std::string_view id);
const RerankProviderInfo* FindRerankProvider(std::string_view id);
const EmbeddingProviderInfo* FindEmbeddingProvider(std::string_view id);

nlohmann::ordered_json ToJson(const LLMProviderInfo& r);
nlohmann::ordered_json ToJson(const OCRProviderInfo& r);
nlohmann::ordered_json ToJson(const RerankProviderInfo& r);
nlohmann::ordered_json ToJson(const EmbeddingProviderInfo& r);

// Request URLs from a base URL (surrounding white space and every trailing "/" removed first; "" for
// a blank base URL). The text's own case is kept.
//   ChatCompletionsURL: unchanged when it contains "/chat/completions"; + "/chat/completions" when it
//     ends with "/openai", "/v1beta" or a version segment ("/v1", "/v4", "/v1beta"; not "/v0" or
//     "/v1.5"); else + "/v1/chat/completions".
//   EmbeddingsURL: unchanged when it ends with "/embeddings"; + "/embeddings" after a version segment;
//     else + "/v1/embeddings".
//   RerankURL: unchanged when it ends with "/rerank"; + "/rerank" after a version segment; else
//     + "/v1/rerank".
std::string ChatCompletionsURL(std::string_view base_url);
std::string EmbeddingsURL(std::string_view base_url);
std::string RerankURL(std::string_view base_url);

// A new model id: 32 lower-case hex digits from the secure random source, or the local time as
// "YYYYMMDDhhmmss" when that source fails.
std::string newLLMID();

// Fills a missing id (newLLMID) and a blank name: the provider's table name (or the provider id when
// it is not in the table), followed by " · " and the model when there is one. A non-blank name is
// kept as it is.
void normalizeLLMConfig(LLMSettings& cfg);

// The cleaned advanced parameters: vision "yes"/"no" (else "yes"), thinking "auto"/"on"/"off" (else
// "auto"), negative sizes and rounds as 0, the sampling texts trimmed.
LLMAdvancedParams normalizeLLMAdvanced(LLMAdvancedParams p);

// Copies the eight advanced fields into `cfg`, then normalizeLLMConfig.
void applyLLMAdvanced(LLMSettings& cfg, const LLMAdvancedParams& p);

}  // namespace pelora::foundation
