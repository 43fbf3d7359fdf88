#include "shell/tool_process.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/tool/tool_services.h"
#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "kernel/shell_context.h"
#include "platform/clipboard.h"
#include "platform/spawn.h"
#include "platform/system_facts.h"
#include "runtime/mutex.h"
#include "shell/shell.h"
#include "tool_runtime/clipboard_capture.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/hotkey/global_hotkey.h"
#include "tool_runtime/nav/nav_link_check.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/runtime.h"
#include "tool_runtime/screenshot/screenshot.h"
#include "tool_runtime/sync/tool_sync.h"

namespace pelora::shell {
namespace {

namespace fs = std::filesystem;
namespace tr = tool_runtime;

// The shell's window context as the runtime reaches it.
class ToolWindow final : public tr::WindowContext {
 public:
  explicit ToolWindow(std::shared_ptr<kernel::ShellContext> ctx) : ctx_(std::move(ctx)) {}
  void Show() override { ctx_->Show(); }
  void Hide() override { ctx_->Hide(); }
  void Quit() override { ctx_->Quit(); }
  void Emit(std::string_view event, std::string_view arg_json) override {
    ctx_->Emit(event, arg_json.empty() ? std::string_view("null") : arg_json);
  }

 private:
  std::shared_ptr<kernel::ShellContext> ctx_;
};

// The desktop clipboard for the clipboard tool: copies made elsewhere become history entries, and the
// page's "copy back" puts an entry on the clipboard. GTK serves the clipboard from the thread that
// runs its default main loop: the window's own loop, or, under the browser bridge, a loop of the
// watcher's own on a thread it starts (when a display can be opened at all).
class ClipboardWatch {
 public:
  ClipboardWatch(std::shared_ptr<tr::HistoryStore> store, std::shared_ptr<foundation::Logger> log)
      : store_(std::move(store)), log_(std::move(log)) {}
  ~ClipboardWatch() { Stop(); }

  // On the GTK thread of the window.
  void StartOnWindowLoop() { watch(); }

  // Under the browser bridge: GTK's loop on a thread of its own.
  void StartOwnLoop() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        if (log_) log_->Warn("[Clipboard] no display: the clipboard is not watched");
        ready.set_value();
        return;
      }
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      {
        MutexLock lk(mu_);
        loop_ = loop;
      }
      watch();
      ready.set_value();
      g_main_loop_run(loop);
      clip_.reset();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_main_loop_unref(loop);
    });
    started.wait();
  }

  void Stop() {
    {
      MutexLock lk(mu_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
      loop_ = nullptr;
    }
    if (thread_.joinable()) {
      thread_.join();
    } else {
      clip_.reset();
    }
  }

  void SetText(const std::string& text) {
    invoke([text](platform::Clipboard& c) { c.SetText(text); });
  }
  void SetPng(const std::string& png) {
    invoke([png](platform::Clipboard& c) { c.SetPng(png); });
  }

 private:
  void watch() {
    if (!store_) return;
    auto capture = std::make_shared<tr::ClipboardCapture>(*store_);
    auto keep = store_;
    auto log = log_;
    auto c = platform::Clipboard::Watch([capture, keep, log](platform::ClipboardContent content) {
      if (auto r = capture->Record(content); !r && log) log->Warnf("[Clipboard] record failed: {}", r.error().Text());
    });
    if (!c) {
      if (log_) log_->Warnf("[Clipboard] watch failed: {}", c.error().Text());
      return;
    }
    clip_ = std::move(*c);
  }

  // Runs `fn` on the thread that serves the clipboard.
  void invoke(std::function<void(platform::Clipboard&)> fn) {
    struct Call {
      ClipboardWatch* self;
      std::function<void(platform::Clipboard&)> fn;
    };
    auto* call = new Call{this, std::move(fn)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          if (c->self->clip_) c->fn(*c->self->clip_);
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
  }

  std::shared_ptr<tr::HistoryStore> store_;
  std::shared_ptr<foundation::Logger> log_;
  std::unique_ptr<platform::Clipboard> clip_;  // used on the GTK thread only
  std::thread thread_;
  Mutex mu_;
  GMainLoop* loop_ GUARDED_BY(mu_) = nullptr;
};

// The notes tool's pictures for its page: "/notes-media/<name>" from the store's media folder.
WebResponse NotesMedia(const std::shared_ptr<tr::Runtime>& rt, const WebRequest& req) {
  if (req.Path.rfind(kNotesMediaRoute, 0) != 0 || (req.Method != "GET" && req.Method != "HEAD")) {
    return WebResponse::NotFound();
  }
  auto store = rt->Notes();
  if (!store) return WebResponse::NotFound();
  const std::string name = req.Path.substr(kNotesMediaRoute.size());
  auto bytes = store->ReadMedia(name);
  if (!bytes) return WebResponse::NotFound();
  WebResponse r;
  r.Status = 200;
  std::string type(ContentTypeFor(name));
  // Only pictures are shown inline; anything else is offered as bytes the page never runs.
  if (type.rfind("image/", 0) != 0 || type == "image/svg+xml") type = "application/octet-stream";
  r.Headers = {{"Content-Type", type}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
  r.Body = std::move(*bytes);
  return r;
}

struct WindowSize {
  int width, height;
};

WindowSize SizeFor(std::string_view kind) {
  if (kind == "clipboard") return {480, 720};
  if (kind == "screenshot") return {900, 700};
  return {1100, 760};
}

// Each stays open for the life of the process: GTK keeps its state and threads until the process ends.
Status OpenWindowLibraries(const std::vector<std::string>& sonames) {
  for (const std::string& name : sonames) {
    if (::dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* why = ::dlerror();
      return Fail(fmt::format("window library {} not loaded: {}", name, why != nullptr ? why : "dlopen failed"));
    }
  }
  return Ok();
}

void WriteBridgeURL(const tr::Runtime& rt, const std::string& address) {
  const std::string path = (fs::path(rt.CacheDir()) / std::string(kToolBridgeURLFile)).string();
  if (auto st = foundation::WriteFileAtomic(path, address + "\n", 0600); !st && rt.Logger) {
    rt.Logger->Warnf("[Dovrin] bridge address not written: {}", st.error().Text());
  }
}

// The tool's own bound services beside the common one: each kind has its own store and page calls.
struct ToolServices {
  std::vector<app::BoundService> bind;
  std::shared_ptr<ClipboardWatch> clipboard;  // the clipboard tool's watch, started with the window
};

ToolServices BindToolServices(const std::shared_ptr<tr::Runtime>& rt, const ToolDesktop& desktop) {
  const std::string& kind = rt->InternalID;
  auto log = rt->Logger;
  std::shared_ptr<ClipboardWatch> clipboard;
  std::vector<app::BoundService> bind;
  bind.push_back(app::tool::BindToolService({
      .plugin_id = rt->PluginID,
      .internal_id = kind,
      .title = tr::ToolDisplayName(kind),
      .standalone = rt->Standalone,
      .consume_pending_open_item = [rt] { return rt->ConsumePendingOpenItem(); },
      .ready_to_close = [rt] { rt->ReadyToClose(); },
  }));
  if (kind == "clipboard") {
    if (auto h = rt->History()) app::tool::ApplyClipboardSettings(rt->PluginDir, *h);
    clipboard = std::make_shared<ClipboardWatch>(rt->History(), log);
    bind.push_back(app::tool::BindClipboardService({
        .plugin_dir = rt->PluginDir,
        .store = [rt] { return rt->History(); },
        .set_text = [clipboard](const std::string& t) { clipboard->SetText(t); },
        .set_png = [clipboard](const std::string& p) { clipboard->SetPng(p); },
    }));
  } else if (kind == "notes") {
    bind.push_back(app::tool::BindNotesService({.store = [rt] { return rt->Notes(); }}));
  } else if (kind == "nav") {
    tr::nav::LLMContext llm{
        .plugins_dir = rt->PluginsDir,
        .plugin_dir = rt->PluginDir,
        .standalone = rt->Standalone,
        .client = [weak = std::weak_ptr<tr::Runtime>(rt)] {
          auto r = weak.lock();
          return r ? r->parentRPC() : nullptr;
        },
        .logger = log,
    };
    bind.push_back(app::tool::BindNavService({
        .plugin_dir = rt->PluginDir,
        .store = [rt] { return rt->Nav(); },
        .open_url = [rt](const std::string& url) { return rt->BookmarkOpen(url); },
        .llm = std::move(llm),
    }));
  } else if (kind == "screenshot") {
    // Each holds the runtime by reference: the deleters keep it alive until they are gone.
    std::shared_ptr<tr::GlobalHotkey> hotkey;
    std::shared_ptr<tr::Screenshot> shot;
    if (auto backend = desktop.hotkeys ? desktop.hotkeys() : nullptr) {
      hotkey = std::shared_ptr<tr::GlobalHotkey>(new tr::GlobalHotkey(*rt, std::move(backend)),
                                                 [rt](tr::GlobalHotkey* h) { delete h; });
      hotkey->ApplyHotkeySettings();
    }
    if (auto capture = desktop.capture ? desktop.capture() : nullptr) {
      shot = std::shared_ptr<tr::Screenshot>(new tr::Screenshot(*rt, std::move(capture)),
                                             [rt](tr::Screenshot* s) { delete s; });
    }
    bind.push_back(app::tool::BindScreenshotService({.screenshot = std::move(shot), .hotkey = std::move(hotkey)}));
  }

  return {std::move(bind), std::move(clipboard)};
}

// A tool the host launched keeps its store in step with the host's plugin data service; a standalone
// one has nothing to sync with.
std::shared_ptr<tr::sync::ToolSync> StartToolSync(const std::shared_ptr<tr::Runtime>& rt) {
  const std::string& kind = rt->InternalID;
  if (rt->Standalone || rt->ParentRPCAddr.empty()) return nullptr;
  return tr::sync::ToolSync::Start({
      .kind = kind,
      .plugin_id = rt->InternalID,
      .plugin_dir = rt->PluginDir,
      .client = [weak = std::weak_ptr<tr::Runtime>(rt)] {
        auto r = weak.lock();
        return r ? r->parentRPC() : nullptr;
      },
      .history = kind == "clipboard" ? rt->History() : nullptr,
      .notes = kind == "notes" ? rt->Notes() : nullptr,
      .nav = kind == "nav" ? rt->Nav() : nullptr,
      .logger = rt->Logger,
  });
}

// The navigation tool tests its sites' addresses in the background whenever its settings say a link
// check is due; it ends with the tool, before the store it writes to closes.
std::shared_ptr<tr::nav::NavLinkChecker> StartLinkCheck(const std::shared_ptr<tr::Runtime>& rt) {
  if (rt->InternalID != "nav") return nullptr;
  return std::make_shared<tr::nav::NavLinkChecker>(
      rt->PluginDir,
      [weak = std::weak_ptr<tr::Runtime>(rt)]() -> std::shared_ptr<tr::nav::NavStore> {
        auto r = weak.lock();
        return r ? r->Nav() : nullptr;
      },
      tr::nav::NavLinkCheckOptions{.logger = rt->Logger});
}

}  // namespace

int RunToolProcess(int argc, char** argv, std::span<const detail::EmbeddedFile> pages, ToolDesktop desktop) {
  // The token must be gone before any thread starts or any program is spawned.
  std::string token = tr::TakeParentSessionToken();
  ::umask(077);
  platform::IgnoreBrokenPipes();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const tr::ToolLaunch launch = tr::ParseToolLaunch(args);
  std::string exe = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (auto p = platform::ExecutablePath()) exe = *p;

  auto rt = std::make_shared<tr::Runtime>();
  rt->ConfigureFromLaunch(launch, exe, std::move(token));
  if (!rt->Standalone && rt->ActivateExistingInstance()) return 0;
  if (auto st = rt->Init(); !st) {
    std::fputs(fmt::format("{}\n", st.error().Text()).c_str(), stderr);
    return 0;
  }
  const std::string kind = rt->InternalID;
  auto log = rt->Logger;
  if (auto st = OpenWindowLibraries(desktop.window_libraries); !st) {
    if (log) log->Errorf("[Dovrin] window failed: {}", st.error().Text());
    std::fputs(fmt::format("{}\n", st.error().Text()).c_str(), stderr);
    rt->Close();
    return 1;
  }

  ToolServices services = BindToolServices(rt, desktop);
  const std::shared_ptr<ClipboardWatch> clipboard = services.clipboard;
  const std::shared_ptr<tr::sync::ToolSync> sync = StartToolSync(rt);
  const std::shared_ptr<tr::nav::NavLinkChecker> link_check = StartLinkCheck(rt);

  const std::vector<Asset> assets = ToolAssetTable(pages);
  const Backend backend = ChooseBackend();
  WindowOptions options;
  options.Title = tr::ToolDisplayName(kind);
  const WindowSize size = SizeFor(kind);
  options.Width = size.width;
  options.Height = size.height;
  options.Background = Colour{.R = 245, .G = 246, .B = 248, .A = 255};
  options.Assets = assets;
  if (kind == "notes") options.Fallback = [rt](const WebRequest& req) { return NotesMedia(rt, req); };
  options.Bind = std::move(services.bind);
  options.OnBridgeAddress = [rt](const std::string& address) { WriteBridgeURL(*rt, address); };
  options.OnStartup = [rt, clipboard](std::shared_ptr<kernel::ShellContext> ctx) {
    rt->SetShellCtx(std::make_shared<ToolWindow>(std::move(ctx)));
    if (clipboard) {
      // The WebKit window calls this on its own GTK loop; the browser bridge (also the one a window
      // without a display falls back to) on the main thread, which runs no loop.
      if (g_main_context_is_owner(g_main_context_default())) {
        clipboard->StartOnWindowLoop();
      } else {
        clipboard->StartOwnLoop();
      }
    }
  };
  options.OnBeforeClose = [rt] { return rt->ShouldBlockClose(); };
  // Everything of the tool's own, closed once: the clipboard watch, the sync loop and the link check
  // (before the stores and the RPC client they use go), the bridge's address, the runtime (management
  // server, mgmt.port, stores, log).
  auto finish = std::make_shared<std::once_flag>();
  auto close_tool = [rt, clipboard, sync, link_check, finish] {
    std::call_once(*finish, [&] {
      rt->SetShellCtx(nullptr);
      if (clipboard) clipboard->Stop();
      if (sync) sync->Stop();
      if (link_check) link_check->Stop();
      std::error_code ec;
      fs::remove(fs::path(rt->CacheDir()) / std::string(kToolBridgeURLFile), ec);
      rt->Close();
    });
  };
  options.OnShutdown = [close_tool] {
    close_tool();
    // The window has closed and the tool has closed everything of its own. The browser bridge would
    // still wait up to its read time-out for connections a browser keeps open idle, and the host ends
    // a tool that has not gone 3 s after "/app/quit": the process ends here.
    std::fflush(nullptr);
    std::_Exit(0);
  };

  const Status st = Run(std::move(options), backend);
  if (!st && log) log->Errorf("[Dovrin] window failed: {}", st.error().Text());
  if (!st) std::fputs(fmt::format("{}\n", st.error().Text()).c_str(), stderr);
  close_tool();
  return st ? 0 : 1;
}

}  // namespace pelora::shell
