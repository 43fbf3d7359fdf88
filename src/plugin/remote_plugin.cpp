/*
 * Runs a plugin as a separate child process and talks to it by RPC over its standard input and
 * output. Init finds the program, spawns it, starts three workers (stderr reader, exit monitor,
 * memory sampler) and sends "init"; Start, the hook callbacks and the status queries then use the
 * same client. mu_ guards the current client, process and state flags, and a generation number,
 * raised at every start, lets the sampler and the monitor notice that their process has been
 * replaced. Stop asks over RPC first and kills only after a wait, while the exit monitor decides
 * whether an end was requested, a crash or a plain exit. Init must succeed before Start or
 * RegisterHooks can work.
 */
#include "plugin/remote_plugin.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"
#include "runtime/paths.h"
#include "foundation/utils/sys_info.h"
#include "platform/spawn.h"
#include "plugin/hook_manager.h"
#include "plugin/launch.h"


namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSACGuide =
    "Windows 智能应用控制（Smart App Control）拦截了未签名程序的启动。请前往「设置 → 隐私和安全性 → Windows 安全中心 → "
    "应用和浏览器控制 → 智能应用控制设置」将其关闭后重试。注意：SAC 一旦关闭将无法重新开启（微软设计如此），"
    "仅建议在信任本软件的前提下操作。";

// Builds the parameters of the "init" call by hand so that the key order is fixed. An empty plugin
// id or plugins directory in the context falls back to this object's own value; the other
// directories are sent as they are, even when empty.
std::string InitParams(const ConfigMap& config, const PluginContext& ctx, const std::string& id,
                       const std::string& plugins_root) {
  // "config" < "context": the map's keys in ascending order; the context record in field order.
  std::string out = "{\"config\":";
  out += config.is_null() ? "null" : json::Dump(config);
  out += ",\"context\":{\"plugin_id\":";
  json::AppendString(out, ctx.PluginID.empty() ? id : ctx.PluginID);
  out += ",\"plugins_dir\":";
  json::AppendString(out, ctx.PluginsDir.empty() ? plugins_root : ctx.PluginsDir);
  out += ",\"model_dir\":";
  json::AppendString(out, ctx.ModelDir);
  out += ",\"config_dir\":";
  json::AppendString(out, ctx.ConfigDir);
  out += ",\"cache_dir\":";
  json::AppendString(out, ctx.CacheDir);
  out += ",\"log_dir\":";
  json::AppendString(out, ctx.LogDir);
  out += "}}";
  return out;
}

// The payload goes in as a JSON string, not as nested JSON: a payload of {"a":1} is sent as
// "params":"{\"a\":1}". The plugin therefore has to decode it a second time.
std::string TriggerParams(std::string_view event, std::string_view payload) {
  std::string out = "{\"event\":";
  json::AppendString(out, event);
  out += ",\"params\":";
  json::AppendString(out, payload);
  out += "}";
  return out;
}

// A missing key and a value of another type both give 0; a float such as 80.0 is not an integer
// here and gives 0 as well.
int64_t IntOr0(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// Tries up to three names under the plugin's directory and returns the first that is a file. With
// root /p and id ocr these are /p/ocr/ plus the manifest binary, /p/ocr/ocr-plugin and
// /p/ocr/vector-plugin. A manifest binary that is refused or absent does not end the search, so
// the plugin may still start from one of the later names.
std::optional<std::string> FindPluginProgram(const std::string& plugins_root, const std::string& plugin_id,
                                             const std::string& binary, foundation::Logger* logger) {
  const auto style = paths::PathStyle::kPosix;
  const std::string dir = paths::Join(plugins_root, plugin_id, style);
  if (!binary.empty()) {
    // Both checks must pass before the manifest name is joined to the directory. A name that
    // passes but is no file falls through without a warning; only a refused one is logged.
    if (paths::IsSafeRelativeSubpath(dir, binary, style) && StaysInsideResolved(dir, binary)) {
      const std::string path = paths::Join(dir, binary, style);
      if (IsFile(path)) {
        if (logger) logger->Debugf("[RemotePlugin] Found manifest plugin binary: {}", path);
        return path;
      }
    } else if (logger) {
      logger->Warnf("[RemotePlugin] Reject unsafe manifest binary {} for plugin {}", format::Quote(binary), plugin_id);
    }
  }
  const std::string standard = paths::Join(dir, plugin_id + "-plugin", style);
  if (IsFile(standard)) {
    if (logger) logger->Debugf("[RemotePlugin] Found standard plugin binary: {}", standard);
    return standard;
  }
  const std::string legacy = paths::Join(dir, "vector-plugin", style);
  if (IsFile(legacy)) {
    if (logger) logger->Debugf("[RemotePlugin] Found legacy plugin binary: {}", legacy);
    return legacy;
  }
  if (logger) logger->Errorf("[RemotePlugin] No plugin binary found for {} in {}", plugin_id, plugins_root);
  return std::nullopt;
}

// One started process: the child, its generation and its cancellation (firing it kills the group).
struct RemotePlugin::Proc {
  // Shared, because the cancellation callback holds the child as well and may outlast the rest of
  // this record.
  std::shared_ptr<platform::ChildProcess> child;
  // Copy of the owner's generation_ at the time of this start; a worker whose copy differs from
  // the current value belongs to an earlier process.
  uint64_t generation = 0;
  int pid = 0;
  std::string tree_mark;  // carried by every process of this start (launch.h)
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Atomic because the exit monitor sets it without holding mu_, while the state queries read it
  // under mu_.
  std::atomic<bool> ended{false};  // the exit monitor has seen the end
  // Ends right after `ended` is set, so a stop waiting for the exit wakes at once instead of at its
  // next poll (the kill cancels `ctx` earlier, before the process is gone).
  Context exit_ctx = Context::Background();
  CancelFunc mark_exited;
  // The standard-error reader has reached the end of the stream, so the report holds the last lines.
  pelora::Mutex stderr_mu;
  std::condition_variable stderr_cv;
  bool stderr_done GUARDED_BY(stderr_mu) = false;
};

std::shared_ptr<RemotePlugin> RemotePlugin::NewRemotePlugin(std::shared_ptr<SharedPluginInfo> info,
                                                           std::string plugins_root,
                                                           std::shared_ptr<foundation::Logger> logger,
                                                           Options options) {
  std::shared_ptr<RemotePlugin> p(
      new RemotePlugin(std::move(info), std::move(plugins_root), std::move(logger), std::move(options)));
  // Can only be set once the shared pointer exists. RegisterHooks takes its weak references from
  // it.
  p->self_ = p;
  return p;
}

// A null info is allowed: it gives an empty id and a default record, so info_ is never null.
// Members are initialised in the order they are declared, and that order matters here: id_ reads
// info before info_ moves it away, and clock_ and forensics_ read members set before them.
RemotePlugin::RemotePlugin(std::shared_ptr<SharedPluginInfo> info, std::string plugins_root,
                           std::shared_ptr<foundation::Logger> logger, Options options)
    : id_(info ? info->Get().ID : ""),
      plugins_root_(std::move(plugins_root)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      info_(info ? std::move(info) : std::make_shared<SharedPluginInfo>(PluginInfo{})),
      forensics_(std::make_unique<PluginForensics>(clock_, options_.forensics)) {}

RemotePlugin::~RemotePlugin() { EndProcessAndThreads(); }

// Ends the process first and joins afterwards, since the workers return only once the child is
// gone or its context is cancelled. The join happens with neither mutex held: the monitor and the
// sampler take mu_ on their way out and would otherwise deadlock with it.
void RemotePlugin::EndProcessAndThreads() {
  {
    pelora::MutexLock lk(mu_);
    if (!closing_) {
      // Set before the kill, so the monitor that sees this end returns without running the exit or
      // crash callbacks.
      closing_ = true;
      if (client_) (void)client_->Close();
      killLocked();
    }
  }
  std::vector<Worker> workers;
  {
    pelora::MutexLock lk(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
    // the program, so the own worker has to be detached.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();  // destroyed from its own worker: it ends right after this
    } else if (w.thread.joinable()) {
      w.thread.join();
    }
  }
}

// Starts a thread that the destructor will join, which is what lets the functions passed in
// capture a plain this. It may be called with mu_ held, as startAndInitLocked does, so code
// holding workers_mu_ must not go on to take mu_.
void RemotePlugin::runWorker(std::function<void()> fn) {
  pelora::MutexLock lk(workers_mu_);
  // Join the workers that have finished, so the list stays short.
  std::erase_if(workers_, [](Worker& w) {
    // The flag is stored after the function has returned, so the join below waits only for the
    // thread's last few instructions, although workers_mu_ is held.
    if (!w.done->load()) return false;
    if (w.thread.get_id() == std::this_thread::get_id()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

void RemotePlugin::SetOnExit(ExitCallback fn) {
  pelora::MutexLock lk(mu_);
  on_exit_ = std::move(fn);
}

void RemotePlugin::SetOnCrash(CrashCallback fn) {
  pelora::MutexLock lk(mu_);
  on_crash_ = std::move(fn);
}

// Empty when the plugin answered "init" with null. The accessors below then fall back: the name to
// the id, the version to "unknown", the rest to empty values.
std::optional<PluginInfo> RemotePlugin::info() const {
  pelora::MutexLock lk(mu_);
  if (info_absent_) return std::nullopt;
  return info_->Get();
}

std::string RemotePlugin::Name() const {
  auto i = info();
  return i ? i->Name : id_;
}
std::string RemotePlugin::Version() const {
  auto i = info();
  return i ? i->Version : "unknown";
}
std::string RemotePlugin::Description() const {
  auto i = info();
  return i ? i->Description : "";
}
std::string RemotePlugin::Author() const {
  auto i = info();
  return i ? i->Author : "";
}
std::string RemotePlugin::Category() const {
  auto i = info();
  return i ? i->Category : "";
}
std::vector<std::string> RemotePlugin::Dependencies() const {
  auto i = info();
  return i && i->Dependencies ? *i->Dependencies : std::vector<std::string>{};
}

// The bare flag, without a look at the process. It can stay true for a short while after the end,
// because the monitor first waits for the last stderr lines and clears the flag afterwards;
// IsRunning already answers false in that time.
bool RemotePlugin::IsRunningFlag() const {
  pelora::MutexLock lk(mu_);
  return running_;
}

// True after Stop and after a failed init too, since both drop the client.
bool RemotePlugin::NeedsReinit() const {
  pelora::MutexLock lk(mu_);
  return !client_ || !proc_ || proc_->child->Exited();
}

// Ignores running_, so it also answers during a stop. A cancelled context counts as dead at once,
// even if the kill has not yet taken effect.
bool RemotePlugin::IsProcessAlive() const {
  pelora::MutexLock lk(mu_);
  return proc_ && !proc_->ended.load() && !proc_->ctx.Done() && !proc_->child->Exited();
}

bool RemotePlugin::IsRunning() const {
  pelora::MutexLock lk(mu_);
  return running_ && proc_ && !proc_->ended.load();
}

int RemotePlugin::ProcessID() const {
  pelora::MutexLock lk(mu_);
  return proc_ ? proc_->pid : 0;
}

// Reads both under one lock so they belong together. The caller then makes its RPC without mu_,
// and its copy of the pointer keeps the client object alive if Stop drops it meanwhile.
std::pair<std::shared_ptr<RPCClient>, bool> RemotePlugin::clientAndRunning() const {
  pelora::MutexLock lk(mu_);
  return {client_, running_};
}

// ---- process ----

Status RemotePlugin::Init(std::shared_ptr<PluginContext> ctx, const ConfigMap& config) {
  if (!ctx) return Failf("plugin context required for {}", id_);
  pelora::MutexLock lk(mu_);
  plugin_ctx_ = ctx;
  // Cleared first, so a start without a parent server does not hand the child the address and
  // token of an earlier one.
  parent_rpc_addr_.clear();
  parent_rpc_token_.clear();
  if (ctx->RPCServer) {
    parent_rpc_addr_ = ctx->RPCServer->Addr();
    // A new token for every Init; Stop revokes it.
    parent_rpc_token_ = ctx->RPCServer->NewTokenForPlugin(id_);
    if (logger_) logger_->Debugf("[RemotePlugin] Parent RPC: {}, token generated", parent_rpc_addr_);
  }
  const auto program = FindPluginProgram(plugins_root_, id_, info_->Get().Binary, logger_.get());
  if (!program) return Failf("plugin binary not found for {} in {}", id_, plugins_root_);
  return startAndInitLocked(*program, config);
}

// Needs mu_ held and plugin_ctx_ set. The lock is kept during the whole "init" call, so other
// methods that take mu_ can wait for up to init_budget. running_ becomes true only at the very
// end, after the reply has been decoded.
Status RemotePlugin::startAndInitLocked(const std::string& program, const ConfigMap& config) {
  // Raised before the spawn, so workers of an earlier process count as outdated from here on, even
  // if this start fails.
  ++generation_;
  auto proc = std::make_shared<Proc>();
  proc->generation = generation_;
  std::tie(proc->ctx, proc->cancel) = WithCancel(Context::Background());
  std::tie(proc->exit_ctx, proc->mark_exited) = WithCancel(Context::Background());

  platform::SpawnOptions o;
  // These arguments are written to the debug log below, so the parent token is not among them; it
  // goes through ChildEnvironment.
  o.argv = {program, "--plugin-id=" + id_, "--plugins-dir=" + plugins_root_};
  if (!parent_rpc_addr_.empty()) o.argv.push_back("--parent-rpc=" + parent_rpc_addr_);
  proc->tree_mark = NewProcessTreeMark(id_);
  o.env = ChildEnvironment(parent_rpc_token_, proc->tree_mark);
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  // With a group of its own, a group kill reaches the plugin and its helpers but not this program.
  o.own_process_group = true;
  o.die_with_parent = true;
  o.attr = {.hide_window = true};
  if (logger_) logger_->Debugf("[RemotePlugin] Starting plugin process: {} {}", program, fmt::join(o.argv, " "));
  auto started = platform::Spawn(o);
  if (!started) {
    // This one cause gets a guide the user can act on; other spawn errors keep their own text
    // behind a prefix.
    if (foundation::IsSACBlockError(started.error())) {
      return Failf("start plugin process: 插件程序被 Windows 智能应用控制拦截：{}", kSACGuide);
    }
    return Fail(Wrap(started.error(), "start plugin process"));
  }
  proc->child = std::make_shared<platform::ChildProcess>(std::move(*started));
  proc->pid = proc->child->pid();
  // Firing the process cancellation kills the process and its group.
  proc->ctx.OnDone([child = proc->child] { (void)child->KillGroup(SIGKILL); });

  // The descriptors leave the child object here: the client gets the first two, and readStderr
  // closes the third.
  const int in = proc->child->ReleaseStdin();
  const int out = proc->child->ReleaseStdout();
  const int err = proc->child->ReleaseStderr();
  client_ = RPCClient::NewRPCClient(in, out, {options_.max_reply_line, &clock_, logger_});
  proc_ = proc;
  // Drops the lines and samples of the previous process before the new workers add theirs.
  forensics_->Reset();
  // The workers start before "init" is sent. Without a reader, a plugin that logs a lot while
  // initialising could fill its stderr pipe and block, and the call would run into its budget.
  runWorker([this, proc, err] { readStderr(proc, err); });
  runWorker([this, proc] { monitorProcess(proc); });
  runWorker([this, proc] { sampleMemory(proc); });

  auto reply = client_->CallContext(Context::Background(), "init",
                                    InitParams(config, *plugin_ctx_, id_, plugins_root_), options_.init_budget);
  // Each failure from here on kills the process and drops the client, so NeedsReinit answers true.
  // proc_ stays set, which lets a later Stop still wait for the end.
  if (!reply) {
    killLocked();
    client_.reset();
    return Fail(reply.error());
  }
  // An empty result is an error, unlike the text null below, which is a valid answer meaning that
  // the plugin has no record to give.
  if (reply->Result.empty()) {
    killLocked();
    client_.reset();
    return Fail("unmarshal init result: unexpected end of JSON input");
  }
  if (reply->Result == "null") {
    info_absent_ = true;
  } else {
    PluginInfo updated = info_->Get();
    // The lambda gives TRY a function to return from, so a decoding error still reaches the kill
    // below instead of leaving the method with the process running.
    Status st = [&]() -> Status {
      auto parsed = TRY(json::Parse(reply->Result));
      if (!parsed.is_object()) return Fail(json::MismatchError("PluginInfo", "", "an object", parsed));
      // Only the keys the plugin sent change the record: lay them over the record's own.
      auto merged = TRY(json::Parse(json::Dump(ToJson(updated))));
      // The merge is one level deep. A record with version 1.0 keeps it if the plugin sends only a
      // description, but a sent list of dependencies replaces the old list as a whole.
      for (auto it = parsed.begin(); it != parsed.end(); ++it) merged[it.key()] = it.value();
      return FromJson(merged, &updated);
    }();
    if (!st) {
      killLocked();
      client_.reset();
      return Fail(Wrap(st.error(), "unmarshal init result"));
    }
    info_->Set(std::move(updated));
    info_absent_ = false;
  }
  running_ = true;
  // Any exit from now on counts as unexpected until Stop sets this again. The cached health port
  // and token below belong to the previous process and must not outlive it.
  stop_requested_ = false;
  cached_health_port_ = 0;
  cached_health_token_.clear();
  if (logger_) logger_->Debugf("[RemotePlugin] Plugin process started: {} (PID: {})", id_, proc->pid);
  return Ok();
}

// A failed "start" leaves the process and the client in place; the caller decides whether to try
// again or to call Stop.
Status RemotePlugin::Start() {
  pelora::MutexLock lk(mu_);
  if (!client_) return Failf("plugin not initialized: {}", id_);
  auto r = client_->CallWithTimeout("start", std::nullopt, options_.start_budget);
  if (!r) return Fail(Wrap(r.error(), "start remote plugin"));
  if (logger_) logger_->Infof("[RemotePlugin] 插件 {} 已启动", id_);
  return Ok();
}

// Needs mu_ held and may be called repeatedly. Cancelling already kills the group through the
// OnDone callback; the second group kill is there for its status, which can be logged. It does not
// wait for the end and leaves proc_ set, so waitForEnd can follow the same process.
void RemotePlugin::killLocked() {
  if (!proc_) return;
  const auto proc = proc_;
  proc->cancel();
  if (logger_) logger_->Debugf("[RemotePlugin] Force killing plugin {} process tree (PID: {})...", id_, proc->pid);
  if (proc->child->Exited()) {
    if (logger_) logger_->Debugf("[RemotePlugin] killProcessTree: process {} already exited (expected)", proc->pid);
  } else if (auto st = proc->child->KillGroup(SIGKILL); !st && logger_) {
    logger_->Warnf("[RemotePlugin] Failed to kill process tree for PID {}: {}", proc->pid, st.error());
  }
  // After the group kill above: fails only for a child already ended.
  (void)proc->child->Kill(SIGKILL);
  if (logger_) logger_->Debugf("[RemotePlugin] Plugin {} process tree killed (PID: {})", id_, proc->pid);
}

// Takes mu_ in every round, so the caller must not hold it. The end is tested before the deadline,
// so a wait of zero still checks once; having no process counts as ended.
bool RemotePlugin::waitForEnd(Duration d) {
  const MonoTime until = clock_.Monotonic() + d;
  for (;;) {
    std::shared_ptr<Proc> proc;
    {
      pelora::MutexLock lk(mu_);
      if (!proc_ || proc_->ended.load()) return true;
      proc = proc_;
    }
    if (clock_.Monotonic() >= until) return false;
    // The exit wakes the wait; the poll still bounds it should the process be replaced meanwhile.
    SleepFor(proc->exit_ctx, clock_, options_.exit_poll);
  }
}

// Escalates in three steps: the "stop" call, a wait for a voluntary exit, then a kill and a
// shorter or longer second wait. A plugin that ignores everything costs about the sum of the
// limits: 3 s for stop_budget, 5 s for exit_wait and 2 s for kill_wait would make about 10 s. The
// result is Ok in each case; failures along the way are only logged.
Status RemotePlugin::Stop() {
  std::shared_ptr<ParentRPCServer> server;
  std::string token;
  pelora::MutexLock lk(mu_);
  running_ = false;
  // Set before the "stop" call, so that an exit during the call is already classed as requested.
  // The monitor has to wait for mu_ before it reads the flag.
  stop_requested_ = true;
  if (plugin_ctx_) server = plugin_ctx_->RPCServer;
  token = parent_rpc_token_;
  if (!token.empty() && server) server->RevokeToken(token);
  if (client_) {
    if (logger_) logger_->Debugf("[RemotePlugin] Sending stop RPC to plugin {} (PID: {})...", id_, proc_ ? proc_->pid : 0);
    auto r = client_->CallWithTimeout("stop", std::nullopt, options_.stop_budget);
    if (r) {
      if (logger_) logger_->Debugf("[RemotePlugin] Stop RPC for {} succeeded", id_);
    } else if (logger_) {
      logger_->Warnf("[RemotePlugin] Stop RPC for {} returned error: {}", id_, r.error());
    }
    // A timeout is recognised by the start of the client's error text, so the two wordings must
    // stay in step. Only the log depends on it; the wait below follows either way.
    const bool timed_out = !r && r.error().Text().rfind("rpc call timeout", 0) == 0;
    if (!timed_out) {
      if (logger_) logger_->Debugf("[RemotePlugin] Plugin {} responded to stop RPC", id_);
    } else if (logger_) {
      logger_->Warnf("[RemotePlugin] Stop RPC for {} timed out after {}, force killing", id_,
                     format::FormatDuration(options_.stop_budget));
    }
    // The plugin is being stopped: a client that closes badly is dropped all the same.
    (void)client_->Close();
    client_.reset();
  }
  // waitForEnd takes mu_ itself, and the monitor needs it to finish its work.
  lk.Unlock();

  if (!waitForEnd(options_.exit_wait)) {
    if (logger_) {
      logger_->Warnf("[RemotePlugin] Plugin {} process did not exit within {}, continuing", id_,
                     format::FormatDuration(options_.exit_wait));
    }
  } else {
    if (logger_) logger_->Infof("[RemotePlugin] 插件 {} 已停止（优雅退出，退出码已由 monitorProcess 记录）", id_);
    return Ok();
  }
  if (logger_) {
    logger_->Warnf("[RemotePlugin] Plugin {} did not exit within {} after stop RPC, forcing termination", id_,
                   format::FormatDuration(options_.exit_wait));
  }
  lk.Lock();
  killLocked();
  lk.Unlock();
  // Killed: the process monitor records its end whenever it comes.
  (void)waitForEnd(options_.kill_wait);
  if (logger_) logger_->Infof("[RemotePlugin] 插件 {} 已停止", id_);
  return Ok();
}

// Runs once per started process and blocks until the child ends. The order is fixed: end leftover
// processes, announce the end, collect the last stderr lines, then class the exit and call back.
void RemotePlugin::monitorProcess(std::shared_ptr<Proc> proc) {
  auto status = proc->child->WaitStatus();
  // What the program started ends with it, also what left its group or session (they all carry its
  // mark); before the end is announced, so that a stop that returns leaves none of them behind.
  if (const int n = EndProcessTree(proc->tree_mark); n > 0 && logger_) {
    logger_->Infof("[RemotePlugin] Ended {} leftover process(es) of plugin {}", n, id_);
  }
  // Stored before mark_exited, so a waiter woken by it finds the flag already set.
  proc->ended.store(true);
  proc->mark_exited();
  proc->cancel();  // wakes the memory sampler
  {
    // The group is dead, so the stream ends at once unless a helper escaped the group: wait briefly.
    pelora::MutexLock lk(proc->stderr_mu);
    // One fixed deadline, so repeated wake-ups cannot stretch the wait beyond 2 seconds. Stop is
    // not held up by it, because the end was announced above; only the crash report and the
    // callbacks come later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!proc->stderr_done && proc->stderr_cv.wait_until(lk.native(), deadline) != std::cv_status::timeout) {
    }
  }

  bool was_running = false, stop_requested = false;
  ExitCallback on_exit;
  CrashCallback on_crash;
  {
    pelora::MutexLock lk(mu_);
    if (closing_) return;
    // A newer start owns the flags now. If process 3 is reaped after start 4, clearing running_
    // here would mark process 4 as stopped.
    if (generation_ != proc->generation) {
      if (logger_) {
        logger_->Debugf("[RemotePlugin] Ignoring monitorProcess result for generation {} (current: {})",
                        proc->generation, generation_);
      }
      return;
    }
    was_running = running_;
    stop_requested = stop_requested_;
    running_ = false;
    // Copied so that they run without mu_; a callback may then call methods such as IsRunning that
    // take the lock.
    on_exit = on_exit_;
    on_crash = on_crash_;
  }
  const bool read = status.has_value();
  // -1 stands in when the wait itself failed; read tells that case apart from a real code.
  const int64_t code = read ? status->code : -1;
  const int signal = read ? status->signal : 0;
  const std::string verdict = ExitCodeVerdict(code, signal);

  // A requested stop is reported as such whatever the exit code. Otherwise, for a running plugin,
  // code 1 gives a crash report and on_exit with false, code 2 also calls on_crash, and code 0
  // gives on_exit with false but no report.
  if (stop_requested) {
    if (logger_) {
      if (read) {
        logger_->Infof("[RemotePlugin] Plugin {} stopped on request (PID: {}), exit code: {} → {}", id_, proc->pid,
                       code, verdict);
      } else {
        logger_->Infof("[RemotePlugin] Plugin {} stopped on request (PID: {}), error: {}", id_, proc->pid,
                       status.error());
      }
    }
    if (on_exit) on_exit(id_, true);
    return;
  }
  if (was_running && (!read || code != 0)) {
    if (logger_) {
      std::string why;
      if (!read) {
        why = status.error().Text();
      } else if (signal) {
        // The name is null for a signal without an abbreviation, so 9 is logged as SIGKILL and
        // such a signal by its number, as in SIG40.
        const char* name = ::sigabbrev_np(signal);
        why = fmt::format("signal: SIG{}", name ? name : std::to_string(signal));
      } else {
        why = fmt::format("exit status {}", code);
      }
      logger_->Errorf("[RemotePlugin] Plugin process exited unexpectedly: {} (PID: {}, error: {})", id_, proc->pid, why);
      if (read) logger_->Errorf("[RemotePlugin] Plugin {} exit code: {} → {}", id_, code, verdict);
    }
    // Comes before the callbacks: one that calls Init again would reset the recorded lines and
    // samples.
    forensics_->WriteCrashReport(plugins_root_, id_, code, read, signal, "monitorProcess: unexpected exit",
                                 logger_.get());
    if (on_exit) on_exit(id_, false);
    if (on_crash && read && code == 2) on_crash(id_, 2);
    return;
  }
  if (was_running) {
    if (logger_) logger_->Debugf("[RemotePlugin] Plugin process exited: {} (PID: {})", id_, proc->pid);
    if (on_exit) on_exit(id_, false);
    return;
  }
  // Reached when the plugin was neither running nor being stopped, as after a failed first init.
  // The caller has had the error already, so no callback runs.
  if (logger_) {
    if (read) {
      logger_->Infof("[RemotePlugin] Plugin {} process reaped (PID: {}), exit code: {} → {}", id_, proc->pid, code,
                     verdict);
    } else {
      logger_->Infof("[RemotePlugin] Plugin {} process reaped (PID: {}), error: {}", id_, proc->pid, status.error());
    }
  }
}

// Splits the stream into lines, which may span several reads, then logs each and records it for
// the crash report. It must keep reading past overlong lines, or the plugin would block on a full
// pipe.
void RemotePlugin::readStderr(std::shared_ptr<Proc> proc, int fd) {
  std::string line;
  bool cut = false;  // the current line passed the cap: the rest of it is dropped
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (logger_) {
      const auto level = foundation::ParseLogLevel(line);
      const std::string msg = fmt::format("[RemotePlugin:{}] {}", id_, line);
      // A line without a recognised level is logged as Info; levels up to 2 become Error, 3
      // becomes Warn and higher ones Debug.
      if (!level) {
        logger_->Info(msg);
      } else if (*level <= 2) {
        logger_->Error(msg);
      } else if (*level == 3) {
        logger_->Warn(msg);
      } else {
        logger_->Debug(msg);
      }
    }
    forensics_->RecordStderrLine(std::move(line));
    // The string was just moved from and its content is unspecified; clearing makes it empty for
    // the next line.
    line.clear();
    cut = false;
  };
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; end of stream and other errors both end the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      // Without a newline lf is npos, and substr then takes the whole chunk.
      const std::string_view part = chunk.substr(0, lf);
      if (!cut) {
        // With a cap of 10, 8 bytes held and a part of 5, room is 2: two bytes are added and the
        // rest is dropped up to the next newline. The min keeps the unsigned subtraction from
        // wrapping below zero.
        const size_t room = options_.max_stderr_line - std::min(line.size(), options_.max_stderr_line);
        line.append(part.substr(0, room));
        if (part.size() > room) cut = true;
      }
      // The unfinished line stays in place and the next read continues it.
      if (lf == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(lf + 1);
    }
  }
  // The last line may end without a newline, which is common when a process dies while writing.
  if (!line.empty()) emit();
  ::close(fd);
  pelora::MutexLock lk(proc->stderr_mu);
  proc->stderr_done = true;
  proc->stderr_cv.notify_all();
}

// Ends when the process context is cancelled, when a newer start has taken over or when memory can
// no longer be read. The lock is held only for the generation check, not for the sleep or the
// read.
void RemotePlugin::sampleMemory(std::shared_ptr<Proc> proc) {
  for (;;) {
    if (!SleepFor(proc->ctx, clock_, options_.forensics.interval)) return;
    {
      pelora::MutexLock lk(mu_);
      if (generation_ != proc->generation) return;
    }
    const auto mem = proc->child->ReadMemory();
    if (!mem) return;
    // Bytes become MiB: 209715200 / 1048576 = 200.0.
    forensics_->AddSample(static_cast<double>(mem->resident_bytes) / 1048576.0,
                          static_cast<double>(mem->peak_resident_bytes) / 1048576.0);
  }
}

// Called from a hook whose RPC failed while the process is dead. Clearing running_ makes later
// hook calls fail at once without trying the pipe, and the callback runs after mu_ is released.
void RemotePlugin::reportDeath() {
  ExitCallback on_exit;
  {
    pelora::MutexLock lk(mu_);
    if (closing_) return;
    running_ = false;
    on_exit = on_exit_;
  }
  if (on_exit) on_exit(id_, false);
}

// ---- calls ----

void RemotePlugin::RegisterHooks(HookManager& bus) {
  // Held through the "list_hooks" call and the registrations, so the client cannot be dropped in
  // between.
  pelora::MutexLock lk(mu_);
  if (!client_) {
    if (logger_) logger_->Errorf("[RemotePlugin] Cannot register hooks, plugin not running: {}", id_);
    return;
  }
  auto reply = client_->Call("list_hooks", std::nullopt);
  if (!reply) {
    if (logger_) logger_->Errorf("[RemotePlugin] Failed to list hooks for {}: {}", id_, reply.error());
    return;
  }
  struct RemoteHookParams {
    std::string event;
    int64_t priority = 0;
  };
  std::vector<RemoteHookParams> hooks;
  // Decodes the whole list before anything is registered, so one bad entry means that no hook is
  // added. An empty or null result counts as a list without hooks.
  Status decoded = [&]() -> Status {
    auto j = TRY(json::Parse(reply->Result.empty() ? "null" : reply->Result));
    if (j.is_null()) return Ok();
    if (!j.is_array()) return Fail(json::MismatchError("hooks", "", "a list", j));
    for (const auto& el : j) {
      if (!el.is_object()) return Fail(json::MismatchError("RemoteHookParams", "", "an object", el));
      RemoteHookParams h;
      json::FieldReader f(el, "RemoteHookParams");
      f.Read("event", h.event);
      f.Read("priority", h.priority);
      TRY(f.Finish());
      hooks.push_back(std::move(h));
    }
    return Ok();
  }();
  if (!decoded) {
    if (logger_) logger_->Errorf("[RemotePlugin] Failed to unmarshal hooks for {}: {}", id_, decoded.error());
    return;
  }
  for (const auto& h : hooks) {
    // A weak reference, so the hook bus does not keep the plugin alive. Once the plugin is gone,
    // the callback returns the payload unchanged with an error.
    std::weak_ptr<RemotePlugin> weak = self_;
    const std::string event = h.event;
    const std::string id = id_;
    bus.RegisterHook(
        event,
        [weak, event, id](const Context& ctx, const std::string& payload) -> HookResult {
          auto self = weak.lock();
          if (!self) return {payload, Errorf("plugin not running: {}", id)};
          // Looked up on every call rather than captured, so registered hooks go on working with
          // the new client after another Init.
          auto [client, running] = self->clientAndRunning();
          if (!client || !running) return {payload, Errorf("plugin not running: {}", id)};
          auto r = client->CallContext(ctx, "trigger_hook", TriggerParams(event, payload), seconds(30));
          if (!r) {
            if (!self->IsProcessAlive()) self->reportDeath();
            return {payload, Wrap(r.error(), "remote hook error")};
          }
          // Only a JSON string replaces the payload: "abc" in quotes becomes abc, while null, a
          // number or an object leaves the payload as it was, without an error.
          if (!r->Result.empty() && r->Result.front() == '"') {
            auto text = json::Parse(r->Result);
            if (text && text->is_string()) return {text->get<std::string>(), std::nullopt};
          }
          return {payload, std::nullopt};
        },
        // The call ends with its context and within its own limit, waiting for the reply and for room
        // in a full pipe alike, so it runs on the caller's thread without the hand-off to a worker.
        static_cast<int>(h.priority), id_, HookRun::kCallerThread);
  }
  if (logger_) logger_->Debugf("[RemotePlugin] Registered {} hooks for {}", hooks.size(), id_);
}

// Returns without waiting for the plugin. At most one worker sends at a time, and quick changes
// collapse to the latest value: if false and then true arrive while true is being sent, nothing
// more is sent; if false alone arrives, one more call follows.
void RemotePlugin::SetSearching(bool searching) {
  auto [client, running] = clientAndRunning();
  if (!client || !running) return;
  {
    pelora::MutexLock lk(set_searching_mu_);
    pending_searching_ = searching;
    if (set_searching_inflight_) return;
    set_searching_inflight_ = true;
  }
  runWorker([this, client = client] {
    pelora::MutexLock lk(set_searching_mu_);
    for (;;) {
      const bool value = pending_searching_;
      lk.Unlock();
      auto r = client->CallWithTimeout("set_searching", value ? "true" : "false", seconds(3));
      if (!r && logger_) logger_->Warnf("[RemotePlugin] SetSearching RPC failed: {}", r.error());
      lk.Lock();
      // Compared and cleared under one lock. A new value is therefore either seen by this loop or
      // finds the flag cleared and starts a worker of its own, so none is lost.
      if (pending_searching_ == value) {
        set_searching_inflight_ = false;
        return;
      }
    }
  });
}

// Problems are reported in the status itself: "stopped" without a running plugin, "error" with the
// text when the call or the decoding fails. A null or empty reply yields the default record.
search::VectorStatus RemotePlugin::GetVectorStatus() {
  auto [client, running] = clientAndRunning();
  if (!client || !running) return {"stopped", 0, 0, "", ""};
  auto r = client->CallWithTimeout("get_vector_status", std::nullopt, seconds(2));
  if (!r) return {"error", 0, 0, "", r.error().Text()};
  search::VectorStatus out;
  Status st = [&]() -> Status {
    auto j = TRY(json::Parse(r->Result.empty() ? "null" : r->Result));
    if (j.is_null()) return Ok();
    if (!j.is_object()) return Fail(json::MismatchError("vectorStatus", "", "an object", j));
    json::FieldReader f(j, "vectorStatus");
    f.Read("status", out.Status);
    f.Read("count", out.Indexed);
    f.Read("total", out.Total);
    f.Read("phase", out.Phase);
    f.Read("error", out.Error);
    return f.Finish();
  }();
  if (!st) return {"error", 0, 0, "", st.error().Text()};
  return out;
}

// out serves only the stopped and error answers, with an ETA of -1. The reply is decoded into a
// separate record, so a decoding failure halfway never returns partly filled fields.
search::VectorStatusDetail RemotePlugin::GetVectorStatusDetail() {
  search::VectorStatusDetail out;
  out.EtaSeconds = -1;
  auto [client, running] = clientAndRunning();
  if (!client || !running) {
    out.Status = "stopped";
    return out;
  }
  auto r = client->CallWithTimeout("get_vector_status_detail", std::nullopt, seconds(2));
  Status st = r ? Status(Ok()) : Status(Fail(r.error()));
  search::VectorStatusDetail d;
  if (st) {
    st = [&]() -> Status {
      auto j = TRY(json::Parse(r->Result.empty() ? "null" : r->Result));
      if (j.is_null()) return Ok();
      if (!j.is_object()) return Fail(json::MismatchError("VectorStatusDetail", "", "an object", j));
      json::FieldReader f(j, "VectorStatusDetail");
      f.Read("status", d.Status);
      f.Read("count", d.Count);
      f.Read("total", d.Total);
      f.Read("phase", d.Phase);
      f.Read("error", d.Error);
      f.Read("batch_no", d.BatchNo);
      f.Read("total_batches", d.TotalBatches);
      f.Read("remaining_files", d.RemainingFiles);
      f.Read("speed_per_min", d.SpeedPerMin);
      f.Read("eta_seconds", d.EtaSeconds);
      f.Read("started_at_ms", d.StartedAtMs);
      f.Read("text_count", d.TextCount);
      f.Read("image_count", d.ImageCount);
      f.Read("multimodal_count", d.MultimodalCount);
      f.Read("all_count", d.AllCount);
      return f.Finish();
    }();
  }
  if (!st) {
    out.Status = "error";
    out.Error = st.error().Text();
    return out;
  }
  return d;
}

// Returns 0 when the port is not known. Only a positive port is served from the cache, so after a
// reply of 0 the next call asks again. mu_ is released during the RPC, which may take up to 3
// seconds.
int RemotePlugin::GetHealthPort() {
  std::shared_ptr<RPCClient> client;
  {
    pelora::MutexLock lk(mu_);
    if (cached_health_port_ > 0) return cached_health_port_;
    if (!client_ || !running_) return 0;
    client = client_;
  }
  auto r = client->CallWithTimeout("get_health_port", std::nullopt, seconds(3));
  if (!r) return 0;
  auto j = json::Parse(r->Result.empty() ? "null" : r->Result);
  if (!j || !j->is_object()) return 0;
  auto port = j->find("port");
  auto token = j->find("token");
  // A reply without a token is accepted and stored as an empty one; a token of another type
  // rejects the whole reply and leaves the cache untouched.
  if (port == j->end() || !port->is_number_integer() || (token != j->end() && !token->is_string())) return 0;
  pelora::MutexLock lk(mu_);
  cached_health_port_ = static_cast<int>(IntOr0(*j, "port"));
  cached_health_token_ = token != j->end() ? token->get<std::string>() : "";
  return cached_health_port_;
}

// Makes no call of its own; the token arrives together with the port, so GetHealthPort has to come
// first.
std::string RemotePlugin::GetHealthAuthToken() const {
  pelora::MutexLock lk(mu_);
  return cached_health_token_;
}

void RemotePlugin::ResetHealthPortCache() {
  pelora::MutexLock lk(mu_);
  cached_health_port_ = 0;
  cached_health_token_.clear();
}

// Returns the plugin's result as raw JSON text, leaving the decoding to the caller. A query of cat
// with limit 5 is sent as {"query":"cat","limit":5}; AppendString handles quotes inside the query.
Result<std::string> RemotePlugin::CallSearch(std::string_view query, int limit, Duration budget) {
  auto [client, running] = clientAndRunning();
  if (!running || !client) return Fail("plugin not running");
  std::string params = "{\"query\":";
  json::AppendString(params, query);
  params += ",\"limit\":";
  json::AppendInt(params, limit);
  params += "}";
  auto r = client->CallWithTimeout("search", params, budget);
  if (!r) return Fail(r.error());
  return std::move(r->Result);
}

}  // namespace pelora::plugin
