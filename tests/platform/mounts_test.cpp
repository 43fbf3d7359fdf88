/*
 * Checks how mount table text becomes entries, which entries count as local volumes, and which
 * mount a path belongs to. Most tests feed hand-written tables, so their results do not depend on
 * the machine. The last one reads the real table and asks about "/", so it asserts only what holds
 * on any Linux system.
 */
#include "platform/mounts.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "support/temp_dir.h"

namespace pelora::platform {
namespace {

using pelora::testing::TempDir;
using pelora::testing::WriteFile;

TEST(MountInfoTest, ParsesLinesWithOptionalFieldsAndEscapes) {
  // The optional fields before the dash vary in number: one, two and none. "\040" is the octal
  // escape for a space.
  const std::string text =
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "88 27 8:17 / /media/ann/My\\040Disk rw,nosuid shared:45 master:3 - vfat /dev/sdb1 rw,uid=1000\n"
      "garbage line without the dash\n"
      "90 27 0:50 /@home /home rw - btrfs /dev/nvme0n1p2 rw\n"
      "\n";
  const std::vector<MountEntry> m = ParseMountInfo(text);
  // The line without a dash and the empty line are skipped without failing the parse.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mount_id, 27);
  EXPECT_EQ(m[0].parent_id, 1);
  EXPECT_EQ(m[0].major, 254u);
  EXPECT_EQ(m[0].minor, 0u);
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].fs_type, "ext4");
  EXPECT_EQ(m[0].source, "/dev/vda");
  EXPECT_EQ(m[1].mount_point, "/media/ann/My Disk");
  EXPECT_EQ(m[1].fs_type, "vfat");
  EXPECT_EQ(m[1].major, 8u);
  EXPECT_EQ(m[1].minor, 17u);
  EXPECT_EQ(m[2].root, "/@home");
  EXPECT_EQ(m[2].mount_point, "/home");
}

TEST(MountInfoTest, LocalFileSystemTypes) {
  for (const char* t : {"ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs3", "fuseblk", "f2fs", "zfs"}) {
    EXPECT_TRUE(IsLocalFileSystemType(t)) << t;
  }
  // "fuse" and "fuse.*" are refused although "fuseblk" is accepted, so a prefix match on "fuse"
  // would be wrong.
  for (const char* t : {"proc", "sysfs", "tmpfs", "devtmpfs", "cgroup", "cgroup2", "overlay", "squashfs", "nfs4",
                        "cifs", "fuse.sshfs", "fuse.gvfsd-fuse", "fuse", "autofs", ""}) {
    EXPECT_FALSE(IsLocalFileSystemType(t)) << t;
  }
}

TEST(MountInfoTest, LocalMountsAndTheMountOfAPath) {
  // Real folders are needed because LocalMounts looks at the disk: the plain file and the missing
  // path are dropped despite their ext4 type.
  TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  WriteFile(dir / "hosts", "a bind-mounted file");
  auto entry = [](std::string mp, std::string type, int id) {
    MountEntry e;
    e.mount_id = id;
    e.mount_point = std::move(mp);
    e.fs_type = std::move(type);
    return e;
  };
  const std::vector<MountEntry> table = {
      entry(b, "ext4", 1),       entry(a, "ext4", 2),        entry("/proc", "proc", 3),
      entry(a, "vfat", 4),  // mounted over the first: the last entry is the visible one
      entry((dir / "hosts").string(), "ext4", 5),  // a file, not a folder
      entry((dir / "missing").string(), "ext4", 6),
  };
  const std::vector<MountEntry> local = LocalMounts(table);
  ASSERT_EQ(local.size(), 2u);
  // b is listed first in the table but a comes first here, so the result does not follow table
  // order.
  EXPECT_EQ(local[0].mount_point, a);
  EXPECT_EQ(local[0].fs_type, "vfat");
  EXPECT_EQ(local[1].mount_point, b);

  const std::vector<MountEntry> nested = {entry("/", "ext4", 1), entry("/media/usb", "vfat", 2),
                                          entry("/media/usb", "exfat", 3), entry("/proc", "proc", 4)};
  // The result is an index into the table, not a mount_id: index 2 is the entry with id 3.
  EXPECT_EQ(FindMountOf("/media/usb/a.txt", nested), 2);  // longest, the later on a tie
  EXPECT_EQ(FindMountOf("/media/usb", nested), 2);
  // Matching respects whole path components, so "/media/usb" does not cover "/media/usb2" and the
  // root mount wins.
  EXPECT_EQ(FindMountOf("/media/usb2/a.txt", nested), 0);
  EXPECT_EQ(FindMountOf("/proc/self", nested), 3);
  // -1 means no mount was found, for a relative path as well as for an empty table.
  EXPECT_EQ(FindMountOf("relative", nested), -1);
  EXPECT_EQ(FindMountOf("/x", {}), -1);
}

TEST(MountInfoTest, ThisMachine) {
  auto table = ReadMountTable();
  ASSERT_TRUE(table);
  EXPECT_GE(FindMountOf("/", *table), 0);
  auto cached = CachedMountTable();
  ASSERT_TRUE(cached);
  // Compares pointers, not contents, to show that the table was not read again.
  EXPECT_EQ(cached.get(), CachedMountTable().get());  // the same copy within two seconds

  auto space = StatVolume("/");
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  auto missing = StatVolume("/nonexistent-path-for-test");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("statfs /nonexistent-path-for-test: "), std::string::npos);
  // Device 0:0 stands for no block device here, and the lookups answer with empty strings and
  // kUnknown.
  EXPECT_EQ(VolumeUUID(0, 0), "");
  EXPECT_EQ(VolumeLabel(0, 0), "");
  EXPECT_EQ(BlockDeviceKind(0, 0), BlockKind::kUnknown);
}

}  // namespace
}  // namespace pelora::platform
