/*
 * Reports the space, identity and kind of volumes and block devices. Space comes from statfs on a
 * path; the rest starts from a major:minor pair and is looked up in the links under /dev/disk and
 * /sys/dev/block, without opening the device. A UUID or label is itself the name of a link, so it
 * is found by scanning a folder for the link that leads to the wanted device. A failed statfs is
 * an error, while a failed device lookup gives "" or kUnknown.
 */
#include "platform/volumes.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pelora::platform {
namespace {

// The name of the link in `folder` that points at the block device major:minor, or "".
std::string LinkNameForDevice(const char* folder, unsigned major, unsigned minor) {
  DIR* dir = ::opendir(folder);
  if (!dir) return "";
  std::string found;
  const dev_t want = makedev(major, minor);
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    struct stat st {};
    std::string path = std::string(folder) + "/" + d->d_name;
    // stat follows the link, so st_rdev is the number of the device node behind it; a dangling
    // link fails here and is passed over.
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want) {
      found = d->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// udev writes characters outside a safe set in link names as "\xNN".
std::string DecodeHexEscapes(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "My\x20Disk" becomes "My Disk": 2 * 16 + 0 = 32, a space. An incomplete or non-hex escape is
    // copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
      out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

Result<VolumeSpace> StatVolume(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return Failf("statfs {}: {}", path, std::strerror(errno));
  VolumeSpace v;
  // statfs counts blocks in fragment units; f_bsize steps in when f_frsize is zero. Widening to 64
  // bits comes before the multiplications below, so large volumes do not overflow a narrower type.
  const uint64_t frsize = st.f_frsize ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  v.total_bytes = static_cast<uint64_t>(st.f_blocks) * frsize;
  // f_bavail leaves out blocks reserved for root, so total minus free can exceed the space really
  // used.
  v.free_bytes = static_cast<uint64_t>(st.f_bavail) * frsize;
  uint32_t low = 0;
  static_assert(sizeof(st.f_fsid) >= sizeof(low));
  // The fields of f_fsid are not portably accessible, so its first four bytes are copied out.
  std::memcpy(&low, &st.f_fsid, sizeof(low));
  v.fsid_low = low;
  return v;
}

std::string VolumeUUID(unsigned major, unsigned minor) {
  return LinkNameForDevice("/dev/disk/by-uuid", major, minor);
}

std::string VolumeLabel(unsigned major, unsigned minor) {
  return DecodeHexEscapes(LinkNameForDevice("/dev/disk/by-label", major, minor));
}

BlockKind BlockDeviceKind(unsigned major, unsigned minor) {
  const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char buf[PATH_MAX];
  if (!::realpath(link.c_str(), buf)) return BlockKind::kUnknown;
  std::string dev = buf;
  // A partition's own folder lies inside its disk's folder, which holds the "removable" flag.
  if (FileExists(dev + "/partition")) dev = dev.substr(0, dev.rfind('/'));
  // For a partition at ".../sda/sda1", dev is ".../sda" by now and the name is "sda".
  const std::string name = dev.substr(dev.rfind('/') + 1);
  // The name tests precede the flag test because optical drives also report themselves as
  // removable.
  if (name.starts_with("sr")) return BlockKind::kOptical;
  if (name.starts_with("ram") || name.starts_with("zram")) return BlockKind::kRam;
  if (ReadFirstLine(dev + "/removable") == "1") return BlockKind::kRemovable;
  // A missing or unreadable flag reads as "" and so ends up here too.
  return BlockKind::kFixed;
}

}  // namespace pelora::platform
