// Uninstall with and without kept data, and the retired data listed, restored and discarded, over the
// real registry and plugins folder.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>

#include "foundation/errors/codes.h"
#include "platform/spawn.h"
#include "store_fixture.h"

namespace pelora::market {
namespace {

using namespace testing;

// The store receives clock_ and disk_ by address. They are destroyed before the base class's
// store_ member, which is sound because the base's TearDown has already reset the store by then.
class RetirementTest : public StoreFixture {
 protected:
  // Pauses of none; the manual clock stamps the entries (a real one where a process must be waited for).
  PluginStore& Make(bool real_clock = false) {
    PluginStoreOptions o;
    if (!real_clock) o.clock = &clock_;
    o.disk = &disk_;
    // Zero is kept as it is by Start, which shortens only the pauses of 300 and 500 ms, so retries
    // run without any wait.
    o.delete_pause = o.move_pause = Duration::zero();
    return Start({}, {}, std::move(o));
  }
  std::vector<std::string> RetiredEntries() {
    std::vector<std::string> out = FileNames(plugins_ / "_retired");
    std::sort(out.begin(), out.end());
    return out;
  }
  // 2026-03-04 05:06:07 local time.
  ManualClock clock_{[] {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from zero, so 126 and 2 stand for March 2026.
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    // A negative value leaves it to mktime to find out whether daylight saving applies, so the
    // stamp formatted in local time reads 05:06:07 again.
    tm.tm_isdst = -1;
    return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  }()};
  FaultyDisk disk_;
};

// Follows one entry through its whole life: uninstall, listing after a reinstall, and restore,
// after which the entry is gone.
TEST_F(RetirementTest, UninstallKeepingDataRetiresItAndARestoreBringsItBack) {
  auto& store = Make();
  // Installed does not write to the app config, so the entry is added by hand to let the test see
  // the uninstall remove it.
  app_config_->RegisterPlugin("vector", (plugins_ / "vector").string(), "1.0.0");
  Installed(Rec("vector", "墨渊阁", "1.0.0", "", "vec-internal"),
            {"vector_storage/index.bin", "model/m.onnx", "runtime_cache_rag/c.bin", "plugin_config/s.json"});
  ASSERT_EQ(store.HasRetirableData("vector"), true);

  ASSERT_TRUE(store.UninstallPlugin("vector", true));
  EXPECT_FALSE(fs::exists(plugins_ / "vector"));
  EXPECT_FALSE(State("vector"));
  EXPECT_FALSE(app_config_->HasPlugin("vector"));
  ASSERT_EQ(RetiredEntries(), std::vector<std::string>{"vector_20260304_050607"});
  const fs::path entry = plugins_ / "_retired" / "vector_20260304_050607";
  const auto meta = nlohmann::ordered_json::parse(ReadFile(entry / "_retired_meta.json"));
  // The items follow the store's own order, not the order in which the files were written, and
  // plugin_config is not among them. Parsing into ordered_json keeps the key order, so the dump
  // checks that as well.
  EXPECT_EQ(meta.dump(), R"({"plugin_id":"vector","internal_id":"vec-internal","retired_at":"2026-03-04 05:06:07",)"
                         R"("items":["vector_storage","runtime_cache_rag","model"]})");

  // Reinstalled: an empty "model" placeholder is replaced.
  Installed(Rec("vector", "墨渊阁", "1.1.0"));
  fs::create_directories(plugins_ / "vector" / "model");
  EXPECT_EQ(store.HasRetirableData("vector"), false);  // empty folders do not count
  auto listed = store.CheckRetiredData("vector");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (plugin::RetiredDataInfo{"vector_20260304_050607", "vector", "2026-03-04 05:06:07",
                                                   {"vector_storage", "runtime_cache_rag", "model"}}));
  ASSERT_TRUE(store.RestoreRetiredData("vector"));
  // The files carry their own relative path as content, so this shows that the right file came
  // back to the right place.
  EXPECT_EQ(ReadFile(plugins_ / "vector" / "model" / "m.onnx"), "data of model/m.onnx");
  EXPECT_EQ(ReadFile(plugins_ / "vector" / "vector_storage" / "index.bin"), "data of vector_storage/index.bin");
  EXPECT_FALSE(fs::exists(entry));
}

// Covers how entries are named and which plugin they belong to, by id, by internal id or by
// content.
TEST_F(RetirementTest, EntriesNamesStampsAndBelonging) {
  auto& store = Make();
  // Nothing to keep: no entry at all.
  Installed(Rec("a", "A"), {"plugin_config/s.json"});
  ASSERT_TRUE(store.UninstallPlugin("a", true));
  // plugin_config alone does not count as data worth keeping, although the caller asked to keep
  // it.
  EXPECT_FALSE(fs::exists(plugins_ / "_retired" / "a_20260304_050607"));

  // Two retirements within one second.
  for (int i = 0; i < 2; ++i) {
    Installed(Rec("b", "B"), {"model/m.bin"});
    ASSERT_TRUE(store.UninstallPlugin("b", true));
  }
  // The clock does not move between the two uninstalls, so the second entry takes the same stamp
  // and gets the suffix "_2" instead of overwriting the first.
  EXPECT_EQ(RetiredEntries(), (std::vector<std::string>{"b_20260304_050607", "b_20260304_050607_2"}));
  Installed(Rec("b", "B"));
  auto b = store.CheckRetiredData("b");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u);
  // The suffix is no part of the time: the second entry reports the same moment as the first.
  EXPECT_EQ((*b)[1].RetiredAt, "2026-03-04 05:06:07");

  // Named after an internal id; holding "vector_storage" whatever its name; only a meta file.
  WriteFile(plugins_ / "_retired" / "legacy_20250101_000000" / "model" / "x", "x");
  WriteFile(plugins_ / "_retired" / "whatever" / "vector_storage" / "x", "x");
  WriteFile(plugins_ / "_retired" / "c_20250101_000000" / "_retired_meta.json", "{}");
  // The internal id "legacy" ties the folder legacy_20250101_000000 to this plugin, although the
  // folder's name does not mention "c".
  Installed(Rec("c", "C", "", "", "legacy"));
  Installed(Rec("vector", "墨渊阁"));
  auto c = store.CheckRetiredData("c");
  ASSERT_TRUE(c);
  // The entry c_20250101_000000 matches by name but holds no data, so it is left out of the list.
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].Dir, "legacy_20250101_000000");
  // The id reported is that of the plugin asked about, not the prefix of the folder's name.
  EXPECT_EQ((*c)[0].PluginID, "c");
  auto v = store.CheckRetiredData("vector");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].Dir, "whatever");
  // The folder has neither a meta file nor a stamp in its name, so there is no time to report.
  EXPECT_EQ((*v)[0].RetiredAt, "");

  ASSERT_TRUE(store.DiscardRetiredData("c"));  // the meta-only entry goes too
  EXPECT_FALSE(fs::exists(plugins_ / "_retired" / "c_20250101_000000"));
  EXPECT_FALSE(fs::exists(plugins_ / "_retired" / "legacy_20250101_000000"));
  EXPECT_TRUE(fs::exists(plugins_ / "_retired" / "whatever"));
}

TEST_F(RetirementTest, RestoreRefusesToOverwriteAndMissingRetiredRootIsEmpty) {
  auto& store = Make();
  auto none = store.CheckRetiredData("x");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Discarding nothing succeeds, whereas restoring nothing, just below, is an error the user gets
  // to read.
  EXPECT_TRUE(store.DiscardRetiredData("x"));
  auto missing = store.RestoreRetiredData("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "未找到该插件的留存数据");

  Installed(Rec("d", "D"), {"model/m.bin"});
  ASSERT_TRUE(store.UninstallPlugin("d", true));
  // Unlike the empty placeholder in the first test, this model folder has a file in it, so the
  // restore must stop rather than replace it.
  Installed(Rec("d", "D"), {"model/new.bin"});
  auto st = store.RestoreRetiredData("d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "插件目录已存在 model，为防覆盖已停止恢复；请先卸载插件（不勾选保留）后再试");
  EXPECT_TRUE(foundation::IsUserFacing(st.error()));
  EXPECT_EQ(ReadFile(plugins_ / "d" / "model" / "new.bin"), "data of model/new.bin");
}

TEST_F(RetirementTest, FailuresOfTheUninstall) {
  auto& store = Make();
  // Not registered: coded 10109, its folder left in place.
  WriteFile(plugins_ / "ghost" / "f", "f");
  auto ghost = store.UninstallPlugin("ghost", false);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(foundation::GetCode(ghost.error()), 10109);
  EXPECT_EQ(ghost.error().Text(), "插件卸载失败，请先停止该插件后再试");
  EXPECT_TRUE(fs::exists(plugins_ / "ghost" / "f"));
  EXPECT_NE(Log().find("[Plugin] Failed to disable plugin ghost during uninstall"), std::string::npos);

  // The data cannot be retired: nothing removed, the plugin stays installed.
  Installed(Rec("e", "E"), {"vector_storage/v", "model/m"});
  // The suffix hits the move of "model" into the retired entry. "vector_storage" comes earlier in
  // the order of items, so it has already left the plugin folder and must be moved back.
  disk_.FailRenamesTo("/model");
  auto kept = store.UninstallPlugin("e", true);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Text(),
            "未能保留插件数据（文件可能正被其他程序占用），已中止卸载，本地数据未被删除；请关闭占用程序后重试");
  EXPECT_TRUE(fs::exists(plugins_ / "e" / "vector_storage" / "v"));  // moved back
  EXPECT_TRUE(fs::exists(plugins_ / "e" / "model" / "m"));
  // The registry entry survives as well, so the user can retry the uninstall.
  EXPECT_TRUE(State("e"));
}

TEST_F(RetirementTest, ALockedFolderEndsAsOldAndAFolderThatCannotMoveIsReported) {
  auto& store = Make();
  app_config_->RegisterPlugin("f", (plugins_ / "f").string(), "1.0.0");
  Installed(Rec("f", "F"), {"bin"});
  // The suffix matches the plugin folder itself but not "f.old", so the fallback name is out of
  // this fault's reach.
  disk_.FailRemovalsOf("/plugins/f");
  ASSERT_TRUE(store.UninstallPlugin("f", false));
  // All five attempts fail, and only then is the folder renamed out of the way. The uninstall
  // still counts as a success.
  EXPECT_EQ(disk_.RemoveAttempts("/plugins/f"), 5);
  EXPECT_FALSE(fs::exists(plugins_ / "f"));
  EXPECT_TRUE(fs::exists(plugins_ / "f.old" / "bin"));
  EXPECT_FALSE(app_config_->HasPlugin("f"));
  EXPECT_NE(Log().find("[Plugin] Delete plugin dir for f attempt 5/5 failed"), std::string::npos);

  Installed(Rec("g", "G"), {"bin"});
  disk_.FailRemovalsOf("/plugins/g");
  // With removal and renaming both blocked, the folder cannot leave its place, which is the one
  // case here where an uninstall ends in an error after the plugin was unregistered.
  disk_.FailRenamesTo("/plugins/g.old");
  auto st = store.UninstallPlugin("g", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(foundation::IsUserFacing(st.error()));
  EXPECT_NE(st.error().Text().find("插件已卸载"), std::string::npos);
  EXPECT_FALSE(State("g"));
}

TEST_F(RetirementTest, ALeftoverProcessFromTheFolderIsEndedBeforeTheMove) {
  auto& store = Make(/*real_clock=*/true);
  Installed(Rec("h", "H"), {"vector_storage/v"});
  // The process must run from a program inside the plugin folder, since that is what ties it to
  // the plugin: the host did not start it and knows nothing of it.
  fs::copy_file("/bin/sleep", plugins_ / "h" / "h-plugin");
  platform::SpawnOptions o;
  // Long enough that the process cannot end by itself during the test.
  o.argv = {(plugins_ / "h" / "h-plugin").string(), "1000"};
  auto child = platform::Spawn(o);
  ASSERT_TRUE(child) << child.error().Text();
  const int pid = child->pid();
  // Starts as true so that the test fails if the hook is never reached.
  bool alive_at_move = true;
  // FaultyDisk calls this just before the real rename, so it samples the process at the moment the
  // data is about to move.
  disk_.on_rename = [&](const std::string& from, const std::string&) {
    // Signal 0 only asks whether the process exists. A killed child that has not been waited for
    // still exists as a zombie, hence the additional question to the child object.
    if (from.ends_with("/h/vector_storage")) alive_at_move = ::kill(pid, 0) == 0 && !child->Exited();
  };
  ASSERT_TRUE(store.UninstallPlugin("h", true));
  EXPECT_FALSE(alive_at_move);
  (void)child->Wait();
  EXPECT_FALSE(fs::exists(plugins_ / "h"));
}

}  // namespace
}  // namespace pelora::market
