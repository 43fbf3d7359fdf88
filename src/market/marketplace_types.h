// The records the plugin market sends and the records this subsystem hands on: the reply envelope of
// every JSON route, the account, plugin detail and list, update check, public key, health, package
// download and log upload records.
//
// JSON: records are read with the program's field rules (runtime/json.h: missing or null
// is zero, unknown members ignored, a wrong type fails); the records handed on are written with their
// keys in declared order. Plain values: copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::market {

// Data of login and registration. Only Username and Token are used; RefreshToken is never stored.
struct LoginResult {
  int64_t ID = 0;
  std::string Username;
  std::string Nickname;
  std::string Role;
  std::string Token;
  std::string RefreshToken;
};

// Data of the plugin detail route. "min_sdk_version", "variant", "variant_name" are omitted when
// empty and "file_size" when 0.
struct MarketplacePluginInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Author;
  std::string Category;
  std::string Icon;
  std::string PriceType;
  int64_t IsBuiltin = 0;
  int64_t InstallCount = 0;
  std::string MinSDKVersion;
  std::string Variant;
  std::string VariantName;
  int64_t FileSize = 0;
};

// One market plugin of the list. The prices are FlexibleFloat: the market may send a number, a
// number in double quotes, null or "" (both 0); anything else fails the whole reply.
struct CloudPluginInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Author;
  std::string CategoryName;
  std::string Icon;
  std::string CoverURL;
  std::string PriceType;
  double CurrentPrice = 0;
  double OriginalPrice = 0;
  std::string LatestVersion;  // "latestVersion"
  int64_t InstallCount = 0;
  int64_t IsBuiltin = 0;
  int64_t IsTop = 0;
  int64_t IsOfficial = 0;
  int64_t IsRecommend = 0;
  int64_t IsHot = 0;
  std::string Status;
  std::string Variant;
  std::string VariantName;
  int64_t FileSize = 0;
};

// One installed plugin of an update check.
struct InstalledPlugin {
  std::string ID;
  std::string Version;
};

struct CheckUpdateResult {
  std::string PluginID;
  std::string InstalledVersion;
  std::string LatestVersion;
  int64_t FileSize = 0;
  std::string FileHash;
  std::string ReleaseNotes;
  bool HasUpdate = false;
};

struct CheckUpdatesResponse {
  std::vector<CheckUpdateResult> Updates;
  int64_t UpdateCount = 0;
  std::string CheckedAt;
};

// Data of the public-key route.
struct PublicKeyData {
  std::string Algorithm;  // not examined
  std::string PublicKey;  // PEM
  std::string Fingerprint;  // as the market states it
};

// Data of "/api/health".
struct MarketplaceHealth {
  std::string Service;
  std::string Version;
  std::string APIVersion;  // "apiVersion"
  std::string Timestamp;
};

// The health result handed to the front end.
struct MarketplaceHealthStatus {
  bool Reachable = false;
  std::string Service;
  std::string ServerVersion;
  std::string APIVersion;
  bool Compatible = false;
  std::string ClientAPIVersion;
  std::string Message;
};

// A downloaded package (see MarketplaceClient::DownloadPlugin).
struct DownloadResult {
  std::string ZipPath;
  std::string PluginDir;  // left empty by the download
  MarketplacePluginInfo PluginInfo;
  std::string Version;    // "X-Plugin-Version"
  std::string FileHash;   // SHA-256 of the stored file, 64 lower-case hex digits
  std::string Signature;  // "X-Plugin-Signature", base64
  std::string Variant;    // "full" or "lite"
};

struct LogRejectedFile {
  std::string Name;
  std::string Reason;
};

struct LogUploadAck {
  std::string UploadUID;
  int64_t AcceptedFiles = 0;
  std::vector<LogRejectedFile> RejectedFiles;
};

// The account state handed to the front end.
struct StoreLoginStatus {
  bool LoggedIn = false;
  std::string Username;
};

nlohmann::ordered_json ToJson(const LoginResult& r);
Status FromJson(const nlohmann::json& j, LoginResult* out);
nlohmann::ordered_json ToJson(const MarketplacePluginInfo& r);
Status FromJson(const nlohmann::json& j, MarketplacePluginInfo* out);
nlohmann::ordered_json ToJson(const CloudPluginInfo& r);
Status FromJson(const nlohmann::json& j, CloudPluginInfo* out);
nlohmann::ordered_json ToJson(const InstalledPlugin& r);
nlohmann::ordered_json ToJson(const CheckUpdateResult& r);
Status FromJson(const nlohmann::json& j, CheckUpdateResult* out);
nlohmann::ordered_json ToJson(const CheckUpdatesResponse& r);
Status FromJson(const nlohmann::json& j, CheckUpdatesResponse* out);
Status FromJson(const nlohmann::json& j, PublicKeyData* out);
Status FromJson(const nlohmann::json& j, MarketplaceHealth* out);
nlohmann::ordered_json ToJson(const MarketplaceHealthStatus& r);
nlohmann::ordered_json ToJson(const LogRejectedFile& r);
Status FromJson(const nlohmann::json& j, LogRejectedFile* out);
nlohmann::ordered_json ToJson(const LogUploadAck& r);
Status FromJson(const nlohmann::json& j, LogUploadAck* out);
nlohmann::ordered_json ToJson(const StoreLoginStatus& r);

// The list of the plugin list route's "data": {"list": [...], "total": n}.
Status FromJson(const nlohmann::json& j, std::vector<CloudPluginInfo>* out);

// A FlexibleFloat member: a JSON number as it is; a text with every leading and trailing double
// quote removed, where "" and "null" give 0 and anything else must be a decimal floating-point
// number; null gives 0. Error: "FlexibleFloat: invalid value <raw>".
Result<double> DecodeFlexibleFloat(const nlohmann::json& v);

}  // namespace pelora::market
