// Starting child processes with their standard streams captured through pipes or sent to /dev/null.
//
// How a child starts on Linux: a vfork-style clone (the child borrows our memory until it runs the
// program, so a host with a large heap starts children as quickly as a small one), no shell, and no
// descriptor of ours but its three standard streams: every other descriptor is closed before the
// program runs. The child gets every signal's default handling back and an empty signal mask,
// whatever this process ignores or blocks.
//
// Two options serve children that must not outlive us or leave helpers behind (process plugins):
//   - `own_process_group`: the child leads a process group of its own. When it ends, its group is
//     sent SIGKILL before the child is reaped, so the helpers it started die with it, and because
//     the unreaped leader keeps the group id reserved no reused id can be hit.
//   - `die_with_parent`: the child gets SIGKILL when this process dies (PR_SET_PDEATHSIG, then the
//     parent id is checked, so a parent that died during the start is noticed). The kernel ties that
//     signal to the thread that created the child, so such children are started by one long-lived
//     spawner thread that lasts as long as the process.
// Signals go through a pidfd, so a signal never reaches a reused process id.
//
// Threads: Spawn may be called from any thread. A ChildProcess's pid(), Kill, KillGroup, Exited
// and ReadMemory may be called from any thread, also while one thread waits in Wait/WaitStatus; only one
// thread may wait, and the descriptors and CloseStdin belong to its owner.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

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
  // See the file comment.
  bool own_process_group = false;
  bool die_with_parent = false;
  SpawnAttr attr;
};

// How a child ended. `code` is its exit status, or 128 + the signal number when a signal ended it;
// `signal` is that signal, 0 when it exited.
struct ExitStatus {
  int code = 0;
  int signal = 0;
};

// A child's memory now: its resident set (VmRSS) and the highest it has been (VmHWM).
struct ChildMemory {
  uint64_t resident_bytes = 0;
  uint64_t peak_resident_bytes = 0;
};

class ChildProcess {
 public:
  ChildProcess();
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
  // Hands the caller ownership of a pipe end (-1 when there is none); this object forgets it.
  int ReleaseStdin();
  int ReleaseStdout();
  int ReleaseStderr();

  // Waits for the child to end (killing its group first when it leads one) and reaps it. An error
  // when the child was already reaped or cannot be waited for.
  Result<ExitStatus> WaitStatus();
  // WaitStatus's code.
  Result<int> Wait();
  // The exit code when the child has ended (it is then reaped), nullopt while it runs or after it
  // has been reaped.
  std::optional<int> TryWait();
  // True once the child has ended (reaped or not).
  bool Exited() const;
  // Sends `signal` to the child while it has not been reaped.
  Status Kill(int signal = SIGKILL);
  // Sends `signal` to the child's process group while the child leads one and is not reaped; for a
  // child without a group of its own, to the child alone. An ended group is not an error.
  Status KillGroup(int signal = SIGKILL);
  // The child's memory from /proc; nullopt once it has ended or when the figures cannot be read.
  std::optional<ChildMemory> ReadMemory() const;

 private:
  friend Result<ChildProcess> Spawn(const SpawnOptions& options);
  struct Shared;
  void CloseAll();
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  // The pidfd, the reaped flag and its lock; shared so that the object stays movable.
  std::shared_ptr<Shared> shared_;
};

// Starts the program. An error naming the program when it cannot be started (not found, not
// executable, no pipes left): "start <program>: <reason>".
Result<ChildProcess> Spawn(const SpawnOptions& options);

// Makes this process ignore SIGPIPE, so that a write to a pipe whose reader is gone fails with
// EPIPE instead of ending the process. Children get the default handling back (see above).
void IgnoreBrokenPipes();

}  // namespace pelora::platform
