/*
 * Forwards each storage upkeep request to the maintenance component and passes its result back to
 * the caller. Each public method first checks that the component exists, so a missing one ends the
 * call before any work or notice. Snapshot creation, restore scheduling and index rebuilding also
 * report through notify, which runs only once the outcome is known.
 */
#include "app/data_maintenance_service.h"

#include <fmt/format.h>

#include "runtime/context.h"
#include "kernel/notification/service.h"
#include "plugin_services/data/service.h"

namespace pelora::app {

DataMaintenanceService::DataMaintenanceService(std::shared_ptr<plugin_services::Maintenance> m,
                                               std::shared_ptr<kernel::Service> notifier)
    : m_(std::move(m)), notifier_(std::move(notifier)) {}

void DataMaintenanceService::notify(const char* event_key, const char* title, std::string content) {
  // Without a notifier this returns quietly, so callers need no check of their own before
  // reporting an outcome.
  if (!notifier_) return;
  kernel::PushRequest req;
  req.Source = "system";
  req.EventKey = event_key;
  req.Title = title;
  req.Content = std::move(content);
  req.Link = "settings.index";
  (void)notifier_->Push(Context::Background(), req);  // a notice is a courtesy: its failure changes no reply
}

Result<plugin_services::AuditReport> DataMaintenanceService::AuditStorage() {
  if (!m_) return Fail(plugin_services::PluginDataServiceMissing());
  return m_->Audit();
}

Result<plugin_services::SnapshotInfo> DataMaintenanceService::CreateStorageSnapshot() {
  if (!m_) return Fail(plugin_services::PluginDataServiceMissing());
  auto made = m_->CreateSnapshot();
  // The error text is only read for the notice; the same result, error included, then goes back to
  // the caller.
  if (!made) {
    notify("system.maintenance.failed", "存储快照创建失败", made.error().Text());
    return made;
  }
  notify("system.backup.completed", "存储快照已创建", fmt::format("快照 {} 已生成，可在设置-索引中管理。", made->Name));
  return made;
}

Result<std::vector<plugin_services::SnapshotInfo>> DataMaintenanceService::ListStorageSnapshots() {
  if (!m_) return Fail(plugin_services::PluginDataServiceMissing());
  return m_->ListSnapshots();
}

Status DataMaintenanceService::ScheduleStorageRestore(const std::string& name) {
  if (!m_) return Fail(plugin_services::PluginDataServiceMissing());
  auto st = m_->ScheduleRestore(name);
  if (!st) {
    notify("system.maintenance.failed", "存储回滚排队失败", st.error().Text());
    return st;
  }
  // Success here means the restore is queued, not done, hence the request to restart. With the
  // name "a1" the text begins "快照 a1 将在下次启动时恢复".
  notify("system.backup.pending_reboot", "存储回滚已排队", fmt::format("快照 {} 将在下次启动时恢复，请重启应用。", name));
  return Ok();
}

Status DataMaintenanceService::CancelStorageRestore() {
  if (!m_) return Fail(plugin_services::PluginDataServiceMissing());
  return m_->CancelPendingRestore();
}

Result<std::optional<plugin_services::PendingRestore>> DataMaintenanceService::PendingStorageRestore() {
  if (!m_) return Fail(plugin_services::PluginDataServiceMissing());
  return m_->GetPendingRestore();
}

Result<int64_t> DataMaintenanceService::RebuildStorageSearchIndex() {
  if (!m_) return Fail(plugin_services::PluginDataServiceMissing());
  auto n = m_->RebuildSearchProjection();
  // A successful rebuild stays silent, and its number reaches the caller only through the returned
  // result.
  if (!n) notify("system.maintenance.failed", "搜索投影重建失败", n.error().Text());
  return n;
}

}  // namespace pelora::app
