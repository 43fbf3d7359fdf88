// Starting child processes (posix_spawn on Linux) with their standard streams captured through
// pipes or sent to /dev/null.
//
// A ChildProcess is owned by one thread at a time; different children may be used from different
// threads.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/error.h"

namespace pelora::platform {

// How a child starts. `hide_window` asks that the child show no window; a child started here never
// opens a window of its own, so it changes nothing on this system, and callers still say what they
// want.
struct SpawnAttr {
  bool hide_window = false;
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // The child's working folder; "" keeps ours.
  std::string dir;
  // The child's environment as "NAME=value" entries; nullopt passes ours on.
  std::optional<std::vector<std::string>> env;
  // A stream that is not piped is connected to /dev/null.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  SpawnAttr attr;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes still open and reaps the child when it has already ended. It never waits and
  // never kills: call Wait (after Kill when needed) to end a child's life cleanly.
  ~ChildProcess();

  int pid() const { return pid_; }
  // Our ends of the pipes; -1 for a stream that is not piped or already closed. The fds stay owned
  // by this object.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();

  // Waits for the child to end: its exit status, or 128 + the signal number when a signal ended it.
  // An error when the child was already reaped or cannot be waited for.
  Result<int> Wait();
  // The exit status when the child has ended (it is then reaped), nullopt while it runs or after it
  // has been reaped.
  std::optional<int> TryWait();
  // Sends `signal` to the child while it has not been reaped.
  Status Kill(int signal = SIGKILL);

 private:
  friend Result<ChildProcess> Spawn(const SpawnOptions& options);
  void CloseAll();
  int pid_ = -1;
  bool reaped_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// Starts the program. An error naming the program when it cannot be started (not found, not
// executable, no pipes left).
Result<ChildProcess> Spawn(const SpawnOptions& options);

}  // namespace pelora::platform
