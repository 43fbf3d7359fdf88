// The bound configuration service: the settings page's one door to the program's settings. Single
// keys of the settings document and the heat switch go to the settings service (storage); the AI
// model settings (chat models, the OCR, rerank and embedding slots) to the AppConfigManager of
// app_config.json, which protects keys at rest; connection tests to the probes of the assistant.
//
// Keys never leave this service in clear: the records it answers carry "api_key_masked" (see
// maskLLMSecret) and no log line or error names a key. A stored key is sent by a connection test only
// to its own endpoint (the scheme, host and port of its entry's base URL, or of its provider row's
// when that is blank); a test aimed elsewhere without a typed key fails with "缺少 API Key".
//
// Every successful change of the chat models is announced to the semantic-search plugin with the
// hook "vector.llm_config" and the body {"action":"reload"}, awaited; the plugin's failure never fails
// the change.
//
// Each collaborator may be missing: reading methods then answer nothing (null, an empty list, false),
// changing methods "配置管理器未初始化" (model settings) or "配置服务未初始化" (settings document).
//
// Safe for concurrent use: it holds no state of its own; the settings service and the configuration
// manager lock themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/model_probe.h"
#include "foundation/config/app_config.h"
#include "foundation/config/model_settings.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::foundation {
class AppConfigManager;
class Logger;
}  // namespace pelora::foundation
namespace pelora::storage {
class ConfigServicePort;
}  // namespace pelora::storage
namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel

namespace pelora::app {

// One chat model as the settings page sees it. JSON keys in field order: "id", "name", "provider",
// "provider_name", "base_url", "model", "updated_at", "has_api_key", "api_key_masked", "is_default",
// "context_input", "context_output", "tool_rounds", "vision", "thinking", "temperature", "top_p",
// "top_k".
struct LLMSettingItem {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string ProviderName;  // the provider row's name; the provider id when no row has it
  std::string BaseURL;
  std::string Model;
  std::string UpdatedAt;
  bool HasAPIKey = false;
  std::string APIKeyMasked;
  bool IsDefault = false;
  int64_t ContextInput = 0;
  int64_t ContextOutput = 0;
  int64_t ToolRounds = 0;
  std::string Vision;
  std::string Thinking;
  std::string Temperature;
  std::string TopP;
  std::string TopK;
};
nlohmann::ordered_json ToJson(const LLMSettingItem& v);

// The OCR slot and either embedding slot. JSON: "provider", "provider_name", "base_url", "model",
// "updated_at", "has_api_key", "api_key_masked", "configured".
struct ModelSlotItem {
  std::string Provider;
  std::string ProviderName;
  std::string BaseURL;
  std::string Model;
  std::string UpdatedAt;
  bool HasAPIKey = false;
  std::string APIKeyMasked;
  bool Configured = true;
};
using OCRSettingItem = ModelSlotItem;
using EmbeddingSettingItem = ModelSlotItem;
nlohmann::ordered_json ToJson(const ModelSlotItem& v);

// The rerank slot. JSON: "enabled", "provider", "provider_name", "base_url", "model", "top_n",
// "updated_at", "has_api_key", "api_key_masked", "configured".
struct RerankSettingItem {
  bool Enabled = false;
  std::string Provider;
  std::string ProviderName;
  std::string BaseURL;
  std::string Model;
  int64_t TopN = 0;
  std::string UpdatedAt;
  bool HasAPIKey = false;
  std::string APIKeyMasked;
  bool Configured = true;
};
nlohmann::ordered_json ToJson(const RerankSettingItem& v);

// The answer of a connection test: the probe's result, or {"ok":false,"error":"该模型配置不存在"}
// for a listed chat model that no longer exists.
struct ConnectionTestResult {
  assistant::ProbeResult Probe;
  bool EntryMissing = false;
};
nlohmann::ordered_json ToJson(const ConnectionTestResult& v);

// The form check shared by every model form: "请选择模型服务商" for a blank provider; for "custom"
// "自定义服务商需要填写 API 地址", "API 地址需以 http:// 或 https:// 开头" (the untrimmed URL, case-
// sensitive) and "自定义服务商需要填写模型 ID". Other providers pass whatever their URL and model.
Status validateLLMForm(std::string_view provider, std::string_view base_url, std::string_view model);

// The key as the settings page may show it: "" for a blank key, "****" for one under 16 bytes (after
// trimming), else its first 4 bytes, "****" and its last 4 bytes.
std::string maskLLMSecret(std::string_view key);

// The reload notice's channel: fires the hook and answers its reply; nullopt when there is no plugin
// host to send it to.
using HookTrigger =
    std::function<std::optional<std::string>(const Context& ctx, std::string_view event, std::string_view body)>;

struct ConfigServiceParts {
  std::shared_ptr<storage::ConfigServicePort> settings;
  std::shared_ptr<foundation::AppConfigManager> models;
  HookTrigger hooks;
  std::shared_ptr<foundation::Logger> logger;
  assistant::ProbeOptions probe;  // the connection tests' limit and fonts
};

class ConfigService {
 public:
  explicit ConfigService(ConfigServiceParts parts);

  // ---- settings document ----

  // "v0.9.48".
  std::string GetVersion();
  // The setting's current value; null for a key the document does not have. Never fails.
  Result<nlohmann::ordered_json> Get(std::string_view key);
  // Stores one setting and saves the document. An unknown key or a value of the wrong type fails with
  // code 2 and stores nothing ("close_behavior" keeps only "exit" and "tray", anything else is "";
  // a list key keeps only the texts of a list). Otherwise the save's error.
  Status Set(std::string_view key, const nlohmann::json& value);
  bool GetHeatEnabled();
  // Stores the switch and saves; switching on starts the heat tracking when it has not started.
  Status SetHeatEnabled(bool enabled);

  // ---- chat models ----

  std::vector<foundation::LLMProviderInfo> GetLLMProviders();
  std::vector<LLMSettingItem> ListLLMSettings();
  // Adds (empty or unknown id; a key is required) or updates the model (an empty key keeps the stored
  // one), then announces the change. Errors: the form check's, "配置管理器未初始化", the manager's.
  Result<LLMSettingItem> SaveLLMSetting(std::string_view id, std::string_view name, std::string_view provider,
                                        std::string_view api_key, std::string_view base_url, std::string_view model,
                                        const foundation::LLMAdvancedParams& advanced);
  // An unknown id changes nothing and succeeds; deleting the default hands it to the first remaining.
  Status DeleteLLMSetting(std::string_view id);
  // An empty id changes nothing; an unknown one fails with "大模型配置不存在".
  Status SetDefaultLLMSetting(std::string_view id);
  bool GetAutoFailoverLLM();
  Status SetAutoFailoverLLM(bool enabled);

  // ---- OCR, rerank and embedding slots (no notice) ----

  std::vector<foundation::OCRProviderInfo> GetOCRProviders();
  std::optional<OCRSettingItem> GetOCRSetting();
  Result<OCRSettingItem> SaveOCRSetting(std::string_view provider, std::string_view api_key,
                                        std::string_view base_url, std::string_view model);
  std::vector<foundation::RerankProviderInfo> GetRerankProviders();
  std::optional<RerankSettingItem> GetRerankSetting();
  // "请选择重排服务商" for a blank provider, also when switching off; the form check only when enabled.
  Result<RerankSettingItem> SaveRerankSetting(bool enabled, std::string_view provider, std::string_view api_key,
                                              std::string_view base_url, std::string_view model, int64_t top_n);
  std::vector<foundation::EmbeddingProviderInfo> GetEmbeddingProviders();
  std::optional<EmbeddingSettingItem> GetTextEmbeddingSetting();
  std::optional<EmbeddingSettingItem> GetVLEmbeddingSetting();
  Result<EmbeddingSettingItem> SaveTextEmbeddingSetting(std::string_view provider, std::string_view api_key,
                                                        std::string_view base_url, std::string_view model);
  Result<EmbeddingSettingItem> SaveVLEmbeddingSetting(std::string_view provider, std::string_view api_key,
                                                      std::string_view base_url, std::string_view model);

  // ---- connection tests (never fail; nothing is stored) ----

  // A listed model (id only), or the form's values completed from the provider row, the stored entry
  // of `id` and the default entry.
  ConnectionTestResult TestLLMSettings(std::string_view id, std::string_view provider, std::string_view api_key,
                                       std::string_view base_url, std::string_view model);
  // The form's values completed from the stored slot, then the provider row.
  ConnectionTestResult TestOCRSetting(std::string_view provider, std::string_view api_key, std::string_view base_url,
                                      std::string_view model);
  ConnectionTestResult TestRerankSetting(std::string_view provider, std::string_view api_key,
                                         std::string_view base_url, std::string_view model);
  ConnectionTestResult TestTextEmbeddingSetting(std::string_view provider, std::string_view api_key,
                                                std::string_view base_url, std::string_view model);
  ConnectionTestResult TestVLEmbeddingSetting(std::string_view provider, std::string_view api_key,
                                              std::string_view base_url, std::string_view model);

 private:
  enum class Slot { kOCR, kRerank, kTextEmbedding, kVLEmbedding };
  void notifyVectorLLMConfigChanged();
  LLMSettingItem buildLLMSettingItem(const foundation::LLMSettings& s, std::string_view default_id) const;
  Result<EmbeddingSettingItem> saveEmbeddingSetting(bool vision, std::string_view provider, std::string_view api_key,
                                                    std::string_view base_url, std::string_view model);
  ConnectionTestResult testSlot(Slot slot, std::string_view provider, std::string_view api_key,
                                std::string_view base_url, std::string_view model);

  ConfigServiceParts parts_;
};

// The service over the kernel's settings service, configuration manager, plugin manager and logger.
std::shared_ptr<ConfigService> NewConfigService(const std::shared_ptr<kernel::Kernel>& k);

}  // namespace pelora::app
