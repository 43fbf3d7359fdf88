// One standalone tool per plugin folder. The first start takes an exclusive lock on
// "notes-single-<16 hex>.lock" (the first 8 bytes of the SHA-256 of the plugin folder's bytes as
// passed) in $XDG_RUNTIME_DIR, else in the folder's "runtime_cache", and holds it for the life of the
// SingleInstance object (the process's life, in practice). It also listens on a same-user local
// socket "notes-single-<16 hex>" for "activate", on which it shows its own window.
//
// A second start finds the lock taken, sends "activate" to the first and learns it must end. Every
// failure of the operating system (no folder, a link planted where the lock file goes, no socket)
// lets the process run; only a lock held by another live process stops it. The lock file is opened
// without following links, so a planted link is never followed.
//
// Thread safety: Acquire is called once, from one thread. `on_activate` runs on the listener's own
// thread; it must hand the window work to the thread that owns the window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pelora::tool_runtime {

// "notes-single-" + 16 lower-case hex digits of the plugin folder's SHA-256. Pure.
std::string SingleInstanceName(std::string_view plugin_dir);

class SingleInstance {
 public:
  SingleInstance();
  // Stops listening and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process may run (the lock is held, or could not be tried); false when an earlier
  // instance holds it, after it was asked to show its window (whether or not it answered).
  // `title` is the window's title, kept for the log of the caller.
  bool Acquire(std::string_view plugin_dir, std::string_view title, std::function<void()> on_activate);

  // Where the lock file is (empty before Acquire).
  const std::string& LockPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelora::tool_runtime
