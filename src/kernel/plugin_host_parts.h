// What the kernel hands the plugin manager at boot beside the manager itself: the crash reporter
// over the notification center, the plugin data store as the manager's data service, and the
// context each plugin is loaded with (its folders, its own log, its model folder under the data
// root, moved once from the legacy place inside the plugin's folder).
//
// Each part holds the manager, the notification center and the data store weakly: the manager keeps
// its parts for as long as it lives, and the kernel closes the stores after the manager shut down.
#pragma once

#include <memory>
#include <string>

#include "plugin/manager.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin_services {
class Service;
}  // namespace pelora::plugin_services

namespace pelora::kernel {

class Service;

// Pushes "system.plugin.crash_loop" for the plugin (source "plugin:<id>", link "settings.plugins").
plugin::HostServices::CrashReporter NewCrashReporter(std::weak_ptr<Service> notifications,
                                                     std::shared_ptr<foundation::Logger> logger);
// Clears the records a plugin pushed into "app.db".
std::shared_ptr<plugin::PluginDataService> NewPluginDataClearer(std::weak_ptr<plugin_services::Service> data);
// Makes the context of one load: the plugin services' context over the plugins folder, the plugin id
// and the manager, with "models" under `data_root`; the plugin's context owns the log.
plugin::Lifecycle::ContextFactory NewPluginContextFactory(std::weak_ptr<plugin::Manager> manager,
                                                          std::string plugins_dir, std::string data_root);

}  // namespace pelora::kernel
