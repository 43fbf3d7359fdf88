// The host runtime of one tool-plugin process (clipboard, notes, navigation sites and the other small
// tools): the tool's identity and folders, its log, the single-instance rule of a standalone tool,
// the window's show, hide and close behaviour, the events sent to the tool's front end, the lazily
// opened tool stores, the client of the host's plugin RPC, and the management HTTP server through
// which the host drives the window (tool_runtime/mgmt).
//
// Use: the tool fills the public fields (ConfigureFromLaunch does it from the command line), calls
// Init once, hands the window context over with SetShellCtx from the window's start hook, installs
// ShouldBlockClose as the window's before-close hook and calls Close when it ends. The desktop program
// itself makes a Runtime only as a holder of folder names for its OCR engine (NewHostOCRRuntime):
// nothing is started then.
//
// Window operations and events are skipped silently while no window context is set. Folder creation,
// the history store, the management server, the lazily opened stores and the RPC dial fail soft
// (logged; the tool runs degraded); only the standalone single-instance rule makes Init fail.
//
// Thread safety: after Init every method may be called from any thread. The public fields are
// written before Init and read-only afterwards, except Resident, which the global hotkey changes
// while the close hook reads it (hence atomic). Background work (show, hide and quit asked by the
// host, the memory return after a hide, the pre-close flush timer) runs on the runtime's own bounded
// pool, never on a detached thread; destroying the runtime closes it and waits for that work.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/ocr/ocr_service.h"
#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "tool_runtime/runtime_window.h"
#include "runtime/mutex.h"

namespace pelora {
class Executor;
}  // namespace pelora
namespace pelora::platform {
class Opener;
}  // namespace pelora::platform
namespace pelora::plugin_services {
class ParentRPCClient;
}  // namespace pelora::plugin_services

namespace pelora::tool_runtime {

class HistoryStore;
class SingleInstance;
namespace nav {
class NavStore;
}  // namespace nav
namespace notes {
class NotesStore;
}  // namespace notes
namespace mgmt {
class MgmtServer;
}  // namespace mgmt

// The error text of Init when an earlier standalone instance holds the plugin folder.
inline constexpr std::string_view kStandaloneSingleInstance = "dovrin: standalone single instance already running";

// The front-end events the runtime sends.
inline constexpr std::string_view kEventWindowShown = "dovrin:window-shown";
inline constexpr std::string_view kEventWindowHidden = "dovrin:window-hidden";
inline constexpr std::string_view kEventBeforeClose = "dovrin:before-close";
inline constexpr std::string_view kEventOpenItem = "app:open-item";

// The environment variable that carries the plugin's session token for the host's plugin RPC.
inline constexpr std::string_view kParentSessionTokenEnv = "KRV_PARENT_SESSION_TOKEN";

// The window title of a tool kind, which the standalone single-instance rule looks for: "剪贴板",
// "截图", "拾色器", "文字识别", "网址收藏", "网址导航", "笔记"; any other kind "苇集".
std::string ToolDisplayName(std::string_view internal_id);

// How the runtime waits and what it calls outside itself. The defaults are the documented values.
struct RuntimeOptions {
  Clock* clock = nullptr;                         // null: the real clock
  Duration close_flush_wait = milliseconds(1500);  // the front end's time to flush before a close
  Duration memory_return_every = seconds(60);     // the least time between two memory returns
  Duration activate_timeout = milliseconds(800);  // each request to an earlier instance
  int64_t log_retention_days = 7;
  // Returns the process's free heap memory to the system; empty: malloc_trim(0).
  std::function<void()> return_memory;
  // Ends the process with the code after ForceQuit without a window; empty: stdio is flushed and the
  // process ends at once (no static destructors run on the calling thread's behalf).
  std::function<void(int)> exit_process;
  // Opens addresses for BookmarkOpen; null: the desktop's opener.
  std::shared_ptr<platform::Opener> opener;
};

// What the launch command line says (arguments after the program name).
struct ToolLaunch {
  bool app_launch = false;  // "--app-launch": started by the plugin host
  std::string plugin_id;    // "--plugin-id="
  std::string internal_id;  // "--internal-id="
  std::string plugins_dir;  // "--plugins-dir="
  bool resident = false;    // "--resident=" true (also 1, t, TRUE, True)
  std::string parent_rpc;   // "--parent-rpc="
};
// Reads the launch arguments; unknown arguments are ignored, a later one of a key wins.
ToolLaunch ParseToolLaunch(const std::vector<std::string>& args);

// Reads KRV_PARENT_SESSION_TOKEN and removes it from the environment, so that nothing the tool
// starts inherits it. Call before any thread is started. "" when it is not set.
std::string TakeParentSessionToken();

class Runtime : public documents::OCRRuntime {
 public:
  Runtime();
  // Closes what Init started (as Close) and waits for the background work.
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- Fields filled by the tool before Init ----
  std::string PluginID;    // the plugin's id as the host knows it
  std::string InternalID;  // the tool kind: "clipboard", "screenshot", "colorpicker", "ocr", "bookmarks", "nav", "notes"
  std::string PluginsDir;  // the host's plugins folder; empty when the tool runs outside one
  std::string PluginDir;   // this plugin's own folder
  std::atomic<bool> Resident{false};  // closing the window hides it instead of ending the process
  bool Standalone = false;            // started by itself, not by the host
  std::string Version;                // not read by the runtime
  std::shared_ptr<foundation::Logger> Logger;  // replaced by Init
  bool PreCloseFlush = false;  // the front end is asked to flush before the window closes
  // The host's plugin RPC address ("127.0.0.1:<port>") and this tool's session token; empty when
  // there is none.
  std::string ParentRPCAddr;
  std::string SessionToken;
  // The Resident value of the launch, which turning the global hotkey off restores.
  bool residentOrig = false;
  RuntimeOptions Options;

  // Fills the fields from the launch. Launched by the host ("--app-launch"): the ids and folders as
  // given, PluginDir = PluginsDir/PluginID, Resident and residentOrig from "--resident=", the RPC
  // address and `session_token`. Standalone: PluginDir is the folder of `exe_path`, PluginsDir its
  // parent when that is named "plugins" (else empty), InternalID "--internal-id=" or else the
  // executable's name without "-plugin", PluginID "--plugin-id=" or else the InternalID, no RPC.
  // PreCloseFlush is set for the notes tool.
  void ConfigureFromLaunch(const ToolLaunch& launch, const std::string& exe_path, std::string session_token);

  // ---- Life ----

  // Starts the host, in order: creates PluginDir with "model", "plugin_config", "runtime_cache" and
  // "runtime_cache/logs" (failures ignored); replaces Logger by one over "runtime_cache/logs"; for a
  // standalone tool takes the single-instance lock of PluginDir (an earlier instance is asked to show
  // its window and Init fails with kStandaloneSingleInstance, having opened nothing); opens the
  // clipboard history store on "runtime_cache" (degraded without it); starts the management server
  // (degraded without it). Call once.
  Status Init();
  // Ends the host once: closes the management server at once (open connections dropped) and the RPC
  // client, removes "runtime_cache/mgmt.port", closes the open stores, logs and closes the logger.
  // Later calls do nothing. The global hotkey is not released.
  void Close();

  // ---- Folders (PluginDir joined with a fixed part) ----
  std::string ModelDir() const;    // "model"
  std::string ConfigDir() const;   // "plugin_config"
  std::string CacheDir() const;    // "runtime_cache"
  std::string LogDir() const;      // "runtime_cache/logs"
  std::string HistoryDir() const;  // "runtime_cache/history"
  std::string MgmtPortPath() const;  // "runtime_cache/mgmt.port"

  // "ocr_models" (relative) without PluginsDir; PluginsDir/ocr_models when standalone; otherwise
  // the parent of PluginsDir, then "data/ocr_models" (the data root's "data/ocr_models" in the host).
  std::string sharedOCRDir() const override;
  std::string pluginDir() const override { return PluginDir; }
  // The logger; the process's fallback logger while none is set.
  foundation::Logger& logger() const override;

  // ---- Window ----

  // Stores / reads the window context (null before the window started).
  void SetShellCtx(std::shared_ptr<WindowContext> ctx);
  std::shared_ptr<WindowContext> ShellCtx() const;

  // Sends `event` with exactly one value, `value_json` ("" is sent as null), when the window context
  // is set; otherwise nothing.
  void Emit(std::string_view event, std::string_view value_json) const override;

  // Clears the hidden flag, shows the window and emits "dovrin:window-shown" (null). Nothing without
  // a window context.
  void ShowWindow();
  // Sets the hidden flag, hides the window and emits "dovrin:window-hidden" (null); the first hide,
  // and then a hide at least memory_return_every after the last return, returns free heap memory to
  // the system in the background. Nothing without a window context.
  void HideWindow();
  // Whether the window was last hidden.
  bool WindowHidden() const;
  // Marks the quit as forced (the next close is allowed) and asks the shell to quit; without a
  // window context runs Close and ends the process with exit code 0.
  void ForceQuit();
  void RequestQuit() { ForceQuit(); }
  // The front end's report that its pre-close flush is done: quits when a flush was asked for and no
  // quit is forced yet.
  void ReadyToClose();
  // The shell's before-close hook: true keeps the window. A forced quit closes; a resident tool emits
  // "dovrin:before-close", hides in the background and stays; a tool with PreCloseFlush emits
  // "dovrin:before-close" (no value) once and quits after close_flush_wait unless ReadyToClose comes
  // first (without a window context it closes at once); a second close then closes at once.
  bool ShouldBlockClose();

  // ---- Stores ----

  // The clipboard history store Init opened; null when that failed (not retried).
  std::shared_ptr<HistoryStore> History() const;
  // The navigation / notes store on "runtime_cache", opened on first use; null when the open fails
  // (logged; the next call tries again) and after Close.
  std::shared_ptr<nav::NavStore> Nav();
  std::shared_ptr<notes::NotesStore> Notes();

  // ---- Host ----

  // The client of the host's plugin RPC: null without ParentRPCAddr, or when the dial fails (logged;
  // the next call dials again). A kept client whose connection broke (a call failed on it, or the
  // host went away) is dropped and a new one dialled.
  std::shared_ptr<plugin_services::ParentRPCClient> parentRPC() const;

  // The user's cloud OCR settings: asked from the host over the plugin RPC when there is a client
  // (usable settings, or none; the file is then not read), else read from the host's
  // "app_config.json" (globalOCRFromFile of PluginsDir), which is also the answer when the call fails
  // or the host has no OCR model.
  std::optional<documents::OCRModelConfig> ResolveGlobalOCR() const override;

  // For a tool launched by the host (not Standalone, PluginsDir set): true when an earlier instance
  // answers "/health" on the port of "runtime_cache/mgmt.port" (it was then asked to show its
  // window, and the caller should end); false when there is no file, it does not decode, or the port
  // does not answer 200 within activate_timeout.
  bool ActivateExistingInstance();

  // The item of the last open request of the host, taken (a second call answers none until another
  // request comes): {"type", "payload"}.
  std::optional<std::map<std::string, std::string>> ConsumePendingOpenItem();
  // Holds the item and emits "app:open-item" with it (the event is dropped before the window
  // started; the item waits all the same). Used by the management server.
  void SetPendingOpenItem(std::map<std::string, std::string> item);

  // Opens a web address in the default browser: trimmed; blank fails with "网址不能为空"; without
  // "://" it gets "https://" in front; it must then parse as an http or https URL with a host, else
  // "网址格式不正确: <address>" (the address after the prefix). The URL as the parser prints it is
  // handed to the opener, whose failure is returned.
  Status BookmarkOpen(const std::string& address);

  // The management server's port and token (0 and "" before it listens).
  int MgmtPort() const;
  std::string MgmtToken() const;

  // Runs `task` on the runtime's background pool (for the management server's show, hide and quit).
  void Spawn(std::function<void()> task) const;

  Clock& clock() const;

 private:
  void returnMemory();
  void endProcess(int code);
  Status startMgmtServer();

  mutable pelora::Mutex mu_;
  std::shared_ptr<WindowContext> shell_ctx_ GUARDED_BY(mu_);
  bool force_quit_ GUARDED_BY(mu_) = false;
  bool close_flush_sent_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool inited_ GUARDED_BY(mu_) = false;
  bool window_hidden_ GUARDED_BY(mu_) = false;
  std::optional<MonoTime> last_free_at_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  int port_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<mgmt::MgmtServer> mgmt_srv_ GUARDED_BY(mu_);
  std::shared_ptr<HistoryStore> history_ GUARDED_BY(mu_);
  std::shared_ptr<nav::NavStore> nav_ GUARDED_BY(mu_);
  std::shared_ptr<notes::NotesStore> notes_ GUARDED_BY(mu_);
  std::unique_ptr<SingleInstance> single_ GUARDED_BY(mu_);
  TimerHandle flush_timer_ GUARDED_BY(mu_);

  mutable pelora::Mutex rpc_mu_;
  mutable std::shared_ptr<plugin_services::ParentRPCClient> rpc_ GUARDED_BY(rpc_mu_);

  pelora::Mutex pending_mu_;
  std::optional<std::map<std::string, std::string>> pending_item_ GUARDED_BY(pending_mu_);

  // Last member: destroyed first, so no background task outlives what it touches.
  std::unique_ptr<Executor> background_;
};

// The runtime the host gives its OCR engine: "vector-doc-ocr", the data root's "plugins" and
// "plugins/screenshot", not standalone, nothing started.
std::shared_ptr<Runtime> NewHostOCRRuntime(const std::string& data_root, std::shared_ptr<foundation::Logger> logger);

// The host's OCR engine over that runtime, made once when the plugin host boots and kept for the
// life of the process (the AI services for plugins take it as their LocalOCRHandler). Nothing is
// loaded until the first recognition.
std::shared_ptr<documents::OCRService> NewHostOCREngine(const std::string& data_root,
                                                        std::shared_ptr<foundation::Logger> logger);

}  // namespace pelora::tool_runtime
