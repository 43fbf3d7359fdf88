// Window plugins: separate programs with a window of their own, started on demand (or taken over
// when an earlier run of the host left one running) and driven over a small loopback management
// HTTP endpoint that the program announces in "runtime_cache/mgmt.port" of its plugin folder.
//
// `AppPlugin` is the launch record of one window plugin. What it needs of the host (its log, the
// waits, the registry state, the RPC server, the resident flag) it reaches through
// `AppPluginHost`, which the host's window plugins (window_plugins.h) implement; they own the
// operations on it (launch, close, …) and run a launch and a close of one plugin one at a time, so
// two racing launches never start two instances. A launched instance leads a process group of its
// own and is signalled through its pidfd only, never by a bare process id its exit waiter may have
// reaped; a taken-over instance has no process here and is never killed.
//
// The management client below: every request goes to 127.0.0.1 with the header "X-Auth-Token"
// when the token is not empty, through a client with the given time-out, and none retries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/plugin.h"
#include "search/ports/plugin_host.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::platform {
class ChildProcess;
}  // namespace pelora::platform

namespace pelora::plugin {

// The waits and time-outs of window plugins; tests shrink them.
struct AppPluginOptions {
  Duration probe_timeout = seconds(1);           // "/health"
  Duration call_timeout = seconds(2);            // "/app/show", "/app/quit"
  Duration fetch_timeout = seconds(5);           // FetchAppPluginJSON
  Duration endpoint_wait = seconds(15);          // endpoint waiter after a launch
  Duration endpoint_poll = milliseconds(300);
  Duration close_grace = seconds(3);             // a launched instance's end after "/app/quit"
  Duration adopted_close_wait = seconds(3);      // a taken-over instance's end after "/app/quit"
  Duration adopted_close_poll = milliseconds(200);
  Duration remove_pause = milliseconds(100);     // between tries to delete a stale endpoint file
  Duration search_budget = milliseconds(500);    // one plugin's part of an aggregated search
  Duration search_margin = milliseconds(10);     // kept back from the caller's remaining time
  Duration open_wait = seconds(12);              // the endpoint before opening an item
  Duration open_poll = milliseconds(200);
  Duration open_timeout = seconds(3);            // "/app/open-item"
};

// A management endpoint: the loopback port and its token (never empty when read from a file).
struct MgmtEndpoint {
  int port = 0;
  std::string token;
};

// "runtime_cache/mgmt.port" of a plugin folder.
std::string MgmtPortFile(const std::string& plugin_dir);
// The endpoint the file names; nullopt for a missing file, content that is not a JSON object with
// an integer "port" and a non-blank "token", or a port of 0 or below. Other keys and their order do
// not matter.
std::optional<MgmtEndpoint> ReadMgmtPortFile(const std::string& path);
// Deletes a stale endpoint file: up to 3 tries `pause` apart; a missing file is done at once. After
// the third failure logs a warning and gives up (the probe before an endpoint is accepted keeps a
// stale file from counting).
void RemoveMgmtPortFile(const std::string& path, const std::string& plugin_id, foundation::Logger* logger,
                        Duration pause);
// GET "/health" with the token; true only for status 200.
bool ProbeAppMgmt(const MgmtEndpoint& ep, Duration timeout);
// GET `path` (with its query) on the endpoint. Errors: the transport error, "unexpected status <n>".
Status AppMgmtGet(const Context& ctx, const MgmtEndpoint& ep, std::string_view path, Duration timeout,
                  std::string* body = nullptr, int* status = nullptr);

// One row of the window-plugin list.
struct AppPluginInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Category;
  std::string Icon;
  bool Enabled = false;
  bool Running = false;
  bool Resident = false;
  bool AutoStart = false;
  std::optional<AppWindowConfig> Window;  // omitted when absent

  bool operator==(const AppPluginInfo&) const = default;
};
nlohmann::ordered_json ToJson(const AppPluginInfo& info);

// What a window plugin's launch record needs of the host.
class AppPluginHost {
 public:
  virtual ~AppPluginHost() = default;
  // May be null.
  virtual foundation::Logger* HostLogger() const = 0;
  virtual const AppPluginOptions& AppOptions() const = 0;
  virtual const std::string& PluginsDir() const = 0;
  virtual bool IsAppPluginResident(std::string_view id) = 0;
  // Null while none runs.
  virtual std::shared_ptr<ParentRPCServer> RPCServer() const = 0;
  // Sets the plugin's registry state, logging the reason when not empty.
  virtual void SetPluginState(std::string_view id, search::PluginState state, std::string_view reason) = 0;
  // The host's launch and close, under the plugin's lifecycle lock: what Start and Stop do.
  virtual Status LaunchAppPlugin(std::string_view id) = 0;
  virtual Status CloseAppPlugin(std::string_view id) = 0;
};

// The launch record of one window plugin. The descriptive accessors are safe from any thread; the
// launch state is read and written under the record's own lock, never held across a request or a
// wait. Start and Stop are the host's LaunchAppPlugin and CloseAppPlugin.
class AppPlugin final : public Plugin {
 public:
  AppPlugin(std::shared_ptr<SharedPluginInfo> info, std::string dir, AppPluginHost* host);
  // Dispose()s.
  ~AppPlugin() override;
  // Kills a launched instance still running (its group) and joins its waiters, which still reach
  // the host's registry: the host calls it before its registry goes.
  void Dispose();

  std::string Author() const override { return info_->Get().Author; }
  std::string Category() const override { return info_->Get().Category; }
  std::vector<std::string> Dependencies() const override;
  std::string Description() const override { return info_->Get().Description; }
  std::string ID() const override { return info_->Get().ID; }
  Status Init(std::shared_ptr<PluginContext>, const ConfigMap&) override { return Ok(); }
  std::string Name() const override { return info_->Get().Name; }
  void RegisterHooks(HookManager&) override {}
  Status Start() override;
  Status Stop() override;
  std::string Version() const override { return info_->Get().Version; }

  const std::string& Dir() const { return dir_; }
  // The host believes an instance is up.
  bool IsRunning() const;
  // The endpoint when known: running and a port above 0.
  std::optional<MgmtEndpoint> Endpoint() const;
  // The launched process's id; 0 when none was launched (or it was taken over).
  int ProcessID() const;
  bool Adopted() const;

  // The host's launch and close steps; the caller holds the plugin's lifecycle lock.
  Status LaunchLocked();
  Status CloseLocked();

 private:
  struct Proc;

  Status appMgmtCall(std::string_view path) const;
  // A running instance asked to come to the front; true when it was a taken-over instance that
  // is gone (its record cleared), so a new one must be launched.
  bool bringToFront(const std::string& id);
  // Takes over a live leftover instance named by the endpoint file; false when there is none.
  bool adoptLeftover(const std::string& id);
  std::optional<std::string> findProgram(const PluginInfo& info) const;
  // "runtime_cache/logs/app-launch.log" opened for appending; -1 when it cannot be.
  int openLaunchLog(const std::string& id) const;
  Status spawn(const PluginInfo& info, const std::string& program);
  // Clears the record when `proc` is still its process (nullptr: a taken-over instance); answers the
  // withdrawn RPC token.
  std::optional<std::string> clearRecord(const Proc* proc);
  void exitWaiter(std::shared_ptr<Proc> proc);
  void endpointWaiter(std::shared_ptr<Proc> proc);
  void pumpOutput(int out, int err, int log_fd);
  void runThread(std::function<void()> fn);
  foundation::Logger* logger() const;

  std::shared_ptr<SharedPluginInfo> info_;
  const std::string dir_;
  AppPluginHost* host_;

  mutable pelora::Mutex mu_;
  std::shared_ptr<Proc> cmd_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  int mgmt_port_ GUARDED_BY(mu_) = 0;
  std::string mgmt_token_ GUARDED_BY(mu_);
  std::string rpc_token_ GUARDED_BY(mu_);

  pelora::Mutex threads_mu_;
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Thread> threads_ GUARDED_BY(threads_mu_);
};

}  // namespace pelora::plugin
