// The host's window plugins: registration of a "ui_mode":"window" record, the resident flag, the
// list the front end shows, launch and close (one at a time per plugin, under its lifecycle lock),
// the management fetches, and opening an item found by the search over plugins in its window. The
// launch records themselves are `AppPlugin`s (app_plugin.h), which reach the host through the
// `AppPluginHost` this class implements.
//
// Safe for concurrent use. Resident launches run on the host's workers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"
#include "plugin/app_plugin.h"
#include "plugin/host_options.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class HostServices;
class HostTasks;
class Lifecycle;
class PluginConfigManager;
class Registry;
struct PluginEntry;

class WindowPlugins final : public AppPluginHost {
 public:
  WindowPlugins(std::string plugins_root, const HostOptions& options, Registry& registry, PluginConfigManager& config,
                HostServices& services, HostTasks& tasks, Lifecycle& lifecycle,
                std::shared_ptr<foundation::Logger> logger);
  WindowPlugins(const WindowPlugins&) = delete;
  WindowPlugins& operator=(const WindowPlugins&) = delete;

  // Registers a window plugin (unloaded) for a `plugin.json` record. Error: "register app plugin:
  // plugin already registered: <id>".
  Status RegisterAppPlugin(const PluginConfigFile& record);
  // Stores the resident override; true for an enabled window plugin that is not running launches
  // it in a task of its own. Errors: 10105, "该插件不是应用型插件，无法设置常驻后台".
  Status SetAppPluginResident(std::string_view key, bool resident);
  // The window plugins in registration order.
  std::vector<AppPluginInfo> ListAppPlugins();
  // GET `path` on the window plugin's endpoint and decode the JSON body into *target. Errors:
  // "plugin not found: <id>", "plugin <id> is not an app plugin", "mgmt endpoint not ready",
  // "unexpected status <n>", the transport or decoder error.
  Status FetchAppPluginJSON(std::string_view plugin_id, std::string_view path, nlohmann::json* target);
  // Shows the plugin's window (launching it when its endpoint is not known), waits up to open_wait
  // for its "/health", then posts {"payload","type"} to "/app/open-item". Errors: 10105,
  // "该插件不支持在统一搜索中打开条目", "条目标识为空，无法打开" (nothing launched), the launch's
  // error, "插件启动超时，请稍后重试或从插件管理手动打开", "无法连接插件窗口：<cause>",
  // "插件拒绝打开请求（HTTP <n>）". Blocks the caller up to about open_wait.
  Status ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id);
  // Kills every launched instance still running and joins the records' waiters (the host's end).
  void DisposeAll();

  // ---- AppPluginHost ----
  foundation::Logger* HostLogger() const override { return logger_.get(); }
  const AppPluginOptions& AppOptions() const override { return options_.app; }
  const std::string& PluginsDir() const override { return plugins_root_; }
  // The "resident" override of `app_config.json`, else the record's "default_resident", else false.
  bool IsAppPluginResident(std::string_view key) override;
  std::shared_ptr<ParentRPCServer> RPCServer() const override;
  void SetPluginState(std::string_view id, search::PluginState state, std::string_view reason) override;
  // Brings a running instance to the front ("/app/show" only); else takes over a live leftover
  // instance named by its endpoint file; else starts the program and returns without waiting for
  // its endpoint. Errors: 10105, "该插件不是应用型插件，无法启动窗口", 10110 (no program, or it
  // could not start: the registry state is then error).
  Status LaunchAppPlugin(std::string_view key) override;
  // Sends "/app/quit"; a launched instance still running after the close grace is killed (its
  // group), a taken-over one is polled and, once its endpoint is gone, cleared. Not running: done.
  // Errors: 10105, "该插件不是应用型插件，无法关闭窗口", 10113 (the kill failed).
  Status CloseAppPlugin(std::string_view key) override;

 private:
  // The window plugin of a resolved id; nullptr for another kind (the row in *entry when given).
  std::shared_ptr<AppPlugin> appPlugin(const std::string& id, std::optional<PluginEntry>* entry = nullptr);
  // Waits up to open_wait for the endpoint to answer "/health".
  std::optional<MgmtEndpoint> waitEndpoint(AppPlugin& app);

  const std::string plugins_root_;
  const HostOptions& options_;
  Registry& registry_;
  PluginConfigManager& config_;
  HostServices& services_;
  HostTasks& tasks_;
  Lifecycle& lifecycle_;
  std::shared_ptr<foundation::Logger> logger_;
};

}  // namespace pelora::plugin
