// The host's handle on a process plugin: a child program, one per plugin, driven over the
// JSON-lines channel of RPCClient.
//
// The program is the manifest's "binary" when it stays inside the plugin folder (also after
// resolving links: a link out of the folder is refused like "../"), else "<id>-plugin", else
// "vector-plugin" in the plugin folder ("<plugins root>/<id>"). It runs with "--plugin-id=",
// "--plugins-dir=" and, when the host's RPC server runs, "--parent-rpc=<addr>"; the session token
// travels only in the environment variable "KRV_PARENT_SESSION_TOKEN" (empty without a server),
// never on the command line, which every local user can read.
//
// The child leads a process group of its own and dies with the host; when it ends, its group is
// killed before it is reaped, so helpers it started die with it. Each process has three workers of
// this object: the standard-error reader (lines into the host log at the level they name, and into
// the crash-report tail; a line over 1 MiB keeps its first 1 MiB and reading goes on), the exit
// monitor (tells onExit whether the end was asked for, writes a crash report for an unexpected
// one, calls onCrash for exit code 2) and the memory sampler (every 10 s). A death by signal N is
// the code 128 + N with a verdict naming the signal.
//
// Threads: every operation may be called from any thread. The plugin's lock is held for the whole
// of Init (up to the init budget) and Start, so other operations on the same plugin wait then; hook
// calls, status queries and SetSearching call the plugin without it, so calls overlap on the one
// channel. Callbacks run on the exit monitor's thread or the hook caller's, never under the lock.
// The object must be made with NewRemotePlugin (hook handlers hold it weakly); destroying it kills
// its process without calling back and joins its workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/mutex.h"
#include "plugin/forensics.h"
#include "plugin/plugin.h"
#include "plugin/rpc_client.h"
#include "search/ports/plugin_host.h"

namespace pelora::platform {
class ChildProcess;
}  // namespace pelora::platform

namespace pelora::plugin {

// The program a plugin folder runs, or nullopt (logged as an error) when it has none. `binary` is
// the manifest's "binary" (may be empty). Logs the warning "[RemotePlugin] Reject unsafe manifest
// binary "<binary>" for plugin <id>" for a path that leaves the folder.
std::optional<std::string> FindPluginProgram(const std::string& plugins_root, const std::string& plugin_id,
                                             const std::string& binary, foundation::Logger* logger);

class RemotePlugin final : public Plugin, public search::VectorStatusSource {
 public:
  struct Options {
    Clock* clock = nullptr;  // budgets, waits, samples and reports; the real clock when null
    size_t max_reply_line = 64u << 20;
    size_t max_stderr_line = 1u << 20;
    Duration init_budget = seconds(30);
    Duration start_budget = seconds(120);
    Duration stop_budget = seconds(5);     // for the "stop" call
    Duration exit_wait = seconds(3);       // after the channel is closed, before the kill
    Duration kill_wait = seconds(2);       // after the kill
    Duration exit_poll = milliseconds(100);
    PluginForensics::Options forensics;    // its interval is the memory sampler's too
  };
  using ExitCallback = std::function<void(const std::string& id, bool requested)>;
  using CrashCallback = std::function<void(const std::string& id, int64_t code)>;

  // No process yet. `info` is the record the registry row shares (never null); `logger` may be null.
  static std::shared_ptr<RemotePlugin> NewRemotePlugin(std::shared_ptr<SharedPluginInfo> info,
                                                       std::string plugins_root,
                                                       std::shared_ptr<foundation::Logger> logger,
                                                       Options options);
  static std::shared_ptr<RemotePlugin> NewRemotePlugin(std::shared_ptr<SharedPluginInfo> info,
                                                       std::string plugins_root,
                                                       std::shared_ptr<foundation::Logger> logger) {
    return NewRemotePlugin(std::move(info), std::move(plugins_root), std::move(logger), Options{});
  }
  ~RemotePlugin() override;
  RemotePlugin(const RemotePlugin&) = delete;
  RemotePlugin& operator=(const RemotePlugin&) = delete;

  // Ends the process and waits for the plugin's threads, its exit monitor among them; no callback
  // starts after it. The destructor does the same: this is for an owner whose callbacks' targets
  // (the registry, the hook bus) must outlive the last callback.
  void EndProcessAndThreads();

  void SetOnExit(ExitCallback fn);
  void SetOnCrash(CrashCallback fn);

  // The record's fields. Name falls back to the id and Version to "unknown" when the init reply
  // left the plugin without a record (a result of null); the others to empty.
  std::string ID() const override { return id_; }
  std::string Name() const override;
  std::string Version() const override;
  std::string Description() const override;
  std::string Author() const override;
  std::string Category() const override;
  std::vector<std::string> Dependencies() const override;

  // Finds the program, starts it and sends "init" {"config", "context"} (init budget). On success the
  // keys of the reply's result overwrite the record's and the plugin runs. Errors: "plugin binary
  // not found for <id> in <root>", "start plugin process: …", the init call's error, "unmarshal init
  // result: …"; after a failed init the process is killed. `ctx` is required.
  Status Init(std::shared_ptr<PluginContext> ctx, const ConfigMap& config) override;
  // Sends "start" (start budget). Errors: "plugin not initialized: <id>", "start remote plugin: …".
  Status Start() override;
  // Asks the plugin to stop (stop budget), closes its input, waits for its end, kills its group when
  // it does not end. Revokes the session token. Never fails.
  Status Stop() override;

  // Asks "list_hooks" and registers a forwarding handler per event on `bus` ("trigger_hook", 30 s
  // and the caller's cancellation). A handler answers the reply's JSON text as bytes, or the
  // payload unchanged for any other result; it fails with "plugin not running: <id>" or "remote
  // hook error: …", and a failure that finds the process dead reports its death at once.
  void RegisterHooks(HookManager& bus) override;

  // From a successful init reply until a stop request or the process's end.
  bool IsRunningFlag() const;
  // True when there is no channel or the process has ended.
  bool NeedsReinit() const;
  // The process exists, has not ended and has not been told to die.
  bool IsProcessAlive() const;
  // Running flag set and the process's end not yet seen (what the patrol checks).
  bool IsRunning() const;
  // The current process's id; 0 without one.
  int ProcessID() const;

  // Tells the plugin whether a search runs; never waits for it. At most one "set_searching" call is
  // in flight; the last value asked for is always delivered, overtaken ones are skipped.
  void SetSearching(bool searching);
  // "stopped" when not running, "error" with the text on failure (2 s budget).
  search::VectorStatus GetVectorStatus() override;
  search::VectorStatusDetail GetVectorStatusDetail() override;
  // The plugin's loopback HTTP port (cached once greater than 0; 0 when unknown or on failure) and
  // the token its endpoints expect.
  // Sends "search" {"query","limit"} within `budget` and answers the result JSON. Errors: "plugin
  // not running" (not running or no connection), the call's error.
  Result<std::string> CallSearch(std::string_view query, int limit, Duration budget);
  int GetHealthPort();
  std::string GetHealthAuthToken() const;
  void ResetHealthPortCache();

 private:
  struct Proc;
  RemotePlugin(std::shared_ptr<SharedPluginInfo> info, std::string plugins_root,
               std::shared_ptr<foundation::Logger> logger, Options options);

  Status startAndInitLocked(const std::string& program, const ConfigMap& config) REQUIRES(mu_);
  void killLocked() REQUIRES(mu_);
  void monitorProcess(std::shared_ptr<Proc> proc);
  void readStderr(std::shared_ptr<Proc> proc, int fd);
  void sampleMemory(std::shared_ptr<Proc> proc);
  // Clears running and calls onExit(id, false): a hook call found the process dead.
  void reportDeath();
  // Waits until there is no process or its end was seen, at most `d`; true when it ended.
  bool waitForEnd(Duration d);
  void runWorker(std::function<void()> fn);
  std::pair<std::shared_ptr<RPCClient>, bool> clientAndRunning() const;
  std::optional<PluginInfo> info() const;

  std::weak_ptr<RemotePlugin> self_;
  const std::string id_;
  const std::string plugins_root_;
  std::shared_ptr<foundation::Logger> logger_;
  Options options_;
  Clock& clock_;

  mutable pelora::Mutex mu_;  // the plugin's lock
  std::shared_ptr<SharedPluginInfo> info_ GUARDED_BY(mu_);
  bool info_absent_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Proc> proc_ GUARDED_BY(mu_);
  std::shared_ptr<RPCClient> client_ GUARDED_BY(mu_);
  ExitCallback on_exit_ GUARDED_BY(mu_);
  CrashCallback on_crash_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;  // the object is being destroyed: no more callbacks
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::string parent_rpc_addr_ GUARDED_BY(mu_);
  std::string parent_rpc_token_ GUARDED_BY(mu_);
  std::shared_ptr<PluginContext> plugin_ctx_ GUARDED_BY(mu_);
  int cached_health_port_ GUARDED_BY(mu_) = 0;
  std::string cached_health_token_ GUARDED_BY(mu_);
  std::unique_ptr<PluginForensics> forensics_;  // made by the constructor, never replaced; safe for concurrent use

  pelora::Mutex set_searching_mu_;
  bool pending_searching_ GUARDED_BY(set_searching_mu_) = false;
  bool set_searching_inflight_ GUARDED_BY(set_searching_mu_) = false;

  pelora::Mutex workers_mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_ GUARDED_BY(workers_mu_);
};

}  // namespace pelora::plugin
