/*
 * Lets a starting process hand over to one already running on the same data directory, through a
 * lock file holding a process id and two local sockets. ensureSingleInstance reads the lock and,
 * when it names a live process of the same executable, tries "activate", then "exit", then
 * termination. Unless activation succeeds, it ends by writing its own id over the old one. On the
 * receiving side a PipeListener thread runs servePipe, which passes messages to a handler. The
 * exit handler sets a process-wide flag before it asks the window to quit, so code on other
 * threads can read why the window is closing.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "runtime/text.h"
#include "foundation/utils/data_dirs.h"
#include "foundation/utils/processes.h"
#include "platform/local_socket.h"

namespace pelora::shell {
namespace {

namespace fs = std::filesystem;

// Written on the exit listener's thread and read from others, hence atomic. Nothing here sets it
// back to false.
std::atomic<bool> g_exit_requested{false};

// The line end is added first so that text and newline go out in one write.
void Line(std::string_view text) {
  std::string s(text);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The file name of the executable behind /proc/<pid>/exe; "" when it cannot be read (another user's
// process, an ended one that is not reaped yet, or no such process). An executable replaced on disk
// while running (an upgrade) keeps its name.
std::string ExeName(const std::string& proc_link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(proc_link.c_str(), buf, sizeof(buf));
  // readlink adds no terminating zero, so the length has to come from its result.
  if (n <= 0) return "";
  std::string_view p(buf, static_cast<size_t>(n));
  // Linux appends this mark to the link text once the file is unlinked or replaced: "/opt/app/tool
  // (deleted)" becomes "/opt/app/tool" here and "tool" below.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.remove_suffix(kDeleted.size());
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Read once, on first use, and kept for the life of the process.
const std::string& OwnExeName() {
  static const std::string name = ExeName("/proc/self/exe");
  return name;
}

// Whether `pid` is a running instance of this program other than this process. A process id that
// was reused by another program, or one we cannot look at, is not one.
bool IsRunningInstance(long long pid) {
  // The range check must come before the narrowing cast: 4294967297 would otherwise turn into
  // process id 1.
  if (pid <= 0 || pid > INT_MAX) return false;
  const int id = static_cast<int>(pid);
  // After a restart this process can be given the id an old lock recorded; without this line it
  // would try to activate, and then end, itself.
  if (id == static_cast<int>(::getpid())) return false;
  if (!foundation::IsProcessAlive(id)) return false;
  const std::string name = ExeName("/proc/" + std::to_string(id) + "/exe");
  // Two unreadable names would compare equal as empty strings, so both must be known before they
  // are compared.
  return !name.empty() && !OwnExeName().empty() && text::EqualFold(name, OwnExeName());
}

// Ends the earlier instance, but only while its id still names this program.
void TerminateInstance(int pid, const SingleInstanceOptions& opts) {
  // Checked again right before ending it, because the process may have exited, and its id been
  // reused, during the waits that came before. The pause below is taken either way.
  if (IsRunningInstance(pid)) foundation::TerminateProcessByPID(pid);
  std::this_thread::sleep_for(opts.after_terminate);
}

// A decimal integer over the whole text, with an optional sign; nullopt otherwise.
std::optional<long long> ParseWholeInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over after the digits refuses the whole value, so "123x" and "123\n" both give
  // nullopt, as does a number too large for long long.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Replaces the file's whole content. A write may take fewer bytes than offered, so the loop
// continues from `done` until everything is written.
Status WriteLock(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return Ok();
}

// Gives nullopt when the file cannot be opened or read, and an empty string when it is empty.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The test follows the append, so the result can pass 65536 bytes by at most one buffer, 69632
    // in all.
    if (out.size() > (1 << 16)) break;  // a lock file is a few digits; never read a huge file whole
  }
  ::close(fd);
  return out;
}

// Sleeps `d` unless `stop` is requested first.
void SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;  // guards nothing: the wait only needs a lock to wait on
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so a spurious wake-up goes back to waiting; the timeout or
  // a stop request ends it.
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

std::string SocketDataDir(const SingleInstanceOptions& opts) {
  return opts.data_dir.empty() ? foundation::GetDataDirectory() : opts.data_dir;
}

std::string ExitPipeName(std::string_view data_dir) { return platform::LocalSocketName(data_dir, ""); }
std::string ActivatePipeName(std::string_view data_dir) { return platform::LocalSocketName(data_dir, "-activate"); }

bool ExitRequestedByLaterInstance() { return g_exit_requested.load(); }

bool writePipeMessage(std::string_view data_dir, std::string_view pipe_name, std::string_view text,
                      std::chrono::milliseconds ack_timeout) {
  // The listener binds the first of these paths; a start from a session without $XDG_RUNTIME_DIR
  // still finds one listening in the data directory, and the other way round.
  for (const std::string& path : platform::LocalSocketCandidatePaths(data_dir, pipe_name)) {
    // The first path that acknowledges ends the search, so the message is not sent on to the
    // remaining candidates. Each attempt gets the full ack_timeout.
    if (platform::SendLocalMessage(path, text, ack_timeout)) return true;
  }
  return false;
}

bool notifyOldInstanceExit(const SingleInstanceOptions& opts) {
  const std::string dir = SocketDataDir(opts);
  return writePipeMessage(dir, ExitPipeName(dir), "exit", opts.ack_timeout);
}

bool notifyOldInstanceActivate(const SingleInstanceOptions& opts) {
  const std::string dir = SocketDataDir(opts);
  return writePipeMessage(dir, ActivatePipeName(dir), "activate", opts.ack_timeout);
}

// False covers two cases: the process ended, or the budget ran out. The budget is checked after a
// failed try, so a live process gets at least one message even with a zero budget. With 1500 ms
// and 150 ms there are at most 11 tries, fewer when sending itself takes time.
bool waitAndNotifyActivate(int pid, std::chrono::milliseconds budget, const SingleInstanceOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  while (IsRunningInstance(pid)) {
    if (notifyOldInstanceActivate(opts)) return true;
    if (std::chrono::steady_clock::now() - start >= budget) break;
    std::this_thread::sleep_for(opts.retry_interval);
  }
  return false;
}

bool waitForOldInstanceExit(int pid, std::chrono::milliseconds budget, const SingleInstanceOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < budget) {
    if (!IsRunningInstance(pid)) return true;
    std::this_thread::sleep_for(opts.retry_interval);
  }
  // One last look catches an exit during the final sleep, and gives a zero budget its single
  // check.
  return !IsRunningInstance(pid);
}

Result<bool> ensureSingleInstance(const std::string& lock_path, const SingleInstanceOptions& opts) {
  const fs::path lock(lock_path);
  if (lock.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock.parent_path(), ec);
    if (ec) {
      return Fail(Wrap(Error::New(fmt::format("mkdir {}: {}", lock.parent_path().string(), ec.message())),
                       "create lock dir"));
    }
  }

  // A missing, unreadable or empty lock, or one holding "0", "-5" or "abc", counts as having no
  // owner and is simply overwritten below.
  if (auto content = ReadSmallFile(lock_path); content && !content->empty()) {
    auto recorded = ParseWholeInt(*content);
    if (recorded && *recorded > 0) {
      const long long pid = *recorded;
      if (!IsRunningInstance(pid)) {
        Line(fmt::format("[LockFile] Stale lock file found (PID {} not alive), cleaning up", *content));
      } else {
        // The cast loses nothing: IsRunningInstance has already refused ids above INT_MAX.
        const int id = static_cast<int>(pid);
        Line(fmt::format("[LockFile] Previous instance still running (PID: {} ), trying to activate it...", *content));
        if (waitAndNotifyActivate(id, opts.activate_budget, opts)) {
          Line("[LockFile] Previous instance activated, exiting current process");
          // The lock file is left untouched and still names the earlier process, which stays the
          // owner.
          return true;
        }
        Line("[LockFile] Activate unavailable, requesting graceful exit...");
        // An acknowledgement only means the message arrived; the process may take a while to
        // close, so its end is awaited separately.
        if (notifyOldInstanceExit(opts)) {
          Line("[LockFile] Exit notification sent, waiting for graceful shutdown...");
          if (waitForOldInstanceExit(id, opts.exit_wait, opts)) {
            Line("[LockFile] Previous instance exited gracefully");
          } else {
            Line("[LockFile] Graceful exit timed out, force terminating previous instance...");
            TerminateInstance(id, opts);
          }
        } else {
          Line("[LockFile] Exit notification unavailable, force terminating previous instance...");
          TerminateInstance(id, opts);
        }
      }
    }
  }

  // Reached when there was no usable lock, when it was stale, or after the earlier process was
  // asked to exit or terminated.
  const std::string pid_text = std::to_string(::getpid());
  if (Status st = WriteLock(lock_path, pid_text); !st) return Fail(Wrap(st.error(), "write lock file"));
  Line("[LockFile] Lock acquired, PID: " + pid_text);
  return false;
}

bool ReleaseLockFile(const std::string& lock_path) {
  auto content = ReadSmallFile(lock_path);
  // A later instance may already have written its own id; comparing the content keeps this process
  // from deleting that instance's lock.
  if (!content || *content != std::to_string(::getpid())) return false;
  return ::unlink(lock_path.c_str()) == 0;
}

// The outer loop binds a socket and the inner one receives on it. A failed receive leaves the
// inner loop, which drops the listener and binds again after accept_retry. Both retry pauses end
// early on a stop request, so stopping does not have to wait them out.
void servePipe(std::string_view data_dir, std::string_view pipe_name,
               const std::function<bool(std::string_view)>& handler, std::stop_token stop,
               const SingleInstanceOptions& opts) {
  while (!stop.stop_requested()) {
    auto path = platform::LocalSocketListenPath(data_dir, pipe_name);
    if (!path) {
      SleepUnlessStopped(stop, opts.listen_retry);
      continue;
    }
    // Fails while another instance of this data directory still holds the name.
    auto listener = platform::LocalSocketListener::Listen(*path);
    if (!listener) {
      SleepUnlessStopped(stop, opts.listen_retry);
      continue;
    }
    for (;;) {
      auto msg = listener->Receive(stop, 16);
      if (!msg) {
        SleepUnlessStopped(stop, opts.accept_retry);
        break;  // a fresh socket
      }
      // Receive has two kinds of empty result: an error, handled above, and a success without a
      // message, which means stop was requested.
      if (!msg->has_value()) return;  // stopped
      if ((*msg)->empty()) continue;
      bool done = false;
      // An exception leaving the thread's function would terminate the whole process; here it
      // counts as "not done" and listening goes on.
      try {
        done = handler(**msg);
      } catch (...) {
        // A failing handler must not end the listener of a running window.
        done = false;
      }
      if (done) return;  // the listener's socket is removed as it goes out of scope
    }
  }
}

PipeListener::PipeListener(std::string data_dir, std::string pipe_name, Handler handler, SingleInstanceOptions opts)
    : pipe_name_(std::move(pipe_name)), running_(std::make_shared<std::atomic<bool>>(true)) {
  // Started in the body rather than the initialiser list: worker_ is declared before running_, so
  // an initialiser would copy running_ before it was constructed. The thread holds its own copies
  // of everything it uses.
  worker_ = std::jthread([dir = std::move(data_dir), name = pipe_name_, handler = std::move(handler),
                          opts = std::move(opts), running = running_](std::stop_token stop) {
    servePipe(dir, name, handler, stop, opts);
    running->store(false);
  });
}

PipeListener::~PipeListener() { Stop(); }

void PipeListener::Stop() {
  worker_.request_stop();
  // A thread cannot join itself, so a call from the worker only requests the stop. After a first
  // join the thread is no longer joinable, which lets the destructor call this again after an
  // explicit Stop.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  running_->store(false);
}

bool PipeListener::Running() const { return running_->load(); }

std::unique_ptr<PipeListener> startExitListener(std::shared_ptr<kernel::ShellContext> window,
                                                const SingleInstanceOptions& opts) {
  const std::string dir = SocketDataDir(opts);
  return std::make_unique<PipeListener>(
      dir, ExitPipeName(dir),
      [window = std::move(window)](std::string_view text) {
        if (text != "exit") return false;
        // Set before Quit, so that a before-close hook run because of it already sees the request
        // and can let the window close.
        g_exit_requested.store(true);
        if (window) window->Quit();
        return true;
      },
      opts);
}

std::unique_ptr<PipeListener> startActivateListener(std::shared_ptr<kernel::ShellContext> window,
                                                    std::function<void()> restore,
                                                    const SingleInstanceOptions& opts) {
  const std::string dir = SocketDataDir(opts);
  return std::make_unique<PipeListener>(
      dir, ActivatePipeName(dir),
      [window = std::move(window), restore = std::move(restore)](std::string_view text) {
        // `restore` runs on the listener's thread, so the next message is not received until it
        // returns. The false result keeps the socket open for further starts.
        if (text == "activate" && restore) restore();
        return false;
      },
      opts);
}

}  // namespace pelora::shell
