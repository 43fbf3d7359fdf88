// The bindings of the search, indexing, watching, briefing, notification and maintenance services.
#include "app/bindings.h"

#include <memory>
#include <utility>

#include "app/binding_adapter.h"

namespace pelora::app {

using detail::Binder;

// Each string is the name the page passes to window.pelora.call, and the member pointer beside it
// is the C++ method that answers. Renaming the C++ method leaves the page's name as it was;
// changing the string breaks page code that still calls the old name.
BoundService BindIndexService(std::shared_ptr<IndexService> s) {
  // The binder takes over `s`, which is null after the move, so nothing further down the chain may
  // read it.
  return Binder<IndexService>("IndexService", std::move(s))
      .Method("ExecuteIndex", &IndexService::ExecuteIndex)
      .Method("ForceRebuild", &IndexService::ForceRebuild)
      .Method("GetIndexStatus", &IndexService::GetIndexStatus)
      .Method("GetVectorPreIndexInfo", &IndexService::GetVectorPreIndexInfo)
      .Method("GetDrives", &IndexService::GetDrives)
      .Method("SelectFolder", &IndexService::SelectFolder)
      .Done();
}

// Search and SearchMedia answer the {code,msg,data,took} record, the others a bare value or null,
// so the page unpacks the two kinds differently.
BoundService BindSearchService(std::shared_ptr<SearchService> s) {
  // The parameter list of a bound method is part of the page's contract: GetHistory takes one
  // integer, so calling it with no argument is answered with "invalid arguments for
  // SearchService.GetHistory: ..." and the service is not reached.
  return Binder<SearchService>("SearchService", std::move(s))
      .Method("Search", &SearchService::Search)
      .Method("SearchMedia", &SearchService::SearchMedia)
      .Method("GetHistory", &SearchService::GetHistory)
      .Method("RecordSearchFeedback", &SearchService::RecordSearchFeedback)
      .Method("ClearHistory", &SearchService::ClearHistory)
      .Method("RemoveHistory", &SearchService::RemoveHistory)
      .Method("OpenFile", &SearchService::OpenFile)
      .Method("OpenFolder", &SearchService::OpenFolder)
      .Method("ActivateSearchItem", &SearchService::ActivateSearchItem)
      .Method("CopyPath", &SearchService::CopyPath)
      .Method("CopyFileName", &SearchService::CopyFileName)
      .Method("ClassifyIntent", &SearchService::ClassifyIntent)
      .Done();
}

// SetWatcherExcludes takes one argument that is itself a list. Two rules travel as [["a","b"]];
// spread out as ["a","b"] they would count as two arguments and be refused.
BoundService BindWatcherService(std::shared_ptr<WatcherService> s) {
  return Binder<WatcherService>("WatcherService", std::move(s))
      .Method("Start", &WatcherService::Start)
      .Method("Stop", &WatcherService::Stop)
      .Method("AddWatch", &WatcherService::AddWatch)
      .Method("GetWatcherLogs", &WatcherService::GetWatcherLogs)
      .Method("SetWatcherExcludes", &WatcherService::SetWatcherExcludes)
      .Method("CleanupInvalidIndexes", &WatcherService::CleanupInvalidIndexes)
      .Method("SelectFile", &WatcherService::SelectFile)
      .Method("SelectFolderWithTitle", &WatcherService::SelectFolderWithTitle)
      .Done();
}

// Inside this namespace the name means the app's own BriefingService, not the
// indexing::BriefingService it wraps.
BoundService BindBriefingService(std::shared_ptr<BriefingService> s) {
  return Binder<BriefingService>("BriefingService", std::move(s))
      .Method("GetBriefing", &BriefingService::GetBriefing)
      .Done();
}

// The briefing switch is read and set here, while the briefing itself comes from BriefingService,
// which does not check the switch.
BoundService BindNotificationService(std::shared_ptr<NotificationService> s) {
  return Binder<NotificationService>("NotificationService", std::move(s))
      .Method("GetNotifications", &NotificationService::GetNotifications)
      .Method("MarkNotificationRead", &NotificationService::MarkNotificationRead)
      .Method("MarkAllNotificationsRead", &NotificationService::MarkAllNotificationsRead)
      .Method("DismissNotification", &NotificationService::DismissNotification)
      .Method("GetNotifySettings", &NotificationService::GetNotifySettings)
      .Method("SetNotifySettings", &NotificationService::SetNotifySettings)
      .Method("GetBriefingEnabled", &NotificationService::GetBriefingEnabled)
      .Method("SetBriefingEnabled", &NotificationService::SetBriefingEnabled)
      .Done();
}

// A null from PendingStorageRestore is an answer, while null from ScheduleStorageRestore or
// CancelStorageRestore only means that the call succeeded; a failure rejects the page's promise.
BoundService BindDataMaintenanceService(std::shared_ptr<DataMaintenanceService> s) {
  return Binder<DataMaintenanceService>("DataMaintenanceService", std::move(s))
      .Method("AuditStorage", &DataMaintenanceService::AuditStorage)
      .Method("CreateStorageSnapshot", &DataMaintenanceService::CreateStorageSnapshot)
      .Method("ListStorageSnapshots", &DataMaintenanceService::ListStorageSnapshots)
      .Method("ScheduleStorageRestore", &DataMaintenanceService::ScheduleStorageRestore)
      .Method("CancelStorageRestore", &DataMaintenanceService::CancelStorageRestore)
      .Method("PendingStorageRestore", &DataMaintenanceService::PendingStorageRestore)
      .Method("RebuildStorageSearchIndex", &DataMaintenanceService::RebuildStorageSearchIndex)
      .Done();
}

}  // namespace pelora::app
