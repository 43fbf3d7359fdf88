/*
 * Runs a window plugin as a separate process, or takes over an instance that is already running,
 * and controls it by HTTP on the loopback interface. A launch first tries to show the known
 * instance, then to adopt one found through its port file, and only then spawns a program.
 * Spawning starts three threads: one copies output to the log, one waits for the exit and one
 * waits for the port file. They share the record guarded by mu_, where running_ with a null cmd_
 * means an adopted instance. LaunchLocked and CloseLocked rely on the caller to run them one at a
 * time.
 */
#include "plugin/app_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/errors/codes.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"
#include "platform/spawn.h"
#include "plugin/launch.h"


namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using search::PluginState;

constexpr int64_t kLaunchFailed = 10110;
constexpr int64_t kStopFailed = 10113;

// The manifest's program only when it stays inside the plugin folder, links resolved.
bool InsideFolder(const std::string& dir, const std::string& rel) {
  // The first check looks at the path as written, the second at where it leads: a plain name can
  // still be a link to a program outside the folder.
  return paths::IsSafeRelativeSubpath(dir, rel, paths::PathStyle::kPosix) && StaysInsideResolved(dir, rel);
}

foundation::HttpHeaders TokenHeader(const std::string& token) {
  if (token.empty()) return {};
  return {{"X-Auth-Token", token}};
}

}  // namespace

// ---- the management client ----

std::string MgmtPortFile(const std::string& plugin_dir) {
  return (fs::path(plugin_dir) / "runtime_cache" / "mgmt.port").string();
}

// Gives an endpoint only when the whole file is usable; a missing, half-written or malformed file
// gives nullopt, which the polling caller treats as not ready yet. The port must be a JSON
// integer, so a quoted number is refused.
std::optional<MgmtEndpoint> ReadMgmtPortFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json::Parse(ss.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto port = parsed->find("port");
  if (port == parsed->end() || !port->is_number_integer()) return std::nullopt;
  MgmtEndpoint ep;
  const int64_t p = port->get<int64_t>();
  // Checked at 64 bits before the narrowing to int. Otherwise 4294967376, which is 2^32 + 80,
  // could pass as port 80.
  if (p <= 0 || p > 65535) return std::nullopt;
  ep.port = static_cast<int>(p);
  // Without a token anyone on the machine could drive the window, and what answers there need not
  // be the plugin: such an endpoint is never taken for the plugin's.
  const auto token = parsed->find("token");
  if (token == parsed->end() || !token->is_string()) return std::nullopt;
  ep.token = token->get<std::string>();
  // A token of blanks alone counts as missing. Any other token is kept exactly as written, without
  // trimming.
  if (ep.token.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return ep;
}

// Tries three times with a pause between attempts, so two pauses at most. A file that survives
// could make the endpoint waiter read an earlier instance's port, and then only the health probe
// stands in the way.
void RemoveMgmtPortFile(const std::string& path, const std::string& plugin_id, foundation::Logger* logger,
                        Duration pause) {
  std::error_code ec;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ec.clear();
    // For a file that is not there, remove returns false without setting an error, which is why a
    // clear ec also counts as done.
    if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return;
    if (attempt < 3) std::this_thread::sleep_for(pause);
  }
  if (logger) {
    logger->Warnf("[AppPlugin] {} remove stale mgmt.port failed after 3 retries: {} (假就绪风险，依赖 HTTP 探测兜底)", plugin_id,
                  ec.message());
  }
}

// *status is set for any HTTP response, before the test for 200, and stays untouched when the
// request itself fails. A caller that starts it at 0 can therefore tell the two failures apart.
// *body is written only on a 200.
Status AppMgmtGet(const Context& ctx, const MgmtEndpoint& ep, std::string_view path, Duration timeout, std::string* body,
                  int* status) {
  const foundation::HttpClient client({.timeout = timeout});
  foundation::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}{}", ep.port, path);
  req.headers = TokenHeader(ep.token);
  auto r = client.Fetch(ctx, req, 16u << 20);
  if (!r) return Fail(r.error());
  if (status) *status = r->status;
  if (r->status != 200) return Failf("unexpected status {}", r->status);
  if (body) *body = std::move(r->body);
  return Ok();
}

bool ProbeAppMgmt(const MgmtEndpoint& ep, Duration timeout) {
  return static_cast<bool>(AppMgmtGet(Context::Background(), ep, "/health", timeout));
}

// ---- the launch record ----

// One launched process: the child (signalled through its pidfd only), its end, and the cancellation
// that ends its endpoint waiter.
struct AppPlugin::Proc {
  std::shared_ptr<platform::ChildProcess> child;
  int pid = 0;
  std::string tree_mark;  // carried by every process of this launch (launch.h)
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Separate from mu_, so CloseLocked can wait here for the end while state queries and the exit
  // waiter still get at the plugin's record.
  pelora::Mutex mu;
  std::condition_variable cv;
  bool ended GUARDED_BY(mu) = false;
};

AppPlugin::AppPlugin(std::shared_ptr<SharedPluginInfo> info, std::string dir, AppPluginHost* host)
    : info_(std::move(info)), dir_(std::move(dir)), host_(host) {}

AppPlugin::~AppPlugin() { Dispose(); }

// Stops the threads by removing what they wait for: the cancel ends the endpoint waiter and the
// kill ends the child, which releases the exit waiter and the output pump. mu_ is let go first
// because the exit waiter needs it to clear the record. An adopted instance has no Proc and keeps
// running.
void AppPlugin::Dispose() {
  std::shared_ptr<Proc> proc;
  {
    pelora::MutexLock lk(mu_);
    proc = cmd_;
  }
  if (proc) {
    proc->cancel();
    // Disposing: a child that already ended makes both kills fail, and nothing is left to do.
    (void)proc->child->KillGroup(SIGKILL);
    (void)proc->child->Kill(SIGKILL);
  }
  std::vector<Thread> threads;
  {
    pelora::MutexLock lk(threads_mu_);
    // Swapped out so that the joins happen without the lock. A second call, such as the destructor
    // after an explicit Dispose, finds an empty list.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

std::vector<std::string> AppPlugin::Dependencies() const {
  auto d = info_->Get().Dependencies;
  return d ? *d : std::vector<std::string>{};
}

// Both go through the host instead of calling LaunchLocked or CloseLocked directly, so that they
// take the same per-plugin lock as any other launch or close.
Status AppPlugin::Start() { return host_->LaunchAppPlugin(ID()); }
Status AppPlugin::Stop() { return host_->CloseAppPlugin(ID()); }

bool AppPlugin::IsRunning() const {
  pelora::MutexLock lk(mu_);
  return running_;
}

// Port and token are copied under one lock, so they belong to the same instance. The result is
// empty while a fresh process has not yet published its port.
std::optional<MgmtEndpoint> AppPlugin::Endpoint() const {
  pelora::MutexLock lk(mu_);
  if (!running_ || mgmt_port_ <= 0) return std::nullopt;
  return MgmtEndpoint{mgmt_port_, mgmt_token_};
}

// Zero both when nothing runs and for an adopted instance, whose process id is not known here.
int AppPlugin::ProcessID() const {
  pelora::MutexLock lk(mu_);
  return cmd_ ? cmd_->pid : 0;
}

bool AppPlugin::Adopted() const {
  pelora::MutexLock lk(mu_);
  return running_ && !cmd_;
}

foundation::Logger* AppPlugin::logger() const { return host_->HostLogger(); }

// Joins the threads that have finished before adding a new one, so repeated launches do not pile
// them up. The done flag is set as the thread's last step, which keeps those joins short even
// though they happen under the lock.
void AppPlugin::runThread(std::function<void()> fn) {
  pelora::MutexLock lk(threads_mu_);
  std::erase_if(threads_, [](Thread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

// Copies the endpoint and sends the request without holding mu_, so a slow window does not block
// IsRunning or Endpoint.
Status AppPlugin::appMgmtCall(std::string_view path) const {
  MgmtEndpoint ep;
  {
    pelora::MutexLock lk(mu_);
    ep = {mgmt_port_, mgmt_token_};
  }
  if (ep.port <= 0) return Fail("mgmt port not ready");
  return AppMgmtGet(Context::Background(), ep, path, host_->AppOptions().call_timeout);
}

// Clears the record only if it still belongs to proc, where nullptr stands for an adopted
// instance. nullopt means the record belongs to another process and was left alone; a string,
// possibly empty, means it was cleared. The string is the RPC token, moved out so that the caller
// can revoke it.
std::optional<std::string> AppPlugin::clearRecord(const Proc* proc) {
  pelora::MutexLock lk(mu_);
  if (cmd_.get() != proc) return std::nullopt;
  cmd_.reset();
  running_ = false;
  mgmt_port_ = 0;
  mgmt_token_.clear();
  return std::exchange(rpc_token_, std::string());
}

Status AppPlugin::LaunchLocked() {
  const PluginInfo info = info_->Get();
  // bringToFront returns true when the instance turned out to be gone, and only then does a
  // running plugin continue to the steps below.
  if (IsRunning() && !bringToFront(info.ID)) return Ok();
  // Tried before the program search, so a live instance is found even when its binary has since
  // been removed.
  if (adoptLeftover(info.ID)) return Ok();
  auto program = findProgram(info);
  if (!program) {
    const std::string standard = (fs::path(dir_) / (info.ID + "-plugin")).string();
    const std::string detail = fmt::format("app host binary missing: {} (请重新安装插件，商城包自带宿主二进制)", standard);
    if (auto* log = logger()) log->Errorf("[AppPlugin] {} host binary missing (technical detail): {}", info.ID, detail);
    host_->SetPluginState(info.ID, PluginState::kError, detail);
    return Fail(foundation::NewCodedError(kLaunchFailed));
  }
  return spawn(info, *program);
}

// Returns true when the recorded instance is gone and a new one is needed. For a child of this
// process a failed request still gives false, because its end is for the exit waiter to establish.
bool AppPlugin::bringToFront(const std::string& id) {
  auto* log = logger();
  const bool adopted = Adopted();
  bool adopted_gone = false;
  if (auto st = appMgmtCall("/app/show"); !st) {
    if (log) log->Warnf("[AppPlugin] {} bring-to-front failed: {}", id, st.error());
    // A taken-over instance has no process to wait for: a failed request is its end.
    adopted_gone = adopted;
  } else if (log) {
    log->Infof("[AppPlugin] {} already running, window brought to front", id);
  }
  if (!adopted_gone) return false;
  (void)clearRecord(nullptr);  // the taken-over instance's record: no token to withdraw
  host_->SetPluginState(id, PluginState::kUnloaded, "");
  return true;
}

// The port file alone proves nothing, as it can outlast its process; the health probe has to
// succeed too. cmd_ is not set, and that is what marks the instance as adopted.
bool AppPlugin::adoptLeftover(const std::string& id) {
  auto ep = ReadMgmtPortFile(MgmtPortFile(dir_));
  if (!ep || !ProbeAppMgmt(*ep, host_->AppOptions().probe_timeout)) return false;
  {
    pelora::MutexLock lk(mu_);
    mgmt_port_ = ep->port;
    mgmt_token_ = ep->token;
    running_ = true;
  }
  auto* log = logger();
  // Comes after the record is filled, because appMgmtCall takes port and token from there.
  if (auto st = appMgmtCall("/app/show"); !st && log) {
    log->Warnf("[AppPlugin] {} adopted instance bring-to-front failed: {}", id, st.error());
  }
  host_->SetPluginState(id, PluginState::kRunning, "");
  if (log) log->Infof("[AppPlugin] {} adopted existing (orphan) instance", id);
  return true;
}

std::optional<std::string> AppPlugin::findProgram(const PluginInfo& info) const {
  // The manifest's own inside the folder, else "<id>-plugin", else "<internal_id>-plugin".
  if (!info.Binary.empty()) {
    if (InsideFolder(dir_, info.Binary)) {
      const std::string p = paths::Join(dir_, info.Binary, paths::PathStyle::kPosix);
      if (IsFile(p)) return p;
    } else if (auto* log = logger()) {
      log->Warnf("[AppPlugin] Reject unsafe manifest binary {} for plugin {}", info.Binary, info.ID);
    }
  }
  // Reached also when the manifest's binary was rejected or does not exist. For id "notes" and
  // internal id "memo" the names tried are "notes-plugin" and then "memo-plugin".
  const std::string standard = (fs::path(dir_) / (info.ID + "-plugin")).string();
  if (IsFile(standard)) return standard;
  if (!info.InternalID.empty() && info.InternalID != info.ID) {
    const std::string alias = (fs::path(dir_) / (info.InternalID + "-plugin")).string();
    if (IsFile(alias)) return alias;
  }
  return std::nullopt;
}

// Returns -1 when the log cannot be opened, and the launch goes on without it. The descriptor
// belongs to the caller: spawn closes it if the start fails, otherwise pumpOutput does.
int AppPlugin::openLaunchLog(const std::string& id) const {
  auto* log = logger();
  const fs::path log_dir = fs::path(dir_) / "runtime_cache" / "logs";
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec && log) log->Warnf("[AppPlugin] {} failed to create log dir: {}", id, ec.message());
  // Set explicitly because the mode of a newly created directory depends on the umask.
  fs::permissions(log_dir, fs::perms(0755), ec);
  const int log_fd = ::open((log_dir / "app-launch.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0 && log) log->Warnf("[AppPlugin] {} failed to open log file: {}", id, std::strerror(errno));
  return log_fd;
}

// Returns once the process has started, not once its window answers. The endpoint stays empty
// until endpointWaiter has found and probed the port file.
Status AppPlugin::spawn(const PluginInfo& info, const std::string& program) {
  const std::string& id = info.ID;
  auto* log = logger();
  const std::string internal = info.InternalID.empty() ? id : info.InternalID;
  platform::SpawnOptions o;
  o.argv = {program,
            "--app-launch",
            "--plugin-id=" + id,
            "--internal-id=" + internal,
            "--plugins-dir=" + host_->PluginsDir(),
            std::string("--resident=") + (host_->IsAppPluginResident(id) ? "true" : "false")};
  std::string token;
  const auto server = host_->RPCServer();
  if (server) {
    // Issued for the internal id, which falls back to the plugin id when the manifest has none. As
    // the token exists before the process does, a failed start has to revoke it.
    token = server->NewTokenForPlugin(internal);
    // The token travels in the environment only: a command line is readable by every local user.
    o.argv.push_back("--parent-rpc=" + server->Addr());
  }
  o.dir = dir_;
  const std::string tree_mark = NewProcessTreeMark(id);
  o.env = ChildEnvironment(token.empty() ? std::nullopt : std::optional<std::string>(token), tree_mark);
  o.pipe_stdout = o.pipe_stderr = true;
  // The child leads its own group, so KillGroup reaches its helpers without touching this process.
  o.own_process_group = true;
  o.attr = {.hide_window = true};

  // Has to come before the start: later it could delete the file the new process has just written,
  // and without it the waiter could read the previous port.
  RemoveMgmtPortFile(MgmtPortFile(dir_), id, log, host_->AppOptions().remove_pause);
  const int log_fd = openLaunchLog(id);
  auto started = platform::Spawn(o);
  if (!started) {
    if (log_fd >= 0) ::close(log_fd);
    if (!token.empty()) server->RevokeToken(token);
    if (log) log->Errorf("[AppPlugin] {} start process failed (technical detail): {}", id, started.error());
    host_->SetPluginState(id, PluginState::kError, "start process: " + started.error().Text());
    return Fail(foundation::NewCodedError(kLaunchFailed));
  }
  auto proc = std::make_shared<Proc>();
  proc->child = std::make_shared<platform::ChildProcess>(std::move(*started));
  proc->pid = proc->child->pid();
  proc->tree_mark = tree_mark;
  std::tie(proc->ctx, proc->cancel) = WithCancel(Context::Background());
  // From here the pipe ends belong to the pump thread, which closes them.
  const int out = proc->child->ReleaseStdout();
  const int err = proc->child->ReleaseStderr();
  {
    pelora::MutexLock lk(mu_);
    // The record must be in place before the threads start. A child that exits at once would
    // otherwise find another cmd_ in clearRecord, and the record set afterwards would stay marked
    // as running.
    cmd_ = proc;
    running_ = true;
    mgmt_port_ = 0;
    mgmt_token_.clear();
    rpc_token_ = token;
  }
  // Reported before the exit waiter exists, so that its kUnloaded cannot be overtaken by this
  // kRunning.
  host_->SetPluginState(id, PluginState::kRunning, "");
  if (log) log->Infof("[AppPlugin] {} launched (pid={}, resident={})", id, proc->pid, host_->IsAppPluginResident(id));
  runThread([this, out, err, log_fd] { pumpOutput(out, err, log_fd); });
  runThread([this, proc] { exitWaiter(proc); });
  runThread([this, proc] { endpointWaiter(proc); });
  return Ok();
}

// Reads both pipes until they close and appends what comes to the log. It keeps reading even
// without a log file, because a full pipe would block the child on its next write. A pipe ends
// only when the last process holding it closes it, so leftover helpers can keep this thread going
// after the program exits.
void AppPlugin::pumpOutput(int out, int err, int log_fd) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n > 0) {
        if (log_fd >= 0) (void)!::write(log_fd, buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(f.fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop while the
        // other one is still open.
        f.fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (log_fd >= 0) ::close(log_fd);
}

// Blocks until the child ends, then undoes what spawn set up: leftover processes, the endpoint
// waiter, the record, the token and the reported state.
void AppPlugin::exitWaiter(std::shared_ptr<Proc> proc) {
  const auto status = proc->child->WaitStatus();
  // What the window program started ends with it, also what left its group or session (they all
  // carry its mark).
  if (const int n = EndProcessTree(proc->tree_mark); n > 0 && logger()) {
    logger()->Infof("[AppPlugin] Ended {} leftover process(es) of {}", n, ID());
  }
  // Stops the endpoint waiter, which would otherwise poll for the port of a dead process until its
  // time runs out.
  proc->cancel();
  {
    pelora::MutexLock lk(proc->mu);
    proc->ended = true;
  }
  proc->cv.notify_all();
  const std::string id = ID();
  auto token = clearRecord(proc.get());
  if (!token) return;  // a newer instance owns the record (never while launches run one at a time)
  if (!token->empty()) {
    if (auto server = host_->RPCServer()) server->RevokeToken(*token);
  }
  host_->SetPluginState(id, PluginState::kUnloaded, "");
  if (auto* log = logger()) {
    if (!status) {
      log->Warnf("[AppPlugin] {} process exited: {}", id, status.error());
    } else if (status->code != 0) {
      log->Warnf("[AppPlugin] {} process exited: exit status {}", id, status->code);
    } else {
      log->Infof("[AppPlugin] {} window closed (process exited)", id);
    }
  }
}

// Polls for the port file and publishes the endpoint once it answers. Running out of time only
// logs a warning: the process stays up and recorded as running, but without an endpoint.
void AppPlugin::endpointWaiter(std::shared_ptr<Proc> proc) {
  const auto& opt = host_->AppOptions();
  const std::string id = ID();
  const std::string port_file = MgmtPortFile(dir_);
  const MonoTime until = RealClock().Monotonic() + opt.endpoint_wait;
  for (;;) {
    if (proc->ctx.Done()) return;
    if (auto ep = ReadMgmtPortFile(port_file); ep && ProbeAppMgmt(*ep, opt.probe_timeout)) {
      {
        pelora::MutexLock lk(mu_);
        // The process may have ended during the probe. Without this comparison its port would be
        // written into a record that is already cleared or belongs to another instance.
        if (cmd_ != proc) return;
        mgmt_port_ = ep->port;
        mgmt_token_ = ep->token;
      }
      if (auto* log = logger()) log->Infof("[AppPlugin] {} mgmt endpoint ready on port {}", id, ep->port);
      return;
    }
    if (RealClock().Monotonic() >= until) break;
    if (!SleepFor(proc->ctx, RealClock(), opt.endpoint_poll)) return;
  }
  if (auto* log = logger()) log->Warnf("[AppPlugin] {} mgmt endpoint not ready within timeout", id);
}

// Asks the window to quit, then waits in one of two ways: for a child, on its end, with a kill
// after the grace period; for an adopted instance, by probing until it stops answering. A plugin
// that is not running gives Ok.
Status AppPlugin::CloseLocked() {
  const auto& opt = host_->AppOptions();
  const std::string id = ID();
  auto* log = logger();
  std::shared_ptr<Proc> proc;
  MgmtEndpoint ep;
  bool running = false;
  {
    pelora::MutexLock lk(mu_);
    proc = cmd_;
    ep = {mgmt_port_, mgmt_token_};
    running = running_;
  }
  if (!running) return Ok();
  // An app that does not take the quit is killed below once the grace passes.
  (void)appMgmtCall("/app/quit");
  if (proc) {
    pelora::MutexLock lk(proc->mu);
    const auto grace_end = std::chrono::steady_clock::now() + opt.close_grace;
    // Loops because a condition variable can wake without cause. ended is read again after the
    // loop, so an exit that coincides with the timeout still counts as a normal close.
    while (!proc->ended && proc->cv.wait_until(lk.native(), grace_end) != std::cv_status::timeout) {
    }
    if (proc->ended) return Ok();
    // Released before the kill, since the exit waiter needs this mutex to record the end. After
    // the kill that thread clears the record and reports the state; this method does not wait for
    // it.
    lk.Unlock();
    // Through the pidfd and the group the child leads: never a process id the exit waiter reaped.
    const Status st = proc->child->KillGroup(SIGKILL);
    if (!st) {
      if (log) log->Errorf("[AppPlugin] {} kill process failed (technical detail): {}", id, st.error());
      return Fail(foundation::NewCodedError(kStopFailed));
    }
    return Ok();
  }
  const MonoTime until = RealClock().Monotonic() + opt.adopted_close_wait;
  while (RealClock().Monotonic() < until) {
    // Uses the endpoint copied at the start. With no process to wait for, one failed probe is
    // taken as the end of the instance.
    if (!ProbeAppMgmt(ep, opt.probe_timeout)) {
      // The taken-over instance is gone: its record is cleared as an exit waiter clears one.
      if (clearRecord(nullptr)) host_->SetPluginState(id, PluginState::kUnloaded, "");
      if (log) log->Infof("[AppPlugin] {} window closed (adopted instance exited)", id);
      return Ok();
    }
    std::this_thread::sleep_for(opt.adopted_close_poll);
  }
  // The record is kept and nothing is killed, so the plugin still counts as running and a later
  // close or launch deals with the same instance.
  if (log) log->Warnf("[AppPlugin] {} adopted instance not exited within timeout, left for re-adoption", id);
  return Ok();
}

}  // namespace pelora::plugin
