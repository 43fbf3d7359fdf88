// The document of `app_config.json`: the plugin registry, the plugins' API keys, the market account
// and the AI model settings.
//
// JSON form (ToJson/FromJson): members in the order the fields are declared; the maps ("plugins",
// "api_keys" and each key set) in ascending key order; the members marked "omitted when empty" below
// are left out when empty, zero or false. Reading ignores unknown members; a missing member or null
// leaves the field empty (a missing or null "plugins" or "api_keys" reads as an empty map); a value of
// the wrong type is an error.
//
// Stored keys ("api_key", "token", the values of a key set) are in the protected form of
// foundation/secrets/secrets.h; plain text found in older files is accepted.
//
// Plain values: copy freely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

// One plugin registry entry.
struct PluginEntry {
  bool Enabled = false;
  std::string Version;               // installed version (may be empty)
  std::string InstalledAt;           // RFC 3339 local time with offset
  std::string PluginDir;             // relative to the data root: "plugins/<id>" by default
  std::string Status;                // "installed", "missing", or "" for entries made to hold a flag
  std::optional<bool> Resident;      // the user's resident override of a window plugin; omitted when none

  bool operator==(const PluginEntry&) const = default;
};

// The market account.
struct StoreAuth {
  std::string Username;
  std::string Token;     // protected form
  std::string LoggedAt;  // RFC 3339 local time with offset

  bool operator==(const StoreAuth&) const = default;
};

// Key name to stored value, per plugin.
using APIKeySet = std::map<std::string, std::string>;

// The advanced parameters of a chat model, handed to the settings operations as one argument. Every
// member is always written in this record's own JSON form.
struct LLMAdvancedParams {
  int64_t ContextInput = 0;   // 0 means unset
  int64_t ContextOutput = 0;  // 0 means unset
  int64_t ToolRounds = 0;     // 0 means unset
  std::string Vision;         // "yes" or "no"
  std::string Thinking;       // "auto", "on" or "off"
  std::string Temperature;    // as entered
  std::string TopP;           // as entered
  std::string TopK;           // as entered

  bool operator==(const LLMAdvancedParams&) const = default;
};

// One configured chat model. "base_url", "model", "updated_at" and the advanced members are omitted
// when empty or 0.
struct LLMSettings {
  std::string ID;        // 32 lower-case hex digits
  std::string Name;      // display name
  std::string Provider;  // provider id
  std::string APIKey;    // protected form in the document; unprotected in copies handed out
  std::string BaseURL;
  std::string Model;
  std::string UpdatedAt;  // RFC 3339 local time with offset
  int64_t ContextInput = 0;
  int64_t ContextOutput = 0;
  int64_t ToolRounds = 0;
  std::string Vision;
  std::string Thinking;
  std::string Temperature;
  std::string TopP;
  std::string TopK;

  bool operator==(const LLMSettings&) const = default;
};

// The cloud OCR model. "base_url", "model" and "updated_at" omitted when empty.
struct OCRModelSettings {
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  std::string UpdatedAt;

  bool operator==(const OCRModelSettings&) const = default;
};

// A text or image-and-text embedding model; same layout as the OCR model.
struct EmbeddingModelSettings {
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  std::string UpdatedAt;

  bool operator==(const EmbeddingModelSettings&) const = default;
};

// The rerank model. "base_url", "model", "top_n" (0 to 20) and "updated_at" omitted when empty or 0.
struct RerankModelSettings {
  bool Enabled = false;
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  int64_t TopN = 0;
  std::string UpdatedAt;

  bool operator==(const RerankModelSettings&) const = default;
};

// The whole document.
struct AppConfig {
  int64_t Version = 0;         // 1 in a new document; read and written back unchanged
  bool Migrated = false;       // API keys moved out of the plugins' own files
  std::string MarketplaceURL;  // "" means the built-in default
  // Lower-case hex SHA-256 of the 44-byte DER of the only package-signing key the market may use;
  // "" means kDefaultMarketplaceKeyFingerprint. Omitted when empty.
  std::string MarketplaceKeyFingerprint;
  // The public key (PEM, or its base64 body) that signs the program's own update packages; ""
  // means kDefaultUpdatePublicKey. Omitted when empty.
  std::string UpdatePublicKey;
  std::optional<StoreAuth> MarketplaceStore;          // omitted when logged out
  std::map<std::string, PluginEntry> Plugins;         // always written ({} when empty)
  std::map<std::string, APIKeySet> APIKeys;           // always written ({} when empty)
  std::vector<LLMSettings> LLMs;                      // omitted when empty
  std::string DefaultLLMID;                           // omitted when empty
  bool AutoFailoverLLM = false;                       // omitted when false
  std::optional<LLMSettings> LLM;                     // the single chat model of older documents
  std::optional<OCRModelSettings> OCRModel;           // omitted when not set
  std::optional<RerankModelSettings> RerankModel;     // omitted when not set
  std::optional<EmbeddingModelSettings> TextEmbeddingModel;  // omitted when not set
  std::optional<EmbeddingModelSettings> VLEmbeddingModel;    // omitted when not set

  bool operator==(const AppConfig&) const = default;
};

// The built-in base URL of the maker's web service, used when "marketplace_url" is empty.
inline constexpr std::string_view kDefaultMarketplaceURL = "https://market.tolvane-pelora.com";

// The pin of the market's package-signing key used when "marketplace_key_fingerprint" is empty: the
// CMake setting PELORA_MARKETPLACE_KEY_FINGERPRINT of the build. Empty pins nothing, so no key is
// accepted and no market package installs until a fingerprint is configured.
extern const std::string_view kDefaultMarketplaceKeyFingerprint;

// The update key used when "update_public_key" is empty: the CMake setting PELORA_UPDATE_PUBLIC_KEY
// of the build. Empty trusts no key, so no update package installs until one is configured.
extern const std::string_view kDefaultUpdatePublicKey;

// The document of a first start: version 1, not migrated, the built-in market URL, nothing else.
AppConfig newDefaultConfig();

nlohmann::ordered_json ToJson(const PluginEntry& r);
Status FromJson(const nlohmann::json& j, PluginEntry* out);
nlohmann::ordered_json ToJson(const StoreAuth& r);
Status FromJson(const nlohmann::json& j, StoreAuth* out);
nlohmann::ordered_json ToJson(const LLMAdvancedParams& r);
Status FromJson(const nlohmann::json& j, LLMAdvancedParams* out);
nlohmann::ordered_json ToJson(const LLMSettings& r);
Status FromJson(const nlohmann::json& j, LLMSettings* out);
nlohmann::ordered_json ToJson(const OCRModelSettings& r);
Status FromJson(const nlohmann::json& j, OCRModelSettings* out);
nlohmann::ordered_json ToJson(const EmbeddingModelSettings& r);
Status FromJson(const nlohmann::json& j, EmbeddingModelSettings* out);
nlohmann::ordered_json ToJson(const RerankModelSettings& r);
Status FromJson(const nlohmann::json& j, RerankModelSettings* out);
nlohmann::ordered_json ToJson(const AppConfig& r);
Status FromJson(const nlohmann::json& j, AppConfig* out);

// The file's bytes: the document indented by two blanks, nothing after the closing brace.
std::string EncodeAppConfig(const AppConfig& doc);
// The document of a file's bytes; "plugins" and "api_keys" are never left missing.
Result<AppConfig> DecodeAppConfig(std::string_view bytes);

}  // namespace pelora::foundation
