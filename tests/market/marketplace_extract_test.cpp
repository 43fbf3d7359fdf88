/*
 * Checks that plugin archives are unpacked within fixed limits and that an installed plugin is
 * replaced without losing the old copy. The extraction tests build a zip, patch its declared sizes
 * where needed, call `extractPlugin` and compare the error text with what is on disk. The swap
 * tests run `PluginSwapper` on a disk that fails chosen renames or copies, while `DriveClock`
 * moves a manual clock so that the pauses between retries take no real time. Failures have to be
 * set up before the swap starts and pauses read after it ends. The last test covers install
 * warnings and their expiry on the same kind of clock.
 */
#include "market/marketplace_extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/zip_handles.h"
#include "market/local_import.h"
#include "market/marketplace_client.h"
#include "market_fixture.h"
#include "zip_fixture.h"

namespace pelora::market {
namespace {

namespace fs = std::filesystem;
using testing::LogText;
using testing::PatchDeclaredSize;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteZip;
using testing::ZipEntry;

// The per-entry cap, 512 * 1024 * 1024. Four of them make 2147483648, the cap on the total, so the
// boundary cases below can be written as sums of this value. It fits the 32-bit size field that
// the tests patch.
constexpr uint32_t kMiB512 = 536870912;

// Real disk operations, with chosen calls failing: `fail_renames_to(suffix, n)` makes the next n
// renames whose destination ends with `suffix` fail; every rename's time on the clock is recorded.
class FlakyDisk : public PluginDiskOps {
 public:
  explicit FlakyDisk(Clock& clock) : clock_(clock) {}
  // The first entry whose suffix matches and has failures left uses one up and fails the call
  // before the disk is touched. Once its count is 0 the entry is passed over and the real rename
  // runs. With a count of 12, calls 1 to 12 fail and call 13 goes through.
  Status Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lk(mu_);
    for (auto& [suffix, left] : rename_failures_) {
      if (to.ends_with(suffix) && left > 0) {
        --left;
        // Only the failed attempts are timed, so a rename that succeeds afterwards adds no pause
        // to `pausesMs`.
        attempts_[suffix].push_back(clock_.Monotonic());
        return Failf("rename {} {}: device or resource busy", from, to);
      }
    }
    return PluginDiskOps::Rename(from, to);
  }
  // Unlike the counted rename failures, this switch stays on, so each later copy on this disk
  // fails.
  Status CopyFile(const std::string& from, const std::string& to, mode_t mode) override {
    if (fail_copies_) return Failf("open {}: permission denied", to);
    return PluginDiskOps::CopyFile(from, to, mode);
  }
  void failRenamesTo(const std::string& suffix, int n) { rename_failures_.push_back({suffix, n}); }
  void failCopies() { fail_copies_ = true; }
  // The pauses between the recorded failed attempts of renames to `suffix`, in milliseconds.
  std::vector<int64_t> pausesMs(const std::string& suffix) {
    std::vector<int64_t> out;
    auto& a = attempts_[suffix];
    // Starts at 1 because a pause lies between two attempts: 12 failures give 11 pauses, and one
    // failure or none gives an empty list.
    for (size_t i = 1; i < a.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(a[i] - a[i - 1]).count());
    }
    return out;
  }

 private:
  Clock& clock_;
  // Taken by Rename. The setup and reading methods do not take it, so they must run while no swap
  // is in progress.
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> rename_failures_;
  std::map<std::string, std::vector<MonoTime>> attempts_;
  std::atomic<bool> fail_copies_{false};
};

// Runs `fn` on a thread while moving the manual clock on whenever the thread waits on it.
template <class F>
auto DriveClock(ManualClock& clock, F fn) {
  using R = decltype(fn());
  // An optional lets the result be built on the thread without R needing a default constructor. It
  // is read after the join.
  std::optional<R> out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out.emplace(fn());
    done = true;
  });
  while (!done) {
    // The clock moves only while something waits on it; otherwise the time between a wake-up and
    // the next attempt would be added to the recorded pauses. The pauses tested here are multiples
    // of 100 ms, so they come out exact: 500 ms takes five steps. With nothing waiting, a short
    // real sleep lets the thread work.
    if (clock.PendingTimers() > 0) clock.Advance(std::chrono::milliseconds(100));
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.join();
  return std::move(*out);
}

// Looks at the path itself without following links, so a dangling link left on disk counts as
// existing.
bool Exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

mode_t Mode(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a setuid bit
  // that survived extraction would show as 04755 and not pass for 0755.
  return st.st_mode & 07777;
}

class ExtractTest : public ::testing::Test {
 protected:
  std::string Zip(const std::vector<ZipEntry>& entries, const std::string& name = "p.zip") {
    std::string p = (tmp_ / name).string();
    WriteZip(p, entries);
    return p;
  }
  std::string log() { return LogText(tmp_ / "logs"); }

  // The order of these members matters: the logger writes into `tmp_`, and `disk_` keeps a
  // reference to `clock_`, so each has to be declared after what it uses.
  TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  ManualClock clock_;
  FlakyDisk disk_{clock_};
};

// The caps are checked on declared sizes before anything is written: exactly the cap passes.
TEST_F(ExtractTest, DeclaredSizesAreCappedBeforeWriting) {
  struct Case {
    std::vector<uint32_t> declared;  // patched sizes of entries b0, b1, ...
    std::string error;               // "" when the pre-scan must pass
  };
  // The totals include the 5 bytes of "a.txt". Three full entries plus one of the cap less 5 come
  // to exactly 2147483648 and pass; less 4 gives 2147483649 and is refused. No entry in that last
  // case breaks the per-entry cap, so the total alone decides.
  const std::vector<Case> cases = {
      {{kMiB512}, ""},
      {{kMiB512 + 1}, "zip 内文件 b0 声明大小 536870913 字节超过单文件上限 536870912 字节，拒绝解压"},
      // "a.txt" adds its 5 bytes to the total.
      {{kMiB512, kMiB512, kMiB512, kMiB512 - 5}, ""},
      {{kMiB512, kMiB512, kMiB512, kMiB512 - 4},
       "zip 包解压总大小 2147483649 字节超过上限 2147483648 字节，疑似 zip bomb，拒绝解压"},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    std::vector<ZipEntry> entries = {{"a.txt", "first"}};
    for (size_t i = 0; i < cases[c].declared.size(); ++i) entries.push_back({"b" + std::to_string(i), "x"});
    std::string zip = Zip(entries, "caps" + std::to_string(c) + ".zip");
    // The entries really hold one byte each. Patching the finished zip tests huge declared sizes
    // without writing gigabytes.
    for (size_t i = 0; i < cases[c].declared.size(); ++i) PatchDeclaredSize(zip, "b" + std::to_string(i), cases[c].declared[i]);
    fs::path dest = tmp_ / ("out" + std::to_string(c));
    auto st = extractPlugin(zip, dest.string(), logger_.get());
    if (cases[c].error.empty()) {
      // Past the pre-scan the first entry is written; the reader may then object to the patched size.
      EXPECT_EQ(ReadFile(dest / "a.txt"), "first") << c;
      if (!st) {
        EXPECT_TRUE(st.error().Text().starts_with("解压文件 b0 失败: ")) << st.error().Text();
      }
    } else {
      ASSERT_FALSE(st) << c;
      EXPECT_EQ(st.error().Text(), cases[c].error);
      EXPECT_FALSE(Exists(dest)) << c;
    }
  }
}

// Content that outgrows its declared size stops at the cap while writing, per entry and in all.
TEST_F(ExtractTest, WrittenBytesAreCappedWhateverWasDeclared) {
  ExtractLimits small{.max_entry_size = 1000, .max_total_size = 1500, .max_entries = 100000};
  std::string one = Zip({{"big.bin", std::string(5000, 'b')}}, "one.zip");
  // Declaring 10 of the 5000 bytes gets the entry past the pre-scan, so the limit has to act
  // during writing.
  PatchDeclaredSize(one, "big.bin", 10);
  auto st = extractPlugin(one, (tmp_ / "one").string(), logger_.get(), small);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  // Two errors are accepted because the zip reader may object to the false size before the cap is
  // reached. In both cases at most 1000 bytes may be on disk.
  EXPECT_TRUE(text == "解压文件 big.bin 超过单文件上限 1000 字节" || text.starts_with("解压文件 big.bin 失败: ")) << text;
  EXPECT_LE(fs::file_size(tmp_ / "one" / "big.bin"), 1000u);

  // Each entry stays under the per-entry cap of 1000, and the declared total is 2. Only counting
  // the written bytes, 900 + 900 = 1800, shows that 1500 is exceeded.
  std::string all = Zip({{"a", std::string(900, 'a')}, {"b", std::string(900, 'b')}}, "all.zip");
  PatchDeclaredSize(all, "a", 1);
  PatchDeclaredSize(all, "b", 1);
  st = extractPlugin(all, (tmp_ / "all").string(), logger_.get(), small);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text() == "zip 包解压总大小 1800 字节超过上限 1500 字节，疑似 zip bomb，拒绝解压" ||
              st.error().Text().starts_with("解压文件 a 失败: "))
      << st.error().Text();
}

TEST_F(ExtractTest, BackslashesAndFoldersAreKeptInside) {
  // The destination sits in a box of its own, so the listing of the whole box below would also
  // show a file that landed beside it.
  fs::create_directories(tmp_ / "box");
  std::string zip = Zip({
      {"plugin.json", "{}"},
      {"sub\\inner.txt", "inner"},
      {"docs/", "", 040755, true},
  });
  const fs::path dest = tmp_ / "box" / "dest";
  ASSERT_TRUE(extractPlugin(zip, dest.string(), logger_.get()));
  EXPECT_EQ(ReadFile(dest / "plugin.json"), "{}");
  EXPECT_EQ(ReadFile(dest / "sub" / "inner.txt"), "inner");
  EXPECT_TRUE(fs::is_directory(dest / "docs"));
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(tmp_ / "box")) names.push_back(fs::relative(e.path(), tmp_ / "box").string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dest", "dest/docs", "dest/plugin.json", "dest/sub", "dest/sub/inner.txt"}));
}

// One entry that climbs out, is absolute, names a drive, is a link or a device: the package was made
// to do harm, and none of it reaches the disk, whatever comes before or after that entry.
TEST_F(ExtractTest, APackageWithAnEscapingNameALinkOrADeviceIsRefusedWhole) {
  struct Case {
    ZipEntry bad;
  };
  // The names climb out with either kind of slash, directly or from a subfolder, or are absolute
  // or start with a drive. The last two are harmless by name and are told by their mode: 0120777
  // is a symbolic link, with its target as content, and 0020644 a character device.
  const std::vector<Case> cases = {
      {{"../x", "up"}},           {{"..\\x", "up"}},       {{"/etc/x", "abs"}},
      {{"C:/x", "drive"}},        {{"a/../../x", "climb"}}, {{"link", "/etc/passwd", 0120777}},
      {{"dev", "", 0020644}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad.name);
    const fs::path box = tmp_ / ("box" + std::to_string(n++));
    fs::create_directories(box);
    // The bad entry stands between two good ones. Since `dest` must not exist afterwards, the
    // entries have to be checked before the first of them is written.
    std::string zip = Zip({{"plugin.json", "{}"}, c.bad, {"later.txt", "later"}}, "case" + std::to_string(n) + ".zip");
    const fs::path dest = box / "dest";
    auto st = extractPlugin(zip, dest.string(), logger_.get());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "zip 包含可疑条目 " + c.bad.name + "，拒绝解压");
    EXPECT_FALSE(Exists(dest));
    // `../x` and `a/../../x`, taken from `dest`, would both land in the box; the folder above it
    // is looked at as well.
    EXPECT_FALSE(Exists(box / "x"));
    EXPECT_FALSE(Exists(tmp_ / "x"));
    EXPECT_NE(log().find("[Marketplace] 可疑路径，拒绝整个插件包: " + c.bad.name), std::string::npos);
  }
}

TEST_F(ExtractTest, ModesKeepOnlyTheExecuteBit) {
  // The result is one of two modes: 0755 if the entry could be executed, else 0644. Setuid goes
  // (04777 becomes 0755), so does write access for others (0666 becomes 0644), and an entry stored
  // with mode 0 becomes readable.
  std::string zip = Zip({{"suid", "s", 0104777}, {"none", "n", 0}, {"exec", "e", 0100700}, {"plain", "p", 0100666}});
  const fs::path dest = tmp_ / "m";
  ASSERT_TRUE(extractPlugin(zip, dest.string(), logger_.get()));
  EXPECT_EQ(Mode(dest / "suid"), 0755u);
  EXPECT_EQ(Mode(dest / "none"), 0644u);
  EXPECT_EQ(Mode(dest / "exec"), 0755u);
  EXPECT_EQ(Mode(dest / "plain"), 0644u);
}

TEST_F(ExtractTest, TooManyEntriesAreRefusedBeforeWriting) {
  testing::WriteManyEntryZip((tmp_ / "many.zip").string(), 100001);
  auto st = extractPlugin((tmp_ / "many.zip").string(), (tmp_ / "many").string(), logger_.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "zip 包条目数 100001 超过上限 100000，拒绝解压");
  EXPECT_FALSE(Exists(tmp_ / "many"));
  // The same layout within the limit is read and extracted.
  testing::WriteManyEntryZip((tmp_ / "few.zip").string(), 3);
  ASSERT_TRUE(extractPlugin((tmp_ / "few.zip").string(), (tmp_ / "few").string(), logger_.get()));
  EXPECT_EQ(testing::FileNames(tmp_ / "few").size(), 3u);
}

TEST_F(ExtractTest, DamagedArchiveAndNestedManifest) {
  WriteFile(tmp_ / "bad.zip", "not a zip");
  auto bad = extractPlugin((tmp_ / "bad.zip").string(), (tmp_ / "bad").string(), logger_.get());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("打开 zip 文件失败: "));

  fs::create_directories(tmp_ / "plugins");
  PluginSwapper swapper(disk_, clock_, logger_.get());
  // The manifest exists, but one folder down, and it does not count there. The plugins folder must
  // end up empty, so the staged copy is removed along with the refusal.
  std::string nested = Zip({{"inner/plugin.json", "{}"}, {"a.txt", "a"}});
  auto r = swapper.extractPluginAtomicWithRecoverResult(nested, (tmp_ / "plugins" / "p").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "解压后缺少 plugin.json，安装拒绝");
  EXPECT_TRUE(fs::is_empty(tmp_ / "plugins"));
}

// The pipeline reads the manifest and then extracts from one open archive: the tree, the modes and
// the refusals are those of an extraction by path, the archive stays usable after each, and an
// archive that cannot be opened fails the swap the way a path does.
TEST_F(ExtractTest, AnOpenArchiveExtractsLikeItsPath) {
  for (const ZipEntry& bad : {ZipEntry{"../x", "up"}, ZipEntry{"link", "/etc/passwd", 0120777}}) {
    std::string evil = Zip({{"plugin.json", R"({"id":"p","version":"2"})"}, bad}, "evil.zip");
    ZipArchive opened;
    // Reading the manifest succeeds although the archive holds a bad entry; refusing the package
    // is left to the extraction that follows.
    ASSERT_TRUE(readLocalZipManifest(evil, opened));
    auto st = extractPlugin(evil, opened.za, (tmp_ / "evil").string(), logger_.get());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "zip 包含可疑条目 " + bad.name + "，拒绝解压");
    EXPECT_FALSE(Exists(tmp_ / "evil"));
  }
  std::string zip = Zip({
      {"plugin.json", R"({"id":"p","version":"2"})"},
      {"bin/tool", "v2", 0100755},
      {"资源/a.txt", "a"},
  });
  ZipArchive archive;
  auto m = readLocalZipManifest(zip, archive);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "p");
  ASSERT_NE(archive.za, nullptr);

  ASSERT_TRUE(extractPlugin(zip, (tmp_ / "by_path").string(), logger_.get()));
  ASSERT_TRUE(extractPlugin(zip, archive.za, (tmp_ / "opened").string(), logger_.get()));
  // Gives one sorted line per path with mode and content, so two trees compare equal only if all
  // three agree. Sorting is needed because directory iteration has no fixed order.
  auto tree = [](const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      const fs::path rel = fs::relative(e.path(), root);
      out.push_back(fmt::format("{} {:o} {}", rel.string(), Mode(e.path()),
                                e.is_regular_file() ? ReadFile(e.path()) : std::string("-")));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(tree(tmp_ / "opened"), tree(tmp_ / "by_path"));
  EXPECT_EQ(tree(tmp_ / "opened").size(), 5u);  // plugin.json, bin, bin/tool, 资源, 资源/a.txt

  fs::create_directories(tmp_ / "plugins");
  PluginSwapper swapper(disk_, clock_, logger_.get());
  auto swapped = swapper.extractPluginAtomicWithRecoverResult(zip, (tmp_ / "plugins" / "p").string(), {}, archive.za);
  ASSERT_TRUE(swapped) << swapped.error().Text();
  EXPECT_EQ(tree(tmp_ / "plugins" / "p"), tree(tmp_ / "by_path"));

  WriteFile(tmp_ / "bad.zip", "not a zip");
  ZipArchive bad;
  auto none = readLocalZipManifest((tmp_ / "bad.zip").string(), bad);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("无法读取 zip 文件（文件可能已损坏）: "));
  EXPECT_EQ(bad.za, nullptr);
  // The failed open left `bad.za` null. Passing it on must end in the same open error as a plain
  // path.
  auto failed = swapper.extractPluginAtomicWithRecoverResult((tmp_ / "bad.zip").string(),
                                                             (tmp_ / "plugins" / "q").string(), {}, bad.za);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("解压到临时目录失败: 打开 zip 文件失败: ")) << failed.error().Text();
  EXPECT_FALSE(Exists(tmp_ / "plugins" / "q.tmp"));
}

// Puts version 2 of plugin `p` in a zip and works in `plugins_`, where the staged copy `p.tmp` and
// the backup `p.bak` appear next to the target.
class SwapTest : public ExtractTest {
 protected:
  void SetUp() override {
    fs::create_directories(plugins_);
    new_zip_ = Zip({{"plugin.json", R"({"id":"p","version":"2"})"}, {"bin/tool", "v2", 0100755}}, "new.zip");
  }
  // `old_extra.txt` is not in the new zip. It tells the outcomes apart: gone from the target after
  // a real swap, still there after an in-place overwrite or a restored backup.
  void InstallOld() {
    fs::create_directories(target_ / "bin");
    WriteFile(target_ / "plugin.json", R"({"id":"p","version":"1"})");
    WriteFile(target_ / "bin" / "tool", "v1");
    WriteFile(target_ / "old_extra.txt", "old");
  }
  // Runs through DriveClock because a failing rename makes the swapper wait on the manual clock,
  // which nothing else would move.
  Result<std::string> Swap() {
    PluginSwapper swapper(disk_, clock_, logger_.get());
    return DriveClock(clock_, [&] { return swapper.extractPluginAtomicWithRecoverResult(new_zip_, target_.string()); });
  }

  fs::path plugins_ = tmp_ / "plugins";
  fs::path target_ = plugins_ / "p";
  std::string new_zip_;
};

TEST_F(SwapTest, FirstInstallAndUpgradeKeepTheOldCopyAsBackup) {
  auto first = Swap();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "");
  EXPECT_EQ(ReadFile(target_ / "bin" / "tool"), "v2");
  EXPECT_EQ(Mode(target_ / "bin" / "tool"), 0755u);
  EXPECT_FALSE(Exists(plugins_ / "p.bak"));
  EXPECT_FALSE(Exists(plugins_ / "p.tmp"));

  fs::remove_all(target_);
  InstallOld();
  auto up = Swap();
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(ReadFile(target_ / "bin" / "tool"), "v2");
  EXPECT_FALSE(Exists(target_ / "old_extra.txt"));
  EXPECT_EQ(ReadFile(plugins_ / "p.bak" / "old_extra.txt"), "old");
}

TEST_F(SwapTest, ABackupThatCannotBeMadeEndsInAnInPlaceOverwrite) {
  InstallOld();
  disk_.failRenamesTo("p.bak", 12);
  auto r = Swap();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, kInPlaceOverwriteWarning);
  // Twelve attempts have eleven pauses. They double from 200 ms and stop at 2000, where the next
  // doubling would give 3200; together that is 17 seconds on the clock.
  EXPECT_EQ(disk_.pausesMs("p.bak"),
            (std::vector<int64_t>{200, 400, 800, 1600, 2000, 2000, 2000, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(ReadFile(target_ / "bin" / "tool"), "v2");
  EXPECT_EQ(ReadFile(target_ / "old_extra.txt"), "old");
  EXPECT_FALSE(Exists(plugins_ / "p.tmp"));
  EXPECT_FALSE(Exists(plugins_ / "p.bak"));
  EXPECT_NE(log().find("[Marketplace] Backup rename failed after 12 retries"), std::string::npos);
}

TEST_F(SwapTest, AnInPlaceOverwriteThatFailsAborts) {
  InstallOld();
  disk_.failRenamesTo("p.bak", 12);
  disk_.failCopies();
  auto r = Swap();
  ASSERT_FALSE(r);
  // The error reported is that of the backup rename, the first cause, not that of the copy which
  // failed after it. The old files must still be in place.
  EXPECT_TRUE(r.error().Text().starts_with("备份旧版本失败: rename "));
  EXPECT_TRUE(r.error().Text().ends_with("请稍候重试，若仍失败请重启主程序后再导入）"));
  EXPECT_FALSE(Exists(plugins_ / "p.tmp"));
  EXPECT_EQ(ReadFile(target_ / "plugin.json"), R"({"id":"p","version":"1"})");
}

TEST_F(SwapTest, AStagedCopyThatCannotBeRenamedIsCopiedOrTheBackupReturns) {
  InstallOld();
  // The slash keeps the count to renames onto the target itself, so making `p.bak` is not
  // affected. Fifteen failures use up the attempts, 14 pauses of 500 ms apart, and the staged
  // files are then copied without a warning.
  disk_.failRenamesTo("/p", 15);
  auto copied = Swap();
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(*copied, "");
  EXPECT_EQ(disk_.pausesMs("/p"), std::vector<int64_t>(14, 500));
  EXPECT_EQ(ReadFile(target_ / "bin" / "tool"), "v2");
  EXPECT_FALSE(Exists(plugins_ / "p.tmp"));
  EXPECT_NE(log().find("[Marketplace] Atomic rename failed"), std::string::npos);

  // Again, with the copy failing too: the previous copy comes back.
  fs::remove_all(target_);
  fs::remove_all(plugins_ / "p.bak");
  InstallOld();
  // A new disk starts with fresh counts, so the first swap's attempts do not mix in. Its fifteen
  // failures are used up by the retries, which leaves a later rename onto the target free to
  // succeed and bring the backup back.
  FlakyDisk disk2(clock_);
  disk2.failRenamesTo("/p", 15);
  disk2.failCopies();
  PluginSwapper swapper(disk2, clock_, logger_.get());
  auto failed = DriveClock(clock_, [&] { return swapper.extractPluginAtomicWithRecoverResult(new_zip_, target_.string()); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("原子替换失败: rename "));
  EXPECT_EQ(ReadFile(target_ / "bin" / "tool"), "v1");
  EXPECT_EQ(ReadFile(target_ / "old_extra.txt"), "old");
  EXPECT_FALSE(Exists(plugins_ / "p.bak"));
  EXPECT_FALSE(Exists(plugins_ / "p.tmp"));
}

// A leftover backup may hold the only copy of the user's data: it is archived, not deleted.
TEST_F(SwapTest, ALeftoverBackupIsArchivedIntoTheTrash) {
  InstallOld();
  // The leftover must end up under `_trash` with its content, because this swap needs the name
  // `p.bak` for its own backup, which is checked last.
  fs::create_directories(plugins_ / "p.bak" / "model");
  WriteFile(plugins_ / "p.bak" / "model" / "weights.bin", "precious");
  auto r = Swap();
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> trash = testing::FileNames(plugins_ / "_trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(trash[0].starts_with("p_") && trash[0].ends_with(".bak")) << trash[0];
  EXPECT_EQ(ReadFile(plugins_ / "_trash" / trash[0] / "model" / "weights.bin"), "precious");
  EXPECT_EQ(ReadFile(plugins_ / "p.bak" / "old_extra.txt"), "old");
}

// The client's two entry points: the same extraction and swap with the client's logger.
TEST_F(SwapTest, TheClientExtractsAndSwapsWithItsLogger) {
  MarketplaceClient client("http://127.0.0.1:1", logger_, (tmp_ / "cache").string());
  ASSERT_TRUE(client.ExtractPlugin(new_zip_, (tmp_ / "plain").string()));
  EXPECT_EQ(ReadFile(tmp_ / "plain" / "bin" / "tool"), "v2");
  InstallOld();
  // Called without DriveClock: this disk has no planned failures, so the swap is expected to
  // finish without waiting on the clock.
  auto r = client.ExtractPluginAtomic(new_zip_, target_.string(), clock_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(ReadFile(plugins_ / "p.bak" / "old_extra.txt"), "old");
  EXPECT_NE(log().find("[Marketplace] Atomic extraction complete: " + target_.string()), std::string::npos);
}

TEST(InstallWarningsTest, ConsumedOnceAndWorthlessAfterTenMinutes) {
  ManualClock clock;
  InstallWarnings w(clock);
  w.setInstallWarning("", "x");
  w.setInstallWarning("p", "");
  EXPECT_EQ(w.ConsumeInstallWarning("p"), "");
  w.setInstallWarning("p", "first");
  w.setInstallWarning("p", "second");
  EXPECT_EQ(w.ConsumeInstallWarning("p"), "second");
  EXPECT_EQ(w.ConsumeInstallWarning("p"), "");
  w.setInstallWarning("p", "late");
  // At the check `p` is 600001 ms old, just past ten minutes, and has expired. `q`, set 1 ms
  // before, is still returned, so age is counted per warning.
  clock.Advance(std::chrono::seconds(600));
  w.setInstallWarning("q", "fresh");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(w.ConsumeInstallWarning("p"), "");
  EXPECT_EQ(w.ConsumeInstallWarning("q"), "fresh");
}

}  // namespace
}  // namespace pelora::market
