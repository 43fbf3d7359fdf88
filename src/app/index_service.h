// The bound index service: what the front end calls to index, rebuild and watch the index's state.
// Every indexing command is gated behind the user's privacy consent (a consented policy version in
// the settings document): without it the answer is code 6 with "尚未同意隐私政策，索引/扫描功能不可用，
// 请先在设置中同意隐私政策" and nothing is walked or cleared. Results travel in a Response; a finished
// index run is published on the event bus as "index:completed".
//
// Every collaborator may be absent: without the index service the commands answer code -1
// "索引服务未初始化" and the status fails with that text; without the kernel there is no bus (nothing is
// published), the start-up flags read false and no navigation sites are counted; without the
// settings service there is no consent.
//
// Safe for concurrent use (it keeps no state of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/model/file_index_record.h"
#include "foundation/model/response.h"
#include "runtime/error.h"
#include "indexing/index_service/index_ports.h"
#include "indexing/index_service/index_service.h"
#include "search/ports/plugin_host.h"
#include "storage/service/settings_service.h"

namespace pelora::foundation {
class Bus;
class Logger;
}  // namespace pelora::foundation

namespace pelora::app {

// What the bound index service needs of the kernel.
class IndexKernelPort {
 public:
  virtual ~IndexKernelPort() = default;
  // The event bus; null when there is none.
  virtual std::shared_ptr<foundation::Bus> EventBus() = 0;
  // The kernel's logger; null when there is none.
  virtual std::shared_ptr<foundation::Logger> Logger() = 0;
  // The start-up flags of the automatic first index.
  virtual bool IsInitialScanning() = 0;
  virtual bool IsInitialScanDone() = 0;
  // The watched roots are being compared with the disk at once after an unclean stop.
  virtual bool IsCatchingUp() { return false; }
  // The number of stored navigation sites; 0 without a store.
  virtual int64_t NavSiteCount() = 0;
  // The shell's folder dialog titled `title` on the window context (one without a window when there
  // is none): the chosen folder, "" when the user cancels.
  virtual Result<std::string> SelectFolderDialog(std::string_view title) = 0;
};

// The estimate shown before the semantic plugin's vector build.
struct VectorPreIndexInfo {
  int64_t TotalFiles = 0;
  bool HasSpeedBaseline = false;
  double SpeedPerMin = 0;
  int64_t EstimatedSeconds = -1;  // -1 when unknown

  bool operator==(const VectorPreIndexInfo&) const = default;
};
// {"total_files","has_speed_baseline","speed_per_min","estimated_seconds"}.
nlohmann::ordered_json ToJson(const VectorPreIndexInfo& v);

// "尚未同意隐私政策，索引/扫描功能不可用，请先在设置中同意隐私政策".
extern const std::string_view kNoPrivacyConsentMessage;
// "索引服务未初始化".
extern const std::string_view kIndexServiceNotReadyMessage;

class IndexService {
 public:
  // `drives` lists the drive roots of GetDrives (the local drives when empty).
  IndexService(std::shared_ptr<IndexKernelPort> k, std::shared_ptr<indexing::IndexServicePort> is,
               std::shared_ptr<indexing::IndexSearchPort> ss, std::shared_ptr<search::SearchHost> pm,
               std::shared_ptr<storage::ConfigService> config, indexing::DriveLister drives = {});

  // Runs one index. Success: code 0, "success", the IndexResult, took = elapsed ms. Failure: code 1
  // with the error's text (a second run while one goes on: "索引正在构建中，请稍后再试") or, for a run
  // that failed inside, the result's error message; no data, took 0. Either way "index:completed" is
  // published with the files indexed (0 on error), the elapsed ms and the error's text or the
  // result's error message.
  foundation::Response ExecuteIndex(const foundation::IndexRequest& request);

  // Clears every file record and indexes every drive (scope "all", "parallel", 3600 s), as one step:
  // while a run goes on it answers code 1 "重建索引失败: 索引正在构建中，请稍后再试" and clears
  // nothing; a run that failed inside answers code 1 "重建索引失败: " and its error message. Success:
  // code 0, "success", the result, took. Publishes nothing.
  foundation::Response ForceRebuild();

  // The index status with the kernel's start-up flags and navigation-site count. No consent needed.
  Result<foundation::IndexStatus> GetIndexStatus();

  // The live file count and, when the semantic plugin answers "vector.get_config" with a positive
  // "last_build_speed_per_min", that speed and total / speed × 60 s (whole seconds) as the estimate.
  // No consent needed.
  VectorPreIndexInfo GetVectorPreIndexInfo();

  // The drive roots that can be read, in drive order; empty when none.
  std::vector<std::string> GetDrives();

  // The folder dialog titled "选择要索引的文件夹": the chosen folder, "" when cancelled or without a
  // kernel.
  Result<std::string> SelectFolder();

 private:
  bool consented();

  std::shared_ptr<IndexKernelPort> k_;
  std::shared_ptr<indexing::IndexServicePort> is_;
  std::shared_ptr<indexing::IndexSearchPort> ss_;
  std::shared_ptr<search::SearchHost> pm_;
  std::shared_ptr<storage::ConfigService> config_;
  indexing::DriveLister drives_;
};

}  // namespace pelora::app
