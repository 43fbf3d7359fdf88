#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pelora::platform {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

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

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    CloseAll();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseAll();
  if (pid_ > 0 && !reaped_) TryWait();
}

void ChildProcess::CloseAll() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void ChildProcess::CloseStdin() { CloseFd(stdin_fd_); }

Result<int> ChildProcess::Wait() {
  if (pid_ <= 0 || reaped_) return Failf("wait for process {}: already reaped", pid_);
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Failf("wait for process {}: {}", pid_, std::strerror(errno));
  reaped_ = true;
  return StatusOf(wstatus);
}

std::optional<int> ChildProcess::TryWait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int wstatus = 0;
  pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  return StatusOf(wstatus);
}

Status ChildProcess::Kill(int signal) {
  if (pid_ <= 0 || reaped_) return Failf("signal process {}: already reaped", pid_);
  if (::kill(pid_, signal) != 0) return Failf("signal process {}: {}", pid_, std::strerror(errno));
  return Ok();
}

Result<ChildProcess> Spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return Fail("start process: no program given");
  const std::string& program = options.argv[0];
  Pipe in, out, err;
  if ((options.pipe_stdin && ::pipe2(in.fds, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && ::pipe2(out.fds, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && ::pipe2(err.fds, O_CLOEXEC) != 0)) {
    return Failf("start {}: pipe: {}", program, std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](bool piped, int child_end, int target, int null_flags) {
    if (piped) {
      posix_spawn_file_actions_adddup2(&actions, child_end, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    }
  };
  wire(options.pipe_stdin, in.fds[0], 0, O_RDONLY);
  wire(options.pipe_stdout, out.fds[1], 1, O_WRONLY);
  wire(options.pipe_stderr, err.fds[1], 2, O_WRONLY);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever this process ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = CStrings(*options.env);
  pid_t pid = -1;
  const bool search_path = program.find('/') == std::string::npos;
  int rc = search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(),
                                      options.env ? envp.data() : environ)
                       : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                                     options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("start {}: {}", program, std::strerror(rc));

  ChildProcess child;
  child.pid_ = pid;
  if (options.pipe_stdin) child.stdin_fd_ = std::exchange(in.fds[1], -1);
  if (options.pipe_stdout) child.stdout_fd_ = std::exchange(out.fds[0], -1);
  if (options.pipe_stderr) child.stderr_fd_ = std::exchange(err.fds[0], -1);
  return child;
}

}  // namespace pelora::platform
