/*
 * Forwards each front-end call on notifications to one of two collaborators, the notification
 * center or the settings service, and answers a fixed fallback when that one is null.
 */
#include "app/notification_service.h"

namespace pelora::app {

// Neither pointer is reassigned after this, so the methods can test them without a lock.
NotificationService::NotificationService(std::shared_ptr<kernel::Service> svc,
                                         std::shared_ptr<storage::ConfigServicePort> cs)
    : svc_(std::move(svc)), cs_(std::move(cs)) {}

std::vector<foundation::Notification> NotificationService::GetNotifications() {
  if (!svc_) return {};
  return svc_->List();
}

Status NotificationService::MarkNotificationRead(const std::string& id) {
  // A null center counts as success; the caller cannot tell from the status that nothing was
  // marked.
  if (!svc_) return Ok();
  return svc_->MarkRead(id);
}

Status NotificationService::MarkAllNotificationsRead() {
  if (!svc_) return Ok();
  return svc_->MarkAllRead();
}

Status NotificationService::DismissNotification(const std::string& id) {
  if (!svc_) return Ok();
  return svc_->Remove(id);
}

foundation::NotifySettings NotificationService::GetNotifySettings() {
  // Checked apart from svc_: settings still work when only the center is absent.
  if (!cs_) return foundation::DefaultNotifySettings();
  return cs_->GetNotifySettings();
}

Status NotificationService::SetNotifySettings(const foundation::NotifySettings& settings) {
  if (!cs_) return Ok();
  return cs_->SetNotifySettings(settings);
}

bool NotificationService::GetBriefingEnabled() {
  if (!cs_) return false;
  return cs_->GetBriefingEnabled();
}

Status NotificationService::SetBriefingEnabled(bool on) {
  if (!cs_) return Ok();
  return cs_->SetBriefingEnabled(on);
}

}  // namespace pelora::app
