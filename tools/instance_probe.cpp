// A stand-in for the program's start, for tests of the single-instance hand-over with real
// processes: takes the lock of a data directory, starts the exit and activate listeners and waits.
//
//   instance_probe <data dir> [--fast] [--no-listen] [--no-activate] [--ignore-exit]
//
// Standard output, one line each: "handed over" (an earlier instance was activated; exit 0),
// "ready <pid>" (lock held, listeners started), "activated" (a later instance asked to come to the
// front), "quit" (a later instance asked this one to exit; the lock is released and the program
// ends with 0). Standard error carries the single-instance console lines. An error taking the lock
// prints "Failed to ensure single instance: ..." and ends with 2.
//   --fast         short hand-over timings, for tests
//   --no-listen    hold the lock but serve neither socket (an instance that hangs before its window)
//   --no-activate  serve the exit socket only
//   --ignore-exit  receive "exit" but do not end
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "kernel/shell_context.h"
#include "platform/local_socket.h"
#include "shell/single_instance.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_quit = false;

void Out(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

class ProbeWindow final : public pelora::kernel::ShellContext {
 public:
  explicit ProbeWindow(bool ignore_exit) : ignore_exit_(ignore_exit) {}
  bool IsMinimised() override { return false; }
  void Emit(std::string_view, std::string_view) override {}
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void Unminimise() override {}
  void Quit() override {
    Out("quit");
    if (ignore_exit_) return;
    std::lock_guard lock(g_mu);
    g_quit = true;
    g_cv.notify_all();
  }
  pelora::Result<std::string> OpenDirectoryDialog(std::string_view) override { return std::string(); }
  pelora::Result<std::string> OpenFileDialog(std::string_view, const std::vector<pelora::kernel::DialogFilter>&) override {
    return std::string();
  }
  pelora::Result<std::string> MessageDialog(std::string_view, std::string_view, std::string_view,
                                            std::string_view) override {
    return std::string();
  }
  pelora::Status OpenURL(std::string_view) override { return pelora::Ok(); }

 private:
  bool ignore_exit_;
};

bool SocketExists(const std::string& data_dir, const std::string& name) {
  auto path = pelora::platform::LocalSocketListenPath(data_dir, name);
  return path && std::filesystem::exists(*path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: instance_probe <data dir> [--fast] [--no-listen] [--no-activate] [--ignore-exit]\n");
    return 64;
  }
  const std::string data_dir = argv[1];
  bool fast = false, no_listen = false, no_activate = false, ignore_exit = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fast") == 0) fast = true;
    if (std::strcmp(argv[i], "--no-listen") == 0) no_listen = true;
    if (std::strcmp(argv[i], "--no-activate") == 0) no_activate = true;
    if (std::strcmp(argv[i], "--ignore-exit") == 0) ignore_exit = true;
  }

  pelora::shell::SingleInstanceOptions opts;
  opts.data_dir = data_dir;
  if (fast) {
    using std::chrono::milliseconds;
    opts.activate_budget = milliseconds(600);
    opts.retry_interval = milliseconds(50);
    opts.exit_wait = milliseconds(1500);
    opts.after_terminate = milliseconds(100);
    opts.ack_timeout = milliseconds(500);
    opts.listen_retry = milliseconds(100);
  }

  const std::string lock_path = (std::filesystem::path(data_dir) / ".app.lock").string();
  auto taken = pelora::shell::ensureSingleInstance(lock_path, opts);
  if (!taken) {
    std::fprintf(stderr, "Failed to ensure single instance: %s\n", taken.error().Text().c_str());
    return 2;
  }
  if (*taken) {
    Out("handed over");
    return 0;
  }

  auto window = std::make_shared<ProbeWindow>(ignore_exit);
  std::unique_ptr<pelora::shell::PipeListener> exit_listener, activate_listener;
  if (!no_listen) {
    exit_listener = pelora::shell::startExitListener(window, opts);
    if (!no_activate) {
      activate_listener = pelora::shell::startActivateListener(window, [] { Out("activated"); }, opts);
    }
  }
  // "ready" promises that the sockets accept connections.
  for (int i = 0; i < 200; ++i) {
    bool bound = true;
    if (exit_listener) bound = bound && SocketExists(data_dir, pelora::shell::ExitPipeName(data_dir));
    if (activate_listener) bound = bound && SocketExists(data_dir, pelora::shell::ActivatePipeName(data_dir));
    if (bound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Out("ready " + std::to_string(::getpid()));

  {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_quit; });
  }
  activate_listener.reset();
  exit_listener.reset();
  if (pelora::shell::ReleaseLockFile(lock_path)) std::fprintf(stderr, "[LockFile] Lock released\n");
  return 0;
}
