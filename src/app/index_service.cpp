/*
 * Answers the front end's index calls by forwarding them to collaborators, each tested for null
 * before use. The two commands that start a run check consent first and the index service second,
 * then time the run and turn its outcome into a Response. Only ExecuteIndex also announces the
 * outcome on the bus. The status and estimate calls need no consent; they merge values from
 * several collaborators and keep defaults for what is absent.
 */
#include "app/index_service.h"

#include <any>

#include <nlohmann/json.hpp>

#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "foundation/model/timer.h"
#include "runtime/json.h"
#include "indexing/walk/walk_rules.h"

namespace pelora::app {

const std::string_view kNoPrivacyConsentMessage = "尚未同意隐私政策，索引/扫描功能不可用，请先在设置中同意隐私政策";
const std::string_view kIndexServiceNotReadyMessage = "索引服务未初始化";

nlohmann::ordered_json ToJson(const VectorPreIndexInfo& v) {
  nlohmann::ordered_json j;
  j["total_files"] = v.TotalFiles;
  j["has_speed_baseline"] = v.HasSpeedBaseline;
  j["speed_per_min"] = v.SpeedPerMin;
  j["estimated_seconds"] = v.EstimatedSeconds;
  return j;
}

IndexService::IndexService(std::shared_ptr<IndexKernelPort> k, std::shared_ptr<indexing::IndexServicePort> is,
                           std::shared_ptr<indexing::IndexSearchPort> ss, std::shared_ptr<search::SearchHost> pm,
                           std::shared_ptr<storage::ConfigService> config, indexing::DriveLister drives)
    : k_(std::move(k)),
      is_(std::move(is)),
      ss_(std::move(ss)),
      pm_(std::move(pm)),
      config_(std::move(config)),
      drives_(std::move(drives)) {}

// An empty policy version counts as no consent. The settings are asked on each call, so nothing
// here has to be reset when the consent changes.
bool IndexService::consented() { return config_ && !config_->GetPrivacyPolicyVersion().empty(); }

foundation::Response IndexService::ExecuteIndex(const foundation::IndexRequest& request) {
  if (!consented()) return foundation::NewErrorResponse(foundation::kCodeNoPrivacyConsent, std::string(kNoPrivacyConsentMessage));
  const foundation::Timer timer = foundation::NewTimer();
  if (!is_) return foundation::NewErrorResponse(foundation::kCodeNotInitialized, std::string(kIndexServiceNotReadyMessage));

  auto result = is_->ExecuteIndex(request);
  // Published before the error checks below, so a failed run is announced too. A call refused
  // above, for consent or a null service, returns earlier and publishes nothing.
  if (k_) {
    if (auto bus = k_->EventBus()) {
      foundation::IndexCompletedEvent ev;
      // Two kinds of failure meet here: an error without a result reports 0 files and the error's
      // text, while a result with Success false still reports its own count and message.
      ev.Indexed = result ? result->IndexedFiles : 0;
      ev.Duration = timer.ElapsedMilliseconds();
      ev.ErrMsg = result ? result->ErrorMessage : result.error().Text();
      // The std::any holds an IndexCompletedEvent by value, so a subscriber has to cast to exactly
      // that type.
      bus->Publish(foundation::kTopicIndexCompleted, std::any(ev));
    }
  }
  if (!result) return foundation::NewErrorResponse(foundation::kCodeFailure, result.error().Text());
  // A run that failed inside (an internal fault) answers a failed result without an error; it is a
  // failure all the same.
  if (!result->Success) return foundation::NewErrorResponse(foundation::kCodeFailure, result->ErrorMessage);
  foundation::Response r = foundation::NewSuccessResponse(foundation::ToJson(*result));
  r.Took = timer.ElapsedMilliseconds();
  return r;
}

foundation::Response IndexService::ForceRebuild() {
  if (!consented()) return foundation::NewErrorResponse(foundation::kCodeNoPrivacyConsent, std::string(kNoPrivacyConsentMessage));
  if (!is_) return foundation::NewErrorResponse(foundation::kCodeNotInitialized, std::string(kIndexServiceNotReadyMessage));
  std::shared_ptr<foundation::Logger> logger = k_ ? k_->Logger() : nullptr;
  // A substitute logger lets the lines below log without testing for null.
  if (!logger) logger = foundation::Logger::NewLogger();
  logger->Info("[ForceRebuild] Starting...");
  const foundation::Timer timer = foundation::NewTimer();

  foundation::IndexRequest req;
  req.Scope = "all";
  req.Strategy = "parallel";
  req.Timeout = 3600;
  // Clearing and the run are one step: a rebuild asked for while a run goes on clears nothing.
  auto result = is_->RebuildIndex(req);
  if (!result) {
    logger->Errorf("[ForceRebuild] ExecuteIndex returned error: {}", result.error());
    return foundation::NewErrorResponse(foundation::kCodeFailure, "重建索引失败: " + result.error().Text());
  }
  logger->Infof("[ForceRebuild] ExecuteIndex completed, success={}, indexedFiles={}", result->Success,
                result->IndexedFiles);
  if (!result->Success) return foundation::NewErrorResponse(foundation::kCodeFailure, "重建索引失败: " + result->ErrorMessage);
  foundation::Response r = foundation::NewSuccessResponse(foundation::ToJson(*result));
  r.Took = timer.ElapsedMilliseconds();
  return r;
}

Result<foundation::IndexStatus> IndexService::GetIndexStatus() {
  if (!is_) return Fail(std::string(kIndexServiceNotReadyMessage));
  // Without a kernel the flags keep their defaults. With one they are read in separate calls, so
  // they need not all describe the same instant.
  indexing::IndexRuntimeFlags flags;
  if (k_) {
    flags.IsInitialScanning = k_->IsInitialScanning();
    flags.IsInitialScanDone = k_->IsInitialScanDone();
    flags.IsCatchingUp = k_->IsCatchingUp();
    flags.PushedSites = k_->NavSiteCount();
  }
  return is_->GetIndexStatusSnapshot(flags);
}

VectorPreIndexInfo IndexService::GetVectorPreIndexInfo() {
  VectorPreIndexInfo info;
  if (ss_) {
    // A failed or zero count leaves TotalFiles at 0, which later also suppresses the estimate.
    if (auto n = ss_->GetFileCount(); n && *n > 0) info.TotalFiles = *n;
  }
  if (!pm_) return info;
  const std::string reply = pm_->TriggerHookContext(Context::Background(), "vector.get_config", "{}");
  const auto parsed = json::Parse(reply);
  // From here on an unusable reply is no error: each early return hands back the file count alone,
  // with HasSpeedBaseline false and the estimate still -1.
  if (!parsed || !parsed->is_object()) return info;
  const nlohmann::json& j = *parsed;
  auto it = j.find("last_build_speed_per_min");
  if (it == j.end() || !it->is_number()) return info;
  const double speed = it->get<double>();
  // The negated comparison also rejects NaN, which "speed <= 0" would let through, and it keeps
  // zero out of the division below.
  if (!(speed > 0)) return info;
  info.SpeedPerMin = speed;
  info.HasSpeedBaseline = true;
  // 1000 files at 400 per minute give 1000 / 400 * 60 = 150 seconds. The cast drops fractions, so
  // a single file at that speed gives 0, while no files at all leave -1.
  if (info.TotalFiles > 0)
    info.EstimatedSeconds = static_cast<int64_t>(static_cast<double>(info.TotalFiles) / speed * 60.0);
  return info;
}

std::vector<std::string> IndexService::GetDrives() { return drives_ ? drives_() : indexing::LocalDriveRoots(); }

Result<std::string> IndexService::SelectFolder() {
  // A missing kernel gives a successful empty string, which the caller handles just like a
  // cancelled dialog.
  if (!k_) return std::string();
  return k_->SelectFolderDialog("选择要索引的文件夹");
}

}  // namespace pelora::app
