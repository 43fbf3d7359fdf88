/*
 * Converts the market's records between JSON and plain structs. Records that go both ways mostly
 * share one generic field list, which a writer and a reader each walk, so key names and order are
 * stated once. Records needed in one direction, or whose two directions differ, are spelled out by
 * hand with Put or FieldReader. Prices take a separate path through DecodeFlexibleFloat, because
 * the market may send them as text. Failures come back as a Status, and the plugin list stops at
 * its first bad entry.
 */
#include "market/marketplace_types.h"

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::market {

namespace fields = foundation::fields;
using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

// The record type is deduced, so the same list binds to a const record when writing and a mutable
// one when reading. Changing a key here changes both directions.
constexpr auto kLoginResultFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.Field("username", r.Username);
  v.Field("nickname", r.Nickname);
  v.Field("role", r.Role);
  v.Field("token", r.Token);
  v.Field("refresh_token", r.RefreshToken);
};

ordered_json ToJson(const LoginResult& r) { return fields::Write(r, kLoginResultFields); }

Status FromJson(const nlohmann::json& j, LoginResult* out) {
  return fields::Read(j, "LoginResult", *out, kLoginResultFields);
}

// Members left out when empty survive a round trip: a file_size of 0 is not written, and a missing
// member reads as 0 again.
constexpr auto kMarketplacePluginInfoFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.Field("name", r.Name);
  v.Field("version", r.Version);
  v.Field("description", r.Description);
  v.Field("author", r.Author);
  v.Field("category", r.Category);
  v.Field("icon", r.Icon);
  v.Field("price_type", r.PriceType);
  v.Field("is_builtin", r.IsBuiltin);
  v.Field("install_count", r.InstallCount);
  v.FieldOmitEmpty("min_sdk_version", r.MinSDKVersion);
  v.FieldOmitEmpty("variant", r.Variant);
  v.FieldOmitEmpty("variant_name", r.VariantName);
  v.FieldOmitEmpty("file_size", r.FileSize);
};

ordered_json ToJson(const MarketplacePluginInfo& r) { return fields::Write(r, kMarketplacePluginInfoFields); }

Status FromJson(const nlohmann::json& j, MarketplacePluginInfo* out) {
  return fields::Read(j, "MarketplacePluginInfo", *out, kMarketplacePluginInfoFields);
}

Result<double> DecodeFlexibleFloat(const nlohmann::json& v) {
  if (v.is_null()) return 0.0;
  // Integers are accepted too and converted to double.
  if (v.is_number()) return v.get<double>();
  // Booleans, arrays and objects end here.
  if (!v.is_string()) return Failf("FlexibleFloat: invalid value {}", json::Dump(v));
  // A view into the string held by v; the trimming below moves its ends and leaves v unchanged.
  std::string_view s = v.get_ref<const std::string&>();
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Tested after the quotes are gone, so a text made up of nothing but quotes also gives 0.
  if (s.empty() || s == "null") return 0.0;
  // from_chars does not accept a leading plus. One is dropped unless another sign follows, so
  // "+-1" keeps its plus and fails instead of being read as -1; a lone "+" fails as well.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);  // "+1.5" is a number too
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be consumed: "12abc" parses as 12 but stops early and is refused.
  // Surrounding spaces and values out of double's range fail too.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    // The message shows the text after trimming, so "+1x" is reported as "1x".
    return Failf("FlexibleFloat: invalid value {}", json::Dump(nlohmann::json(std::string(s))));
  }
  return d;
}

// Prices go out as plain numbers even when they arrived as text. Unlike in the detail record,
// variant, variant_name and file_size are written even when empty or 0.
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

// The two prices are missing from this run of reads because the ordinary field rules refuse a
// number sent as text; they are decoded after it.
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
  // An error among the ordinary fields returns here, before either price is touched.
  TRY(f.Finish());
  if (j.is_object()) {
    // Pairs each key with the member it fills, so both prices go through the same decoding.
    for (auto [key, slot] : {std::pair{"current_price", &out->CurrentPrice}, std::pair{"original_price", &out->OriginalPrice}}) {
      auto it = j.find(key);
      // A missing price leaves the member as it was, which is 0 in a fresh record; an explicit
      // null sets it to 0.
      if (it == j.end()) continue;
      *slot = TRY(DecodeFlexibleFloat(*it));
    }
  }
  return Ok();
}

Status FromJson(const nlohmann::json& j, std::vector<CloudPluginInfo>* out) {
  // Cleared first, so old entries never mix with new ones. After a failure the list may hold the
  // entries read before the bad one.
  out->clear();
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Failf("cloudListData: expected object, got {}", j.type_name());
  auto it = j.find("list");
  // No list means no plugins, which is a success.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Failf("cloudListData.list: expected array, got {}", it->type_name());
  // Only the type of total is checked; its value is neither kept nor compared with the list's
  // length. The check is reached only when a list array is present.
  if (auto total = j.find("total"); total != j.end() && !total->is_null() && !total->is_number_integer()) {
    return Failf("cloudListData.total: expected integer, got {}", total->type_name());
  }
  for (const auto& item : *it) {
    CloudPluginInfo p;
    // The pointer type selects the single-record overload. One bad entry fails the whole list.
    TRY(FromJson(item, &p));
    out->push_back(std::move(p));
  }
  return Ok();
}

// These keys are capitalised, unlike those of the other records here, and must stay so to keep the
// output unchanged.
ordered_json ToJson(const InstalledPlugin& r) {
  ordered_json j = ordered_json::object();
  Put(j, "ID", r.ID);
  Put(j, "Version", r.Version);
  return j;
}

constexpr auto kCheckUpdateResultFields = [](auto& v, auto& r) {
  v.Field("pluginId", r.PluginID);
  v.Field("installedVersion", r.InstalledVersion);
  v.Field("latestVersion", r.LatestVersion);
  v.Field("fileSize", r.FileSize);
  v.Field("fileHash", r.FileHash);
  v.Field("releaseNotes", r.ReleaseNotes);
  v.Field("hasUpdate", r.HasUpdate);
};

ordered_json ToJson(const CheckUpdateResult& r) { return fields::Write(r, kCheckUpdateResultFields); }

Status FromJson(const nlohmann::json& j, CheckUpdateResult* out) {
  return fields::Read(j, "CheckUpdateResult", *out, kCheckUpdateResultFields);
}

// updateCount is carried as given and not checked against the number of updates.
constexpr auto kCheckUpdatesResponseFields = [](auto& v, auto& r) {
  v.List("updates", r.Updates);
  v.Field("updateCount", r.UpdateCount);
  v.Field("checkedAt", r.CheckedAt);
};

ordered_json ToJson(const CheckUpdatesResponse& r) { return fields::Write(r, kCheckUpdatesResponseFields); }

Status FromJson(const nlohmann::json& j, CheckUpdatesResponse* out) {
  return fields::Read(j, "CheckUpdatesResponse", *out, kCheckUpdatesResponseFields);
}

// Takes the key as text; whether it is a usable key is not examined here.
Status FromJson(const nlohmann::json& j, PublicKeyData* out) {
  FieldReader f(j, "publicKeyData");
  f.Read("algorithm", out->Algorithm);
  f.Read("publicKey", out->PublicKey);
  f.Read("fingerprint", out->Fingerprint);
  // The reads above return nothing, so a wrong type among them shows up only in this result.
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

// The market's own version, "version" in its health reply, goes out as "serverVersion" to stand
// apart from the API versions.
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

constexpr auto kLogRejectedFileFields = [](auto& v, auto& r) {
  v.Field("name", r.Name);
  v.Field("reason", r.Reason);
};

ordered_json ToJson(const LogRejectedFile& r) { return fields::Write(r, kLogRejectedFileFields); }

Status FromJson(const nlohmann::json& j, LogRejectedFile* out) {
  return fields::Read(j, "LogRejectedFile", *out, kLogRejectedFileFields);
}

// accepted_files is a number while rejected_files is a list of records, despite the similar names.
constexpr auto kLogUploadAckFields = [](auto& v, auto& r) {
  v.Field("upload_uid", r.UploadUID);
  v.Field("accepted_files", r.AcceptedFiles);
  v.List("rejected_files", r.RejectedFiles);
};

ordered_json ToJson(const LogUploadAck& r) { return fields::Write(r, kLogUploadAckFields); }

Status FromJson(const nlohmann::json& j, LogUploadAck* out) {
  return fields::Read(j, "LogUploadAck", *out, kLogUploadAckFields);
}

// Passes on the login state and the user name, and no token.
ordered_json ToJson(const StoreLoginStatus& r) {
  ordered_json j = ordered_json::object();
  Put(j, "loggedIn", r.LoggedIn);
  Put(j, "username", r.Username);
  return j;
}

}  // namespace pelora::market
