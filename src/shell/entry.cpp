#include "shell/entry.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "app/briefing_service.h"
#include "app/config_service.h"
#include "app/faq_service.h"
#include "app/index_service.h"
#include "app/kernel_ports.h"
#include "app/notification_service.h"
#include "app/plugin_services.h"
#include "app/plugin_store_service.h"
#include "app/preview_service.h"
#include "app/privacy_service.h"
#include "app/search_service.h"
#include "app/status_notice_service.h"
#include "app/theme_service.h"
#include "app/update_service.h"
#include "app/watcher_service.h"
#include "app/window_service.h"
#include "foundation/log/logger.h"
#include "platform/spawn.h"
#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"
#include "foundation/utils/data_dirs.h"
#include "kernel/kernel.h"
#include "shell/crash_log.h"
#include "shell/local_media.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/tray/tray.h"

namespace pelora::shell {
namespace {

constexpr std::string_view kLockFileName = ".app.lock";
constexpr std::string_view kLockReleased = "[LockFile] Lock released";
constexpr std::string_view kWindowTitle = "澜栖・青屿";

void PrintErrLine(std::string_view line) {
  std::fputs(fmt::format("{}\n", line).c_str(), stderr);
  std::fflush(stderr);
}

void ReleaseLock(const std::string& lock_path) {
  (void)ReleaseLockFile(lock_path);  // the release line is printed either way; a stale lock is taken over at the next start
  PrintErrLine(kLockReleased);
}

// Sends "search:results-augment" with one object argument through the kernel's window context;
// dropped while there is no window (or no kernel any more). Never throws into the search worker.
void EmitAugment(const std::weak_ptr<kernel::Kernel>& weak, const nlohmann::ordered_json& payload) {
  try {
    auto k = weak.lock();
    if (!k) return;
    auto window = k->GetShellContext();
    if (!window) return;
    window->Emit(kEventSearchResultsAugment, json::DumpKeepingBytes(payload));
  } catch (const std::exception& e) {
    if (auto k = weak.lock(); k && k->GetLogger()) {
      k->GetLogger()->Warnf("[Search] results augment not delivered: {}", e.what());
    }
  } catch (...) {
  }
}

// Keys in alphabetical order, as the payload is a key-to-value map.
template <class T>
nlohmann::ordered_json AugmentPayload(std::string_view list_key, const std::string& query, std::string_view source,
                                      const std::vector<T>& list) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const T& v : list) items.push_back(foundation::ToJson(v));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[std::string(list_key)] = std::move(items);
  out["query"] = query;
  out["source"] = source;
  return out;
}

void InstallSearchHooks(const std::shared_ptr<kernel::Kernel>& k) {
  k->SetSemanticBackfillHook(SemanticBackfillEmitter(k));
  k->SetKnowledgeAugmentHook(KnowledgeAugmentEmitter(k));
}

// What the window's start hook starts and the entry stops after the window has returned.
struct Listeners {
  Mutex mu;
  std::unique_ptr<PipeListener> exit GUARDED_BY(mu);
  std::unique_ptr<PipeListener> activate GUARDED_BY(mu);
  // The Smart App Control warning's worker, ended through `cancel_warning` before it is joined
  // (without the lock: the start hook that sets it has returned by then).
  CancelFunc cancel_warning GUARDED_BY(mu);
  std::jthread warning;
};

}  // namespace

kernel::SemanticBackfillHook SemanticBackfillEmitter(std::weak_ptr<kernel::Kernel> k) {
  return [weak = std::move(k)](const std::string& query, const std::vector<foundation::FileInfo>& files) {
    EmitAugment(weak, AugmentPayload("files", query, "semantic", files));
  };
}

kernel::KnowledgeAugmentHook KnowledgeAugmentEmitter(std::weak_ptr<kernel::Kernel> k) {
  return [weak = std::move(k)](const std::string& query, const std::vector<foundation::SearchItem>& items) {
    EmitAugment(weak, AugmentPayload("items", query, "knowledge", items));
  };
}

std::vector<app::BoundService> BuildBoundServices(const std::shared_ptr<kernel::Kernel>& k, HookParts* hooks) {
  // 1 WindowService.
  auto window = std::make_shared<app::WindowService>(k->GetConfigService(), k->GetLogger());
  if (hooks != nullptr) hooks->window = window;
  // 2 IndexService.
  auto index = std::make_shared<app::IndexService>(std::make_shared<app::KernelIndexPort>(k), k->GetIndexService(),
                                                   k->GetIndexSearchPort(), k->GetPluginSearchHost(),
                                                   k->GetCoreConfigService());
  // 3 the tray, logging through the kernel's log.
  auto tray = std::make_shared<tray::Tray>(tray::TrayIconPNG(), tray::NewIndicatorBackend(k->GetDataDirectory()));
  if (auto log = k->GetLogger()) tray->SetLogger(log);
  window->SetTrayProbe([weak = std::weak_ptr<tray::Tray>(tray)] {
    auto t = weak.lock();
    return t && t->Reachable();
  });
  if (hooks != nullptr) hooks->tray = tray;
  // 4 UpdateService, over the configured market address.
  auto update = app::NewUpdateService(k);
  if (hooks != nullptr) hooks->update = update;
  // 5 the search hooks.
  InstallSearchHooks(k);
  // 6 SearchService (it needs the search service itself).
  std::shared_ptr<app::SearchService> search;
  if (auto ss = k->GetSearchService()) search = std::make_shared<app::SearchService>(ss, k->EventBus());
  // 7 ConfigService.
  auto config = app::NewConfigService(k);
  // 8 WatcherService.
  auto watcher = std::make_shared<app::WatcherService>(std::make_shared<app::KernelWatcherPort>(k),
                                                       k->GetWatcherService(), k->GetCoreConfigService());
  // 9-11 the plugin services, over the kernel's plugin manager (PluginConfigService without the
  // kernel).
  // The port answers the market's operations (uninstall and retired data among them) through the
  // store that service 12 also uses.
  app::PluginStoreParts store_parts = app::NewPluginStoreParts(k);
  std::shared_ptr<plugin::PluginManagerPort> plugin_port = store_parts.plugin_port;
  auto plugins = std::make_shared<app::PluginService>(k, plugin_port);
  auto plugin_install = std::make_shared<app::PluginInstallService>(k, plugin_port);
  auto plugin_config = std::make_shared<app::PluginConfigService>(nullptr, plugin_port);
  // 12 PluginStoreService.
  auto plugin_store = store_parts.service;
  // 13 DataMaintenanceService.
  auto maintenance =
      std::make_shared<app::DataMaintenanceService>(k->GetPluginDataMaintenance(), k->GetNotificationService());
  // 14 the status notices of the home page.
  auto notices = app::NewStatusNoticeService(k, plugin_port, index);
  // 15 BriefingService.
  auto briefing = std::make_shared<app::BriefingService>(k->GetBriefingService());
  // 16 NotificationService.
  auto notify = std::make_shared<app::NotificationService>(k->GetNotificationService(), k->GetConfigService());
  // 17 ThemeService.
  auto theme = std::make_shared<app::ThemeService>(k->GetThemeManager(), k->GetDataDirectory());
  // 18 AIService.
  auto ai = app::NewAIService(k);
  // 19 PreviewService.
  auto preview = std::make_shared<app::PreviewService>(k->GetPreviewService());
  if (hooks != nullptr) hooks->preview = preview;
  // 20 PrivacyService.
  auto privacy = std::make_shared<app::PrivacyService>(k);
  // 21 LogUploadService. FAQService.
  auto log_upload = app::NewLogUploadService(k);
  auto faq = std::make_shared<app::FAQService>();

  // The order the shell is given them in.
  std::vector<app::BoundService> bind;
  bind.push_back(app::BindIndexService(index));
  if (search) bind.push_back(app::BindSearchService(search));
  bind.push_back(app::BindConfigService(config));
  bind.push_back(app::BindWatcherService(watcher));
  bind.push_back(app::BindPluginService(plugins));
  bind.push_back(app::BindPluginInstallService(plugin_install));
  bind.push_back(app::BindPluginConfigService(plugin_config));
  bind.push_back(app::BindPluginStoreService(plugin_store));
  bind.push_back(app::BindDataMaintenanceService(maintenance));
  bind.push_back(app::BindStatusNoticeService(notices));
  bind.push_back(app::BindBriefingService(briefing));
  bind.push_back(app::BindNotificationService(notify));
  bind.push_back(app::BindThemeService(theme));
  bind.push_back(app::BindAIService(ai));
  bind.push_back(app::BindPreviewService(preview));
  bind.push_back(app::BindPrivacyService(privacy));
  bind.push_back(app::BindUpdateService(update));
  bind.push_back(app::BindFAQService(faq));
  bind.push_back(app::BindLogUploadService(log_upload));
  bind.push_back(app::BindWindowService(window));
  return bind;
}

namespace {

// Whether this start asks for the test mode (only the first argument is looked at).
bool asksForTestMode(int argc, char** argv) {
  return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == "--test";
}

int refuseTestMode() {
  std::fputs(fmt::format("{}\n", kTestModeRefusal).c_str(), stdout);
  std::fflush(stdout);
  RemoveCrashLogIfEmpty();
  return 0;
}

// One instance per data directory: the exit code when this process ends here (an earlier instance
// was told to show itself, or the lock could not be taken), nothing when it goes on.
std::optional<int> claimSingleInstance(const std::string& lock_path) {
  auto earlier = ensureSingleInstance(lock_path);
  if (!earlier) {
    PrintErrLine(fmt::format("Failed to ensure single instance: {}", earlier.error().Text()));
    // A start that failed is reported as a failure, to the user's shell and to scripts alike.
    PrintErrLine(fmt::format("{}{}", kExitFailureLine, earlier.error().Text()));
    RemoveCrashLogIfEmpty();
    return 1;
  }
  if (*earlier) {
    RemoveCrashLogIfEmpty();
    return 0;
  }
  return std::nullopt;
}

// The initialised kernel, or nullptr after the failure line was written and the lock let go.
std::shared_ptr<kernel::Kernel> startKernel(const std::string& lock_path) {
  std::shared_ptr<kernel::Kernel> k = kernel::Kernel::NewKernel();
  if (Status st = k->Initialize(); !st) {
    k.reset();
    PrintErrLine(fmt::format("{}{}", kExitFailureLine, st.error().Text()));
    ReleaseLock(lock_path);
    RemoveCrashLogIfEmpty();
    return nullptr;
  }
  return k;
}

// The window's start hook: the kernel, the window service, the tray and the updater get the window;
// the exit and activation listeners and the Smart App Control warning start.
std::function<void(std::shared_ptr<kernel::ShellContext>)> windowStartup(const std::shared_ptr<kernel::Kernel>& k,
                                                                         const HookParts& parts,
                                                                         const std::shared_ptr<Listeners>& listeners) {
  return [k, listeners, window_service = parts.window, tray_icon = parts.tray,
          update_service = parts.update](std::shared_ptr<kernel::ShellContext> window) {
    k->SetShellContext(window);
    window_service->SetContext(window);
    tray_icon->SetContext(window);
    tray_icon->SetQuitFunc([weak = std::weak_ptr<app::WindowService>(window_service)] {
      if (auto ws = weak.lock()) ws->QuitApp();
    });
    (void)tray_icon->Start();  // a failure is logged; without a tray "tray" minimises instead of hiding
    update_service->SetContext(window);
    update_service->SetQuitTarget(window_service);
    std::weak_ptr<kernel::ShellContext> weak_window = window;
    auto restore = [k, weak_window] {
      if (auto log = k->GetLogger()) log->Info("[Startup] Second instance detected, restoring existing window");
      if (auto w = weak_window.lock()) {
        w->Show();
        w->Unminimise();
      }
    };
    MutexLock lock(listeners->mu);
    listeners->exit = startExitListener(window);
    listeners->activate = startActivateListener(window, std::move(restore));
    auto [warn_ctx, cancel] = WithCancel(k->GetContext());
    listeners->cancel_warning = std::move(cancel);
    listeners->warning = std::jthread([window_service, warn_ctx, window, dir = k->GetDataDirectory()] {
      window_service->WarnIfSmartAppControlEnforced(warn_ctx, window, dir);
    });
  };
}

WindowOptions windowOptions(const std::shared_ptr<kernel::Kernel>& k, const HookParts& parts,
                            std::vector<app::BoundService> bind, const std::shared_ptr<Listeners>& listeners) {
  WindowOptions options;
  options.Title = std::string(kWindowTitle);
  options.Width = 1024;
  options.Height = 768;
  options.Background = Colour{.R = 27, .G = 38, .B = 54, .A = 1};
  options.Fallback = [weak = std::weak_ptr<kernel::Kernel>(k), preview = parts.preview](const WebRequest& req) {
    return LocalMediaHandler(req, [&](const std::string& path) { return app::MediaKnownTo(weak, preview.get(), path); });
  };
  options.Bind = std::move(bind);
  options.OnStartup = windowStartup(k, parts, listeners);
  options.OnBeforeClose = [window_service = parts.window] {
    return window_service->BeforeClose(ExitRequestedByLaterInstance());
  };
  // The tray stops first, so nothing reaches the window or the kernel from it during the shutdown.
  options.OnShutdown = [k, tray_icon = parts.tray] {
    tray_icon->Stop();
    (void)k->Shutdown();  // Shutdown logs each failing step itself
  };
  return options;
}

void stopListeners(Listeners& listeners) {
  {
    MutexLock lock(listeners.mu);
    listeners.exit.reset();
    listeners.activate.reset();
    if (listeners.cancel_warning) listeners.cancel_warning();
  }
  if (listeners.warning.joinable()) listeners.warning.join();
}

// The kernel is shut down by the window's shutdown hook; a window that never ran needs it here
// (a second call does nothing). The closed window's context goes too: it holds the bound
// services, which hold the kernel.
void releaseKernel(std::shared_ptr<kernel::Kernel> k, const HookParts& parts) {
  (void)k->Shutdown();  // Shutdown logs each failing step itself
  k->SetShellContext(nullptr);
  parts.window->SetContext(nullptr);
  parts.update->SetContext(nullptr);
  parts.update->SetQuitTarget(nullptr);
  parts.tray->Stop();
  parts.tray->SetContext(nullptr);
  k.reset();
}

// The exit line, the crash log, the lock.
int finish(const Status& ran, const std::string& lock_path) {
  if (!ran) {
    PrintErrLine(fmt::format("{}{}", kExitFailureLine, ran.error().Text()));
    RemoveCrashLogIfEmpty();
    ReleaseLock(lock_path);
    return 1;
  }
  PrintErrLine(kExitNormalLine);
  RemoveCrashLogIfEmpty();
  ReleaseLock(lock_path);
  return 0;
}

}  // namespace

int RunProcess(int argc, char** argv) {
  // The data root holds every indexed path and every query: whatever the program creates is for the
  // user alone (folders 0700, files 0600), whatever umask the session has.
  ::umask(077);
  // A write to a plugin or helper that has died must fail as a write, not end the program.
  platform::IgnoreBrokenPipes();
  // Without a crash log the program still starts; there is no log to tell yet.
  (void)OpenCrashLog(paths::Join(foundation::GetAppDataRoot(), "logs"));
  if (asksForTestMode(argc, argv)) return refuseTestMode();

  const std::string lock_path = paths::Join(foundation::GetDataDirectory(), kLockFileName);
  if (auto ended = claimSingleInstance(lock_path)) return *ended;
  std::shared_ptr<kernel::Kernel> k = startKernel(lock_path);
  if (!k) return 1;

  HookParts parts;
  std::vector<app::BoundService> bind = BuildBoundServices(k, &parts);
  auto listeners = std::make_shared<Listeners>();
  const Status ran = Run(windowOptions(k, parts, std::move(bind), listeners));

  stopListeners(*listeners);
  releaseKernel(std::move(k), parts);
  return finish(ran, lock_path);
}

}  // namespace pelora::shell
