// Live file changes in the running kernel reach the plugins: real test plugins as "vector" and
// "starcase", a watched folder, the real stores. A hung plugin stalls neither the full-text index
// nor the shutdown.
#include <atomic>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/event/bus.h"
#include "foundation/event/events.h"
#include "foundation/model/search.h"
#include "indexing/watcher_service/watcher_service.h"
#include "kernel_fixture.h"
#include "search/service/search_service.h"
#include "storage/repository/index_repo.h"
#include "support/test_plugin_folder.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using pelora::testing::TestPluginFolder;

// Each test creates the watched folder, stores consent for it in a first kernel run, installs
// scripted plugins, and only then starts the kernel under test. Files written once the watcher
// runs travel through the kernel to the plugin processes, which record what they receive; the
// helpers turn those records into comparable strings and process checks. Since the plugins are
// separate processes, the tests poll with Eventually instead of looking once. Shutdown comes last,
// followed by a check that the recorded processes are gone.
class KernelFileHooksTest : public KernelTest {
 protected:
  // A plugin folder for the test plugin under `id`, enabled, with `script`.
  std::unique_ptr<TestPluginFolder> Plugin(const std::string& id, nlohmann::json script) {
    auto folder = std::make_unique<TestPluginFolder>(root() / "plugins", id, std::move(script));
    pelora::testing::WriteFile(root() / "plugins" / id / "plugin.json",
                               nlohmann::json({{"id", id}, {"name", id}, {"enabled", true}, {"config", nlohmann::json::object()}}).dump());
    // Loading before saving keeps what an earlier call enabled, so a test can install "vector" and
    // then "starcase".
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled(id, true);
    EXPECT_TRUE(store->Save());
    return folder;
  }
  // The hook calls a plugin received: "<event> <body>".
  static std::vector<std::string> HookCalls(const TestPluginFolder& f) {
    std::vector<std::string> out;
    for (const auto& r : f.Requests()) {
      // Requests also include calls such as "init", which are no hook calls.
      if (r.value("method", "") != "trigger_hook") continue;
      const auto& p = r["params"];
      // The body is itself JSON text inside a string and is appended unparsed, so callers match
      // its exact key order and escaping.
      out.push_back(p.value("event", "") + " " + p.value("params", ""));
    }
    return out;
  }
  static bool Has(const TestPluginFolder& f, const std::string& call) {
    for (const auto& c : HookCalls(f))
      if (c == call) return true;
    return false;
  }
  static bool Gone(const TestPluginFolder& f) {
    // An exited process keeps its /proc entry until it is reaped, so it counts as gone only after
    // that. With no pid recorded the answer is true.
    for (const auto& r : f.Records())
      if (r.contains("pid") && fs::exists("/proc/" + std::to_string(r["pid"].get<int>()))) return false;
    return true;
  }
  fs::path watched() const { return tmp_ / "watched"; }
};

TEST_F(KernelFileHooksTest, WritesAndDeletesReachThePluginsAndTheExtractStatusTheRecord) {
  fs::create_directories(watched());
  StoreConsent({watched().string()});
  // The scripted result is a string holding JSON; its extract_status is the value awaited in the
  // index record further down.
  auto vector = Plugin("vector", {{"hooks", {"vector.sync", "vector.sync_delete"}},
                                  {"methods", {{"trigger_hook:vector.sync",
                                                {{{"result", R"({"status":"skipped","extract_status":"ocr_needed"})"}}}}}}});
  auto starcase = Plugin("starcase", {{"hooks", {"starcase.ingest", "starcase.remove"}}});
  auto k = Kernel::NewKernel(Options());
  std::atomic<int> initialized{0};
  // The subscription must precede Initialize or the event could be missed, so this test can't use
  // Start, which creates and initializes in one call.
  auto sub = k->EventBus()->Subscribe(foundation::kTopicPluginsInitialized, [&](const std::string&, const std::any&) { ++initialized; });
  ASSERT_TRUE(k->Initialize());
  // Waiting for both conditions makes the writes below live changes rather than finds of the
  // initial scan.
  ASSERT_TRUE(Eventually([&] { return k->IsInitialScanDone() && k->GetWatcherService()->IsRunning(); }));
  EXPECT_EQ(initialized.load(), 1);

  const std::string note = (watched() / "note.txt").string();
  const std::string photo = (watched() / "photo.jpg").string();
  pelora::testing::WriteFile(note, "plain <text>");
  pelora::testing::WriteFile(photo, "jpegdata");
  ASSERT_TRUE(Eventually([&] { return Has(*vector, "vector.sync {\"content\":\"plain \\u003ctext\\u003e\",\"path\":\"" + note + "\"}"); }))
      << nlohmann::json(HookCalls(*vector)).dump();
  // The modification time isn't predictable, so only the text around it is compared; size 8 is the
  // length of "jpegdata".
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : HookCalls(*starcase))
      if (c.starts_with("starcase.ingest {\"files\":[{\"ext\":\".jpg\",\"kind\":\"image\",\"mod_time\":") &&
          c.ends_with(",\"name\":\"photo.jpg\",\"path\":\"" + photo + "\",\"size\":8}]}"))
        return true;
    return false;
  })) << nlohmann::json(HookCalls(*starcase)).dump();
  ASSERT_TRUE(Eventually([&] {
    auto rec = k->GetIndexRepo()->Get(note);
    // Two layers are checked before the field is read: the lookup succeeded, and it found a
    // record.
    return rec && rec->has_value() && (*rec)->ExtractStatus == "ocr_needed";
  }));

  fs::remove(note);
  EXPECT_TRUE(Eventually([&] { return Has(*vector, "vector.sync_delete {\"path\":\"" + note + "\"}"); }));
  // Starcase is told of the removal even though the note is a text file, and gets a list of paths
  // where vector gets a single one.
  EXPECT_TRUE(Eventually([&] { return Has(*starcase, "starcase.remove {\"paths\":[\"" + note + "\"]}"); }));
  ASSERT_TRUE(k->Shutdown());
  EXPECT_TRUE(Eventually([&] { return Gone(*vector) && Gone(*starcase); }));
}

TEST_F(KernelFileHooksTest, AHungPluginStallsNeitherTheFullTextIndexNorTheShutdown) {
  fs::create_directories(watched());
  StoreConsent({watched().string()});
  // With no_reply the plugin takes the sync call and never answers it.
  auto vector = Plugin("vector", {{"hooks", {"vector.sync"}}, {"methods", {{"trigger_hook:vector.sync", {{{"no_reply", true}}}}}}});
  auto k = Start(Options());
  ASSERT_TRUE(Eventually([&] { return k->GetWatcherService()->IsRunning(); }));
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i)
    pelora::testing::WriteFile(watched() / ("zephyrquartz" + std::to_string(i) + ".txt"), "zephyrquartz body");
  ASSERT_TRUE(vector->WaitForRequests(1));
  std::set<std::string> found;
  EXPECT_TRUE(Eventually([&] {
    foundation::SearchRequest req;
    req.Query = "zephyrquartz";
    // The limit stays above the 40 files, so it can't cut the result short.
    req.Limit = 100;
    req.TraceID = "hung-plugin";
    const auto res = k->GetSearchService()->Search(req);
    // Paths gather in a set across polls, so repeats count once and a missing file list adds
    // nothing.
    for (const auto& f : res.Files.value_or(std::vector<foundation::FileInfo>{})) found.insert(f.Path);
    return found.size() >= static_cast<size_t>(kFiles);
  })) << found.size();
  ASSERT_TRUE(k->Shutdown());
  EXPECT_TRUE(Eventually([&] { return Gone(*vector); }));
}

}  // namespace
}  // namespace pelora::kernel
