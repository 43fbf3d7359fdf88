// The depth-first disk walk shared by the bulk index and the exclusion-aware scanner: one root, the
// root first, each folder's entries in byte order of their names, each folder's tree before the next
// entry. The walk:
//   - never follows a symbolic link (a link is reported as a file, whatever it points to), so it never
//     leaves the root through one;
//   - never enters a folder of another file system than the root's (a mounted volume is walked as a
//     drive of its own, never from inside another one);
//   - passes over what it cannot read: a folder that cannot be opened or listed (entries listed before
//     a listing failed are still walked), an entry whose kind cannot be read, a root that does not
//     exist;
//   - keeps open one folder handle per level of depth, and reads a file's details only when asked.
//
// Paths are the root joined with the entry names by the native separator. The hooks decide what is
// entered, what is reported and when the walk ends.
//
// A walk runs wholly on the caller's thread; separate walks may run at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::indexing {

// A non-folder entry met by the walk.
class FileEntry {
 public:
  // `stat_name` names the entry relative to the open folder `dirfd` (or is a path with AT_FDCWD).
  FileEntry(int dirfd, const std::string& stat_name, std::string_view name, const std::string& path)
      : dirfd_(dirfd), stat_name_(stat_name), name_(name), path_(path) {}

  std::string_view Name() const { return name_; }
  const std::string& Path() const { return path_; }

  // Reads the entry's own size (bytes) and last-write time (ms since the Unix epoch) without
  // following a link; false when they cannot be read (the file vanished, access denied).
  bool Stat(int64_t* size, int64_t* mtime_ms) const;

 private:
  int dirfd_;
  const std::string& stat_name_;
  std::string_view name_;
  const std::string& path_;
};

// What the walk asks of its user. Every hook runs on the walking thread.
class WalkHooks {
 public:
  virtual ~WalkHooks() = default;

  enum class Go { kOn, kSkipRestOfFolder };
  // Asked before every entry, the root included. An error ends the walk with that error;
  // kSkipRestOfFolder passes over the rest of the current folder (for the root: the whole walk).
  virtual Result<Go> BeforeEntry() = 0;

  // A folder. `rel` is its path relative to the root ("." for the root). Answers whether to enter it.
  virtual bool EnterFolder(const std::string& path, std::string_view name, std::string_view rel, bool is_root) = 0;

  // A non-folder entry. An error ends the walk with that error.
  virtual Status VisitFile(const FileEntry& file) = 0;

  // An entry that could not be read. kOn passes over it; kSkipRestOfFolder passes over the rest of
  // its folder.
  virtual Go OnUnreadable() { return Go::kOn; }
};

// Walks `root` (trailing separators dropped, except for the file-system root itself). Answers Ok when
// the walk ran to its end or the root could not be read, else the first error of a hook.
Status WalkRoot(std::string_view root, WalkHooks& hooks);

// `root` with its trailing separators dropped ("/" stays "/").
std::string TrimRoot(std::string_view root);

}  // namespace pelora::indexing
