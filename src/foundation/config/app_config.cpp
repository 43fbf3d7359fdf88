/*
 * Converts the application's configuration, with its nested records, to and from JSON text. Most
 * records have one field list that is run with a writer or a reader, so member names and their
 * order are stated once for both directions. What the lists do not carry, the optional "resident"
 * flag and the two maps, is coded by hand beside them. Encoding builds the ordered JSON and
 * indents it; decoding parses, checks the outer shape and fills a fresh record. The first error
 * returned through TRY ends a decode.
 */
#include "foundation/config/app_config.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"

namespace pelora::foundation {

#ifndef PELORA_MARKETPLACE_KEY_FINGERPRINT
// A build may define this as a string literal; the guard lets the file compile when it does not.
#define PELORA_MARKETPLACE_KEY_FINGERPRINT ""
#endif
// The view points at a string literal, which lives as long as the program, so it cannot dangle.
const std::string_view kDefaultMarketplaceKeyFingerprint = PELORA_MARKETPLACE_KEY_FINGERPRINT;
#ifndef PELORA_UPDATE_PUBLIC_KEY
#define PELORA_UPDATE_PUBLIC_KEY ""
#endif
const std::string_view kDefaultUpdatePublicKey = PELORA_UPDATE_PUBLIC_KEY;

using json::Put;
using nlohmann::ordered_json;

namespace {

// A map member: missing or null reads as empty; anything but an object is an error.
template <class V, class ReadValue>
Status ReadMap(const nlohmann::json& j, std::string_view key, std::string_view record, std::map<std::string, V>* out,
               ReadValue read_value) {
  // Cleared before anything else, so a record that is read into twice keeps no entries from the
  // first time.
  out->clear();
  // The shape of the enclosing value is not this function's concern: DecodeAppConfig has rejected
  // anything but an object or null by then.
  if (!j.is_object()) return Ok();
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) {
    return Fail(json::MismatchError(record, key, "an object", *it));
  }
  for (auto& [k, v] : it->items()) {
    V value{};
    // A null entry is kept with default values: {"plugins": {"a": null}} yields a plugin "a"
    // holding a default PluginEntry. A bad entry returns from here, leaving the ones read before
    // it in the map.
    if (!v.is_null()) TRY(read_value(v, &value));
    (*out)[k] = std::move(value);
  }
  return Ok();
}

// Adds to the set without clearing it, which works because ReadMap passes a new one for each
// entry. A null key value is kept under its name as ""; a number or other type fails with that
// name in the error.
Status ReadKeySet(const nlohmann::json& j, APIKeySet* out) {
  if (!j.is_object()) return Fail(json::MismatchError("APIKeySet", "", "an object", j));
  for (auto& [k, v] : j.items()) {
    if (v.is_null()) {
      (*out)[k] = "";
    } else if (v.is_string()) {
      (*out)[k] = v.get<std::string>();
    } else {
      return Fail(json::MismatchError("APIKeySet", k, "a string", v));
    }
  }
  return Ok();
}

}  // namespace

// Sets only what is listed here; the other members keep the defaults of AppConfig. DecodeAppConfig
// starts from a plain AppConfig, not from this one.
AppConfig newDefaultConfig() {
  AppConfig c;
  c.Version = 1;
  c.Migrated = false;
  c.MarketplaceURL = std::string(kDefaultMarketplaceURL);
  return c;
}

// Each record's members, in file order, serve both directions (fields.h).

constexpr auto kPluginEntryFields = [](auto& v, auto& r) {
  // Here v is the writer or the reader, and r the record, const when writing. The quoted names are
  // the file format, so renaming one changes what existing files mean.
  v.Field("enabled", r.Enabled);
  v.Field("version", r.Version);
  v.Field("installed_at", r.InstalledAt);
  v.Field("plugin_dir", r.PluginDir);
  v.Field("status", r.Status);
};

ordered_json ToJson(const PluginEntry& r) {
  ordered_json j = fields::Write(r, kPluginEntryFields);
  // The flag has three states: unset leaves the member out, while true and false are both written.
  // It follows the listed members.
  if (r.Resident) Put(j, "resident", *r.Resident);
  return j;
}

Status FromJson(const nlohmann::json& j, PluginEntry* out) {
  TRY(fields::Read(j, "PluginEntry", *out, kPluginEntryFields));
  // Reset first, so that a missing or null "resident" reads as unset even when the record held a
  // value before.
  out->Resident.reset();
  if (j.is_object()) {
    auto it = j.find("resident");
    if (it != j.end() && !it->is_null()) {
      // Only a JSON boolean is accepted: the string "true" or the number 1 is an error, not a
      // conversion.
      if (!it->is_boolean()) {
        return Fail(json::MismatchError("PluginEntry", "resident", "true or false", *it));
      }
      out->Resident = it->get<bool>();
    }
  }
  return Ok();
}

constexpr auto kStoreAuthFields = [](auto& v, auto& r) {
  v.Field("username", r.Username);
  v.Field("token", r.Token);
  v.Field("logged_at", r.LoggedAt);
};

ordered_json ToJson(const StoreAuth& r) { return fields::Write(r, kStoreAuthFields); }
Status FromJson(const nlohmann::json& j, StoreAuth* out) { return fields::Read(j, "StoreAuth", *out, kStoreAuthFields); }

// Uses Field throughout, where kLLMSettingsFields uses FieldOmitEmpty for members of the same
// names.
constexpr auto kLLMAdvancedParamsFields = [](auto& v, auto& r) {
  v.Field("context_input", r.ContextInput);
  v.Field("context_output", r.ContextOutput);
  v.Field("tool_rounds", r.ToolRounds);
  v.Field("vision", r.Vision);
  v.Field("thinking", r.Thinking);
  v.Field("temperature", r.Temperature);
  v.Field("top_p", r.TopP);
  v.Field("top_k", r.TopK);
};

ordered_json ToJson(const LLMAdvancedParams& r) { return fields::Write(r, kLLMAdvancedParamsFields); }
Status FromJson(const nlohmann::json& j, LLMAdvancedParams* out) {
  return fields::Read(j, "LLMAdvancedParams", *out, kLLMAdvancedParamsFields);
}

// The first four members are always written; the remaining ones are left out when empty.
constexpr auto kLLMSettingsFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.Field("name", r.Name);
  v.Field("provider", r.Provider);
  v.Field("api_key", r.APIKey);
  v.FieldOmitEmpty("base_url", r.BaseURL);
  v.FieldOmitEmpty("model", r.Model);
  v.FieldOmitEmpty("updated_at", r.UpdatedAt);
  v.FieldOmitEmpty("context_input", r.ContextInput);
  v.FieldOmitEmpty("context_output", r.ContextOutput);
  v.FieldOmitEmpty("tool_rounds", r.ToolRounds);
  v.FieldOmitEmpty("vision", r.Vision);
  v.FieldOmitEmpty("thinking", r.Thinking);
  v.FieldOmitEmpty("temperature", r.Temperature);
  v.FieldOmitEmpty("top_p", r.TopP);
  v.FieldOmitEmpty("top_k", r.TopK);
};

ordered_json ToJson(const LLMSettings& r) { return fields::Write(r, kLLMSettingsFields); }
Status FromJson(const nlohmann::json& j, LLMSettings* out) {
  return fields::Read(j, "LLMSettings", *out, kLLMSettingsFields);
}

// The OCR and embedding slots.
constexpr auto kModelSlotFields = [](auto& v, auto& r) {
  // The record is either of two types here, so a member added to this list must exist in both
  // OCRModelSettings and EmbeddingModelSettings.
  v.Field("provider", r.Provider);
  v.Field("api_key", r.APIKey);
  v.FieldOmitEmpty("base_url", r.BaseURL);
  v.FieldOmitEmpty("model", r.Model);
  v.FieldOmitEmpty("updated_at", r.UpdatedAt);
};

ordered_json ToJson(const OCRModelSettings& r) { return fields::Write(r, kModelSlotFields); }
Status FromJson(const nlohmann::json& j, OCRModelSettings* out) {
  return fields::Read(j, "OCRModelSettings", *out, kModelSlotFields);
}
ordered_json ToJson(const EmbeddingModelSettings& r) { return fields::Write(r, kModelSlotFields); }
Status FromJson(const nlohmann::json& j, EmbeddingModelSettings* out) {
  return fields::Read(j, "EmbeddingModelSettings", *out, kModelSlotFields);
}

// Separate from kModelSlotFields because this record also has "enabled" and "top_n".
constexpr auto kRerankModelSettingsFields = [](auto& v, auto& r) {
  v.Field("enabled", r.Enabled);
  v.Field("provider", r.Provider);
  v.Field("api_key", r.APIKey);
  v.FieldOmitEmpty("base_url", r.BaseURL);
  v.FieldOmitEmpty("model", r.Model);
  v.FieldOmitEmpty("top_n", r.TopN);
  v.FieldOmitEmpty("updated_at", r.UpdatedAt);
};

ordered_json ToJson(const RerankModelSettings& r) { return fields::Write(r, kRerankModelSettingsFields); }
Status FromJson(const nlohmann::json& j, RerankModelSettings* out) {
  return fields::Read(j, "RerankModelSettings", *out, kRerankModelSettingsFields);
}

// The document's members before and after the two maps ("plugins", "api_keys"), which are coded by hand.
constexpr auto kAppConfigHeadFields = [](auto& v, auto& r) {
  v.Field("version", r.Version);
  v.Field("migrated", r.Migrated);
  v.Field("marketplace_url", r.MarketplaceURL);
  v.FieldOmitEmpty("marketplace_key_fingerprint", r.MarketplaceKeyFingerprint);
  v.FieldOmitEmpty("update_public_key", r.UpdatePublicKey);
  v.RecordOmitEmpty("marketplace_store", r.MarketplaceStore);
};
constexpr auto kAppConfigTailFields = [](auto& v, auto& r) {
  v.ListOmitEmpty("llms", r.LLMs);
  v.FieldOmitEmpty("default_llm_id", r.DefaultLLMID);
  v.FieldOmitEmpty("auto_failover_llm", r.AutoFailoverLLM);
  v.RecordOmitEmpty("llm", r.LLM);
  v.RecordOmitEmpty("ocr_model", r.OCRModel);
  v.RecordOmitEmpty("rerank_model", r.RerankModel);
  v.RecordOmitEmpty("text_embedding_model", r.TextEmbeddingModel);
  v.RecordOmitEmpty("vl_embedding_model", r.VLEmbeddingModel);
};

// The order of the calls on w is the order of members in the file: head list, "plugins",
// "api_keys", tail list.
ordered_json ToJson(const AppConfig& r) {
  fields::Writer w;
  kAppConfigHeadFields(w, r);
  // Started as an object because a default-constructed value is null; with no plugins the member
  // is then {} instead of null. The key sets below are started the same way.
  ordered_json plugins = ordered_json::object();
  for (const auto& [id, entry] : r.Plugins) plugins[id] = ToJson(entry);
  w.Value("plugins", plugins);
  ordered_json keys = ordered_json::object();
  for (const auto& [id, set] : r.APIKeys) {
    ordered_json s = ordered_json::object();
    for (const auto& [name, value] : set) s[name] = value;
    keys[id] = std::move(s);
  }
  w.Value("api_keys", keys);
  kAppConfigTailFields(w, r);
  return w.Take();
}

Status FromJson(const nlohmann::json& j, AppConfig* out) {
  // The field calls return no status of their own; Finish hands it over. It therefore comes after
  // both lists and before the maps are read.
  fields::Reader f(j, "AppConfig");
  kAppConfigHeadFields(f, *out);
  kAppConfigTailFields(f, *out);
  TRY(f.Finish());
  // The lambda picks the PluginEntry overload, since the bare name of an overloaded function
  // cannot be deduced as a template argument. ReadKeySet has a single form and is passed directly.
  TRY(ReadMap(j, "plugins", "AppConfig", &out->Plugins,
              [](const nlohmann::json& v, PluginEntry* e) { return FromJson(v, e); }));
  TRY(ReadMap(j, "api_keys", "AppConfig", &out->APIKeys, ReadKeySet));
  return Ok();
}

std::string EncodeAppConfig(const AppConfig& doc) { return json::DumpIndent(ToJson(doc), "  "); }

Result<AppConfig> DecodeAppConfig(std::string_view bytes) {
  auto parsed = TRY(json::Parse(bytes));
  AppConfig doc;
  // A bare null goes on to FromJson, where ReadMap leaves both maps empty for it. Other shapes,
  // such as [] or "x", are refused here.
  if (!parsed.is_null() && !parsed.is_object()) {
    return Fail(json::MismatchError("AppConfig", "", "an object", parsed));
  }
  // Filled in a local record, so a failed decode returns only the error and the partly read values
  // are discarded.
  TRY(FromJson(parsed, &doc));
  return doc;
}

}  // namespace pelora::foundation
