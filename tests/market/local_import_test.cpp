/*
 * Covers importing a plugin from a local zip: reading plugin.json out of the archive, the refusal
 * of the import itself, and the ending of processes still running from a plugin's folder. The
 * manifest tests build small archives and check the parsed fields, or the error text and whether
 * it is meant for the user. The process test runs copies of system programs from different folders
 * and checks which of them survive. Messages are checked by reading back the log folder that the
 * fixture's logger writes to.
 */
#include "market/local_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "market_fixture.h"
#include "platform/spawn.h"
#include "zip_fixture.h"

namespace pelora::market {
namespace {

namespace fs = std::filesystem;
using testing::LogText;
using testing::TempDir;
using testing::WriteZip;
using testing::ZipEntry;

class LocalImportTest : public ::testing::Test {
 protected:
  // The counter gives each archive its own name (z1.zip, z2.zip), so one test can build several
  // without overwriting any.
  std::string Zip(const std::vector<ZipEntry>& entries) {
    std::string p = (tmp_ / ("z" + std::to_string(++n_) + ".zip")).string();
    WriteZip(p, entries);
    return p;
  }
  TempDir tmp_;
  int n_ = 0;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
};

TEST_F(LocalImportTest, ManifestIsReadFromTheRootFirst) {
  const std::string root = R"({"id":"root","version":"1.2.0","binary":"bin/x","min_sdk_version":"1.0","sdk_version":"1.1"})";
  // The nested manifest is stored first, so a reader that took the first plugin.json it met would
  // return "nested".
  auto m = readLocalZipManifest(Zip({{"a/plugin.json", R"({"id":"nested"})"}, {"plugin.json", root}}));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "root");
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->Binary, "bin/x");
  EXPECT_EQ(m->MinSDKVersion, "1.0");
  EXPECT_EQ(m->SDKVersion, "1.1");

  // Without a manifest at the root, one in a subfolder is accepted, even when it is not the first
  // entry.
  auto nested = readLocalZipManifest(Zip({{"x.txt", "x"}, {"a/plugin.json", R"({"id":"nested"})"}}));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->ID, "nested");

  // The three leading bytes are a UTF-8 byte order mark, which must not stop the manifest from
  // being decoded.
  auto bom = readLocalZipManifest(Zip({{"plugin.json", "\xEF\xBB\xBF{\"id\":\"bom\"}"}}));
  ASSERT_TRUE(bom) << bom.error().Text();
  EXPECT_EQ(bom->ID, "bom");
}

TEST_F(LocalImportTest, ManifestFailures) {
  auto none = readLocalZipManifest(Zip({{"readme.txt", "x"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "zip 包中缺少 plugin.json 文件");
  EXPECT_TRUE(foundation::IsUserFacing(none.error()));

  // Valid JSON whose closing brace lies past 1 MiB is cut and no longer decodes.
  std::string big = R"({"id":"big","pad":")" + std::string(kManifestReadLimit, 'p') + R"("})";
  // The text is 19 bytes, then kManifestReadLimit letters, then 2 closing bytes. A read that stops
  // at the limit therefore ends inside the pad string, 21 bytes short.
  auto cut = readLocalZipManifest(Zip({{"plugin.json", big}}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with("plugin.json 格式错误，无法解析: ")) << cut.error().Text();

  // The file starts with a zip entry signature but has no central directory, so it has to fail as
  // a damaged archive and not as one without a manifest.
  testing::WriteFile(tmp_ / "broken.zip", "PK\x03\x04 not really");
  auto damaged = readLocalZipManifest((tmp_ / "broken.zip").string());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Text().starts_with("无法读取 zip 文件（文件可能已损坏）: "));
  EXPECT_FALSE(foundation::IsUserFacing(damaged.error()));
}

TEST_F(LocalImportTest, LocalImportIsRefused) {
  // any.zip is never created, yet the error is the refusal and not a read failure: the answer does
  // not depend on the file.
  auto r = InstallFromLocalZip((tmp_ / "any.zip").string(), logger_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "当前为正式版，本地导入插件功能未开放");
  EXPECT_TRUE(foundation::IsUserFacing(r.error()));
  EXPECT_NE(LogText(tmp_ / "logs").find("[LocalImport] Import failed: 当前为正式版，本地导入插件功能未开放"),
            std::string::npos);
}

// A copy of a system program placed in a plugin folder, run from there.
platform::ChildProcess RunCopy(const fs::path& folder, const std::string& program, std::vector<std::string> args) {
  fs::create_directories(folder);
  // A copy, unlike a link, gives the process an executable path that really lies inside the
  // folder.
  fs::copy_file(program, folder / "tool", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "tool", fs::perms::owner_all);
  platform::SpawnOptions o;
  o.argv = {(folder / "tool").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return std::move(*platform::Spawn(o));
}

// Polls for about 2 s (200 tries, 10 ms apart), since a signalled process need not be gone at
// once. False means it was still running at the last try.
bool Ended(platform::ChildProcess& c) {
  for (int i = 0; i < 200; ++i) {
    if (c.TryWait()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(LocalImportTest, OnlyProcessesRunFromThePluginFolderAreEnded) {
  // wait is the time a process gets between SIGTERM and SIGKILL; it is kept short here because the
  // stubborn shell uses all of it.
  LeftoverKillOptions o{.wait = std::chrono::milliseconds(1500), .poll = std::chrono::milliseconds(20)};
  platform::ChildProcess mine = RunCopy(tmp_ / "plugins" / "p", "/bin/sleep", {"60"});
  // Same program, same file name "tool" and same arguments as mine; only the folder differs, so
  // matching by name would end this one too.
  platform::ChildProcess other = RunCopy(tmp_ / "elsewhere", "/bin/sleep", {"60"});
  // A shell that ignores SIGTERM: only the SIGKILL after the wait ends it.
  platform::ChildProcess stubborn =
      RunCopy(tmp_ / "plugins" / "q", "/bin/dash", {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both have exec'd

  // An empty path must not match every process: other is still expected to run after this call.
  killLeftoverPluginProcess("", RealClock(), logger_.get(), o);
  killLeftoverPluginProcess((tmp_ / "plugins" / "p" / "tool").string(), RealClock(), logger_.get(), o);
  EXPECT_TRUE(Ended(mine));
  EXPECT_FALSE(other.TryWait());

  killLeftoverPluginProcess((tmp_ / "plugins" / "q" / "tool").string(), RealClock(), logger_.get(), o);
  auto rc = stubborn.Wait();
  ASSERT_TRUE(rc);
  // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137. An end through
  // SIGTERM (15) would give 143 and show that the trap had not held.
  EXPECT_EQ(*rc, 128 + SIGKILL);
  EXPECT_FALSE(other.TryWait());

  // Nothing runs from this folder, which does not even exist; the call only logs that there was no
  // process to end.
  killLeftoverPluginProcess((tmp_ / "plugins" / "none" / "tool").string(), RealClock(), logger_.get(), o);
  const std::string log = LogText(tmp_ / "logs");
  EXPECT_NE(log.find("[LocalImport] Killed leftover process tool before import (registry state desync): SIGTERM pid"),
            std::string::npos);
  EXPECT_NE(log.find("[LocalImport] taskkill tool: no leftover process to kill"), std::string::npos);
  (void)other.Kill();
  (void)other.Wait();
}

}  // namespace
}  // namespace pelora::market
