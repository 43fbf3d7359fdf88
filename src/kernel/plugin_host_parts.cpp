/*
 * Builds the pieces that tie plugins to the rest of the kernel: a crash notice, a search-data
 * clearer and a factory for plugin contexts. Each piece holds its target service or manager
 * through a weak pointer and locks it on every call, so none of them keeps it alive. Once the
 * target is gone, calls answer an error, a null or empty value, or do nothing. Within one call the
 * locked pointer keeps the target alive until the call returns.
 */
#include "kernel/plugin_host_parts.h"

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "kernel/notification/event.h"
#include "kernel/notification/service.h"
#include "plugin_services/context/plugin_context.h"
#include "plugin_services/data/service.h"

namespace pelora::kernel {

namespace {

class DataClearer final : public plugin::PluginDataService {
 public:
  explicit DataClearer(std::weak_ptr<plugin_services::Service> data) : data_(std::move(data)) {}
  // The lookup happens per call, so an instance made earlier starts to fail with
  // PluginDataServiceMissing as soon as the data service is destroyed.
  Status ClearPluginSearchItems(const std::string& plugin_id) override {
    auto data = data_.lock();
    if (!data) return Fail(plugin_services::PluginDataServiceMissing());
    return data->ClearPluginSearchItems(plugin_id);
  }

 private:
  std::weak_ptr<plugin_services::Service> data_;
};

// The manager as a plugin's context reaches it.
class ContextHost final : public plugin_services::PluginContextHost {
 public:
  // One host serves all contexts of a factory, so it holds no state for a single plugin; callers
  // pass what identifies their work.
  explicit ContextHost(std::weak_ptr<plugin::Manager> manager) : manager_(std::move(manager)) {}
  plugin::PluginConfigManager* PluginConfigs() override {
    auto m = manager_.lock();
    // The store lives as long as the manager, which outlives every context it made.
    return m ? &m->GetConfigManager() : nullptr;
  }
  Status PublishFileChunks(const std::string& file_id, const std::string& path,
                           std::vector<foundation::ChunkRecord> chunks) override {
    auto m = manager_.lock();
    // The error text names the missing sink rather than the manager, so each publishing or
    // exporting method has its own wording.
    if (!m) return Fail("chunk sink unavailable");
    return m->PublishFileChunks(file_id, path, std::move(chunks));
  }
  Status PublishIndexProgress(const foundation::IndexProgressEvent& event) override {
    auto m = manager_.lock();
    if (!m) return Fail("index progress sink unavailable");
    return m->PublishIndexProgress(event);
  }
  Result<plugin::IndexSnapshot> ExportIndexSnapshot(const std::string& destination) override {
    auto m = manager_.lock();
    if (!m) return Fail("index snapshotter unavailable");
    return m->ExportIndexSnapshot(destination);
  }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    auto m = manager_.lock();
    // There is no error channel here: a missing manager yields an empty string.
    return m ? m->TriggerHookContext(ctx, event, body) : std::string();
  }

 private:
  std::weak_ptr<plugin::Manager> manager_;
};

}  // namespace

// The returned function owns the logger but not the notification service, so it may be called
// after the service is gone and then does nothing.
plugin::HostServices::CrashReporter NewCrashReporter(std::weak_ptr<Service> notifications,
                                                     std::shared_ptr<foundation::Logger> logger) {
  return [notifications = std::move(notifications), logger = std::move(logger)](const std::string& plugin_id) {
    auto svc = notifications.lock();
    if (!svc) return;
    PushRequest req;
    // The "plugin:" prefix matters: for the id "abc" the source is "plugin:abc", which places the
    // notice under that plugin's daily cap in the service. A plugin that has used up its cap
    // therefore gets this notice suppressed, and the debug line below records it.
    req.Source = "plugin:" + plugin_id;
    req.EventKey = "system.plugin.crash_loop";
    req.Title = "插件连续崩溃已停止自动重启";
    req.Content = fmt::format("插件 {} 连续多次致命崩溃，自动重启已耗尽，请在插件管理中手动处理。", plugin_id);
    req.Link = "settings.plugins";
    // A notification the user switched off, or one merged away, is no failure of the plugin host.
    if (auto r = svc->Push(Context::Background(), req); !r && logger) {
      logger->Debugf("[Notification] crash loop notice for {} not pushed: {}", plugin_id, r.error().Text());
    }
  };
}

std::shared_ptr<plugin::PluginDataService> NewPluginDataClearer(std::weak_ptr<plugin_services::Service> data) {
  return std::make_shared<DataClearer>(std::move(data));
}

// The factory copies both paths into itself and can run many times, once per plugin id. The
// contexts it makes share one host, through which they reach the manager.
plugin::Lifecycle::ContextFactory NewPluginContextFactory(std::weak_ptr<plugin::Manager> manager,
                                                          std::string plugins_dir, std::string data_root) {
  auto host = std::make_shared<ContextHost>(manager);
  return [host, plugins_dir = std::move(plugins_dir),
          data_root = std::move(data_root)](const std::string& id) -> std::shared_ptr<plugin::PluginContext> {
    plugin_services::PluginContextOptions options;
    options.data_root = data_root;
    auto source = plugin_services::PluginContext::NewPluginContext(plugins_dir, id, host, options);
    auto ctx = std::make_shared<plugin::PluginContext>();
    ctx->PluginID = id;
    ctx->PluginsDir = plugins_dir;
    // The folders are read from the source while it is still held here; they are fixed in the
    // context at this point.
    ctx->ModelDir = source->GetModelDir();
    ctx->ConfigDir = source->GetConfigDir();
    ctx->CacheDir = source->GetCacheDir();
    ctx->LogDir = source->GetLogDir();
    // The plugin's row closes the log when the plugin is reloaded or unloaded; the source only uses it.
    ctx->Logger = source->Logger();
    // False when the source has no logger, so that nobody tries to close one that does not exist.
    ctx->OwnsLogger = ctx->Logger != nullptr;
    source->SetLogger(ctx->Logger);
    // Must stay the last use of `source`: the move leaves the local pointer empty, and the context
    // now holds it.
    ctx->Source = std::move(source);
    return ctx;
  };
}

}  // namespace pelora::kernel
