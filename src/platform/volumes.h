// What Linux knows of a mounted volume: its identity (file-system UUID, label, statfs id), its size
// and what kind of block device carries it.
//
// Every function reads afresh on each call and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace pelora::platform {

struct VolumeSpace {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;    // available to an unprivileged user
  uint32_t fsid_low = 0;      // the low 32 bits of statfs's f_fsid
};

// statfs of a path on the volume; an error naming the path when it cannot be read.
Result<VolumeSpace> StatVolume(const std::string& path);

// The file-system UUID of the block device major:minor, from /dev/disk/by-uuid (as the link names
// it: "1b6f2c8e-...", "ABCD-1234"); "" when none is listed.
std::string VolumeUUID(unsigned major, unsigned minor);

// The file-system label of the block device major:minor, from /dev/disk/by-label with its "\xNN"
// escapes decoded; "" when none is listed.
std::string VolumeLabel(unsigned major, unsigned minor);

enum class BlockKind {
  kUnknown,    // not a block device the system lists (virtual device numbers, btrfs, ...)
  kFixed,      // a disk that is not marked removable
  kRemovable,  // /sys says removable (USB sticks, card readers)
  kOptical,    // CD/DVD drives (sr*)
  kRam,        // RAM disks (ram*, zram*)
};

// The kind of the block device major:minor; a partition answers for its disk.
BlockKind BlockDeviceKind(unsigned major, unsigned minor);

}  // namespace pelora::platform
