/*
 * Lets one process per plugin folder run, using an flock on a named file and a local socket of the
 * same name. Acquire picks the lock folder and tries the lock; the winner keeps the descriptor and
 * starts a listener thread, while a loser sends "activate" and gets false. The destructor undoes
 * this in order: thread, listener, lock.
 */
#include "tool_runtime/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/local_socket.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime {
namespace {

constexpr std::string_view kActivate = "activate";

// Accepts the null that getenv returns for an unset variable, and rejects an empty value too.
bool writableDir(const char* dir) {
  struct stat st{};
  return dir && *dir && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK) == 0;
}

}  // namespace

struct SingleInstance::State {
  int fd = -1;
  std::string lock_path;
  std::optional<platform::LocalSocketListener> listener;
  std::jthread listen_thread;
};

// The bytes are hashed as given, so "/a/b" and "/a/b/" yield different names and do not exclude
// each other.
std::string SingleInstanceName(std::string_view plugin_dir) {
  return "notes-single-" + Sha256Hex(plugin_dir).substr(0, 16);
}

SingleInstance::SingleInstance() : state_(std::make_unique<State>()) {}

SingleInstance::~SingleInstance() {
  if (state_->listen_thread.joinable()) {
    state_->listen_thread.request_stop();
    state_->listen_thread.join();
  }
  // Comes after the join because the thread reads from the listener, and before the lock is
  // released so that the next holder starts with this one gone.
  state_->listener.reset();
  if (state_->fd >= 0) ::close(state_->fd);  // releases the lock; the file stays for the next start
}

const std::string& SingleInstance::LockPath() const { return state_->lock_path; }

bool SingleInstance::Acquire(std::string_view plugin_dir, std::string_view title, std::function<void()> on_activate) {
  (void)title;
  const std::string name = SingleInstanceName(plugin_dir);
  const std::string runtime_cache = (std::filesystem::path(plugin_dir) / "runtime_cache").string();
  std::string lock_dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); writableDir(xdg)) {
    lock_dir = xdg;
  } else {
    if (!EnsurePrivateDir(runtime_cache)) return true;
    lock_dir = runtime_cache;
  }
  state_->lock_path = (std::filesystem::path(lock_dir) / (name + ".lock")).string();
  // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
  // descriptor and keep the lock after this process ends.
  const int fd = ::open(state_->lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return true;
    // An earlier instance holds the folder: ask it to show its window, then end either way.
    for (const std::string& path : platform::LocalSocketCandidatePaths(runtime_cache, name)) {
      if (platform::SendLocalMessage(path, kActivate)) break;
    }
    return false;
  }
  // Stored only once the lock is held; from here on a socket failure costs just the activation,
  // and the result stays true.
  state_->fd = fd;
  auto path = platform::LocalSocketListenPath(runtime_cache, name);
  if (!path) return true;
  auto listener = platform::LocalSocketListener::Listen(*path);
  if (!listener) return true;
  state_->listener.emplace(std::move(*listener));
  // Capturing this is sound because the object can be neither copied nor moved and the destructor
  // joins the thread. An error or an empty message ends the loop, while other texts are ignored.
  state_->listen_thread = std::jthread([this, cb = std::move(on_activate)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto msg = state_->listener->Receive(stop);
      if (!msg) return;
      if (!*msg) return;
      if (**msg == kActivate && cb) cb();
    }
  });
  return true;
}

}  // namespace pelora::tool_runtime
