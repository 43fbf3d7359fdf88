// The plugin host joined to the rest of the program once the user has consented: the providers and
// sinks through which plugins reach the host's data, the plugin half of the live file hooks, the
// configuration the host reads at its start, and the host's start itself. Everything is handed over
// before Initialize, so plugins it starts find every provider already in place.

#include <any>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "runtime/exception_text.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "indexing/index_service/index_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "kernel/ai_public_wiring.h"
#include "kernel/file_hooks.h"
#include "kernel/kernel.h"
#include "kernel/plugin_sinks.h"
#include "kernel/plugin_wiring.h"
#include "kernel/restore.h"
#include "platform/system_facts.h"
#include "plugin/manager.h"
#include "search/heat/heat_service.h"
#include "search/service/search_service.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/search_repo.h"

namespace pelora::kernel {

namespace {

// The full-text index as the host's store of plugin search items.
class FTSPluginSearchSink final : public plugin::PluginSearchSink {
 public:
  explicit FTSPluginSearchSink(std::shared_ptr<storage::FTSIndex> index) : index_(std::move(index)) {}
  Status ClearPluginItems(const std::string& plugin_id) override { return index_->ClearPluginItems(plugin_id); }
  Status SyncPluginItems(const std::string& plugin_id, const std::vector<foundation::SearchItem>& items) override {
    return index_->SyncPluginItems(plugin_id, items);
  }

 private:
  std::shared_ptr<storage::FTSIndex> index_;
};

// The first `n` characters (UTF-8 code points) of `s`.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace

BackfillAnswerLine DescribeBackfillAnswer(std::string_view answer) {
  const auto unexpected = [&] {
    return BackfillAnswerLine{true, fmt::format("[Backfill] unexpected hook response (will retry on next startup): {}",
                                                FirstChars(answer, 200))};
  };
  auto parsed = json::Parse(answer);
  if (!parsed || !parsed->is_object()) return unexpected();
  const nlohmann::json& a = *parsed;
  int64_t code = 0;
  std::string texts[3];  // status, message, error
  if (auto it = a.find("code"); it != a.end() && !it->is_null()) {
    if (!it->is_number_integer()) return unexpected();
    code = it->get<int64_t>();
  }
  const char* keys[3] = {"status", "message", "error"};
  for (int i = 0; i < 3; ++i) {
    auto it = a.find(keys[i]);
    if (it == a.end() || it->is_null()) continue;
    if (!it->is_string()) return unexpected();
    texts[i] = it->get<std::string>();
  }
  if (code == 0 && texts[0] == "backfilling") return {false, "[Backfill] chunk backfill dispatched to vector plugin"};
  if (code == 0 && texts[0] == "busy") {
    return {false, fmt::format("[Backfill] plugin busy ({}), will retry on next startup", texts[1])};
  }
  return {true, fmt::format("[Backfill] hook rejected (will retry on next startup): code={} error={} msg={}", code,
                            texts[2], texts[1])};
}

// The check's request: the test's stand-in when one is set, else the hook to the semantic plugin,
// sent once; its answer is only logged (the next start asks again).
void Kernel::dispatchChunkBackfill() {
  if (options_.chunk_backfill_dispatch) {
    options_.chunk_backfill_dispatch();
    return;
  }
  if (!plugin_manager_) return;
  const auto line = DescribeBackfillAnswer(plugin_manager_->TriggerHookContext(ctx_, "vector.chunks_backfill", "{}"));
  if (line.warning) {
    logger_->Warn(line.text);
  } else {
    logger_->Info(line.text);
  }
}

// The sender exists from boot (its thread idles until a hook queues a change), so the shutdown can
// stop it without racing the privacy-sensitive phase that installs its hooks.
void Kernel::buildFileHookSender() {
  if (!plugin_manager_) return;
  std::weak_ptr<indexing::IndexService> index = index_service_;
  FileHookSender::Options fo;
  fo.max_paths = options_.file_hook_max_paths;
  file_hooks_ = std::make_shared<FileHookSender>(
      plugin_manager_,
      [index](const std::string& path, const std::string& status) {
        if (auto s = index.lock()) s->SetExtractStatus(path, status);
      },
      logger_, fo);
}

// Called by the privacy-sensitive phase after the search service and the preview have the manager.
void Kernel::bootPluginManager() {
  if (!plugin_manager_) return;
  auto& pm = *plugin_manager_;
  std::string program_dir = options_.executable_dir;
  if (program_dir.empty()) {
    if (auto exe = platform::ExecutablePath()) program_dir = paths::Dir(*exe);
  }
  InstallAIPublicService(plugin_manager_, data_root_, logger_, program_dir);
  if (search_service_) {
    std::weak_ptr<search::SearchService> search = search_service_;
    pm.SetFileIterator([search](plugin::Manager::FileVisit visit) -> Status {
      auto s = search.lock();
      if (!s) return Fail("file iterator not configured");
      return s->IterateAllFiles(visit);
    });
    pm.SetFileInfoIterator([search](plugin::Manager::FileInfoVisit visit) -> Status {
      auto s = search.lock();
      if (!s) return Fail("file iterator not configured");
      return s->IterateAllFileInfo(visit);
    });
  }
  if (search_repo_) {
    std::weak_ptr<storage::SearchRepo> repo = search_repo_;
    pm.SetSearchHistoryProvider([repo](int n) -> Result<std::vector<std::string>> {
      if (auto r = repo.lock()) return r->GetHistory(n);
      return std::vector<std::string>{};
    });
  }
  if (fts_index_) pm.SetPluginSearchSink(std::make_shared<FTSPluginSearchSink>(fts_index_));
  if (event_bus_) {
    pm.SetFileChunkSink(std::make_shared<ChunkSink>(event_bus_));
    pm.SetIndexProgressSink(std::make_shared<ProgressSink>(event_bus_));
  }
  if (fts_index_) pm.SetIndexSnapshotter(std::make_shared<IndexSnapshotAdapter>(fts_index_));
  {
    std::weak_ptr<Kernel> weak = weak_from_this();
    pm.SetMainUIActionHandler([weak](const std::string& action, const std::string& argument) {
      auto self = weak.lock();
      return self && self->RunUIAction(action, argument);
    });
  }
  {
    std::weak_ptr<search::HeatService> heat = heat_service_;
    pm.SetHotFilesProvider([heat](int count, double quantile) {
      std::vector<plugin::HotFileItem> out;
      auto h = heat.lock();
      if (!h) return out;
      for (auto& f : h->HotFiles(count, quantile)) out.push_back(plugin::HotFileItem{f.ID, f.Paths, f.Score});
      return out;
    });
  }

  if (watcher_service_ && file_hooks_) InstallFileHooks(*watcher_service_, index_service_, file_hooks_, logger_);

  migrateLegacyRerankConfig(app_config_mgr_.get(), data_root_, logger_);

  // Without consent the market stays unconfigured, so nothing reaches it; consent configures it.
  if (IsGlobalPrivacyConsented()) {
    pm.SetMarketplaceConfig(marketplaceURL(), "");
  } else {
    logger_->Info("[Privacy] Global consent not granted yet, skipping marketplace config (will apply after consent)");
  }

  try {
    pm.Initialize();
    if (app_config_mgr_) {
      const auto report = app_config_mgr_->Reconcile(paths::Join(data_root_, "plugins"));
      if (!report.IsEmpty()) {
        logger_->Infof("[Kernel] Plugin registry reconcile: {}", report.Summary());
        if (auto st = app_config_mgr_->Save(); !st) {
          logger_->Warnf("[Kernel] Failed to save reconciled app_config: {}", st.error().Text());
        }
      }
    }
  } catch (...) {
    logger_->Warnf("[Kernel] Plugin manager init failed: {}", ExceptionText(std::current_exception()));
  }
  if (event_bus_) event_bus_->Publish(foundation::kTopicPluginsInitialized, plugin_manager_);
}

bool Kernel::RunUIAction(const std::string& action, const std::string& argument) {
  (void)argument;
  auto shell = GetShellContext();
  if (!shell) return false;
  if (action == "knowledge.create") {
    shell->Show();
    shell->Emit("kb:open-create", "null");
    logger_->Info("[Kernel] Plugin requested knowledge create UI (window shown)");
    return true;
  }
  logger_->Warnf("[Kernel] Unknown plugin UI action: {}", action);
  return false;
}

}  // namespace pelora::kernel
