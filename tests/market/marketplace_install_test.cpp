// The install and upgrade pipeline over the real plugin host: packages of tools/test_plugin signed
// by a key of the test, served by tools/fake_market, installed into a temporary plugins folder and
// loaded as real processes.
#include <future>
#include <thread>

#include "foundation/errors/codes.h"
#include "store_fixture.h"
#include "support/eventually.h"

namespace pelora::market {
namespace {

using namespace testing;
using search::PluginState;

// The full text expected when a package built as 1.0.0 is listed by the market as 2.0.0, the pair
// of versions used by the warning test below.
constexpr std::string_view kVersionWarning =
    "安装包内实际版本为 v1.0.0，与商城标记的 v2.0.0 不一致（安装包可能未重新打包），请联系插件作者更新";

// The id given here is the one inside the package. Tests pass a value different from the store id
// when they need to see which of the two becomes the folder and registry key.
json Manifest(const std::string& id, const std::string& version = "1.0.0") {
  return {{"id", id}, {"name", "Plugin " + id}, {"version", version}, {"binary", id + "-plugin"}};
}

class InstallTest : public StoreFixture {};

TEST_F(InstallTest, APackageIsInstalledRegisteredAndLoadedButNotStarted) {
  auto& store = Start({Detail("12")}, {PackageEntry("12", "1.0.0", Package("p12", Manifest("12")))});
  ASSERT_TRUE(store.InstallFromMarketplace("", "12", "full"));

  // Loaded together with enabled false is the state meant by "not started": the host knows the
  // plugin, but the installation has not switched it on.
  EXPECT_EQ(State("12"), PluginState::kLoaded);
  const json rec = PluginJSON("12");
  EXPECT_EQ(rec["id"], "12");
  EXPECT_EQ(rec["variant"], "full");
  EXPECT_EQ(rec["enabled"], false);
  for (const char* d : {"model", "plugin_config", "runtime_cache/logs"}) EXPECT_TRUE(fs::is_directory(plugins_ / "12" / d)) << d;
  EXPECT_TRUE(DownloadFiles().empty());  // the zip is gone
  EXPECT_EQ(store.ConsumeInstallWarning("12"), "");
  EXPECT_NE(Log().find("[Marketplace] Plugin 12 v1.0.0 installed successfully (not auto-started, store version: 1.0.0)"),
            std::string::npos);
}

// A signed package from the market that holds one entry climbing out of its folder or a link is
// not installed in part: nothing of it is on disk, nothing is registered, nothing outside is written.
TEST_F(InstallTest, APackageWithAnEscapingEntryOrALinkIsRefusedWhole) {
  // The third value of the second entry is an octal Unix mode: 0120000 marks a symbolic link and
  // 0777 is its permissions, so "/etc/passwd" is the link's target and not file content.
  const std::vector<ZipEntry> bad = {{"../../escaped.txt", "up"}, {"lib/link", "/etc/passwd", 0120777}};
  std::vector<json> details;
  std::vector<json> packages;
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string id = std::to_string(20 + i);
    details.push_back(Detail(id));
    packages.push_back(PackageEntry(id, "1.0.0", Package("p" + id, Manifest(id), {bad[i]})));
  }
  auto& store = Start(details, packages);
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string id = std::to_string(20 + i);
    SCOPED_TRACE(bad[i].name);
    EXPECT_FALSE(store.InstallFromMarketplace("", id, "full"));
    EXPECT_FALSE(fs::exists(plugins_ / id));
    EXPECT_NE(Log().find("[Marketplace] 可疑路径，拒绝整个插件包: " + bad[i].name), std::string::npos);
  }
  // From plugins/20, "../../escaped.txt" lands beside the plugins folder; from a folder one level
  // deeper it would land inside it. Both places are checked, so the result does not depend on
  // where unpacking happens.
  EXPECT_FALSE(fs::exists(plugins_.parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(plugins_ / "escaped.txt"));
}

TEST_F(InstallTest, AnIdAlreadyInstalledIsSuccessWithoutADownload) {
  // The market offers no package for 13, so that request can succeed only if the installed plugin
  // is recognised first.
  auto& store = Start({Detail("12"), Detail("13")}, {PackageEntry("12", "1.0.0", Package("p12", Manifest("12")))});
  auto a = Rec("12", "A");
  auto b = Rec("notes", "B", "", "", "13");
  Installed(a);
  Installed(b);
  for (const char* id : {"12", "13"}) {  // a plugin id, an internal id
    ASSERT_TRUE(store.InstallFromMarketplace("", id, "full")) << id;
  }
  EXPECT_EQ(Downloads(), 0);
  // The plugin stays under its own key, notes; a request by internal id must not create a second
  // folder named after that id.
  EXPECT_FALSE(fs::exists(plugins_ / "13"));
}

TEST_F(InstallTest, AnUpgradeFindsItsTargetByPackageIdByCatalogueNameOrInstallsIntoTheStoreIdsFolder) {
  struct Case {
    std::string store_id;
    std::string market_name;
    std::string package_id;
    std::string registered;  // "" for none
    std::string expect_key;
  };
  const std::vector<Case> cases = {
      {"21", "Plugin", "mine", "mine", "mine"},     // the package's "id" is registered
      {"22", "墨渊阁", "other", "vector", "vector"},  // the built-in catalogue names it
      {"23", "Plugin", "absent", "", "23"},         // nothing installed: the store id's folder
  };
  json routes = json::array(), packages = json::array();
  for (const auto& c : cases) {
    routes.push_back(Detail(c.store_id, c.market_name));
    // The entry is listed under the store id while the manifest inside carries package_id. This
    // gap is what the upgrade has to bridge when it looks for its target.
    packages.push_back(PackageEntry(c.store_id, "1.0.0", Package("p" + c.store_id, Manifest(c.package_id))));
  }
  auto& store = Start(routes, packages);
  for (const auto& c : cases) {
    if (!c.registered.empty()) {
      // Installed as 0.9.0, so finding 1.0.0 afterwards proves that this very copy was replaced.
      auto rec = Rec(c.registered, c.market_name, "0.9.0");
      Installed(rec, {"vector_storage/index.bin"});
    }
  }
  // A backup left by an earlier failed upgrade of the absent plugin carries its data.
  WriteFile(plugins_ / "23.bak" / "vector_storage" / "kept.bin", "kept");

  for (const auto& c : cases) {
    ASSERT_TRUE(store.UpgradeFromStore(c.store_id, "full")) << c.store_id;
    EXPECT_EQ(State(c.expect_key), PluginState::kLoaded) << c.store_id;
    EXPECT_EQ(PluginJSON(c.expect_key)["id"], c.expect_key);
    EXPECT_EQ(PluginJSON(c.expect_key)["version"], "1.0.0");
    // When another key was resolved, the store id must not get a folder too, or the plugin would
    // exist twice.
    if (c.expect_key != c.store_id) {
      EXPECT_FALSE(fs::exists(plugins_ / c.store_id)) << c.store_id;
    }
  }
  // The packages do not contain these files, so their presence after the upgrade shows that user
  // data was carried over from the replaced copy.
  EXPECT_EQ(ReadFile(plugins_ / "mine" / "vector_storage" / "index.bin"), "data of vector_storage/index.bin");
  EXPECT_EQ(ReadFile(plugins_ / "vector" / "vector_storage" / "index.bin"), "data of vector_storage/index.bin");
  EXPECT_EQ(ReadFile(plugins_ / "23" / "vector_storage" / "kept.bin"), "kept");
  // The registered key wins over the manifest: id stays "vector", and the package's own id "other"
  // is kept as internal_id.
  EXPECT_EQ(PluginJSON("vector")["internal_id"], "other");
  EXPECT_NE(Log().find("Resolved upgrade target: store id 21 -> registered key mine"), std::string::npos);
  EXPECT_NE(Log().find("Resolved upgrade target by catalog name: store id 22 -> registered key vector"), std::string::npos);
}

TEST_F(InstallTest, TheInstalledRecordTakesTheStoreIdAndKeepsThePackagesIdAndVariant) {
  json m = Manifest("pkg-internal");
  m["variant"] = "lite";
  auto& store = Start({Detail("12")}, {PackageEntry("12", "1.0.0", Package("p12", m))});
  ASSERT_TRUE(store.InstallFromMarketplace("", "12", "full"));
  const json rec = PluginJSON("12");
  EXPECT_EQ(rec["id"], "12");
  EXPECT_EQ(rec["internal_id"], "pkg-internal");
  EXPECT_EQ(rec["variant"], "lite");  // the package's declaration wins
  EXPECT_NE(Log().find("package variant \"lite\" != requested \"full\", using package declaration"), std::string::npos);
  // Callers that know only the package's id must still reach the plugin, so the registry maps
  // pkg-internal to the key 12.
  EXPECT_EQ(host_->GetRegistry().ResolveKey("pkg-internal"), "12");
}

TEST_F(InstallTest, VersionAndOverwriteWarningsAreJoinedInThatOrder) {
  FaultyDisk disk;
  PluginStoreOptions o;
  o.disk = &disk;
  auto& store = Start({Detail("12"), Detail("13")},
                      {PackageEntry("12", "2.0.0", Package("p12", Manifest("12"))),
                       PackageEntry("13", "2.0.0", Package("p13", Manifest("13")))},
                      o);
  ASSERT_TRUE(store.InstallFromMarketplace("", "12", "full"));
  EXPECT_EQ(store.ConsumeInstallWarning("12"), kVersionWarning);
  // Reading a warning also removes it, so a second read gives an empty text.
  EXPECT_EQ(store.ConsumeInstallWarning("12"), "");  // once

  Installed(Rec("13", "Old", "1.0.0"), {"old.txt"});
  // Set only after the first install, so plugin 12 shows the version warning alone and plugin 13
  // shows both.
  disk.FailRenamesTo("13.bak");  // the previous copy cannot be moved aside: overwritten in place
  ASSERT_TRUE(store.UpgradeFromStore("13", "full"));
  EXPECT_EQ(store.ConsumeInstallWarning("13"), std::string(kInPlaceOverwriteWarning) + "；" + std::string(kVersionWarning));
  // Overwriting in place does not empty the folder first, so a file that the new package lacks
  // survives.
  EXPECT_TRUE(fs::exists(plugins_ / "13" / "old.txt"));
}

// The backup an upgrade moves into the trash pushes the oldest one over the count kept; deleting it
// (here a folder of many files) happens after the upgrade answered, not on the user's path.
TEST_F(InstallTest, OldBackupsAreDeletedAfterTheUpgradeAnswers) {
  auto& store = Start({Detail("13")}, {PackageEntry("13", "2.0.0", Package("p13", Manifest("13", "2.0.0")))});
  Installed(Rec("13", "Old", "1.0.0"), {"old.txt"});
  const fs::path trash = plugins_ / "_trash";
  const fs::path oldest = trash / "13_100.bak";
  // Spreads the files over twenty subfolders, for example file 12345 into d12. The number makes
  // deletion slow enough for the check right after the upgrade to find the folder still there.
  for (int i = 0; i < 20000; ++i) WriteFile(oldest / ("d" + std::to_string(i / 1000)) / std::to_string(i), "x");
  WriteFile(trash / "13_200.bak" / "plugin.json", "{}");
  WriteFile(trash / "13_300.bak" / "plugin.json", "{}");
  const auto age = [](const fs::path& p, int minutes_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
  };
  // Ages are set after all the writing, because adding entries to a folder renews its modification
  // time. They agree with the numbers in the names: 100 is the oldest and 300 the youngest.
  age(oldest, 30);
  age(trash / "13_200.bak", 20);
  age(trash / "13_300.bak", 10);

  ASSERT_TRUE(store.UpgradeFromStore("13", "full"));
  EXPECT_TRUE(fs::exists(oldest));  // still there when the upgrade answers
  EXPECT_TRUE(pelora::testing::Eventually([&] { return !fs::exists(oldest); }));
  EXPECT_TRUE(fs::exists(trash / "13_200.bak"));
  EXPECT_TRUE(fs::exists(trash / "13_300.bak"));
  // Three backups existed and the upgrade adds a fourth, so exactly one, the oldest, has to go.
  EXPECT_EQ(FileNames(trash).size(), 3u);  // the new backup and the two younger ones
}

TEST_F(InstallTest, ManifestAndSDKChecks) {
  json needs_newer = Manifest("14");
  needs_newer["min_sdk_version"] = "1.0.1";
  auto& store = Start({Detail("12"), Detail("14")},
                      {PackageEntry("12", "1.0.0", Package("nomanifest", json())),
                       PackageEntry("14", "1.0.0", Package("p14", needs_newer))});
  // No manifest: no SDK check, and the swap refuses a root without plugin.json.
  auto none = store.InstallFromMarketplace("", "12", "full");
  ASSERT_FALSE(none);
  EXPECT_EQ(foundation::GetCode(none.error()), foundation::ErrPluginInstallFail);
  EXPECT_NE(Log().find("SDK negotiation: cannot read plugin.json from zip for 12"), std::string::npos);
  EXPECT_NE(Log().find("解压后缺少 plugin.json，安装拒绝"), std::string::npos);
  EXPECT_FALSE(fs::exists(plugins_ / "12"));

  auto sdk = store.InstallFromMarketplace("", "14", "full");
  ASSERT_FALSE(sdk);
  // This failure has a text written for the user, so it reaches the caller as it is instead of
  // being replaced by the general install error.
  EXPECT_EQ(sdk.error().Text(), "插件需要宿主插件 SDK 1.0.1 及以上版本，当前主程序仅提供 1.0.0，请先升级主程序后再安装/升级该插件");
  EXPECT_TRUE(DownloadFiles().empty());
}

TEST_F(InstallTest, FailuresWithoutAUserTextBecomeTheCodedInstallOrUpgradeError) {
  auto& store = Start({Detail("12"), Detail("15")},
                      {PackageEntry("12", "1.0.0", Package("p12", Manifest("12")), "AAAA"),
                       PackageEntry("15", "1.0.0", Package("p15", Manifest("15")), "AAAA")});
  Installed(Rec("15", "Old", "0.1.0"));
  struct Case {
    std::string id;
    bool upgrade;
    int64_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"12", false, 10107, "插件安装失败，请稍后重试；若持续失败，请到插件管理页查看详情或联系插件提供方"},
      {"15", true, 10108, "插件升级失败，请稍后重试；若持续失败，请重新安装该插件"},
  };
  for (const auto& c : cases) {
    auto st = c.upgrade ? store.UpgradeFromStore(c.id, "full") : store.InstallFromMarketplace("", c.id, "full");
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(foundation::GetCode(st.error()), c.code);
    EXPECT_EQ(st.error().Text(), c.text);
  }
  EXPECT_NE(Log().find("[Marketplace] install failed for plugin 12 (technical detail): 签名验证失败: "), std::string::npos);
  EXPECT_NE(Log().find("[Marketplace] upgrade failed for plugin 15 (technical detail): 签名验证失败: "), std::string::npos);
  EXPECT_TRUE(DownloadFiles().empty());
  EXPECT_FALSE(fs::exists(plugins_ / "12"));
  // The failed upgrade leaves the earlier installation registered, unlike failures from step 11
  // on, where the old entry is already out of the registry.
  EXPECT_EQ(State("15"), PluginState::kUnloaded);  // before step 10 nothing changed
}

TEST_F(InstallTest, WhatRemainsAfterAFailureAtEachStepFrom11To17) {
  int failing = 0;
  PluginStoreOptions o;
  // The store calls this hook with the number of each step, and a failed Status ends the run
  // there. Because failing is captured by reference, one store can be aimed at a new step in every
  // round.
  o.step_fault = [&](int step) -> Status {
    if (step == failing) return Failf("injected failure at step {}", step);
    return Ok();
  };
  json routes = json::array(), packages = json::array();
  for (int step = 11; step <= 17; ++step) {
    // Each step has a plugin of its own, from 31 for step 11 to 37 for step 17, so leftovers of
    // one failure cannot influence the next round.
    const std::string id = std::to_string(step + 20);
    routes.push_back(Detail(id));
    packages.push_back(PackageEntry(id, "1.0.0", Package("p" + id, Manifest(id, "2.0.0"))));
  }
  auto& store = Start(routes, packages, o);
  for (int step = 11; step <= 17; ++step) {
    SCOPED_TRACE(step);
    const std::string id = std::to_string(step + 20);
    Installed(Rec(id, "Old", "1.0.0"), {"vector_storage/v.bin"});
    failing = step;
    auto st = store.UpgradeFromStore(id, "full");
    ASSERT_FALSE(st);
    EXPECT_EQ(foundation::GetCode(st.error()), 10108);
    EXPECT_TRUE(DownloadFiles().empty());
    // A failed run must not leave a warning behind that a later successful one would show.
    EXPECT_EQ(store.ConsumeInstallWarning(id), "");
    if (step == 11) {
      // The swap never ran: the old copy is in place, out of the registry until the next start.
      EXPECT_EQ(PluginJSON(id)["version"], "1.0.0");
      EXPECT_FALSE(fs::exists(plugins_ / (id + ".bak")));
      EXPECT_FALSE(State(id));
      continue;
    }
    EXPECT_TRUE(fs::exists(plugins_ / (id + ".bak")));  // the rollback point stays beside the folder
    // User data moves into the new folder between the fault points of steps 12 and 13: a failure
    // at 12 finds it only in the backup, while from 13 on it is already in the plugin's folder.
    if (step == 12) {
      EXPECT_TRUE(fs::exists(plugins_ / (id + ".bak") / "vector_storage" / "v.bin"));  // the data waits in the backup
    } else {
      EXPECT_TRUE(fs::exists(plugins_ / id / "vector_storage" / "v.bin"));
    }
    // Registration comes before the fault point of step 17, so only this last failure leaves an
    // entry; after failures at steps 12 to 16 the registry does not know the plugin.
    if (step == 17) {
      EXPECT_EQ(State(id), PluginState::kUnloaded);  // registered, not loaded
    } else {
      EXPECT_FALSE(State(id));
    }
  }
}

TEST_F(InstallTest, ASecondRunOnTheSamePluginIsRefusedAtOnce) {
  // The two promises hold the first install in the middle of its run: reached reports that it has
  // arrived at step 11, and go keeps it there until the refusals have been checked.
  std::promise<void> reached, go;
  auto go_future = go.get_future().share();
  PluginStoreOptions o;
  // The hook keeps its own copy of the shared future; a plain future could not be copied along
  // with the lambda. A promise accepts one value only, so set_value relies on a single run getting
  // as far as step 11.
  o.step_fault = [&, go_future](int step) -> Status {
    if (step == 11) {
      reached.set_value();
      go_future.wait();
    }
    return Ok();
  };
  auto& store = Start({Detail("12")}, {PackageEntry("12", "1.0.0", Package("p12", Manifest("pkg12")))}, o);
  std::thread first([&] { ASSERT_TRUE(store.InstallFromMarketplace("", "12", "full")); });
  // Without this wait the second call could come first and take the plugin for itself.
  reached.get_future().wait();
  for (const char* key : {"12", "pkg12"}) {  // the store id and the package id alike
    // Two different operations are tried, an install by store id and an uninstall by package id,
    // since the lock has to cover both names and both directions.
    auto st = key == std::string("12") ? store.InstallFromMarketplace("", key, "full") : store.UninstallPlugin(key, false);
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().Text(), kPluginBusyText);
    EXPECT_TRUE(foundation::IsUserFacing(st.error()));
  }
  // The first install must be released before the join, otherwise both threads would wait forever.
  go.set_value();
  first.join();
  EXPECT_EQ(State("12"), PluginState::kLoaded);
}

TEST_F(InstallTest, WithoutAMarketClientNothingIsAttempted) {
  // The market has a route for plugin 12 but the store is not told about the market, so the empty
  // request list at the end shows that nothing was even asked.
  auto& store = Start({Detail("12")}, {}, {}, /*configure=*/false);
  auto install = store.InstallFromStore("12", "full");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Text(), "云端商城未配置，无法安装云端插件");
  EXPECT_TRUE(foundation::IsUserFacing(install.error()));
  auto upgrade = store.UpgradeFromStore("12", "full");
  ASSERT_FALSE(upgrade);
  EXPECT_EQ(upgrade.error().Text(), "云端商城未配置，无法升级云端插件");
  // The direct call has a text of its own; the two store calls before it answer with texts that
  // name installing or upgrading.
  auto direct = store.InstallFromMarketplace("", "12", "full");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "商城客户端未配置，请先设置商城地址");
  EXPECT_TRUE(market_server_->Requests().empty());
}

}  // namespace
}  // namespace pelora::market
