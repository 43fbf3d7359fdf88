// The bound data maintenance service: the storage panel's way to the upkeep of app.db (audit,
// snapshots, scheduled restore, projection rebuild). It adds a guard for a store that did not open
// and a notice in the notification center for the outcome of each operation that changes something.
//
// Notices are pushed after the operation and their outcome is ignored: a failing notification center
// never changes a reply.
//
// Safe for concurrent use: it keeps only the two references set at construction; what must be
// serialised is serialised by the maintenance component.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "plugin_services/data/maintenance.h"

namespace pelora::kernel {
class Service;
}  // namespace pelora::kernel

namespace pelora::app {

class DataMaintenanceService {
 public:
  // Either may be null: without `m` every method fails with "插件数据服务未初始化" and pushes
  // nothing; without `notifier` no notice is pushed.
  DataMaintenanceService(std::shared_ptr<plugin_services::Maintenance> m, std::shared_ptr<kernel::Service> notifier);

  Result<plugin_services::AuditReport> AuditStorage();
  // Notices "存储快照已创建" or "存储快照创建失败".
  Result<plugin_services::SnapshotInfo> CreateStorageSnapshot();
  Result<std::vector<plugin_services::SnapshotInfo>> ListStorageSnapshots();
  // Notices "存储回滚已排队" (with `name` exactly as passed) or "存储回滚排队失败".
  Status ScheduleStorageRestore(const std::string& name);
  Status CancelStorageRestore();
  // nullopt (null to the page) when no restore is scheduled.
  Result<std::optional<plugin_services::PendingRestore>> PendingStorageRestore();
  // Notice "搜索投影重建失败" on failure only.
  Result<int64_t> RebuildStorageSearchIndex();

 private:
  void notify(const char* event_key, const char* title, std::string content);

  std::shared_ptr<plugin_services::Maintenance> m_;
  std::shared_ptr<kernel::Service> notifier_;
};

}  // namespace pelora::app
