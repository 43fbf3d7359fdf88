#include "foundation/config/app_config.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

#ifndef PELORA_MARKETPLACE_KEY_FINGERPRINT
#define PELORA_MARKETPLACE_KEY_FINGERPRINT ""
#endif
const std::string_view kDefaultMarketplaceKeyFingerprint = PELORA_MARKETPLACE_KEY_FINGERPRINT;
#ifndef PELORA_UPDATE_PUBLIC_KEY
#define PELORA_UPDATE_PUBLIC_KEY ""
#endif
const std::string_view kDefaultUpdatePublicKey = PELORA_UPDATE_PUBLIC_KEY;

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

namespace {

// A map member: missing or null reads as empty; anything but an object is an error.
template <class V, class ReadValue>
Status ReadMap(const nlohmann::json& j, std::string_view key, std::string_view record, std::map<std::string, V>* out,
               ReadValue read_value) {
  out->clear();
  if (!j.is_object()) return Ok();
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) {
    return Failf("json: cannot unmarshal {} into {}.{} of type map", it->type_name(), record, key);
  }
  for (auto& [k, v] : it->items()) {
    V value{};
    if (!v.is_null()) TRY(read_value(v, &value));
    (*out)[k] = std::move(value);
  }
  return Ok();
}

Status ReadKeySet(const nlohmann::json& j, APIKeySet* out) {
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into APIKeySet", j.type_name());
  for (auto& [k, v] : j.items()) {
    if (v.is_null()) {
      (*out)[k] = "";
    } else if (v.is_string()) {
      (*out)[k] = v.get<std::string>();
    } else {
      return Failf("json: cannot unmarshal {} into APIKeySet value of type string", v.type_name());
    }
  }
  return Ok();
}

}  // namespace

AppConfig newDefaultConfig() {
  AppConfig c;
  c.Version = 1;
  c.Migrated = false;
  c.MarketplaceURL = std::string(kDefaultMarketplaceURL);
  return c;
}

ordered_json ToJson(const PluginEntry& r) {
  ordered_json j = ordered_json::object();
  Put(j, "enabled", r.Enabled);
  Put(j, "version", r.Version);
  Put(j, "installed_at", r.InstalledAt);
  Put(j, "plugin_dir", r.PluginDir);
  Put(j, "status", r.Status);
  if (r.Resident) Put(j, "resident", *r.Resident);
  return j;
}

Status FromJson(const nlohmann::json& j, PluginEntry* out) {
  FieldReader f(j, "PluginEntry");
  f.Read("enabled", out->Enabled);
  f.Read("version", out->Version);
  f.Read("installed_at", out->InstalledAt);
  f.Read("plugin_dir", out->PluginDir);
  f.Read("status", out->Status);
  TRY(f.Finish());
  out->Resident.reset();
  if (j.is_object()) {
    auto it = j.find("resident");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        return Failf("json: cannot unmarshal {} into PluginEntry.resident of type bool", it->type_name());
      }
      out->Resident = it->get<bool>();
    }
  }
  return Ok();
}

ordered_json ToJson(const StoreAuth& r) {
  ordered_json j = ordered_json::object();
  Put(j, "username", r.Username);
  Put(j, "token", r.Token);
  Put(j, "logged_at", r.LoggedAt);
  return j;
}

Status FromJson(const nlohmann::json& j, StoreAuth* out) {
  FieldReader f(j, "StoreAuth");
  f.Read("username", out->Username);
  f.Read("token", out->Token);
  f.Read("logged_at", out->LoggedAt);
  return f.Finish();
}

ordered_json ToJson(const LLMAdvancedParams& r) {
  ordered_json j = ordered_json::object();
  Put(j, "context_input", r.ContextInput);
  Put(j, "context_output", r.ContextOutput);
  Put(j, "tool_rounds", r.ToolRounds);
  Put(j, "vision", r.Vision);
  Put(j, "thinking", r.Thinking);
  Put(j, "temperature", r.Temperature);
  Put(j, "top_p", r.TopP);
  Put(j, "top_k", r.TopK);
  return j;
}

Status FromJson(const nlohmann::json& j, LLMAdvancedParams* out) {
  FieldReader f(j, "LLMAdvancedParams");
  f.Read("context_input", out->ContextInput);
  f.Read("context_output", out->ContextOutput);
  f.Read("tool_rounds", out->ToolRounds);
  f.Read("vision", out->Vision);
  f.Read("thinking", out->Thinking);
  f.Read("temperature", out->Temperature);
  f.Read("top_p", out->TopP);
  f.Read("top_k", out->TopK);
  return f.Finish();
}

ordered_json ToJson(const LLMSettings& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  Put(j, "name", r.Name);
  Put(j, "provider", r.Provider);
  Put(j, "api_key", r.APIKey);
  PutOmitEmpty(j, "base_url", r.BaseURL);
  PutOmitEmpty(j, "model", r.Model);
  PutOmitEmpty(j, "updated_at", r.UpdatedAt);
  PutOmitEmpty(j, "context_input", r.ContextInput);
  PutOmitEmpty(j, "context_output", r.ContextOutput);
  PutOmitEmpty(j, "tool_rounds", r.ToolRounds);
  PutOmitEmpty(j, "vision", r.Vision);
  PutOmitEmpty(j, "thinking", r.Thinking);
  PutOmitEmpty(j, "temperature", r.Temperature);
  PutOmitEmpty(j, "top_p", r.TopP);
  PutOmitEmpty(j, "top_k", r.TopK);
  return j;
}

Status FromJson(const nlohmann::json& j, LLMSettings* out) {
  FieldReader f(j, "LLMSettings");
  f.Read("id", out->ID);
  f.Read("name", out->Name);
  f.Read("provider", out->Provider);
  f.Read("api_key", out->APIKey);
  f.Read("base_url", out->BaseURL);
  f.Read("model", out->Model);
  f.Read("updated_at", out->UpdatedAt);
  f.Read("context_input", out->ContextInput);
  f.Read("context_output", out->ContextOutput);
  f.Read("tool_rounds", out->ToolRounds);
  f.Read("vision", out->Vision);
  f.Read("thinking", out->Thinking);
  f.Read("temperature", out->Temperature);
  f.Read("top_p", out->TopP);
  f.Read("top_k", out->TopK);
  return f.Finish();
}

namespace {

template <class T>
ordered_json SlotToJson(const T& r) {
  ordered_json j = ordered_json::object();
  Put(j, "provider", r.Provider);
  Put(j, "api_key", r.APIKey);
  PutOmitEmpty(j, "base_url", r.BaseURL);
  PutOmitEmpty(j, "model", r.Model);
  PutOmitEmpty(j, "updated_at", r.UpdatedAt);
  return j;
}

template <class T>
Status SlotFromJson(const nlohmann::json& j, std::string_view record, T* out) {
  FieldReader f(j, record);
  f.Read("provider", out->Provider);
  f.Read("api_key", out->APIKey);
  f.Read("base_url", out->BaseURL);
  f.Read("model", out->Model);
  f.Read("updated_at", out->UpdatedAt);
  return f.Finish();
}

}  // namespace

ordered_json ToJson(const OCRModelSettings& r) { return SlotToJson(r); }
Status FromJson(const nlohmann::json& j, OCRModelSettings* out) { return SlotFromJson(j, "OCRModelSettings", out); }
ordered_json ToJson(const EmbeddingModelSettings& r) { return SlotToJson(r); }
Status FromJson(const nlohmann::json& j, EmbeddingModelSettings* out) {
  return SlotFromJson(j, "EmbeddingModelSettings", out);
}

ordered_json ToJson(const RerankModelSettings& r) {
  ordered_json j = ordered_json::object();
  Put(j, "enabled", r.Enabled);
  Put(j, "provider", r.Provider);
  Put(j, "api_key", r.APIKey);
  PutOmitEmpty(j, "base_url", r.BaseURL);
  PutOmitEmpty(j, "model", r.Model);
  PutOmitEmpty(j, "top_n", r.TopN);
  PutOmitEmpty(j, "updated_at", r.UpdatedAt);
  return j;
}

Status FromJson(const nlohmann::json& j, RerankModelSettings* out) {
  FieldReader f(j, "RerankModelSettings");
  f.Read("enabled", out->Enabled);
  f.Read("provider", out->Provider);
  f.Read("api_key", out->APIKey);
  f.Read("base_url", out->BaseURL);
  f.Read("model", out->Model);
  f.Read("top_n", out->TopN);
  f.Read("updated_at", out->UpdatedAt);
  return f.Finish();
}

ordered_json ToJson(const AppConfig& r) {
  ordered_json j = ordered_json::object();
  Put(j, "version", r.Version);
  Put(j, "migrated", r.Migrated);
  Put(j, "marketplace_url", r.MarketplaceURL);
  PutOmitEmpty(j, "marketplace_key_fingerprint", r.MarketplaceKeyFingerprint);
  PutOmitEmpty(j, "update_public_key", r.UpdatePublicKey);
  json::PutRecordOmitEmpty(j, "marketplace_store", r.MarketplaceStore);
  ordered_json plugins = ordered_json::object();
  for (const auto& [id, entry] : r.Plugins) plugins[id] = ToJson(entry);
  json::PutValue(j, "plugins", std::move(plugins));
  ordered_json keys = ordered_json::object();
  for (const auto& [id, set] : r.APIKeys) {
    ordered_json s = ordered_json::object();
    for (const auto& [name, value] : set) s[name] = value;
    keys[id] = std::move(s);
  }
  json::PutValue(j, "api_keys", std::move(keys));
  json::PutListOmitEmpty(j, "llms", r.LLMs);
  PutOmitEmpty(j, "default_llm_id", r.DefaultLLMID);
  PutOmitEmpty(j, "auto_failover_llm", r.AutoFailoverLLM);
  json::PutRecordOmitEmpty(j, "llm", r.LLM);
  json::PutRecordOmitEmpty(j, "ocr_model", r.OCRModel);
  json::PutRecordOmitEmpty(j, "rerank_model", r.RerankModel);
  json::PutRecordOmitEmpty(j, "text_embedding_model", r.TextEmbeddingModel);
  json::PutRecordOmitEmpty(j, "vl_embedding_model", r.VLEmbeddingModel);
  return j;
}

Status FromJson(const nlohmann::json& j, AppConfig* out) {
  FieldReader f(j, "AppConfig");
  f.Read("version", out->Version);
  f.Read("migrated", out->Migrated);
  f.Read("marketplace_url", out->MarketplaceURL);
  f.Read("marketplace_key_fingerprint", out->MarketplaceKeyFingerprint);
  f.Read("update_public_key", out->UpdatePublicKey);
  f.ReadRecord("marketplace_store", out->MarketplaceStore);
  f.ReadList("llms", out->LLMs);
  f.Read("default_llm_id", out->DefaultLLMID);
  f.Read("auto_failover_llm", out->AutoFailoverLLM);
  f.ReadRecord("llm", out->LLM);
  f.ReadRecord("ocr_model", out->OCRModel);
  f.ReadRecord("rerank_model", out->RerankModel);
  f.ReadRecord("text_embedding_model", out->TextEmbeddingModel);
  f.ReadRecord("vl_embedding_model", out->VLEmbeddingModel);
  TRY(f.Finish());
  TRY(ReadMap(j, "plugins", "AppConfig", &out->Plugins,
              [](const nlohmann::json& v, PluginEntry* e) { return FromJson(v, e); }));
  TRY(ReadMap(j, "api_keys", "AppConfig", &out->APIKeys, ReadKeySet));
  return Ok();
}

std::string EncodeAppConfig(const AppConfig& doc) { return json::DumpIndent(ToJson(doc), "  "); }

Result<AppConfig> DecodeAppConfig(std::string_view bytes) {
  auto parsed = TRY(json::Parse(bytes));
  AppConfig doc;
  if (!parsed.is_null() && !parsed.is_object()) {
    return Failf("json: cannot unmarshal {} into AppConfig", parsed.type_name());
  }
  TRY(FromJson(parsed, &doc));
  return doc;
}

}  // namespace pelora::foundation
