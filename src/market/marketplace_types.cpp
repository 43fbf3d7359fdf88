#include "market/marketplace_types.h"

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runtime/json.h"

namespace pelora::market {

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

ordered_json ToJson(const LoginResult& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  Put(j, "username", r.Username);
  Put(j, "nickname", r.Nickname);
  Put(j, "role", r.Role);
  Put(j, "token", r.Token);
  Put(j, "refresh_token", r.RefreshToken);
  return j;
}

Status FromJson(const nlohmann::json& j, LoginResult* out) {
  FieldReader f(j, "LoginResult");
  f.Read("id", out->ID);
  f.Read("username", out->Username);
  f.Read("nickname", out->Nickname);
  f.Read("role", out->Role);
  f.Read("token", out->Token);
  f.Read("refresh_token", out->RefreshToken);
  return f.Finish();
}

ordered_json ToJson(const MarketplacePluginInfo& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  Put(j, "name", r.Name);
  Put(j, "version", r.Version);
  Put(j, "description", r.Description);
  Put(j, "author", r.Author);
  Put(j, "category", r.Category);
  Put(j, "icon", r.Icon);
  Put(j, "price_type", r.PriceType);
  Put(j, "is_builtin", r.IsBuiltin);
  Put(j, "install_count", r.InstallCount);
  PutOmitEmpty(j, "min_sdk_version", r.MinSDKVersion);
  PutOmitEmpty(j, "variant", r.Variant);
  PutOmitEmpty(j, "variant_name", r.VariantName);
  PutOmitEmpty(j, "file_size", r.FileSize);
  return j;
}

Status FromJson(const nlohmann::json& j, MarketplacePluginInfo* out) {
  FieldReader f(j, "MarketplacePluginInfo");
  f.Read("id", out->ID);
  f.Read("name", out->Name);
  f.Read("version", out->Version);
  f.Read("description", out->Description);
  f.Read("author", out->Author);
  f.Read("category", out->Category);
  f.Read("icon", out->Icon);
  f.Read("price_type", out->PriceType);
  f.Read("is_builtin", out->IsBuiltin);
  f.Read("install_count", out->InstallCount);
  f.Read("min_sdk_version", out->MinSDKVersion);
  f.Read("variant", out->Variant);
  f.Read("variant_name", out->VariantName);
  f.Read("file_size", out->FileSize);
  return f.Finish();
}

Result<double> DecodeFlexibleFloat(const nlohmann::json& v) {
  if (v.is_null()) return 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return Failf("FlexibleFloat: invalid value {}", json::Dump(v));
  std::string_view s = v.get_ref<const std::string&>();
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (s.empty() || s == "null") return 0.0;
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);  // "+1.5" is a number too
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Failf("FlexibleFloat: invalid value {}", json::Dump(nlohmann::json(std::string(s))));
  }
  return d;
}

ordered_json ToJson(const CloudPluginInfo& r) {
  ordered_json j = ordered_json::object();
  Put(j, "id", r.ID);
  Put(j, "name", r.Name);
  Put(j, "description", r.Description);
  Put(j, "author", r.Author);
  Put(j, "category_name", r.CategoryName);
  Put(j, "icon", r.Icon);
  Put(j, "cover_url", r.CoverURL);
  Put(j, "price_type", r.PriceType);
  Put(j, "current_price", r.CurrentPrice);
  Put(j, "original_price", r.OriginalPrice);
  Put(j, "latestVersion", r.LatestVersion);
  Put(j, "install_count", r.InstallCount);
  Put(j, "is_builtin", r.IsBuiltin);
  Put(j, "is_top", r.IsTop);
  Put(j, "is_official", r.IsOfficial);
  Put(j, "is_recommend", r.IsRecommend);
  Put(j, "is_hot", r.IsHot);
  Put(j, "status", r.Status);
  Put(j, "variant", r.Variant);
  Put(j, "variant_name", r.VariantName);
  Put(j, "file_size", r.FileSize);
  return j;
}

Status FromJson(const nlohmann::json& j, CloudPluginInfo* out) {
  FieldReader f(j, "CloudPluginInfo");
  f.Read("id", out->ID);
  f.Read("name", out->Name);
  f.Read("description", out->Description);
  f.Read("author", out->Author);
  f.Read("category_name", out->CategoryName);
  f.Read("icon", out->Icon);
  f.Read("cover_url", out->CoverURL);
  f.Read("price_type", out->PriceType);
  f.Read("latestVersion", out->LatestVersion);
  f.Read("install_count", out->InstallCount);
  f.Read("is_builtin", out->IsBuiltin);
  f.Read("is_top", out->IsTop);
  f.Read("is_official", out->IsOfficial);
  f.Read("is_recommend", out->IsRecommend);
  f.Read("is_hot", out->IsHot);
  f.Read("status", out->Status);
  f.Read("variant", out->Variant);
  f.Read("variant_name", out->VariantName);
  f.Read("file_size", out->FileSize);
  TRY(f.Finish());
  if (j.is_object()) {
    for (auto [key, slot] : {std::pair{"current_price", &out->CurrentPrice}, std::pair{"original_price", &out->OriginalPrice}}) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      *slot = TRY(DecodeFlexibleFloat(*it));
    }
  }
  return Ok();
}

Status FromJson(const nlohmann::json& j, std::vector<CloudPluginInfo>* out) {
  out->clear();
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Failf("cloudListData: expected object, got {}", j.type_name());
  auto it = j.find("list");
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Failf("cloudListData.list: expected array, got {}", it->type_name());
  if (auto total = j.find("total"); total != j.end() && !total->is_null() && !total->is_number_integer()) {
    return Failf("cloudListData.total: expected integer, got {}", total->type_name());
  }
  for (const auto& item : *it) {
    CloudPluginInfo p;
    TRY(FromJson(item, &p));
    out->push_back(std::move(p));
  }
  return Ok();
}

ordered_json ToJson(const InstalledPlugin& r) {
  ordered_json j = ordered_json::object();
  Put(j, "ID", r.ID);
  Put(j, "Version", r.Version);
  return j;
}

ordered_json ToJson(const CheckUpdateResult& r) {
  ordered_json j = ordered_json::object();
  Put(j, "pluginId", r.PluginID);
  Put(j, "installedVersion", r.InstalledVersion);
  Put(j, "latestVersion", r.LatestVersion);
  Put(j, "fileSize", r.FileSize);
  Put(j, "fileHash", r.FileHash);
  Put(j, "releaseNotes", r.ReleaseNotes);
  Put(j, "hasUpdate", r.HasUpdate);
  return j;
}

Status FromJson(const nlohmann::json& j, CheckUpdateResult* out) {
  FieldReader f(j, "CheckUpdateResult");
  f.Read("pluginId", out->PluginID);
  f.Read("installedVersion", out->InstalledVersion);
  f.Read("latestVersion", out->LatestVersion);
  f.Read("fileSize", out->FileSize);
  f.Read("fileHash", out->FileHash);
  f.Read("releaseNotes", out->ReleaseNotes);
  f.Read("hasUpdate", out->HasUpdate);
  return f.Finish();
}

ordered_json ToJson(const CheckUpdatesResponse& r) {
  ordered_json j = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const auto& u : r.Updates) list.push_back(ToJson(u));
  json::PutValue(j, "updates", std::move(list));
  Put(j, "updateCount", r.UpdateCount);
  Put(j, "checkedAt", r.CheckedAt);
  return j;
}

Status FromJson(const nlohmann::json& j, CheckUpdatesResponse* out) {
  FieldReader f(j, "CheckUpdatesResponse");
  f.ReadList("updates", out->Updates);
  f.Read("updateCount", out->UpdateCount);
  f.Read("checkedAt", out->CheckedAt);
  return f.Finish();
}

Status FromJson(const nlohmann::json& j, PublicKeyData* out) {
  FieldReader f(j, "publicKeyData");
  f.Read("algorithm", out->Algorithm);
  f.Read("publicKey", out->PublicKey);
  f.Read("fingerprint", out->Fingerprint);
  return f.Finish();
}

Status FromJson(const nlohmann::json& j, MarketplaceHealth* out) {
  FieldReader f(j, "MarketplaceHealth");
  f.Read("service", out->Service);
  f.Read("version", out->Version);
  f.Read("apiVersion", out->APIVersion);
  f.Read("timestamp", out->Timestamp);
  return f.Finish();
}

ordered_json ToJson(const MarketplaceHealthStatus& r) {
  ordered_json j = ordered_json::object();
  Put(j, "reachable", r.Reachable);
  Put(j, "service", r.Service);
  Put(j, "serverVersion", r.ServerVersion);
  Put(j, "apiVersion", r.APIVersion);
  Put(j, "compatible", r.Compatible);
  Put(j, "clientApiVersion", r.ClientAPIVersion);
  Put(j, "message", r.Message);
  return j;
}

ordered_json ToJson(const LogRejectedFile& r) {
  ordered_json j = ordered_json::object();
  Put(j, "name", r.Name);
  Put(j, "reason", r.Reason);
  return j;
}

Status FromJson(const nlohmann::json& j, LogRejectedFile* out) {
  FieldReader f(j, "LogRejectedFile");
  f.Read("name", out->Name);
  f.Read("reason", out->Reason);
  return f.Finish();
}

ordered_json ToJson(const LogUploadAck& r) {
  ordered_json j = ordered_json::object();
  Put(j, "upload_uid", r.UploadUID);
  Put(j, "accepted_files", r.AcceptedFiles);
  ordered_json list = ordered_json::array();
  for (const auto& f : r.RejectedFiles) list.push_back(ToJson(f));
  json::PutValue(j, "rejected_files", std::move(list));
  return j;
}

Status FromJson(const nlohmann::json& j, LogUploadAck* out) {
  FieldReader f(j, "LogUploadAck");
  f.Read("upload_uid", out->UploadUID);
  f.Read("accepted_files", out->AcceptedFiles);
  f.ReadList("rejected_files", out->RejectedFiles);
  return f.Finish();
}

ordered_json ToJson(const StoreLoginStatus& r) {
  ordered_json j = ordered_json::object();
  Put(j, "loggedIn", r.LoggedIn);
  Put(j, "username", r.Username);
  return j;
}

}  // namespace pelora::market
