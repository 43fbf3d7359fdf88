/*
 * Checks how drives are listed, identified and followed when their letter or mount point changes.
 * The rules for paths, serials and removable disks are tested with plain values in Windows and
 * Posix style. FindCurrentPath combines them: it tries the path as given, looks up the drive's
 * serial in a VolumeMap, and accepts a new path only if the file exists there. DriveProber asks
 * several drives at the same time and must not be held up by one that never answers. The last
 * tests look at the real machine, and then at the system description and a flag file.
 */
#include "foundation/utils/drives.h"

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/utils/sys_info.h"
#include "platform/mounts.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using paths::PathStyle;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;
using ::testing::ElementsAre;

// The 64-bit type is needed before the shift, since 1 << 40 does not fit an int.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

TEST(RemovableRuleTest, Table) {
  struct Case {
    DriveType type;
    uint64_t total;
    bool marker;
    bool removable;
  };
  // A fixed disk counts as removable only with a size above 0 and below 2 TiB and without the
  // marker. For removable, CD-ROM and RAM drives the marker makes no difference to the rows here,
  // and an unknown or remote type stays out even at 1 TiB.
  const std::vector<Case> cases = {
      {DriveType::kFixed, 1 * kTiB, false, true},    // 1 TiB fixed disk without the marker
      {DriveType::kFixed, 3 * kTiB, false, false},   // 3 TiB is not
      {DriveType::kFixed, 2 * kTiB, false, false},   // 2 TiB exactly is not
      {DriveType::kFixed, 1 * kTiB, true, false},    // an internal disk
      {DriveType::kRemovable, 16 * kGiB, true, true},
      {DriveType::kCDROM, 700 << 20, true, true},
      {DriveType::kRAMDisk, kGiB, true, true},
      {DriveType::kRemote, kTiB, false, false},
      {DriveType::kUnknown, kTiB, false, false},
      {DriveType::kNoRootDir, kTiB, false, false},
      {DriveType::kRemovable, 0, false, false},      // size 0 never
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRemovableByRule(c.type, c.total, c.marker), c.removable)
        << static_cast<int>(c.type) << " " << c.total << " " << c.marker;
  }
}

TEST(DrivePathRulesTest, WindowsDriveLetter) {
  // The answer is in upper case with a colon and no slash. Network and relative paths have no
  // letter and give an empty string.
  EXPECT_EQ(GetDriveLetter(R"(c:\Users\a.txt)", PathStyle::kWindows), "C:");
  EXPECT_EQ(GetDriveLetter("E:", PathStyle::kWindows), "E:");
  EXPECT_EQ(GetDriveLetter(R"(\\server\share\a)", PathStyle::kWindows), "");
  EXPECT_EQ(GetDriveLetter("relative\\a", PathStyle::kWindows), "");
  EXPECT_EQ(GetDriveLetter("", PathStyle::kWindows), "");
}

TEST(DrivePathRulesTest, RemapPathWindows) {
  struct Case {
    std::string path, letter, out;
  };
  // The new letter may come in either case, with or without a colon. When it holds no letter, or
  // the path has none to replace, the path comes back unchanged. A bare "E:" gains a backslash,
  // because "F:" alone would mean the current folder on that drive.
  const std::vector<Case> cases = {
      {R"(E:\photos\a.jpg)", "f", R"(F:\photos\a.jpg)"},
      {R"(E:\photos\a.jpg)", "F:", R"(F:\photos\a.jpg)"},
      {"E:", "F", R"(F:\)"},
      {R"(\\server\share\a)", "F", R"(\\server\share\a)"},
      {R"(e:\x)", "g", R"(G:\x)"},
      {R"(E:\x)", "", R"(E:\x)"},
      {R"(E:\x)", ":", R"(E:\x)"},
      {"relative", "F", "relative"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemapPath(c.path, "ABCD1234", c.letter, PathStyle::kWindows), c.out) << c.path << " -> " << c.letter;
  }
}

TEST(DrivePathRulesTest, FindCurrentPathWindows) {
  // This set plays the part of the disk, so Windows paths can be looked up on any system.
  std::set<std::string> present = {R"(C:\here.txt)", R"(G:\photos\a.jpg)", R"(F:\here.txt)"};
  const ExistsFn exists = [&](const std::string& p) { return present.contains(p); };
  const VolumeMap map = {{"ABCD1234", "G:"}, {"11112222", "F:"}};
  // An existing path comes back without the map being consulted.
  EXPECT_EQ(FindCurrentPath(R"(C:\here.txt)", "11112222", &map, PathStyle::kWindows, exists), R"(C:\here.txt)");
  // A missing path whose serial now belongs to G: is found there only when the file exists.
  EXPECT_EQ(FindCurrentPath(R"(E:\photos\a.jpg)", "ABCD1234", &map, PathStyle::kWindows, exists),
            R"(G:\photos\a.jpg)");
  // A candidate on G: that does not exist is dropped and the old path returned. The result alone
  // therefore does not tell a caller that the file was found.
  EXPECT_EQ(FindCurrentPath(R"(E:\photos\b.jpg)", "ABCD1234", &map, PathStyle::kWindows, exists),
            R"(E:\photos\b.jpg)");
  EXPECT_EQ(FindCurrentPath(R"(E:\photos\a.jpg)", "", &map, PathStyle::kWindows, exists), R"(E:\photos\a.jpg)");
  // A null map is allowed and, like an empty or unknown serial, leaves the path as it was.
  EXPECT_EQ(FindCurrentPath(R"(E:\photos\a.jpg)", "ABCD1234", nullptr, PathStyle::kWindows, exists),
            R"(E:\photos\a.jpg)");
  EXPECT_EQ(FindCurrentPath(R"(E:\photos\a.jpg)", "99999999", &map, PathStyle::kWindows, exists),
            R"(E:\photos\a.jpg)");
}

TEST(DrivePathRulesTest, RemapPathPosix) {
  struct Case {
    std::string path, drive, out;
  };
  // The old mount point is not passed in, so it is taken to be a sibling of the new one:
  // /media/ann/USB1 has the parent /media/ann, and the next part of the path, USB, is replaced by
  // USB1. For /backup the parent is the root, so /data/a.jpg becomes /backup/a.jpg.
  const std::vector<Case> cases = {
      {"/media/ann/USB/photos/a.jpg", "/media/ann/USB1", "/media/ann/USB1/photos/a.jpg"},
      {"/media/ann/USB", "/media/ann/USB1", "/media/ann/USB1"},
      {"/media/ann/USB1/a.jpg", "/media/ann/USB1", "/media/ann/USB1/a.jpg"},  // already there
      {"/mnt/backup/a.jpg", "/media/ann/USB1", "/mnt/backup/a.jpg"},          // not a sibling
      {"/media/ann/USB/a.jpg", "/", "/media/ann/USB/a.jpg"},
      {"relative/a.jpg", "/media/ann/USB1", "relative/a.jpg"},
      {"/media/ann/USB/a.jpg", "relative", "/media/ann/USB/a.jpg"},
      {"/data/a.jpg", "/backup", "/backup/a.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemapPath(c.path, "ABCD1234", c.drive, PathStyle::kPosix), c.out) << c.path << " -> " << c.drive;
  }
}

TEST(DrivePathRulesTest, FindCurrentPathPosixOnDisk) {
  TempDir dir;
  // No exists function is passed in this test, so the files have to be on the real disk.
  const std::string media = (dir / "media" / "ann").string();
  WriteFile(fs::path(media) / "USB1" / "photos" / "a.jpg", "jpeg");
  WriteFile(dir / "elsewhere.txt", "x");
  const VolumeMap map = {{"ABCD1234", media + "/USB1"}};
  // The sibling of the new mount point.
  EXPECT_EQ(FindCurrentPath(media + "/USB/photos/a.jpg", "ABCD1234", &map, PathStyle::kPosix),
            media + "/USB1/photos/a.jpg");
  // Mounted somewhere else before: the remainder of the path is looked up under the new mount.
  EXPECT_EQ(FindCurrentPath("/mnt/backup/photos/a.jpg", "ABCD1234", &map, PathStyle::kPosix),
            media + "/USB1/photos/a.jpg");
  // A remainder is accepted only when it names an existing file, so for none.jpg the old path is
  // kept.
  EXPECT_EQ(FindCurrentPath("/mnt/backup/photos/none.jpg", "ABCD1234", &map, PathStyle::kPosix),
            "/mnt/backup/photos/none.jpg");
  const std::string existing = (dir / "elsewhere.txt").string();
  // The path still exists, so the serial's entry in the map plays no part.
  EXPECT_EQ(FindCurrentPath(existing, "ABCD1234", &map, PathStyle::kPosix), existing);
}

TEST(VolumeSerialTest, Forms) {
  // The serial is the first eight hex digits without dashes, in upper case: 0123456789ABCDEF gives
  // 01234567. Fewer than eight digits, as in 12-34, or other letters give an empty serial.
  EXPECT_EQ(SerialFromUUID("1b6f2c8e-0d1c-4b5a-9f3e-123456789abc"), "1B6F2C8E");
  EXPECT_EQ(SerialFromUUID("abcd-1234"), "ABCD1234");
  EXPECT_EQ(SerialFromUUID("0123456789ABCDEF"), "01234567");
  EXPECT_EQ(SerialFromUUID("12-34"), "");
  EXPECT_EQ(SerialFromUUID("not-a-uuid"), "");
  EXPECT_EQ(SerialFromUUID(""), "");
  EXPECT_EQ(FormatVolumeSerial(0), "00000000");
  // Padded with zeros to eight digits, the same form as the serials cut from a UUID.
  EXPECT_EQ(FormatVolumeSerial(0xabc), "00000ABC");
  EXPECT_EQ(FormatVolumeSerial(0xDEADBEEF), "DEADBEEF");

  const std::vector<DriveInfo> drives = {
      {"/", "AAAA0001", "", "ext4", false, true},
      {"/media/a", "BBBB0002", "", "vfat", true, true},
      {"/media/b", "BBBB0002", "", "vfat", true, true},  // one serial twice: the later wins
      {"/media/c", "", "", "vfat", true, true},
      {"/media/d", "CCCC0003", "", "vfat", true, false},
  };
  // /media/c has no serial and /media/d is not ready, so neither gets an entry.
  EXPECT_EQ(VolumeMapOf(drives), (VolumeMap{{"AAAA0001", "/"}, {"BBBB0002", "/media/b"}}));
}

DriveInfo Ready(const std::string& drive) {
  // The serial is made from the length of the name, "/" giving 00000001 and "/data" 00000005, so
  // the same call rebuilds the expected value.
  return DriveInfo{drive, "0000000" + std::to_string(drive.size()), "", "ext4", false, true};
}

TEST(DriveProberTest, HungProbeIsLeftBehindAndNotStartedTwice) {
  // Time moves only through Advance, so the 5-second bound is tested without waiting for it.
  ManualClock clock;
  Executor executor(8, 64);
  std::latch release(1);
  // Probes run on several threads and all count their calls in the map.
  std::mutex mu;
  std::map<std::string, int> calls;
  auto probe = [&](const std::string& drive) -> std::optional<DriveInfo> {
    {
      // The lock ends with this block. Held any longer, the hung probe would keep it while waiting
      // and block the other probes.
      std::lock_guard lk(mu);
      ++calls[drive];
    }
    if (drive == "/hung") release.wait();  // never returns until the test lets it
    if (drive == "/none") return std::nullopt;
    DriveInfo d = Ready(drive);
    if (drive == "/notready") d.IsReady = false;
    return d;
  };
  DriveProber prober(probe, {.bound = std::chrono::seconds(5), .clock = &clock, .executor = &executor});
  const std::vector<std::string> drives = {"/", "/hung", "/data", "/none", "/notready"};

  // ProbeAll blocks until its round is over, so it runs on another thread while this one moves the
  // clock.
  auto first = std::async(std::launch::async, [&] { return prober.ProbeAll(drives); });
  // The bound must be armed before the clock moves, or the advance would come too early to count.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Only the hung probe is left running.
  for (int i = 0; i < 500 && prober.Running() != std::vector<std::string>{"/hung"}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The other four drives have answered by now, so only the hung one can hold up the scan.
  ASSERT_EQ(prober.Running(), std::vector<std::string>{"/hung"});
  // At 4999 ms the scan must still be waiting, and the one millisecond added below completes the 5
  // seconds.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Drives keep the order in which they were asked for. The hung, absent and unready ones are left
  // out.
  EXPECT_EQ(first.get(), (std::vector<DriveInfo>{Ready("/"), Ready("/data")}));

  // The next scan starts no second probe for the hung drive and answers without waiting for it.
  auto second = std::async(std::launch::async, [&] { return prober.ProbeAll(drives); });
  // The clock is not advanced for this scan, so its return shows that it does not sit out the
  // bound again.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), (std::vector<DriveInfo>{Ready("/"), Ready("/data")}));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls["/hung"], 1);
    EXPECT_EQ(calls["/"], 2);
  }

  // Once the hung probe returns, the drive is probed again and listed.
  release.count_down();
  // Allows about 1 second for the released probe to return and leave the running list.
  for (int i = 0; i < 500 && !prober.Running().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(prober.Running().empty());
  EXPECT_EQ(prober.ProbeAll(drives), (std::vector<DriveInfo>{Ready("/"), Ready("/hung"), Ready("/data")}));
  // Taken only after ProbeAll, because the probes lock the same mutex.
  std::lock_guard lk(mu);
  // One call in the first scan, none in the second and one in the third.
  EXPECT_EQ(calls["/hung"], 2);
}

// A round ends as soon as every probe has answered; a drive whose probe answered must be free to be
// probed by the very next round, or a caller asking twice in a row loses it.
TEST(DriveProberTest, BackToBackRoundsEachListEveryDrive) {
  DriveProber prober([](const std::string& drive) -> std::optional<DriveInfo> { return Ready(drive); });
  const std::vector<std::string> drives = {"/", "/data"};
  // Such a race shows up only now and then, hence 2000 rounds. The assertion stops at the first
  // round that loses a drive.
  for (int round = 0; round < 2000; ++round) {
    ASSERT_EQ(prober.ProbeAll(drives), (std::vector<DriveInfo>{Ready("/"), Ready("/data")})) << "round " << round;
  }
}

TEST(DrivesOnThisMachineTest, ListsTheLocalFileSystems) {
  auto table = platform::ReadMountTable();
  ASSERT_TRUE(table);
  const std::vector<DriveInfo> drives = GetAllDrives();
  std::vector<std::string> listed;
  for (const DriveInfo& d : drives) {
    listed.push_back(d.Letter);
    EXPECT_TRUE(d.IsReady) << d.Letter;
  }
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const platform::MountEntry& m : platform::LocalMounts(*table)) {
    // Checked in one direction: each local mount must be listed, while further entries would not
    // fail here.
    EXPECT_NE(std::find(listed.begin(), listed.end(), m.mount_point), listed.end()) << m.mount_point;
  }
  EXPECT_EQ(GetDriveLetter("relative/path"), "");
  EXPECT_EQ(GetDriveLetter("/proc/self/status"), "");  // proc is no drive
  // A path without a drive counts as ready, so a caller that asks this first does not turn
  // relative paths away.
  EXPECT_TRUE(IsDriveReady("relative/path"));
  EXPECT_FALSE(IsRemovableDrive("relative/path"));
  EXPECT_EQ(GetVolumeSerial("relative/path"), "");
  // A Windows letter gives no answer at all here, while an absolute path that is no mount point
  // gives an entry that is not ready.
  EXPECT_EQ(GetDriveInfo("C:"), std::nullopt);
  const std::optional<DriveInfo> not_a_mount = GetDriveInfo("/nonexistent-folder-for-test");
  ASSERT_TRUE(not_a_mount);
  EXPECT_EQ(not_a_mount->Letter, "/nonexistent-folder-for-test");
  EXPECT_FALSE(not_a_mount->IsReady);

  const int root = platform::FindMountOf("/", *table);
  // The result is an index into the table, so a negative one has to be ruled out before it is
  // used.
  ASSERT_GE(root, 0);
  if (!platform::IsLocalFileSystemType((*table)[root].fs_type)) {
    // Skipping leaves the test at this point, but the checks above have already run and still
    // count.
    GTEST_SKIP() << "the root file system here is " << (*table)[root].fs_type << ", not a local disk";
  }
  // The root file system is a drive with a serial.
  auto it = std::find_if(drives.begin(), drives.end(), [](const DriveInfo& d) { return d.Letter == "/"; });
  // An assertion, because the iterator is dereferenced below.
  ASSERT_NE(it, drives.end());
  EXPECT_EQ(it->VolumeSerial.size(), 8u);
  EXPECT_EQ(it->VolumeSerial.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(it->FileSystem, (*table)[root].fs_type);
  // /usr may be a file system of its own, so the comparison holds only where /usr/bin lies on the
  // root drive.
  if (GetDriveLetter("/usr/bin") == "/") {
    EXPECT_EQ(GetVolumeSerial("/usr/bin"), it->VolumeSerial);
    EXPECT_EQ(GetVolumeToDriveMap().at(it->VolumeSerial), "/");
    EXPECT_TRUE(IsDriveReady("/usr/bin"));
    EXPECT_EQ(IsRemovableDrive("/usr/bin"), it->IsRemovable);
  }
  std::printf("drive / serial %s fs %s removable %d\n", it->VolumeSerial.c_str(), it->FileSystem.c_str(),
              it->IsRemovable);
}

TEST(SysInfoTest, DescriptionAndSmartAppControl) {
  const SysInfo info = CollectSysInfo();
  EXPECT_FALSE(info.OS.empty());
  EXPECT_FALSE(info.OSVersion.empty());
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#endif
  EXPECT_TRUE(info.Runtime.starts_with("gcc ")) << info.Runtime;
  EXPECT_FALSE(info.Timezone.empty());
  EXPECT_EQ(info.InstallType, "portable");

  EXPECT_EQ(GetSmartAppControlState(), kSACOff);
  // The error is judged by its text, without regard to case, so it can be tested where the policy
  // does not exist. Either a known phrase or an error number is enough, also below a wrapper.
  EXPECT_TRUE(IsSACBlockError(Error::New("start plugin: An APP CONTROL policy has blocked this file")));
  EXPECT_TRUE(IsSACBlockError(Error::New("fork/exec x.exe: 0x800700E1")));
  EXPECT_TRUE(IsSACBlockError(Error::New("启动失败：智能应用控制已阻止")));
  EXPECT_TRUE(IsSACBlockError(Wrap(Error::New("This app has been blocked for your protection"), "start")));
  EXPECT_FALSE(IsSACBlockError(Error::New("file not found")));
  // A Status that holds success is no block, while a failed one is judged by its text.
  EXPECT_FALSE(IsSACBlockError(Status(Ok())));
  EXPECT_TRUE(IsSACBlockError(Status(Fail("0xC0000490"))));
}

TEST(SysInfoTest, WarnedFlagFile) {
  EXPECT_EQ(SACWarnedFlagPath(""), "");
  // Separators at the end are removed before the name is added, so "/data//" gives a single slash.
  // In Windows style both kinds are removed, but those inside the path stay as they are.
  EXPECT_EQ(SACWarnedFlagPath(R"(C:\data\)", PathStyle::kWindows), R"(C:\data\sac_warned.flag)");
  EXPECT_EQ(SACWarnedFlagPath("C:/data/", PathStyle::kWindows), R"(C:/data\sac_warned.flag)");
  EXPECT_EQ(SACWarnedFlagPath("/data//"), "/data/sac_warned.flag");

  TempDir dir;
  EXPECT_FALSE(SACWarnedBefore(dir.str()));
  // Written with a slash at the end and looked up without one, so both forms must lead to the same
  // file.
  MarkSACWarned(dir.str() + "/");
  EXPECT_TRUE(SACWarnedBefore(dir.str()));
  EXPECT_EQ(ReadFile(dir / "sac_warned.flag"), "smart app control warning shown");
  // The text has 31 characters, so this size shows that no line feed was added.
  EXPECT_EQ(ReadFile(dir / "sac_warned.flag").size(), 31u);
  MarkSACWarned((dir / "missing" / "folder").string());  // ignored
  // Missing folders are not created and the failed write is silent, so the warning still counts as
  // not shown.
  EXPECT_FALSE(SACWarnedBefore((dir / "missing" / "folder").string()));
  EXPECT_FALSE(SACWarnedBefore(""));
}

}  // namespace
}  // namespace pelora::foundation
