/*
 * Exercises PluginUpgradeFolders against a real temporary plugins folder, with the plugin host
 * replaced by an in-memory recorder. The tests lay out plugin folders, backups and trash entries
 * by hand, run the folder operations, then check the files left on disk and the exact order of the
 * calls the host received. The recorder works on the same plugins folder, so an uninstall asked of
 * it really deletes files the test looks at afterwards. Time comes from a manual clock that no
 * test here advances.
 */
#include "market/marketplace_rollback.h"

#include <sys/time.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "market_fixture.h"

namespace pelora::market {
namespace {

namespace fs = std::filesystem;
using testing::FileNames;
using testing::LogText;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The plugin host's side as the manager will offer it: registrations in memory, "plugin.json" read
// from the real folder, every call recorded. (The plugin manager itself is another issue's work.)
class RecordingHost : public PluginLifecycle {
 public:
  // The first entry in list order wins, by id or by internal id. The emptiness check keeps an
  // empty query from matching an entry merely because it has no internal id.
  std::optional<std::string> ResolveKey(std::string_view id) override {
    for (const auto& r : registered) {
      if (r.ID == id || (!r.InternalID.empty() && r.InternalID == id)) return r.ID;
    }
    return std::nullopt;
  }
  bool IsRunning(std::string_view key) override { return running.contains(std::string(key)); }
  Status StopLoadedPlugin(std::string_view key) override {
    calls.push_back("stop " + std::string(key));
    running.erase(std::string(key));
    return Ok();
  }
  void releasePluginContext(std::string_view key) override { calls.push_back("release " + std::string(key)); }
  void UnregisterPlugin(std::string_view key) override { calls.push_back("unregister " + std::string(key)); }
  // A folder without a manifest is a plain false and not an error, which is the answer the last
  // test needs to reach the "config not found" branch of a rollback.
  Result<bool> LoadConfig(const std::string& dir) override {
    return fs::exists(fs::path(dir) / "plugin.json");
  }
  Status registerPluginByType(const std::string& dir) override {
    // Recording the manifest's text instead of the folder shows which version was on disk at the
    // moment of registration, as in "register v2".
    calls.push_back("register " + ReadFile(fs::path(dir) / "plugin.json"));
    return Ok();
  }
  Status LoadPlugin(std::string_view key) override {
    calls.push_back("load " + std::string(key));
    crashes[std::string(key)] = 3;  // overwritten by the reset that must follow
    return Ok();
  }
  void ResetCrashCount(std::string_view key) override { crashes[std::string(key)] = 0; }
  std::vector<Registered> ListRegistered() override { return registered; }
  Status UninstallPlugin(std::string_view id, bool keep) override {
    calls.push_back(fmt::format("uninstall {} keep={}", id, keep));
    // The folder really goes, so data that the folding did not move out or archive before this
    // call would be lost and the test would notice.
    fs::remove_all(fs::path(plugins) / id);
    return Ok();
  }
  void cleanTrashDir() override { calls.push_back("clean trash"); }

  std::string plugins;
  std::vector<Registered> registered;
  std::set<std::string> running;
  std::map<std::string, int> crashes;
  std::vector<std::string> calls;
};

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(plugins_);
    host_.plugins = plugins_.string();
  }
  void Put(const fs::path& rel, const std::string& content) {
    fs::create_directories((plugins_ / rel).parent_path());
    WriteFile(plugins_ / rel, content);
  }
  // Call this after the folder has been filled: creating an entry inside a directory updates that
  // directory's own modification time.
  void SetMtime(const fs::path& p, time_t sec) {
    timeval tv[2] = {{sec, 0}, {sec, 0}};
    ::utimes(p.c_str(), tv);
  }

  // Declaration order matters from here on: the later members are built from the earlier ones, and
  // folders_ keeps working with swapper_ and host_, so it is declared last and destroyed first.
  TempDir tmp_;
  fs::path plugins_ = tmp_ / "plugins";
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  ManualClock clock_;
  PluginSwapper swapper_{RealDiskOps(), clock_, logger_.get()};
  RecordingHost host_;
  PluginUpgradeFolders folders_{plugins_.string(), swapper_, &host_};
};

// Covers four outcomes for an item in the backup: a folder filled in both copies keeps the new
// one, a missing folder is moved, a missing top-level file is copied and so remains in the backup
// too, and plugin.json stays that of the new version.
TEST_F(RollbackTest, UserDataIsCarriedOverFromTheBackup) {
  Put("p/plugin.json", "v2");
  Put("p/model/new.bin", "shipped");        // the new package brings its own model folder
  Put("p/assets/a.txt", "new assets");
  Put("p.bak/plugin.json", "v1");
  Put("p.bak/model/old.bin", "user model");
  Put("p.bak/vector_storage/db", "vectors");
  Put("p.bak/assets/a.txt", "old assets");  // the new copy has it: stays in the backup
  Put("p.bak/extra_cache/c", "fallback");   // unlisted, missing in the new copy: moved
  Put("p.bak/settings.ini", "user=1");      // top-level file: copied
  ASSERT_TRUE(folders_.restorePluginUserData("p"));
  EXPECT_EQ(ReadFile(plugins_ / "p/model/new.bin"), "shipped");
  EXPECT_FALSE(fs::exists(plugins_ / "p/model/old.bin"));
  EXPECT_EQ(ReadFile(plugins_ / "p/vector_storage/db"), "vectors");
  EXPECT_EQ(ReadFile(plugins_ / "p/extra_cache/c"), "fallback");
  EXPECT_EQ(ReadFile(plugins_ / "p/settings.ini"), "user=1");
  EXPECT_EQ(ReadFile(plugins_ / "p/assets/a.txt"), "new assets");
  EXPECT_EQ(ReadFile(plugins_ / "p/plugin.json"), "v2");
  EXPECT_EQ(ReadFile(plugins_ / "p.bak/settings.ini"), "user=1");
  EXPECT_EQ(ReadFile(plugins_ / "p.bak/model/old.bin"), "user model");

  // Archived: the old model goes to the trash with the backup; two in one second stay apart.
  folders_.archivePluginBackup("p");
  Put("p.bak/plugin.json", "v1 again");
  folders_.archivePluginBackup("p");
  auto trash = FileNames(plugins_ / "_trash");
  // Sorted so that the checks by index do not depend on the order in which the directory is
  // listed.
  std::sort(trash.begin(), trash.end());
  ASSERT_EQ(trash.size(), 2u);
  // The clock stands still, so both archives see the same second. The second one finds its name
  // taken and counts up by one: with a clock at 1000 the names would be p_1000.bak and p_1001.bak.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(trash[0], fmt::format("p_{}.bak", now));
  EXPECT_EQ(trash[1], fmt::format("p_{}.bak", now + 1));
  EXPECT_EQ(ReadFile(plugins_ / "_trash" / trash[0] / "model/old.bin"), "user model");
  EXPECT_FALSE(fs::exists(plugins_ / "p.bak"));
  // One trash cleaning is asked of the host per archived backup.
  EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "clean trash"), 2);
  // No backup: nothing to do.
  EXPECT_TRUE(folders_.restorePluginUserData("p"));
}

TEST_F(RollbackTest, DuplicatesAreFoldedIntoTheUpgradedPlugin) {
  // Seen from "pkg", "old-p" is a duplicate through its internal id and "pkg" through its own id.
  // "p" is the plugin to keep and "other" matches neither way, so both must stay untouched.
  host_.registered = {{"p", ""}, {"old-p", "pkg"}, {"pkg", ""}, {"other", ""}};
  fs::create_directories(plugins_ / "p/model");         // empty: made by the pipeline
  Put("p/plugin_config/c.json", "new config");
  Put("old-p/model/m.bin", "dup model");                // replaces the empty folder
  Put("old-p/plugin_config/c.json", "dup config");      // cannot be moved: archived
  Put("old-p/notes.txt", "dup notes");
  Put("pkg/logs/l.log", "log");
  folders_.cleanupDuplicateRegistrations("pkg", "p");
  EXPECT_EQ(ReadFile(plugins_ / "p/model/m.bin"), "dup model");
  EXPECT_EQ(ReadFile(plugins_ / "p/plugin_config/c.json"), "new config");
  EXPECT_EQ(ReadFile(plugins_ / "p/notes.txt"), "dup notes");
  EXPECT_EQ(ReadFile(plugins_ / "p/logs/l.log"), "log");
  auto trash = FileNames(plugins_ / "_trash");
  // Only "old-p" had something that could not be moved. The one folder of "pkg" found a free place
  // in "p", so nothing of it needed archiving.
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(trash[0].starts_with("old-p_"));
  EXPECT_EQ(ReadFile(plugins_ / "_trash" / trash[0] / "plugin_config/c.json"), "dup config");
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"uninstall old-p keep=false", "uninstall pkg keep=false"}));
  // Nothing to fold.
  host_.calls.clear();
  folders_.cleanupDuplicateRegistrations("p", "p");
  folders_.cleanupDuplicateRegistrations("", "p");
  EXPECT_TRUE(host_.calls.empty());
}

// The plugin is addressed by its internal id, yet the host calls and the folders use the resolved
// key "p".
TEST_F(RollbackTest, RollbackTakesTheNewestTrashBackup) {
  host_.registered = {{"p", "internal-p"}};
  host_.running = {"p"};
  Put("p/plugin.json", "v3");
  Put("_trash/p_100.bak/plugin.json", "v1");
  Put("_trash/p_200.bak/plugin.json", "v2");
  // This entry is the newest of the three but belongs to "px". A match on the bare prefix "p"
  // would pick it.
  Put("_trash/px_300.bak/plugin.json", "another plugin");
  SetMtime(plugins_ / "_trash/p_100.bak", 1000);
  SetMtime(plugins_ / "_trash/p_200.bak", 2000);
  SetMtime(plugins_ / "_trash/px_300.bak", 3000);
  EXPECT_EQ(folders_.latestTrashBackup("p"), (plugins_ / "_trash/p_200.bak").string());
  ASSERT_TRUE(folders_.RollbackPlugin("internal-p"));
  EXPECT_EQ(ReadFile(plugins_ / "p/plugin.json"), "v2");
  EXPECT_EQ(ReadFile(plugins_ / "p.old/plugin.json"), "v3");
  EXPECT_FALSE(fs::exists(plugins_ / "_trash/p_200.bak"));
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"stop p", "release p", "unregister p", "register v2", "load p"}));
  // The fake's LoadPlugin sets the count to 3, so a zero here proves that the reset came after the
  // load and not before it.
  EXPECT_EQ(host_.crashes["p"], 0);

  // The backup folder wins over the trash.
  host_.calls.clear();
  // p_100.bak is still in the trash and would be a candidate, and p.old is still there from the
  // first rollback, so this second one must also cope with an occupied name.
  Put("p.bak/plugin.json", "v-bak");
  ASSERT_TRUE(folders_.RollbackPlugin("p"));
  EXPECT_EQ(ReadFile(plugins_ / "p/plugin.json"), "v-bak");
}

TEST_F(RollbackTest, RollbackFailuresLeaveTheDiskAsItWas) {
  EXPECT_EQ(folders_.RollbackPlugin("ghost").error().Text(), "插件 ghost 未安装");

  host_.registered = {{"p", ""}};
  host_.running = {"p"};
  Put("p/plugin.json", "v3");
  auto none = folders_.RollbackPlugin("p");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "没有可用的备份版本，无法回滚");
  // The plugin is stopped before the backup is looked for, but it is not unregistered when none is
  // found. The list being exact also shows that the "ghost" call above never reached the host.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"stop p", "release p"}));
  // A single name means that neither p.old nor a trash folder was created on the way to the error.
  EXPECT_EQ(FileNames(plugins_), std::vector<std::string>{"p"});

  // A backup without plugin.json: both renames are undone.
  Put("p.bak/readme.txt", "no manifest");
  auto missing = folders_.RollbackPlugin("p");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("回滚后找不到插件配置: "));
  EXPECT_EQ(ReadFile(plugins_ / "p/plugin.json"), "v3");
  EXPECT_EQ(ReadFile(plugins_ / "p.bak/readme.txt"), "no manifest");
  // The current version had been moved aside to p.old. Its absence, with v3 back in "p", shows
  // that it was renamed back and not copied.
  EXPECT_FALSE(fs::exists(plugins_ / "p.old"));
}

}  // namespace
}  // namespace pelora::market
