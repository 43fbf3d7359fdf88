/*
 * Answers the page's reads, saves and connection tests of general settings, chat models and the
 * OCR, rerank and embedding slots. Saves check the form first, then store through the settings
 * service or the model manager, and answer items that carry a masked key instead of the stored
 * one. Chat model changes also tell a plugin to reload, after the store has succeeded. Tests fill
 * blank form fields from stored entries and provider tables, then drop a borrowed key that would
 * leave its own endpoint. Either backing service may be absent: reads then answer empty values and
 * saves fail.
 */
#include "app/config_service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "runtime/version.h"
#include "kernel/kernel.h"
#include "plugin/manager.h"
#include "storage/service/config_service_port.h"

namespace pelora::app {
namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kNoManager = "配置管理器未初始化";
constexpr const char* kNoSettings = "配置服务未初始化";
// Shown inside a test result with ok false, unlike the two texts above, which are returned as
// errors.
constexpr std::string_view kEntryMissing = "该模型配置不存在";
constexpr std::string_view kReloadHook = "vector.llm_config";
constexpr std::string_view kReloadBody = R"({"action":"reload"})";
// The provider id for an endpoint typed in by hand. It is not looked up for defaults, so the form
// must supply the address and the model itself.
constexpr std::string_view kCustom = "custom";

// Keys shorter than this show no byte at all: four bytes at each end of a short key would leave
// little of it hidden.
constexpr size_t kMaskShowFrom = 16;

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// False for "" and "custom", the two cases in which no table row may fill a blank address or
// model.
bool IsNamedProvider(std::string_view provider) { return !provider.empty() && provider != kCustom; }

// Falls back to the id, so an entry whose provider has no row in the table still shows something.
template <class Row>
std::string ProviderName(const Row* row, std::string_view id) {
  return row != nullptr ? row->Name : std::string(id);
}

// The base URL and first model of a slot's provider row ("" when the id has no row).
struct RowDefaults {
  // Only compared with null, to tell whether a row was found; it is untyped because the three
  // provider tables have different row types.
  const void* row = nullptr;
  std::string name;
  std::string base_url;
  std::string model;
};

// `slot` is 0 for OCR, 1 for rerank, 2 for text embedding, and anything else means vision
// embedding. testSlot casts its Slot enum to this number, so the enum values have to keep this
// order.
RowDefaults SlotRow(int slot, std::string_view provider) {
  RowDefaults d;
  // The model list is passed apart from the row because the two embedding slots share one table
  // but read different lists, Models and VLModels. An empty list leaves the model blank.
  auto take = [&](const auto* row, const std::vector<std::string>& models) {
    if (row == nullptr) return;
    d.row = row;
    d.name = row->Name;
    d.base_url = row->BaseURL;
    if (!models.empty()) d.model = models.front();
  };
  switch (slot) {
    case 0: {
      const auto* r = foundation::FindOCRProvider(provider);
      if (r != nullptr) take(r, r->Models);
      break;
    }
    case 1: {
      const auto* r = foundation::FindRerankProvider(provider);
      if (r != nullptr) take(r, r->Models);
      break;
    }
    case 2: {
      const auto* r = foundation::FindEmbeddingProvider(provider);
      if (r != nullptr) take(r, r->Models);
      break;
    }
    default: {
      const auto* r = foundation::FindEmbeddingProvider(provider);
      if (r != nullptr) take(r, r->VLModels);
      break;
    }
  }
  if (d.row == nullptr) d.name = std::string(provider);
  return d;
}

// Serves the OCR and both embedding slots, whose stored records have the same fields. Configured
// is always true here because an unset slot is answered as no item at all.
template <class Stored>
ModelSlotItem BuildSlotItem(const Stored& s, int slot) {
  ModelSlotItem v;
  v.Provider = s.Provider;
  v.ProviderName = SlotRow(slot, s.Provider).name;
  v.BaseURL = s.BaseURL;
  v.Model = s.Model;
  v.UpdatedAt = s.UpdatedAt;
  v.HasAPIKey = !s.APIKey.empty();
  v.APIKeyMasked = maskLLMSecret(s.APIKey);
  v.Configured = true;
  return v;
}

// Separate from BuildSlotItem because rerank adds Enabled and TopN. Configured means that a record
// is stored, even when Enabled is false.
RerankSettingItem BuildRerankItem(const foundation::RerankModelSettings& s) {
  RerankSettingItem v;
  v.Enabled = s.Enabled;
  v.Provider = s.Provider;
  v.ProviderName = SlotRow(1, s.Provider).name;
  v.BaseURL = s.BaseURL;
  v.Model = s.Model;
  v.TopN = s.TopN;
  v.UpdatedAt = s.UpdatedAt;
  v.HasAPIKey = !s.APIKey.empty();
  v.APIKeyMasked = maskLLMSecret(s.APIKey);
  v.Configured = true;
  return v;
}

// Whether a request to `url_base` reaches the endpoint `home` (same scheme, host and port).
bool SameEndpoint(std::string_view url_base, std::string_view home) {
  const std::string a = Trim(url_base);
  const std::string b = Trim(home);
  // An empty address matches nothing, not even another empty one, and an address without a
  // readable origin does not match either. In doubt a borrowed key is therefore dropped rather
  // than sent.
  if (a.empty() || b.empty()) return false;
  auto oa = foundation::URLOrigin(a);
  auto ob = foundation::URLOrigin(b);
  return oa && ob && *oa == *ob;
}

// Where a stored chat model's key belongs: its base URL, else its provider row's.
std::string LLMHome(const foundation::LLMSettings& s) {
  // With neither an address nor a provider row the answer is "", which SameEndpoint never matches,
  // so such a key is not lent to a form.
  if (!Trim(s.BaseURL).empty()) return s.BaseURL;
  const auto* row = foundation::FindLLMProvider(s.Provider);
  return row != nullptr ? row->BaseURL : std::string();
}

// Copies the table, so the caller owns its rows.
template <class T>
std::vector<T> Rows(std::span<const T> table) {
  return std::vector<T>(table.begin(), table.end());
}

}  // namespace

// ---- records ----

// The endpoint members an LLM row and a model slot show alike, in this order.
template <class T>
void putEndpoint(OJson& j, const T& v) {
  json::Put(j, "provider", v.Provider);
  json::Put(j, "provider_name", v.ProviderName);
  json::Put(j, "base_url", v.BaseURL);
  json::Put(j, "model", v.Model);
  json::Put(j, "updated_at", v.UpdatedAt);
  json::Put(j, "has_api_key", v.HasAPIKey);
  json::Put(j, "api_key_masked", v.APIKeyMasked);
}

// The JSON type keeps insertion order, so the order of these calls is the order of the members in
// the output.
OJson ToJson(const LLMSettingItem& v) {
  OJson j = OJson::object();
  json::Put(j, "id", v.ID);
  json::Put(j, "name", v.Name);
  putEndpoint(j, v);
  json::Put(j, "is_default", v.IsDefault);
  json::Put(j, "context_input", v.ContextInput);
  json::Put(j, "context_output", v.ContextOutput);
  json::Put(j, "tool_rounds", v.ToolRounds);
  json::Put(j, "vision", v.Vision);
  json::Put(j, "thinking", v.Thinking);
  json::Put(j, "temperature", v.Temperature);
  json::Put(j, "top_p", v.TopP);
  json::Put(j, "top_k", v.TopK);
  return j;
}

OJson ToJson(const ModelSlotItem& v) {
  OJson j = OJson::object();
  putEndpoint(j, v);
  json::Put(j, "configured", v.Configured);
  return j;
}

// Does not use putEndpoint because top_n sits between model and updated_at.
OJson ToJson(const RerankSettingItem& v) {
  OJson j = OJson::object();
  json::Put(j, "enabled", v.Enabled);
  json::Put(j, "provider", v.Provider);
  json::Put(j, "provider_name", v.ProviderName);
  json::Put(j, "base_url", v.BaseURL);
  json::Put(j, "model", v.Model);
  json::Put(j, "top_n", v.TopN);
  json::Put(j, "updated_at", v.UpdatedAt);
  json::Put(j, "has_api_key", v.HasAPIKey);
  json::Put(j, "api_key_masked", v.APIKeyMasked);
  json::Put(j, "configured", v.Configured);
  return j;
}

OJson ToJson(const ConnectionTestResult& v) {
  // A missing entry is reported as a failed test, not as an error, so the page handles it like any
  // other test result. Probe was never filled in this case and is not read.
  if (v.EntryMissing) {
    OJson j = OJson::object();
    json::Put(j, "ok", false);
    json::Put(j, "error", kEntryMissing);
    return j;
  }
  return assistant::ToJson(v.Probe);
}

// ---- shared checks ----

Status validateLLMForm(std::string_view provider, std::string_view base_url, std::string_view model) {
  // A table provider needs nothing more, since its row can supply the address and model; only
  // "custom" goes on to the checks below. With "custom" and a blank address the address message
  // comes first, even if the model is blank too.
  const std::string p = Trim(provider);
  if (p.empty()) return Fail("请选择模型服务商");
  if (p != kCustom) return Ok();
  if (Trim(base_url).empty()) return Fail("自定义服务商需要填写 API 地址");
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    return Fail("API 地址需以 http:// 或 https:// 开头");
  }
  if (Trim(model).empty()) return Fail("自定义服务商需要填写模型 ID");
  return Ok();
}

// Counts bytes after trimming. The 16-byte "abcd12345678wxyz" becomes "abcd****wxyz", a 15-byte
// key becomes "****", and a blank key stays "", so the page can tell no key from a hidden one. The
// four stars do not reveal the length.
std::string maskLLMSecret(std::string_view key) {
  const std::string_view k = text::TrimSpace(key);
  if (k.empty()) return "";
  if (k.size() < kMaskShowFrom) return "****";
  return std::string(k.substr(0, 4)) + "****" + std::string(k.substr(k.size() - 4));
}

// ---- the service ----

ConfigService::ConfigService(ConfigServiceParts parts) : parts_(std::move(parts)) {}

std::string ConfigService::GetVersion() { return std::string(foundation::kAppVersion); }

// A missing settings service and a failed read both answer null, so the page cannot tell them from
// a stored null. Set does report both failures.
Result<OJson> ConfigService::Get(std::string_view key) {
  if (!parts_.settings) return OJson(nullptr);
  auto v = parts_.settings->Get(key);
  if (!v) return OJson(nullptr);  // a read never fails towards the page
  return v;
}

Status ConfigService::Set(std::string_view key, const nlohmann::json& value) {
  if (!parts_.settings) return Fail(kNoSettings);
  return parts_.settings->Set(key, value);
}

bool ConfigService::GetHeatEnabled() { return parts_.settings && parts_.settings->GetHeatEnabled(); }

Status ConfigService::SetHeatEnabled(bool enabled) {
  if (!parts_.settings) return Fail(kNoSettings);
  return parts_.settings->SetHeatEnabled(enabled);
}

// ---- chat models ----

void ConfigService::notifyVectorLLMConfigChanged() {
  // Called only after a chat model, the default or the failover switch was stored; saving an OCR,
  // rerank or embedding slot does not call it. Without a hook function the change simply stands.
  if (!parts_.hooks) return;
  // The plugin host bounds the call itself; its failure is its own business, never the change's.
  std::optional<std::string> reply = parts_.hooks(Context::Background(), kReloadHook, kReloadBody);
  // An absent or empty reply means that nobody confirmed the reload, so nothing is logged and the
  // caller is not told.
  if (reply && !reply->empty() && parts_.logger) {
    parts_.logger->Info("[ConfigService] 已通知墨渊阁按最新大模型配置重建 LLM 客户端");
  }
}

// The default id is passed in, so a list asks the manager for it once rather than once per row.
LLMSettingItem ConfigService::buildLLMSettingItem(const foundation::LLMSettings& s,
                                                  std::string_view default_id) const {
  LLMSettingItem v;
  v.ID = s.ID;
  v.Name = s.Name;
  v.Provider = s.Provider;
  v.ProviderName = ProviderName(foundation::FindLLMProvider(s.Provider), s.Provider);
  v.BaseURL = s.BaseURL;
  v.Model = s.Model;
  v.UpdatedAt = s.UpdatedAt;
  v.IsDefault = s.ID == default_id;
  // HasAPIKey looks at the stored text untrimmed, while the mask trims it, so the page gets the
  // flag and the mask but never the key itself.
  if (!s.APIKey.empty()) {
    v.HasAPIKey = true;
    v.APIKeyMasked = maskLLMSecret(s.APIKey);
  }
  v.ContextInput = s.ContextInput;
  v.ContextOutput = s.ContextOutput;
  v.ToolRounds = s.ToolRounds;
  v.Vision = s.Vision;
  v.Thinking = s.Thinking;
  v.Temperature = s.Temperature;
  v.TopP = s.TopP;
  v.TopK = s.TopK;
  return v;
}

std::vector<foundation::LLMProviderInfo> ConfigService::GetLLMProviders() { return Rows(foundation::LLMProviders()); }

std::vector<LLMSettingItem> ConfigService::ListLLMSettings() {
  std::vector<LLMSettingItem> out;
  if (!parts_.models) return out;
  const std::string default_id = parts_.models->GetDefaultLLMID();
  for (const auto& s : parts_.models->GetLLMConfigs()) out.push_back(buildLLMSettingItem(s, default_id));
  return out;
}

Result<LLMSettingItem> ConfigService::SaveLLMSetting(std::string_view id, std::string_view name,
                                                     std::string_view provider, std::string_view api_key,
                                                     std::string_view base_url, std::string_view model,
                                                     const foundation::LLMAdvancedParams& advanced) {
  // The form is checked before the manager, so a bad form gets its own message even when no
  // manager exists.
  TRY(validateLLMForm(provider, base_url, model));
  if (!parts_.models) return Fail(kNoManager);
  foundation::LLMSettings saved =
      TRY(parts_.models->SaveLLMConfig(id, name, provider, api_key, base_url, model, advanced));
  // The default is asked for after the save, so the item shows the state the save left behind.
  LLMSettingItem item = buildLLMSettingItem(saved, parts_.models->GetDefaultLLMID());
  // Runs only when the save succeeded, because TRY has already returned on failure; the plugin is
  // thus asked to reload stored data. The same order holds for delete, default and failover.
  notifyVectorLLMConfigChanged();
  return item;
}

Status ConfigService::DeleteLLMSetting(std::string_view id) {
  if (!parts_.models) return Fail(kNoManager);
  TRY(parts_.models->DeleteLLMConfig(id));
  notifyVectorLLMConfigChanged();
  return Ok();
}

Status ConfigService::SetDefaultLLMSetting(std::string_view id) {
  if (!parts_.models) return Fail(kNoManager);
  TRY(parts_.models->SetDefaultLLMConfig(id));
  notifyVectorLLMConfigChanged();
  return Ok();
}

bool ConfigService::GetAutoFailoverLLM() { return parts_.models && parts_.models->GetAutoFailoverLLM(); }

Status ConfigService::SetAutoFailoverLLM(bool enabled) {
  if (!parts_.models) return Fail(kNoManager);
  TRY(parts_.models->SetAutoFailoverLLM(enabled));
  notifyVectorLLMConfigChanged();
  return Ok();
}

// ---- OCR, rerank and embedding slots ----

std::vector<foundation::OCRProviderInfo> ConfigService::GetOCRProviders() { return Rows(foundation::OCRProviders()); }

// An empty answer stands both for no manager and for a slot that was never stored.
std::optional<OCRSettingItem> ConfigService::GetOCRSetting() {
  if (!parts_.models) return std::nullopt;
  auto s = parts_.models->GetOCRModel();
  if (!s) return std::nullopt;
  return BuildSlotItem(*s, 0);
}

Result<OCRSettingItem> ConfigService::SaveOCRSetting(std::string_view provider, std::string_view api_key,
                                                     std::string_view base_url, std::string_view model) {
  TRY(validateLLMForm(provider, base_url, model));
  if (!parts_.models) return Fail(kNoManager);
  auto saved = TRY(parts_.models->SaveOCRModel(provider, api_key, base_url, model));
  return BuildSlotItem(saved, 0);
}

std::vector<foundation::RerankProviderInfo> ConfigService::GetRerankProviders() {
  return Rows(foundation::RerankProviders());
}

std::optional<RerankSettingItem> ConfigService::GetRerankSetting() {
  if (!parts_.models) return std::nullopt;
  auto s = parts_.models->GetRerankModel();
  if (!s) return std::nullopt;
  return BuildRerankItem(*s);
}

Result<RerankSettingItem> ConfigService::SaveRerankSetting(bool enabled, std::string_view provider,
                                                           std::string_view api_key, std::string_view base_url,
                                                           std::string_view model, int64_t top_n) {
  if (Trim(provider).empty()) return Fail("请选择重排服务商");
  // A disabled reranker may be stored half filled: "custom" without an address is accepted with
  // enabled false and refused with enabled true. Only the provider is required either way.
  if (enabled) TRY(validateLLMForm(provider, base_url, model));
  if (!parts_.models) return Fail(kNoManager);
  auto saved = TRY(parts_.models->SaveRerankModel(enabled, provider, api_key, base_url, model, top_n));
  return BuildRerankItem(saved);
}

std::vector<foundation::EmbeddingProviderInfo> ConfigService::GetEmbeddingProviders() {
  return Rows(foundation::EmbeddingProviders());
}

std::optional<EmbeddingSettingItem> ConfigService::GetTextEmbeddingSetting() {
  if (!parts_.models) return std::nullopt;
  auto s = parts_.models->GetTextEmbeddingModel();
  if (!s) return std::nullopt;
  return BuildSlotItem(*s, 2);
}

std::optional<EmbeddingSettingItem> ConfigService::GetVLEmbeddingSetting() {
  if (!parts_.models) return std::nullopt;
  auto s = parts_.models->GetVLEmbeddingModel();
  if (!s) return std::nullopt;
  return BuildSlotItem(*s, 3);
}

// Both embedding saves share this path; `vision` picks the store and the matching slot number, 3
// or 2, which in turn picks the provider lookup.
Result<EmbeddingSettingItem> ConfigService::saveEmbeddingSetting(bool vision, std::string_view provider,
                                                                 std::string_view api_key, std::string_view base_url,
                                                                 std::string_view model) {
  TRY(validateLLMForm(provider, base_url, model));
  if (!parts_.models) return Fail(kNoManager);
  auto saved = vision ? parts_.models->SaveVLEmbeddingModel(provider, api_key, base_url, model)
                      : parts_.models->SaveTextEmbeddingModel(provider, api_key, base_url, model);
  if (!saved) return Fail(saved.error());
  return BuildSlotItem(*saved, vision ? 3 : 2);
}

Result<EmbeddingSettingItem> ConfigService::SaveTextEmbeddingSetting(std::string_view provider,
                                                                     std::string_view api_key,
                                                                     std::string_view base_url,
                                                                     std::string_view model) {
  return saveEmbeddingSetting(false, provider, api_key, base_url, model);
}

Result<EmbeddingSettingItem> ConfigService::SaveVLEmbeddingSetting(std::string_view provider, std::string_view api_key,
                                                                   std::string_view base_url, std::string_view model) {
  return saveEmbeddingSetting(true, provider, api_key, base_url, model);
}

// ---- connection tests ----

ConnectionTestResult ConfigService::TestLLMSettings(std::string_view id_in, std::string_view provider_in,
                                                    std::string_view key_in, std::string_view base_in,
                                                    std::string_view model_in) {
  const std::string id = Trim(id_in);
  const std::string provider = Trim(provider_in);
  std::string key = Trim(key_in);
  std::string base = Trim(base_in);
  std::string model = Trim(model_in);
  ConnectionTestResult out;

  // Fills blanks only, so whatever the form or entry already holds wins over the provider table.
  auto fill_from_row = [&](std::string_view p) {
    if (!IsNamedProvider(p)) return;
    const auto* row = foundation::FindLLMProvider(p);
    if (row == nullptr) return;
    if (base.empty()) base = row->BaseURL;
    if (model.empty() && !row->Models.empty()) model = row->Models.front();
  };

  // An id with every other field blank means testing the stored entry as it is. Key and address
  // then come from the same entry, so no endpoint comparison is needed. Without a manager the
  // entry counts as missing.
  if (!id.empty() && provider.empty() && key.empty() && base.empty() && model.empty()) {
    std::optional<foundation::LLMSettings> entry;
    if (parts_.models) entry = parts_.models->GetLLMConfig(id);
    if (!entry) {
      out.EntryMissing = true;
      return out;
    }
    key = Trim(entry->APIKey);
    base = Trim(entry->BaseURL);
    model = Trim(entry->Model);
    fill_from_row(entry->Provider);
    out.Probe = assistant::TestLLMConnectivity(base, key, model, parts_.probe);
    return out;
  }

  // The chosen provider fills its address before anything is borrowed. Say entry A is edited to
  // provider B with key and address blank: the address becomes B's, A's key is borrowed with A's
  // home, the origins differ, and the test runs without a key.
  fill_from_row(provider);
  // A stored key may only travel to the endpoint it was saved for.
  std::optional<std::string> key_home;
  // Key and home are set together, so the later check always concerns the entry that supplied the
  // key. A typed key stops all borrowing, including that of address and model.
  auto borrow = [&](const std::optional<foundation::LLMSettings>& entry) {
    if (!entry || !key.empty()) return;
    if (base.empty()) base = Trim(entry->BaseURL);
    if (model.empty()) model = Trim(entry->Model);
    key = Trim(entry->APIKey);
    key_home = LLMHome(*entry);
  };
  if (key.empty() && !id.empty() && parts_.models) borrow(parts_.models->GetLLMConfig(id));
  // Tried when the entry named by the id gave no key. Its key then replaces the blank one along
  // with its home, while an address already filled stays and decides whether the key may be used.
  if (key.empty() && parts_.models) borrow(parts_.models->GetDefaultLLMConfig());
  // Must come after the last change to `base`. A typed key leaves key_home unset and is sent
  // wherever the form points.
  if (key_home && !SameEndpoint(base, *key_home)) key.clear();
  out.Probe = assistant::TestLLMConnectivity(base, key, model, parts_.probe);
  return out;
}

ConnectionTestResult ConfigService::testSlot(Slot slot, std::string_view provider_in, std::string_view key_in,
                                             std::string_view base_in, std::string_view model_in) {
  const std::string provider = Trim(provider_in);
  std::string key = Trim(key_in);
  std::string base = Trim(base_in);
  std::string model = Trim(model_in);
  const int slot_index = static_cast<int>(slot);
  int64_t top_n = 0;
  std::optional<std::string> key_home;

  // The stored slot is read only if a field is blank. A full form leaves top_n at 0, even for
  // rerank.
  if (key.empty() || base.empty() || model.empty()) {
    struct Stored {
      std::string provider, key, base, model;
      int64_t top_n = 0;
    };
    std::optional<Stored> stored;
    if (parts_.models) {
      auto take = [&](const auto& s) { stored = Stored{s.Provider, s.APIKey, s.BaseURL, s.Model}; };
      switch (slot) {
        case Slot::kOCR:
          if (auto s = parts_.models->GetOCRModel()) take(*s);
          break;
        case Slot::kRerank:
          if (auto s = parts_.models->GetRerankModel()) {
            take(*s);
            // Set after `take`, which builds a new record with top_n 0 and would wipe an earlier
            // value.
            stored->top_n = s->TopN;
          }
          break;
        case Slot::kTextEmbedding:
          if (auto s = parts_.models->GetTextEmbeddingModel()) take(*s);
          break;
        case Slot::kVLEmbedding:
          if (auto s = parts_.models->GetVLEmbeddingModel()) take(*s);
          break;
      }
    }
    if (stored) {
      if (key.empty()) {
        // Only a key taken from the store gets a home: the stored address or, if that is blank,
        // the address in the stored provider's row.
        key = Trim(stored->key);
        key_home = !Trim(stored->base).empty() ? stored->base : SlotRow(slot_index, stored->provider).base_url;
      }
      // Unlike the chat model test, a typed key does not stop address and model from being filled
      // from the store, and the store comes before the provider table here.
      if (base.empty()) base = Trim(stored->base);
      if (model.empty()) model = Trim(stored->model);
      top_n = stored->top_n;
    }
  }
  // Uses the provider chosen in the form, not the stored one, for fields that are still blank. If
  // the stored address was blank and the providers differ, this can point to another endpoint, and
  // the check below then drops the stored key.
  if (IsNamedProvider(provider)) {
    RowDefaults row = SlotRow(slot_index, provider);
    if (row.row != nullptr) {
      if (base.empty()) base = row.base_url;
      if (model.empty()) model = row.model;
    }
  }
  if (key_home && !SameEndpoint(base, *key_home)) key.clear();

  ConnectionTestResult out;
  switch (slot) {
    case Slot::kOCR:
      out.Probe = assistant::TestVisionConnectivity(base, key, model, parts_.probe);
      break;
    case Slot::kRerank:
      out.Probe = assistant::TestRerankConnectivity(base, key, model, top_n, parts_.probe);
      break;
    // Both embedding slots use the same probe; they differ only in the stored record and the
    // default model picked above.
    case Slot::kTextEmbedding:
    case Slot::kVLEmbedding:
      out.Probe = assistant::TestEmbeddingsConnectivity(base, key, model, parts_.probe);
      break;
  }
  return out;
}

ConnectionTestResult ConfigService::TestOCRSetting(std::string_view provider, std::string_view api_key,
                                                   std::string_view base_url, std::string_view model) {
  return testSlot(Slot::kOCR, provider, api_key, base_url, model);
}

ConnectionTestResult ConfigService::TestRerankSetting(std::string_view provider, std::string_view api_key,
                                                      std::string_view base_url, std::string_view model) {
  return testSlot(Slot::kRerank, provider, api_key, base_url, model);
}

ConnectionTestResult ConfigService::TestTextEmbeddingSetting(std::string_view provider, std::string_view api_key,
                                                             std::string_view base_url, std::string_view model) {
  return testSlot(Slot::kTextEmbedding, provider, api_key, base_url, model);
}

ConnectionTestResult ConfigService::TestVLEmbeddingSetting(std::string_view provider, std::string_view api_key,
                                                           std::string_view base_url, std::string_view model) {
  return testSlot(Slot::kVLEmbedding, provider, api_key, base_url, model);
}

// ---- over the kernel ----

std::shared_ptr<ConfigService> NewConfigService(const std::shared_ptr<kernel::Kernel>& k) {
  // A null kernel gives a usable service with every part empty, whose reads answer empty values
  // and whose saves fail with a message.
  ConfigServiceParts parts;
  if (k) {
    parts.settings = k->GetConfigService();
    parts.models = k->GetAppConfigManager();
    parts.logger = k->GetLogger();
    // Holds the kernel weakly, so this callback does not keep it alive. The plugin manager is
    // looked up on each call, so one that appears later is found; once either is gone the answer
    // is empty and the notification is skipped.
    parts.hooks = [weak = std::weak_ptr<kernel::Kernel>(k)](const Context& ctx, std::string_view event,
                                                            std::string_view body) -> std::optional<std::string> {
      auto kernel = weak.lock();
      auto pm = kernel ? kernel->GetPluginManager() : nullptr;
      if (!pm) return std::nullopt;
      return pm->TriggerHookContext(ctx, event, body);
    };
  }
  return std::make_shared<ConfigService>(std::move(parts));
}

}  // namespace pelora::app
