// What the rest of the program knows of the machine's drives: which are ready, the serial of each
// volume, whether a drive is removable, and where a file went when its volume came back under
// another drive.
//
// A drive is written two ways. In Windows style (the stored records of Windows machines and the
// rules written for them) it is a letter and a colon, "E:". On this machine (Posix style) it is the
// mount point of a local file system, "/" or "/media/ann/USB"; the drives are the mounted local
// file systems (not proc, sysfs, tmpfs, overlay, squashfs, network or FUSE file systems other than
// fuseblk), and a volume serial is the first 8 hex digits of the file system's UUID, else the low
// 32 bits of its statfs id, in upper case.
//
// The path rules (drive of a path, remapping) are pure functions taking a PathStyle; the drive
// probes read the system. Every function is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/paths.h"

namespace pelora::foundation {

struct DriveInfo {
  std::string Letter;        // "X:" in upper case; on this machine the mount point
  std::string VolumeSerial;  // 8 upper-case hex digits; "" when unreadable or 0
  std::string VolumeName;    // the volume label
  std::string FileSystem;    // "NTFS", "ext4", ...
  bool IsRemovable = false;
  bool IsReady = false;      // the volume and its size could both be read

  bool operator==(const DriveInfo&) const = default;
};

// Volume serial -> the drive that carries that volume now.
using VolumeMap = std::map<std::string, std::string>;

// Drive types as the removable rule sees them (the Windows drive types).
enum class DriveType { kUnknown, kNoRootDir, kRemovable, kFixed, kRemote, kCDROM, kRAMDisk };

// The removable rule: a total size of 0 is not removable; removable, CD-ROM and RAM-disk drives
// are; remote, unknown and root-less drives are not; a fixed drive of 2 TiB or more is not, a
// smaller one is removable exactly when it lacks the system's own marker of an internal disk
// ("System Volume Information" on Windows; on this machine, a mount outside /media and /run/media).
bool IsRemovableByRule(DriveType type, uint64_t total_bytes, bool has_system_marker);

// The drive of a path. Windows style: the first two characters upper-cased when the second is
// ":", else "". Posix style: the mount point of the local file system that holds the (absolute)
// path, else "" (relative paths, paths on kernel, memory or network file systems).
std::string GetDriveLetter(std::string_view path, paths::PathStyle style = paths::NativeStyle());

// A serial as 8 upper-case hex digits, zero-padded.
std::string FormatVolumeSerial(uint32_t serial);
// The first 8 hex digits of a file-system UUID ("1b6f2c8e-..." -> "1B6F2C8E", FAT's "abcd-1234" ->
// "ABCD1234"); "" when it holds fewer than 8.
std::string SerialFromUUID(std::string_view uuid);

// The serial of the volume that holds `path`; "00000000" for a serial of 0; "" when the path has no
// drive or its volume cannot be read.
std::string GetVolumeSerial(std::string_view path);

// The drive as it is now: `drive` is a mount point (an absolute path; a folder that is not a local
// mount point gives a DriveInfo that only carries its text). nullopt for any other text.
std::optional<DriveInfo> GetDriveInfo(std::string_view drive);

// IsRemovable of the path's drive; false when the path has no drive.
bool IsRemovableDrive(std::string_view path);
// IsReady of the path's drive; true when the path has no drive. Reads the volume on each call.
bool IsDriveReady(std::string_view path);

// The ready drives in drive order, probed in parallel and answered within 5 s even when a drive
// hangs (its drive is then missing, and it is not probed again until its probe returns). The drives
// are the local file systems' mount points, or, when the environment variable PELORA_DRIVES is set,
// the folders it lists (separated by ":"): a machine of its own for a test or a kiosk.
std::vector<DriveInfo> GetAllDrives();
// Whether PELORA_DRIVES lists the drives (then they are taken as they are, system folders included).
bool DrivesListedByEnvironment();
// The volume map over the ready drives that have a serial (of two drives with one serial, the later
// wins).
VolumeMap GetVolumeToDriveMap();
VolumeMap VolumeMapOf(const std::vector<DriveInfo>& drives);

// The path moved onto another drive; the serial is not consulted.
// Windows style: a path without a drive letter, or a new letter that is empty once upper-cased and
// stripped of one trailing ":", comes back unchanged; otherwise the new letter, ":" and the path
// from its third character ("E:" alone becomes "F:\").
// Posix style: mount points carry no letter, so the old drive is taken to be the sibling of the new
// mount point that holds the path (automounters put volumes side by side: /media/ann/USB becomes
// /media/ann/USB1); a path under the new drive already, or not under its parent folder, comes back
// unchanged.
std::string RemapPath(std::string_view path, std::string_view volume_serial, std::string_view new_drive,
                      paths::PathStyle style = paths::NativeStyle());

// Whether a path exists; the real file system unless a test gives another.
using ExistsFn = std::function<bool(const std::string&)>;

// Where a file of a re-mounted volume is now: the path itself when it exists, when the serial is
// empty or when there is no map; else the path remapped onto the serial's drive in the map, when
// that file exists; else the path unchanged. In Posix style, when the sibling remapping finds no
// file, each way of cutting the path's leading folders off (the longest remainder first) is tried
// under the new mount point, and the first that exists is taken.
std::string FindCurrentPath(std::string_view path, std::string_view volume_serial, const VolumeMap* volume_map,
                            paths::PathStyle style = paths::NativeStyle(), const ExistsFn& exists = {});

// Probes drives in parallel on an executor, raced against one timer, and never probes a drive
// whose earlier probe is still running: a hung drive costs one stuck worker, not one per call.
// Safe for concurrent use; abandoned probes own what they touch and may outlive the prober.
class DriveProber {
 public:
  // Reads one drive; nullopt when nothing could be read. Must not throw.
  using Probe = std::function<std::optional<DriveInfo>(const std::string& drive)>;
  struct Options {
    Duration bound = std::chrono::seconds(5);
    Clock* clock = &RealClock();
    Executor* executor = &SharedExecutor();
  };
  DriveProber(Probe probe, Options options);
  explicit DriveProber(Probe probe) : DriveProber(std::move(probe), Options{}) {}

  // Starts a probe for each drive whose last probe has returned, waits until all have answered or
  // the bound has passed, and answers the ready drives in the order given.
  std::vector<DriveInfo> ProbeAll(const std::vector<std::string>& drives);
  // The drives whose probe is still running.
  std::vector<std::string> Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelora::foundation
