// The host's answer to "<id>.set_multimodal_mode" while the semantic plugin is loaded but its
// process is down: the settings go into `plugin.json` for its next start.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"
#include "foundation/secrets/secrets.h"
#include "plugin/multimodal.h"
#include "plugin/plugin_config.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"

namespace pelora::plugin {
namespace {

constexpr int64_t kBadParams = 20001;
constexpr int64_t kModeSwitchFailed = 10106;
constexpr int64_t kConfigWriteFailed = 10103;

struct TakeoverRequest {
  std::string Mode;
  std::string Precision;
  std::vector<std::string> Modalities;
  int64_t Dim = 0;
  std::string APIURL;
  std::string APIKey;
};

// Invalid JSON, a payload that is not an object, or a failure reported by Finish returns an error,
// which Takeover answers with kBadParams. Values are not checked here, only their shape.
Result<TakeoverRequest> DecodeRequest(std::string_view payload) {
  auto j = TRY(json::Parse(payload));
  if (!j.is_object()) return Fail(json::MismatchError("takeoverMultimodalRequest", "", "an object", j));
  TakeoverRequest r;
  json::FieldReader f(j, "takeoverMultimodalRequest");
  f.Read("multimodal_mode", r.Mode);
  f.Read("eg2_precision", r.Precision);
  f.Read("eg2_modalities", r.Modalities);
  f.Read("eg2_dim", r.Dim);
  f.Read("eg2_api_url", r.APIURL);
  f.Read("eg2_api_key", r.APIKey);
  TRY(f.Finish());
  return r;
}

// The mode goes through AppendString because it may come from the stored settings, which Takeover
// does not validate, rather than from the checked request.
std::string OkReply(const std::string& mode) {
  std::string out = "{\"code\":0,\"status\":\"ok\",\"multimodal_mode\":";
  json::AppendString(out, mode);
  out += "}";
  return out;
}

}  // namespace

std::string StoppedMultimodal::StopError(int64_t code, std::string_view detail) {
  std::string out = "{\"code\":";
  json::AppendInt(out, code);
  out += ",\"message\":";
  json::AppendString(out, foundation::ErrorMessage(code));
  out += ",\"detail\":";
  json::AppendString(out, detail);
  out += "}";
  return out;
}

// The name and row tests come first, so unrelated events leave without a process check or a log
// line. A plugin that is not a RemotePlugin has no process to be down and is never taken over.
bool StoppedMultimodal::ShouldTakeover(std::string_view event, const std::optional<PluginEntry>& row) {
  if (!row || !event.ends_with(".set_multimodal_mode")) return false;
  auto rp = std::dynamic_pointer_cast<RemotePlugin>(row->Plugin);
  if (!rp || row->State != search::PluginState::kLoaded) return false;
  // Read once, so the logged decision and the returned one agree.
  const bool alive = rp->IsProcessAlive();
  if (logger_) {
    logger_->Infof("[Plugin] {}: set_multimodal_mode takeover decision: state=loaded processAlive={} → {}", rp->ID(),
                   alive, alive ? "PASS-THROUGH to plugin (process alive, plugin writes memory+disk)"
                                : "HOST-TAKEOVER (process dead, write disk for next Start)");
  }
  return !alive;
}

// Validates the whole request before touching the record, then merges, saves, and updates the
// registry, in that order; each error return comes before the registry is changed.
std::string StoppedMultimodal::Takeover(const std::string& id, std::string_view payload) {
  // Covers the whole read, merge and save. Without it two calls could start from the same record
  // and the later save would drop the earlier one's values.
  std::lock_guard serial(mu_);
  auto req = DecodeRequest(payload);
  if (!req) return StopError(kBadParams, "invalid params: " + req.error().Text());
  if (!req->Mode.empty() && req->Mode != "off" && req->Mode != "eg2") {
    return StopError(kModeSwitchFailed, "invalid multimodal mode: " + req->Mode);
  }
  if (!req->Precision.empty() && req->Precision != "int8" && req->Precision != "fp32") {
    return StopError(kBadParams, "invalid eg2_precision: " + req->Precision);
  }
  // 0 stands for "not given", so it passes here and leaves the stored dimension alone below.
  if (req->Dim != 0 && req->Dim != 512 && req->Dim != 768) {
    return StopError(kBadParams, fmt::format("invalid eg2_dim: {} (allowed: 512/768)", req->Dim));
  }
  for (const auto& m : req->Modalities) {
    if (m != "text" && m != "vision") return StopError(kBadParams, "invalid eg2 modality: " + m);
  }

  PluginConfigFile record;
  if (auto cached = config_.GetConfig(id)) {
    record = *cached;
  } else {
    record.ID = id;
  }
  // Missing settings, or settings that are not an object, are replaced by an empty object, since
  // the keyed writes below need one.
  if (!record.Config || !record.Config->is_object()) record.Config = nlohmann::json::object();
  nlohmann::json& cfg = *record.Config;
  // Only given values overwrite; other keys in the settings stay. Empty or zero means "not given",
  // so a request cannot clear a setting: "eg2_modalities":[] keeps the stored list.
  if (!req->Mode.empty()) cfg["multimodal_mode"] = req->Mode;
  if (!req->Precision.empty()) cfg["eg2_precision"] = req->Precision;
  if (!req->Modalities.empty()) cfg["eg2_modalities"] = req->Modalities;
  if (req->Dim != 0) cfg["eg2_dim"] = req->Dim;
  if (!req->APIURL.empty()) cfg["eg2_api_url"] = req->APIURL;
  // A key containing "****" anywhere, such as "ab****yz", is taken as the masked form shown to the
  // user; writing it would overwrite the real key.
  if (!req->APIKey.empty() && req->APIKey.find("****") == std::string::npos) {
    // A key that cannot be protected is refused rather than stored empty: the user's stored key stays.
    auto protectedKey = foundation::Protect(req->APIKey);
    if (!protectedKey || protectedKey->empty()) {
      const std::string cause = protectedKey ? "empty protected value" : protectedKey.error().Text();
      if (logger_) logger_->Errorf("[Plugin] {}: stopped-state multimodal config persist failed: {}", id, cause);
      return StopError(kConfigWriteFailed, "persist plugin.json: " + cause);
    }
    cfg["eg2_api_key"] = *protectedKey;
  }
  // The store caches the record only when the save succeeded, so a failed change is not written by
  // a later save.
  if (auto st = config_.Save(record); !st) {
    if (logger_) logger_->Errorf("[Plugin] {}: stopped-state multimodal config persist failed: {}", id, st.error());
    return StopError(kConfigWriteFailed, "persist plugin.json: " + st.error().Text());
  }
  // Comes after the save, so the registry row does not show settings the file failed to take. The
  // key in cfg is already in its protected form.
  registry_.SetConfig(id, cfg);
  // A request without a mode is answered with the stored one: {"eg2_dim":768} over a stored "eg2"
  // replies "eg2", and "off" if no mode string is stored.
  std::string mode = req->Mode;
  if (mode.empty()) {
    auto it = cfg.find("multimodal_mode");
    mode = it != cfg.end() && it->is_string() ? it->get<std::string>() : "off";
  }
  if (logger_) logger_->Infof("[Plugin] {}: multimodal config updated while stopped (host takeover): mode={}", id, mode);
  return OkReply(mode);
}

}  // namespace pelora::plugin
