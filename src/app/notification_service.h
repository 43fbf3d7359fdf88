// The bound notification service: lets the front end list, mark read and dismiss notifications, and
// read and change the notification settings and the daily-briefing switch.
//
// Either collaborator may be absent: without the notification center the list is empty and the
// entry operations succeed doing nothing; without the settings service the settings read as the
// defaults, the briefing as off, and the setters succeed doing nothing.
//
// Safe for concurrent use (it keeps no state of its own).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/model/app_config.h"
#include "foundation/model/notification.h"
#include "runtime/error.h"
#include "kernel/notification/service.h"
#include "storage/service/config_service_port.h"

namespace pelora::app {

class NotificationService {
 public:
  NotificationService(std::shared_ptr<kernel::Service> svc, std::shared_ptr<storage::ConfigServicePort> cs);

  // Up to 500 entries, newest first; empty without the notification center.
  std::vector<foundation::Notification> GetNotifications();
  // Marks one entry read (an unknown id is no error) and tells the front end the list changed.
  Status MarkNotificationRead(const std::string& id);
  Status MarkAllNotificationsRead();
  // Removes one entry and tells the front end the list changed.
  Status DismissNotification(const std::string& id);
  // The user's notification settings, normalised; the defaults without a settings service.
  foundation::NotifySettings GetNotifySettings();
  // Marks the settings initialised, normalises and saves them; the save's error is answered.
  Status SetNotifySettings(const foundation::NotifySettings& settings);
  // Whether the daily briefing is shown; false without a settings service.
  bool GetBriefingEnabled();
  // Stores the briefing switch and saves the settings document.
  Status SetBriefingEnabled(bool on);

 private:
  std::shared_ptr<kernel::Service> svc_;
  std::shared_ptr<storage::ConfigServicePort> cs_;
};

}  // namespace pelora::app
