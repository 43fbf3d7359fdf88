// File-system steps of the assistant's file tools that never follow a link: a path already checked
// by SafePaths is walked from "/" one name at a time with O_NOFOLLOW, and the last name is acted on
// relative to the folder reached. A link put anywhere on the path after the check makes the step
// fail with the system's error instead of leading elsewhere.
//
// Stateless; safe for concurrent use. Errors carry the system's message ("Too many levels of symbolic
// links", "File exists", "Directory not empty", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::assistant {

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A folder reached without following links: `abs_dir` absolute and cleaned. Opened for path use only.
Result<UniqueFd> OpenDirNoFollow(const std::string& abs_dir);

// The folder that holds `abs_path` and the last name of it.
struct EntryRef {
  UniqueFd dir;
  std::string name;
};
Result<EntryRef> OpenParentNoFollow(const std::string& abs_path);

// The kind of the entry itself (a link is a link): nullopt when it does not exist.
enum class EntryKind { kRegular, kDirectory, kLink, kOther };
Result<std::optional<EntryKind>> EntryKindAt(const EntryRef& ref);

// Reads a regular file: "是目录" for a folder, "不是可读的普通文件" for anything else (a FIFO, device
// or socket is refused before it is opened; a link is never followed), "文件过大 (%d bytes)" from
// `max_bytes` + 1 on, "读取失败: ..." otherwise; "无法访问文件: ..." when it does not exist.
Result<std::string> ReadRegularFile(const std::string& abs_path, int64_t max_bytes);

// Creates a new regular file (0644) and writes `content`; never replaces or follows an existing
// entry (that failure carries the kind kExistsKind). A failed write removes the file again.
Status CreateNewFile(const EntryRef& ref, std::string_view content);
inline constexpr std::string_view kExistsKind = "exists";

// Removes the entry itself: a file or a link is unlinked, a folder removed when empty.
Status RemoveEntry(const EntryRef& ref);

// The entries of a folder (not "." and ".."), sorted by name; the first `detail_count` with their
// kind and, for non-folders, their size (nullopt when it cannot be read). Links are not followed.
struct ListedEntry {
  std::string name;
  bool is_dir = false;
  std::optional<int64_t> size;
};
struct Listing {
  std::vector<ListedEntry> entries;  // at most detail_count
  size_t total = 0;
};
Result<Listing> ListDirectory(const std::string& abs_dir, size_t detail_count);

}  // namespace pelora::assistant
