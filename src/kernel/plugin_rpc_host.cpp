/*
 * Answers the plugin RPC server's questions by passing them on to the plugin manager, after
 * locking the weak pointer for that one call; the strong reference taken keeps the manager alive
 * until the call returns. Optional answers separate "nobody provides this" (nullopt) from a
 * provider's own empty or failed result. Sinks and the logger come back as shared pointers that
 * are null when absent, so a caller has to check them. The navigation sites, search sink, plugin
 * data and live index path come from the parts given at creation and do not depend on the manager.
 */
#include "kernel/plugin_rpc_host.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "runtime/error.h"
#include "plugin/manager.h"
#include "plugin_services/data/service.h"
#include "search/navsite/nav_site_sink.h"
#include "storage/fts/plugin_ports.h"

namespace pelora::kernel {

namespace {

class ManagerRPCHost final : public plugin_services::ParentRPCHost {
 public:
  ManagerRPCHost(std::weak_ptr<plugin::Manager> manager, ManagerRPCHostParts parts)
      : manager_(std::move(manager)), parts_(std::move(parts)) {}

  Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo&)>& fn) override {
    auto m = manager_.lock();
    // The same text as the kernel's own iterators return once the search service is gone, so both
    // cases read alike to the caller.
    if (!m) return Fail("file iterator not configured");
    return m->IterateAllFileInfo(fn);
  }

  std::optional<Result<std::vector<std::string>>> SearchHistory(int limit) override {
    auto m = manager_.lock();
    // The outer nullopt means no history provider is installed; a provider that fails is reported
    // through the inner Result instead.
    if (!m || !m->HasSearchHistoryProvider()) return std::nullopt;
    return m->GetSearchHistory(limit);
  }

  std::optional<std::vector<plugin_services::HotFileItem>> HotFiles(int64_t limit, double quantile) override {
    auto m = manager_.lock();
    if (!m || !m->HasHotFilesProvider()) return std::nullopt;
    // The limit arrives as 64 bits but the manager takes an int. Clamping first keeps an oversized
    // value at the edge instead of letting it wrap: with a 32-bit int, 3000000000 becomes
    // 2147483647, while 50 or -1 pass unchanged.
    const int n = static_cast<int>(std::clamp<int64_t>(limit, INT_MIN, INT_MAX));
    std::vector<plugin_services::HotFileItem> out;
    for (auto& f : m->GetHotFiles(n, quantile)) {
      out.push_back(plugin_services::HotFileItem{std::move(f.ID), std::move(f.Paths), f.Score});
    }
    return out;
  }

  // The store pointer is built with the aliasing constructor: it points at the config manager but
  // shares ownership of the whole plugin manager. Whoever keeps a copy therefore delays the
  // manager's destruction too.
  std::optional<plugin_services::PluginConfigView> PluginConfig() override {
    auto m = manager_.lock();
    if (!m) return std::nullopt;
    // The store lives as long as the manager that owns it.
    std::shared_ptr<plugin::PluginConfigManager> store(m, &m->GetConfigManager());
    return plugin_services::PluginConfigView{store->GetAppConfigManager(), store};
  }

  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    auto m = manager_.lock();
    // The return type has no room for an error, so the failure travels as a JSON body in place of
    // the hook's answer.
    if (!m) return R"({"error":"plugin manager not available"})";
    return m->TriggerHookContext(ctx, event, body);
  }

  std::optional<bool> RequestMainUI(std::string_view action, std::string_view params) override {
    auto m = manager_.lock();
    // False and nullopt differ here: nullopt says no handler is installed, false is the manager's
    // answer to a request it was given.
    if (!m || !m->HasMainUIActionHandler()) return std::nullopt;
    return m->RequestMainUIAction(std::string(action), std::string(params));
  }

  std::shared_ptr<foundation::Logger> HostLogger() override {
    auto m = manager_.lock();
    return m ? m->GetLogger() : nullptr;
  }

  std::shared_ptr<plugin_services::PluginDataService> PluginData() override { return parts_.plugin_data.lock(); }
  std::shared_ptr<search::NavSiteSink> NavSites() override { return parts_.nav_sites.lock(); }
  std::shared_ptr<storage::PluginSearchSink> SearchSink() override { return parts_.search_sink.lock(); }
  std::shared_ptr<plugin::FileChunkSink> ChunkSink() override {
    auto m = manager_.lock();
    return m ? m->GetFileChunkSink() : nullptr;
  }
  std::shared_ptr<plugin::IndexProgressSink> ProgressSink() override {
    auto m = manager_.lock();
    return m ? m->GetIndexProgressSink() : nullptr;
  }
  std::shared_ptr<plugin::IndexSnapshotter> Snapshotter() override {
    auto m = manager_.lock();
    return m ? m->GetIndexSnapshotter() : nullptr;
  }
  std::shared_ptr<plugin::AIPublicHandler> AIHandler() override {
    auto m = manager_.lock();
    return m ? m->GetAIPublicHandler() : nullptr;
  }
  std::string LiveIndexPath() override { return parts_.live_index_path; }

 private:
  // Both members are const after construction, so concurrent calls only read them and no lock is
  // needed around the weak pointers.
  const std::weak_ptr<plugin::Manager> manager_;
  const ManagerRPCHostParts parts_;
};

}  // namespace

std::shared_ptr<plugin_services::ParentRPCHost> NewManagerRPCHost(std::weak_ptr<plugin::Manager> manager,
                                                                  ManagerRPCHostParts parts) {
  return std::make_shared<ManagerRPCHost>(std::move(manager), std::move(parts));
}

}  // namespace pelora::kernel
