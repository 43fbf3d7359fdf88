// At most one instance of the program per data directory. A later start hands over to the running
// one: it asks it to come to the front ("activate"), and when that does not arrive it asks it to
// exit ("exit") and ends it when it does not. The hand-over uses the lock file ".app.lock" (the
// owner's process id) and two local sockets on which every running instance listens: the activate
// socket for its whole life, the exit socket until it has been told to exit.
//
// On Linux a lock naming a process counts as a live instance only when that process runs an
// executable of the same file name as this one (read from /proc/<pid>/exe), so a reused process id
// is never contacted or ended; a lock naming this very process is stale too. The sockets accept
// messages only from the same user (see platform/local_socket.h).
//
// Console lines go to standard error, each with a line end, exactly as below in the .cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/error.h"
#include "kernel/shell_context.h"

namespace pelora::shell {

// Timings of the hand-over. The defaults are the program's; tests shorten them.
struct SingleInstanceOptions {
  // The data directory the socket names are formed from; "" means foundation::GetDataDirectory().
  std::string data_dir;
  std::chrono::milliseconds activate_budget{1500};   // keep trying "activate" this long
  std::chrono::milliseconds retry_interval{150};     // between tries, and between exit checks
  std::chrono::milliseconds exit_wait{5000};         // wait this long for a graceful exit
  std::chrono::milliseconds after_terminate{500};    // pause after ending the earlier instance
  std::chrono::milliseconds ack_timeout{1000};       // a listener must acknowledge a message in this time
  std::chrono::milliseconds listen_retry{1000};      // a listener that cannot bind tries again after this
  std::chrono::milliseconds accept_retry{100};       // ... and after a failed accept
};

// The data directory of the options: `data_dir`, or foundation::GetDataDirectory() when empty.
std::string SocketDataDir(const SingleInstanceOptions& opts);

// The socket names of a data directory: "tolvane-pelora-%x" and "tolvane-pelora-%x-activate".
std::string ExitPipeName(std::string_view data_dir);
std::string ActivatePipeName(std::string_view data_dir);

// Takes the lock file at `lock_path` (usually ".app.lock" in the data directory). Answers true when
// an earlier instance received "activate" (the caller ends at once, code 0); false when this process
// now holds the lock (its id written to the file); an error "create lock dir: <cause>" or "write lock
// file: <cause>" when the folder or the file cannot be written (the caller does not start). May end an
// earlier instance of this program that does not answer. Call once, from the entry thread, before
// other workers exist.
Result<bool> ensureSingleInstance(const std::string& lock_path, const SingleInstanceOptions& opts = {});

// Removes the lock file when it still names this process; answers whether a file was removed. The
// entry prints "[LockFile] Lock released" itself.
bool ReleaseLockFile(const std::string& lock_path);

// True once the exit listener received "exit" from a later instance (process-wide, atomic). The
// window's before-close hook lets the window close when it is set.
bool ExitRequestedByLaterInstance();

// A listener worker: one thread running servePipe until its handler ends it or Stop is called.
// Owned by whoever started it; the destructor stops and joins. Stop may be called from any thread
// except the worker itself (from a handler, answer true instead).
class PipeListener {
 public:
  using Handler = std::function<bool(std::string_view)>;
  PipeListener(std::string data_dir, std::string pipe_name, Handler handler, SingleInstanceOptions opts);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  void Stop();
  // False once the handler ended the loop or Stop was called.
  bool Running() const;
  const std::string& PipeName() const { return pipe_name_; }

 private:
  std::string pipe_name_;
  std::jthread worker_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// Starts the exit listener: "exit" sets ExitRequestedByLaterInstance, calls Quit() on the window
// context (when not null) and ends the listener; any other text is ignored.
std::unique_ptr<PipeListener> startExitListener(std::shared_ptr<kernel::ShellContext> window,
                                                const SingleInstanceOptions& opts = {});

// Starts the activate listener: "activate" runs `restore` (when set); it listens until stopped.
// `window` is kept alive for the listener's life for the restore action's use.
std::unique_ptr<PipeListener> startActivateListener(std::shared_ptr<kernel::ShellContext> window,
                                                    std::function<void()> restore,
                                                    const SingleInstanceOptions& opts = {});

// Whether "exit" / "activate" reached the listener of this data directory.
bool notifyOldInstanceExit(const SingleInstanceOptions& opts = {});
bool notifyOldInstanceActivate(const SingleInstanceOptions& opts = {});

// Whether "activate" reached the listener within `budget`, trying while `pid` is alive, every
// opts.retry_interval.
bool waitAndNotifyActivate(int pid, std::chrono::milliseconds budget, const SingleInstanceOptions& opts = {});

// Whether process `pid` ended within `budget` (checked every opts.retry_interval; an unreaped
// child counts as ended).
bool waitForOldInstanceExit(int pid, std::chrono::milliseconds budget, const SingleInstanceOptions& opts = {});

// Sends `text` to the socket `pipe_name` of `data_dir`; true when a listener of this user
// acknowledged every byte.
bool writePipeMessage(std::string_view data_dir, std::string_view pipe_name, std::string_view text,
                      std::chrono::milliseconds ack_timeout = std::chrono::milliseconds(1000));

// The listener loop: binds the socket (retrying every opts.listen_retry), receives one message per
// connection and hands every non-empty one to `handler`; ends when the handler answers true or
// `stop` is requested, then removes the socket.
void servePipe(std::string_view data_dir, std::string_view pipe_name, const std::function<bool(std::string_view)>& handler,
               std::stop_token stop, const SingleInstanceOptions& opts = {});

}  // namespace pelora::shell
