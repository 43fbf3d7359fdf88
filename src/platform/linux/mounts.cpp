/*
 * Turns the kernel's text list of mounts into entries and answers questions about them.
 * ReadMountTable reads the list and ParseMountInfo splits it line by line into entries that own
 * their strings. LocalMounts filters a table down to local file systems on existing folders, and
 * FindMountOf picks the entry a path lies on. CachedMountTable shares one parsed table between
 * callers, so frequent lookups need not read the list again.
 */
#include "platform/mounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

namespace pelora::platform {
namespace {

// The kernel writes blanks, tabs, line feeds and backslashes in mount points as "\ooo".
std::string DecodeOctal(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs a backslash and three octal digits; other text is copied as it stands. "\040" gives 0,
    // 4, 0, so 4 << 3 = 32, a blank. Decoded output is not scanned again, so "\134040" becomes the
    // four characters "\040".
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ParseInt(std::string_view s, unsigned& out) {
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when `mp` is `path` or one of its ancestors (both absolute and cleaned).
bool Holds(std::string_view mp, std::string_view path) {
  if (!path.starts_with(mp)) return false;
  if (path.size() == mp.size() || mp == "/") return true;
  // The character after the prefix must be a slash, so "/home" holds "/home/a" but not "/home2".
  // The root is settled above because it already ends in the slash looked for here.
  return path[mp.size()] == '/';
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view content) {
  std::vector<MountEntry> out;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    std::vector<std::string_view> f = Fields(line);
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The optional fields vary in number, so the lone "-" is the anchor for what follows. In "25 1
    // 8:2 / /data rw - ext4 /dev/sda2 rw" it has index 6, the lowest allowed, and the type and
    // source come right after it. A line that does not fit is skipped without failing the whole
    // table.
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    MountEntry e;
    unsigned id = 0, parent = 0;
    size_t colon = f[2].find(':');
    if (!ParseInt(f[0], id) || !ParseInt(f[1], parent) || colon == std::string_view::npos ||
        !ParseInt(f[2].substr(0, colon), e.major) || !ParseInt(f[2].substr(colon + 1), e.minor)) {
      continue;
    }
    e.mount_id = static_cast<int>(id);
    e.parent_id = static_cast<int>(parent);
    e.root = DecodeOctal(f[3]);
    e.mount_point = DecodeOctal(f[4]);
    e.fs_type = std::string(dash[1]);
    e.source = DecodeOctal(dash[2]);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<MountEntry>> ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return Failf("read /proc/self/mountinfo: {}", std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMountInfo(ss.str());
}

bool IsLocalFileSystemType(std::string_view t) {
  static const std::unordered_set<std::string_view> kNotLocal = {
      // kernel and memory file systems
      "proc", "sysfs", "tmpfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "mqueue", "securityfs", "debugfs",
      "tracefs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc", "efivarfs", "nsfs",
      "ramfs", "rpc_pipefs", "selinuxfs", "nfsd", "sockfs", "pipefs", "devfs", "usbfs", "rootfs",
      // container layers and read-only images
      "overlay", "overlayfs", "aufs", "squashfs", "erofs",
      // network file systems
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "ceph", "glusterfs", "afs", "davfs", "lustre",
      "fuse"};
  if (t.empty() || kNotLocal.contains(t)) return false;
  // FUSE file systems are remote or virtual (sshfs, gvfs, portals) except fuseblk, which carries a
  // local block device (ntfs-3g, exfat).
  if (t.starts_with("fuse.")) return false;
  return true;
}

std::vector<MountEntry> LocalMounts(const std::vector<MountEntry>& table) {
  std::vector<MountEntry> out;
  for (const MountEntry& e : table) {
    if (!IsLocalFileSystemType(e.fs_type) || !IsDirectory(e.mount_point)) continue;
    // A later mount on the same folder hides the earlier one, so its entry takes over the earlier
    // one's place and each mount point appears once.
    auto same = std::find_if(out.begin(), out.end(), [&](const MountEntry& o) { return o.mount_point == e.mount_point; });
    if (same != out.end()) {
      *same = e;
    } else {
      out.push_back(e);
    }
  }
  std::sort(out.begin(), out.end(), [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });
  return out;
}

int FindMountOf(std::string_view path, const std::vector<MountEntry>& table) {
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string& mp = table[i].mount_point;
    if (!Holds(mp, path)) continue;
    // The longest mount point wins, and `>=` lets the later of two equal ones win. For "/home/a"
    // and a table of "/", "/home", "/home", `best` goes 0, 1, 2. It stays -1 when no entry holds
    // the path.
    if (best < 0 || mp.size() >= best_len) {
      best = static_cast<int>(i);
      best_len = mp.size();
    }
  }
  return best;
}

std::shared_ptr<const std::vector<MountEntry>> CachedMountTable() {
  using Steady = std::chrono::steady_clock;
  static std::mutex mu;  // guards `cached` and `read_at`; one reader of the table at a time
  static std::shared_ptr<const std::vector<MountEntry>> cached;
  static Steady::time_point read_at;
  std::lock_guard lk(mu);
  const auto now = Steady::now();
  // A table read at second 10 serves calls until just before second 12. A failed read is kept as
  // an empty table for the same span. Callers share a constant table through the pointer, so
  // replacing `cached` does not disturb those still using the old one.
  if (!cached || now - read_at >= std::chrono::seconds(2)) {
    auto table = ReadMountTable();
    cached = std::make_shared<const std::vector<MountEntry>>(table ? std::move(*table) : std::vector<MountEntry>{});
    read_at = now;
  }
  return cached;
}

}  // namespace pelora::platform
