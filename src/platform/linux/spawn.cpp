#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/mutex.h"

extern char** environ;

namespace pelora::platform {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return {WEXITSTATUS(wstatus), 0};
  if (WIFSIGNALED(wstatus)) return {128 + WTERMSIG(wstatus), WTERMSIG(wstatus)};
  return {-1, 0};
}

// A pipe whose ends close unless released. Both ends are close-on-exec; the child's end is dup'ed
// onto its standard stream in the child.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
  }
};

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The program's path: as given when it holds a "/", else the first executable match on PATH.
std::optional<std::string> ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A descriptor at 3 or above, so that putting the three streams in place never overwrites one
// another's source. Takes ownership of `fd`.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Everything the child needs, prepared before the clone: the child borrows our memory and must not
// allocate, lock or touch anything another thread may be changing.
struct ChildArgs {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stream_fds[3] = {-1, -1, -1};
  const char* dir = nullptr;
  bool own_group = false;
  bool die_with_parent = false;
  pid_t parent = 0;
  int error = 0;  // written by the child when it fails before the program runs
};

// The kernel's sigaction record (not the C library's), for resetting handlers with raw system calls.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// Runs in the child on a stack of its own, sharing our memory until execve. Raw system calls only:
// nothing here may go through the sanitizers' interceptors or change state another thread reads.
__attribute__((no_sanitize("address", "undefined"), noinline, noreturn)) void ChildFail(ChildArgs* a, int err) {
  a->error = err == 0 ? EINVAL : err;
  for (;;) ::syscall(SYS_exit_group, 127);
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int ChildMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  // Every handler back to the default (handlers would run our code in borrowed memory, and an
  // ignored SIGPIPE must not be inherited).
  KernelSigaction dfl{};
  dfl.handler = reinterpret_cast<void*>(SIG_DFL);
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  if (a->own_group && ::syscall(SYS_setpgid, 0, 0) != 0) ChildFail(a, errno);
  if (a->die_with_parent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ChildFail(a, errno);
    // The parent may have died before the death signal was armed.
    if (::syscall(SYS_getppid) != a->parent) ChildFail(a, ESRCH);
  }
  for (long target = 0; target < 3; ++target) {
    if (::syscall(SYS_dup2, a->stream_fds[target], target) < 0) ChildFail(a, errno);
  }
  // No descriptor of ours but the three streams reaches the program.
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0 && errno != ENOSYS) ChildFail(a, errno);
  if (a->dir && ::syscall(SYS_chdir, a->dir) != 0) ChildFail(a, errno);
  const unsigned long empty_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof(unsigned long));
  ::syscall(SYS_execve, a->path, a->argv, a->envp);
  ChildFail(a, errno);
}

// Starts the child in the calling thread. Answers the pid and its pidfd (-1 when the kernel gives
// none), or an errno.
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

Started CloneChild(ChildArgs& args) {
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return {-1, -1, errno};
  // No signal handler may run in the child while it borrows our memory: block everything around the
  // clone; the child clears its own mask before the program runs.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  args.parent = ::getpid();
  int pidfd = -1;
  char* top = static_cast<char*>(stack) + kStack;
  pid_t pid = ::clone(ChildMain, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
  int err = pid < 0 ? errno : 0;
  if (pid < 0 && err == EINVAL) {
    // A kernel without pidfds from clone.
    pidfd = -1;
    pid = ::clone(ChildMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    err = pid < 0 ? errno : 0;
    if (pid > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return {-1, -1, err};
  if (args.error != 0) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    return {-1, -1, args.error};
  }
  return {pid, pidfd, 0};
}

// The one thread that starts children that must die with us: the kernel sends their death signal
// when the thread that created them ends, so this thread lasts as long as the process. It is made
// on first use and never destroyed (it sleeps in its queue until the process exits).
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }
  Started Run(ChildArgs& args) {
    Job job{&args, {}, false};
    MutexLock lk(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    while (!job.done) cv_.wait(lk.native());
    return job.result;
  }

 private:
  struct Job {
    ChildArgs* args;
    Started result;
    bool done;
  };
  Spawner() : thread_([this] { loop(); }) {}
  void loop() {
    MutexLock lk(mu_);
    for (;;) {
      while (queue_.empty()) cv_.wait(lk.native());
      Job* job = queue_.front();
      queue_.pop_front();
      lk.Unlock();
      Started s = CloneChild(*job->args);
      lk.Lock();
      job->result = s;
      job->done = true;
      cv_.notify_all();
    }
  }
  // Also guards every queued job's result and done flag (fields of the caller's Job, which the
  // attribute cannot name).
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace

struct ChildProcess::Shared {
  Mutex mu;  // also held while the group is killed and the child reaped
  int pid = -1;
  int pidfd = -1;
  bool group = false;
  bool reaped GUARDED_BY(mu) = false;
  ~Shared() {
    if (pidfd >= 0) ::close(pidfd);
  }
  // Reaps an ended child under the lock, killing its group first. The caller saw it end.
  Result<ExitStatus> reap() {
    MutexLock lk(mu);
    if (reaped) return Failf("wait for process {}: already reaped", pid);
    // The leader is a zombie now: its group id cannot be reused until it is reaped.
    if (group) ::kill(-pid, SIGKILL);
    int ws = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &ws, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Failf("wait for process {}: {}", pid, std::strerror(errno));
    reaped = true;
    return StatusOf(ws);
  }
  // Whether the child has ended, without reaping it.
  bool ended(bool block) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid == pid;
  }
};

ChildProcess::ChildProcess() = default;

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    CloseAll();
    // TryWait reads the reaped flag under the lock: another handle's reap may be running now.
    if (shared_) TryWait();
    pid_ = std::exchange(o.pid_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseAll();
  if (shared_) TryWait();
}

void ChildProcess::CloseAll() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void ChildProcess::CloseStdin() { CloseFd(stdin_fd_); }
int ChildProcess::ReleaseStdin() { return std::exchange(stdin_fd_, -1); }
int ChildProcess::ReleaseStdout() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::ReleaseStderr() { return std::exchange(stderr_fd_, -1); }

Result<ExitStatus> ChildProcess::WaitStatus() {
  if (!shared_) return Failf("wait for process {}: no process", pid_);
  {
    MutexLock lk(shared_->mu);
    if (shared_->reaped) return Failf("wait for process {}: already reaped", pid_);
  }
  if (!shared_->ended(true)) return Failf("wait for process {}: {}", pid_, std::strerror(errno));
  return shared_->reap();
}

Result<int> ChildProcess::Wait() {
  auto st = TRY(WaitStatus());
  return st.code;
}

std::optional<int> ChildProcess::TryWait() {
  if (!shared_) return std::nullopt;
  {
    MutexLock lk(shared_->mu);
    if (shared_->reaped) return std::nullopt;
  }
  if (!shared_->ended(false)) return std::nullopt;
  auto st = shared_->reap();
  if (!st) return std::nullopt;
  return st->code;
}

bool ChildProcess::Exited() const {
  if (!shared_) return true;
  {
    MutexLock lk(shared_->mu);
    if (shared_->reaped) return true;
  }
  return shared_->ended(false);
}

Status ChildProcess::Kill(int signal) {
  if (!shared_) return Failf("signal process {}: no process", pid_);
  MutexLock lk(shared_->mu);
  if (shared_->reaped) return Failf("signal process {}: already reaped", pid_);
  const long r = shared_->pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, shared_->pidfd, signal, nullptr, 0)
                                     : ::kill(pid_, signal);
  if (r != 0) return Failf("signal process {}: {}", pid_, std::strerror(errno));
  return Ok();
}

Status ChildProcess::KillGroup(int signal) {
  if (!shared_) return Failf("signal process {}: no process", pid_);
  {
    MutexLock lk(shared_->mu);
    if (shared_->reaped) return Ok();
    if (shared_->group) {
      if (::kill(-pid_, signal) != 0 && errno != ESRCH) {
        return Failf("signal process group {}: {}", pid_, std::strerror(errno));
      }
      return Ok();
    }
  }
  auto st = Kill(signal);
  if (!st && Exited()) return Ok();
  return st;
}

std::optional<ChildMemory> ChildProcess::ReadMemory() const {
  if (!shared_) return std::nullopt;
  // Under the lock, so that the id is still our unreaped child while its file is read.
  MutexLock lk(shared_->mu);
  if (shared_->reaped) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  std::optional<uint64_t> rss, hwm;
  auto kib = [](const std::string& l) { return std::strtoull(l.c_str() + l.find(':') + 1, nullptr, 10) * 1024; };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = kib(line);
    if (line.rfind("VmHWM:", 0) == 0) hwm = kib(line);
  }
  // A zombie has neither line.
  if (!rss || !hwm) return std::nullopt;
  return ChildMemory{*rss, *hwm};
}

Result<ChildProcess> Spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return Fail("start process: no program given");
  const std::string& program = options.argv[0];
  const std::optional<std::string> path = ResolveProgram(program);
  if (!path) return Failf("start {}: {}", program, std::strerror(ENOENT));

  Pipe in, out, err;
  if ((options.pipe_stdin && ::pipe2(in.fds, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && ::pipe2(out.fds, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && ::pipe2(err.fds, O_CLOEXEC) != 0)) {
    return Failf("start {}: pipe: {}", program, std::strerror(errno));
  }
  int null_fd = -1;
  if (!options.pipe_stdin || !options.pipe_stdout || !options.pipe_stderr) {
    null_fd = AboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd < 0) return Failf("start {}: open /dev/null: {}", program, std::strerror(errno));
  }
  struct NullCloser {
    int& fd;
    ~NullCloser() { CloseFd(fd); }
  } null_closer{null_fd};
  in.fds[0] = AboveStandard(in.fds[0]);
  out.fds[1] = AboveStandard(out.fds[1]);
  err.fds[1] = AboveStandard(err.fds[1]);

  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = CStrings(*options.env);
  ChildArgs args;
  args.path = path->c_str();
  args.argv = argv.data();
  args.envp = options.env ? envp.data() : environ;
  args.stream_fds[0] = options.pipe_stdin ? in.fds[0] : null_fd;
  args.stream_fds[1] = options.pipe_stdout ? out.fds[1] : null_fd;
  args.stream_fds[2] = options.pipe_stderr ? err.fds[1] : null_fd;
  args.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  args.own_group = options.own_process_group;
  args.die_with_parent = options.die_with_parent;

  const Started s = options.die_with_parent ? Spawner::Get().Run(args) : CloneChild(args);
  if (s.pid < 0) return Failf("start {}: {}", program, std::strerror(s.error));

  ChildProcess child;
  child.pid_ = s.pid;
  child.shared_ = std::make_shared<ChildProcess::Shared>();
  child.shared_->pid = s.pid;
  child.shared_->pidfd = s.pidfd;
  child.shared_->group = options.own_process_group;
  if (options.pipe_stdin) child.stdin_fd_ = std::exchange(in.fds[1], -1);
  if (options.pipe_stdout) child.stdout_fd_ = std::exchange(out.fds[0], -1);
  if (options.pipe_stderr) child.stderr_fd_ = std::exchange(err.fds[0], -1);
  return child;
}

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace pelora::platform
