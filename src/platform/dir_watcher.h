// The file-system change watcher of one watched root: folders are added one at a time, each watched
// on its own (not the folders below it), and the watcher reports every change in an added folder as
// a path with a set of operations. On Linux it is one inotify instance per watcher.
//
// A folder that is renamed or moved to another place inside the watched folders keeps being watched
// under its new path (and so do the folders below it); a folder moved out of the watched folders
// stops being watched. Reports of one folder keep their order.
//
// Safe for concurrent use: Add, Remove, WatchCount and Close from any thread; Next from one thread at
// a time (the root's event worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::platform {

// The operations of one report (a set: several may be present).
inline constexpr uint32_t kDirOpCreate = 1;  // created, or moved in (the new name of a rename)
inline constexpr uint32_t kDirOpWrite = 2;   // content written
inline constexpr uint32_t kDirOpRemove = 4;  // deleted
inline constexpr uint32_t kDirOpRename = 8;  // moved away: the report carries the old name
inline constexpr uint32_t kDirOpChmod = 16;  // attributes changed

struct DirReport {
  std::string path;  // the changed entry: the added folder's path joined with the entry's name
  uint32_t ops = 0;
  bool is_dir = false;  // the system said the entry is a folder
  // For a folder moved from one watched place to another: its old path (the folder and the folders
  // below it are already watched under the new path when the report is delivered). Empty otherwise.
  std::string moved_from;
};

// What one Next answers: reports and errors in the order seen, or that the watcher is closed.
struct DirBatch {
  std::vector<DirReport> reports;
  std::vector<Error> errors;
  bool closed = false;  // the watcher was closed: no further batch will come
};

// The system's table of watches is full (inotify's ENOSPC: fs.inotify.max_user_watches); Add answers
// an error wrapping it. Use Is(err, ErrWatchLimit()).
const Error& ErrWatchLimit();
// The system dropped reports because they were not read fast enough (inotify's IN_Q_OVERFLOW); Next
// answers an error wrapping it among its errors.
const Error& ErrEventsLost();

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;

  // Watches the folder `dir` (not the folders below it). Adding a folder twice is no error. Errors:
  // the folder cannot be watched (missing, not a folder, no permission: the system's text), the
  // watch table is full (ErrWatchLimit in the chain), or the watcher is closed.
  virtual Status Add(const std::string& dir) = 0;

  // Stops watching the folder `dir`; a folder that is not watched is no error.
  virtual Status Remove(const std::string& dir) = 0;

  // Blocks until at least one report or error is there, or the watcher is closed, and answers what
  // is there. After Close it answers closed (at once, also to a caller already waiting).
  virtual DirBatch Next() = 0;

  // Ends the watcher: Next answers closed, Add fails. Calling it again does nothing. The system's
  // resources are released when the object goes away.
  virtual void Close() = 0;

  // The number of folders now watched.
  virtual size_t WatchCount() const = 0;
};

// A new watcher with no folders. Error when the system refuses another watcher (for example the
// per-user limit on inotify instances).
Result<std::shared_ptr<DirWatcher>> NewDirWatcher();

}  // namespace pelora::platform
