// The mounted file systems as /proc/self/mountinfo lists them, which of them hold the user's own
// files (local disks and partitions, as opposed to kernel, memory, container-layer and network
// file systems), and which mount a path lives on.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::platform {

struct MountEntry {
  int mount_id = 0;
  int parent_id = 0;
  unsigned major = 0;       // device numbers of the mounted file system
  unsigned minor = 0;
  std::string root;         // the folder of the file system that is mounted ("/" for a whole volume)
  std::string mount_point;  // where it is mounted, with the kernel's octal escapes decoded
  std::string fs_type;      // "ext4", "vfat", "fuseblk", "tmpfs", ...
  std::string source;       // "/dev/sda1", "tmpfs", ...
};

// The entries of a mountinfo text in its order. Lines that do not have the mountinfo shape are
// skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view content);

// The mount table of this process, read afresh; an error when /proc/self/mountinfo cannot be read.
Result<std::vector<MountEntry>> ReadMountTable();

// True for a file system type that holds user files on a local device: false for kernel and memory
// file systems (proc, sysfs, tmpfs, devtmpfs, cgroup, ...), container layers (overlay, squashfs),
// network file systems (nfs, cifs, ...) and FUSE file systems other than fuseblk.
bool IsLocalFileSystemType(std::string_view fs_type);

// The local file systems of a table: the entries of a local type whose mount point is a folder;
// when one mount point appears more than once, the last (visible) entry stays. Sorted by mount point.
std::vector<MountEntry> LocalMounts(const std::vector<MountEntry>& table);

// Index into `table` of the entry that holds `path` (an absolute, cleaned Posix path): the longest
// mount point that is `path` or one of its ancestors, the later entry on a tie; -1 when none.
int FindMountOf(std::string_view path, const std::vector<MountEntry>& table);

// The mount table, re-read when the cached copy is older than two seconds, so that per-file
// callers (thousands of paths a second) do not re-read /proc each time. Empty when it cannot be read.
// The table handed out is never modified afterwards.
std::shared_ptr<const std::vector<MountEntry>> CachedMountTable();

}  // namespace pelora::platform
