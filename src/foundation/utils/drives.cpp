#include "foundation/utils/drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/mounts.h"
#include "platform/system_facts.h"
#include "platform/volumes.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
namespace {

using paths::PathStyle;

constexpr uint64_t kLargeFixedDisk = uint64_t{1} << 41;  // 2 TiB

char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool HasDriveLetter(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

bool RealExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// True when `dir` is `path` or one of its ancestors (both cleaned Posix paths).
bool PosixHolds(std::string_view dir, std::string_view path) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// `path` with its leading `old_drive` replaced by `new_drive` (both holding it is the caller's
// check).
std::string ReplaceDrive(std::string_view path, std::string_view old_drive, std::string_view new_drive) {
  std::string_view rest = path.substr(old_drive == "/" ? 0 : old_drive.size());
  return paths::Clean(std::string(new_drive) + "/" + std::string(rest), PathStyle::kPosix);
}

bool IsUnderMediaFolder(std::string_view mount_point) {
  return PosixHolds("/media", mount_point) || PosixHolds("/run/media", mount_point);
}

DriveType TypeOfBlock(platform::BlockKind kind) {
  switch (kind) {
    case platform::BlockKind::kRemovable:
      return DriveType::kRemovable;
    case platform::BlockKind::kOptical:
      return DriveType::kCDROM;
    case platform::BlockKind::kRam:
      return DriveType::kRAMDisk;
    case platform::BlockKind::kFixed:
    case platform::BlockKind::kUnknown:
      break;
  }
  return DriveType::kFixed;
}

// The UUID serial of a mount, cached per mount: it cannot change while the volume stays mounted,
// and per-file callers would otherwise list /dev/disk/by-uuid each time.
std::string UuidSerialOf(const platform::MountEntry& m) {
  static std::mutex mu;
  static std::map<std::pair<int, std::string>, std::string> cache;
  const auto key = std::make_pair(m.mount_id, m.mount_point);
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::string serial = SerialFromUUID(platform::VolumeUUID(m.major, m.minor));
  std::lock_guard lk(mu);
  cache[key] = serial;
  return serial;
}

// The local mount whose mount point is exactly `mount_point`, from the cached table.
std::optional<platform::MountEntry> LocalMountAt(const std::string& mount_point) {
  auto table = platform::CachedMountTable();
  std::optional<platform::MountEntry> found;
  for (const platform::MountEntry& m : *table) {
    if (m.mount_point == mount_point) found = m;  // the last entry is the visible one
  }
  if (found && !platform::IsLocalFileSystemType(found->fs_type)) return std::nullopt;
  return found;
}

// The serial of a readable volume: the UUID's, else the statfs id's.
std::string SerialOf(const platform::MountEntry& m, const platform::VolumeSpace& space) {
  std::string serial = UuidSerialOf(m);
  return serial.empty() ? FormatVolumeSerial(space.fsid_low) : serial;
}

DriveProber& SystemProber() {
  // Never destroyed: a probe stuck in a hung volume may still refer to it at exit.
  static DriveProber* prober = new DriveProber([](const std::string& drive) { return GetDriveInfo(drive); });
  return *prober;
}

}  // namespace

bool IsRemovableByRule(DriveType type, uint64_t total_bytes, bool has_system_marker) {
  if (total_bytes == 0) return false;
  switch (type) {
    case DriveType::kRemovable:
    case DriveType::kCDROM:
    case DriveType::kRAMDisk:
      return true;
    case DriveType::kFixed:
      if (total_bytes >= kLargeFixedDisk) return false;
      return !has_system_marker;
    case DriveType::kRemote:
    case DriveType::kUnknown:
    case DriveType::kNoRootDir:
      return false;
  }
  return false;
}

std::string GetDriveLetter(std::string_view path, PathStyle style) {
  if (style == PathStyle::kWindows) {
    if (!HasDriveLetter(path)) return "";
    return std::string{UpperASCII(path[0]), ':'};
  }
  if (!paths::IsAbs(path, PathStyle::kPosix)) return "";
  const std::string clean = paths::Clean(path, PathStyle::kPosix);
  auto table = platform::CachedMountTable();
  const int i = platform::FindMountOf(clean, *table);
  if (i < 0 || !platform::IsLocalFileSystemType((*table)[i].fs_type)) return "";
  return (*table)[i].mount_point;
}

std::string FormatVolumeSerial(uint32_t serial) { return fmt::format("{:08X}", serial); }

std::string SerialFromUUID(std::string_view uuid) {
  std::string out;
  for (char c : uuid) {
    if (out.size() == 8) break;
    if (c == '-') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
    out += UpperASCII(c);
  }
  return out.size() == 8 ? out : "";
}

std::string GetVolumeSerial(std::string_view path) {
  const std::string drive = GetDriveLetter(path);
  if (drive.empty()) return "";
  auto mount = LocalMountAt(drive);
  if (!mount) return "";
  auto space = platform::StatVolume(drive);
  if (!space) return "";
  return SerialOf(*mount, *space);
}

std::optional<DriveInfo> GetDriveInfo(std::string_view drive) {
  if (!paths::IsAbs(drive, PathStyle::kPosix)) return std::nullopt;
  DriveInfo info;
  info.Letter = paths::Clean(drive, PathStyle::kPosix);
  auto mount = LocalMountAt(info.Letter);
  if (!mount) return info;
  auto space = platform::StatVolume(info.Letter);
  if (!space) return info;
  std::string serial = SerialOf(*mount, *space);
  info.VolumeSerial = serial == "00000000" ? "" : serial;
  info.VolumeName = platform::VolumeLabel(mount->major, mount->minor);
  info.FileSystem = mount->fs_type;
  info.IsReady = true;
  info.IsRemovable = IsRemovableByRule(TypeOfBlock(platform::BlockDeviceKind(mount->major, mount->minor)),
                                       space->total_bytes, !IsUnderMediaFolder(info.Letter));
  return info;
}

bool IsRemovableDrive(std::string_view path) {
  const std::string drive = GetDriveLetter(path);
  if (drive.empty()) return false;
  auto info = GetDriveInfo(drive);
  return info && info->IsRemovable;
}

bool IsDriveReady(std::string_view path) {
  const std::string drive = GetDriveLetter(path);
  if (drive.empty()) return true;
  auto info = GetDriveInfo(drive);
  return info && info->IsReady;
}

bool DrivesListedByEnvironment() {
  const auto listed = platform::Getenv("PELORA_DRIVES");
  return listed && !listed->empty();
}

std::vector<DriveInfo> GetAllDrives() {
  std::vector<std::string> drives;
  if (const auto listed = platform::Getenv("PELORA_DRIVES"); listed && !listed->empty()) {
    // Each listed folder stands for a drive: the facts of the file system that holds it, under its
    // own path; a folder that is not there is not ready and left out.
    std::vector<DriveInfo> out;
    for (std::string_view rest = *listed; !rest.empty();) {
      const size_t colon = rest.find(':');
      const std::string one(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      struct stat st {};
      if (!paths::IsAbs(one, PathStyle::kPosix) || ::stat(one.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string holder = GetDriveLetter(one);
      DriveInfo d = holder.empty() ? DriveInfo{} : GetDriveInfo(holder).value_or(DriveInfo{});
      d.Letter = paths::Clean(one, PathStyle::kPosix);
      d.IsReady = true;
      out.push_back(std::move(d));
    }
    return out;
  }
  for (const platform::MountEntry& m : platform::LocalMounts(*platform::CachedMountTable())) {
    drives.push_back(m.mount_point);
  }
  return SystemProber().ProbeAll(drives);
}

VolumeMap GetVolumeToDriveMap() { return VolumeMapOf(GetAllDrives()); }

VolumeMap VolumeMapOf(const std::vector<DriveInfo>& drives) {
  VolumeMap map;
  for (const DriveInfo& d : drives) {
    if (d.IsReady && !d.VolumeSerial.empty()) map[d.VolumeSerial] = d.Letter;
  }
  return map;
}

std::string RemapPath(std::string_view path, std::string_view volume_serial, std::string_view new_drive,
                      PathStyle style) {
  (void)volume_serial;
  if (style == PathStyle::kWindows) {
    if (!HasDriveLetter(path)) return std::string(path);
    std::string letter;
    for (char c : new_drive) letter += UpperASCII(c);
    if (letter.ends_with(':')) letter.pop_back();
    if (letter.empty()) return std::string(path);
    if (path.size() == 2) return letter + ":\\";
    return letter + ":" + std::string(path.substr(2));
  }
  if (!paths::IsAbs(path, PathStyle::kPosix) || !paths::IsAbs(new_drive, PathStyle::kPosix)) {
    return std::string(path);
  }
  const std::string clean = paths::Clean(path, PathStyle::kPosix);
  const std::string target = paths::Clean(new_drive, PathStyle::kPosix);
  if (target == "/" || PosixHolds(target, clean)) return std::string(path);
  const std::string parent = paths::Dir(target, PathStyle::kPosix);
  if (!PosixHolds(parent, clean) || clean == parent) return std::string(path);
  // The sibling of the new mount point that holds the path: the parent plus the path's next folder.
  const size_t start = parent == "/" ? 1 : parent.size() + 1;
  const size_t end = clean.find('/', start);
  const std::string old_drive = clean.substr(0, end);
  return ReplaceDrive(clean, old_drive, target);
}

std::string FindCurrentPath(std::string_view path, std::string_view volume_serial, const VolumeMap* volume_map,
                            PathStyle style, const ExistsFn& exists) {
  const ExistsFn& check = exists ? exists : ExistsFn(RealExists);
  const std::string original(path);
  if (check(original) || volume_serial.empty() || !volume_map) return original;
  auto it = volume_map->find(std::string(volume_serial));
  if (it == volume_map->end()) return original;
  const std::string& drive = it->second;
  const std::string remapped = RemapPath(path, volume_serial, drive, style);
  if (remapped != original && check(remapped)) return remapped;
  if (style == PathStyle::kWindows || !paths::IsAbs(path, PathStyle::kPosix)) return original;

  // The old mount point is not known from the path; try each of its ancestors as the old drive,
  // the shallowest (longest remainder, the most specific match) first.
  const std::string clean = paths::Clean(path, PathStyle::kPosix);
  const std::string target = paths::Clean(drive, PathStyle::kPosix);
  for (size_t cut = 0; cut != std::string::npos && cut < clean.size(); cut = clean.find('/', cut + 1)) {
    const std::string old_drive = cut == 0 ? "/" : clean.substr(0, cut);
    const std::string candidate = ReplaceDrive(clean, old_drive, target);
    if (candidate != clean && check(candidate)) return candidate;
  }
  return original;
}

struct DriveProber::State {
  Probe probe;
  Options options;
  mutable Mutex mu;
  std::set<std::string> running GUARDED_BY(mu);  // drives whose probe has not returned
};

DriveProber::DriveProber(Probe probe, Options options) : state_(std::make_shared<State>()) {
  state_->probe = std::move(probe);
  state_->options = options;
}

std::vector<DriveInfo> DriveProber::ProbeAll(const std::vector<std::string>& drives) {
  struct Round {
    Mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<DriveInfo>> slots GUARDED_BY(mu);
    size_t outstanding GUARDED_BY(mu) = 0;
    bool timed_out GUARDED_BY(mu) = false;
  };
  auto round = std::make_shared<Round>();
  {
    MutexLock lk(round->mu);  // not yet shared: taken so that every touch of slots is under it
    round->slots.resize(drives.size());
  }
  const auto state = state_;

  for (size_t i = 0; i < drives.size(); ++i) {
    const std::string drive = drives[i];
    {
      MutexLock lk(state->mu);
      if (!state->running.insert(drive).second) continue;  // its last probe has not returned yet
    }
    {
      MutexLock lk(round->mu);
      ++round->outstanding;
    }
    const bool queued = state->options.executor->Submit([state, round, i, drive] {
      std::optional<DriveInfo> info;
      try {
        info = state->probe(drive);
      } catch (...) {
        info.reset();
      }
      // The drive is free again before the round hears of the answer, so a round started right
      // after this one ends probes it again instead of taking it for a probe still running.
      {
        MutexLock lk(state->mu);
        state->running.erase(drive);
      }
      MutexLock lk(round->mu);
      round->slots[i] = std::move(info);
      --round->outstanding;
      round->cv.notify_all();
    });
    if (!queued) {
      {
        MutexLock lk(state->mu);
        state->running.erase(drive);
      }
      MutexLock lk(round->mu);
      --round->outstanding;
    }
  }

  TimerHandle timer = state->options.clock->AfterFunc(state->options.bound, [round] {
    MutexLock lk(round->mu);
    round->timed_out = true;
    round->cv.notify_all();
  });
  std::vector<DriveInfo> ready;
  {
    MutexLock lk(round->mu);
    while (round->outstanding != 0 && !round->timed_out) round->cv.wait(lk.native());
    for (const auto& slot : round->slots) {
      if (slot && slot->IsReady) ready.push_back(*slot);
    }
  }
  timer.Stop();
  return ready;
}

std::vector<std::string> DriveProber::Running() const {
  MutexLock lk(state_->mu);
  return {state_->running.begin(), state_->running.end()};
}

}  // namespace pelora::foundation
