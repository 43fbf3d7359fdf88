// The bound IndexService of the running program over a kernel booted as the program boots it: the
// semantic plugin (a real copy of the test plugin registered as "vector") answers its part of the
// index status and the estimate before a semantic index run.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/binding.h"
#include "foundation/config/app_config_manager.h"
#include "kernel/kernel_fixture.h"
#include "plugin/manager.h"
#include "shell/entry.h"
#include "support/test_plugin_folder.h"

namespace pelora::shell {
namespace {

using namespace kernel::testsupport;

// Adds nothing to KernelTest; the name only groups the test.
class BoundIndexPluginTest : public KernelTest {};

TEST_F(BoundIndexPluginTest, VectorStatusAndThePreIndexEstimateComeFromTheSemanticPlugin) {
  StoreConsent();
  // The numbers all differ, so a status field filled from the wrong key shows up below: 42, 100
  // and 7 must come back as count, total and total batches.
  const nlohmann::json detail = {{"status", "building"}, {"count", 42},        {"total", 100},
                                 {"phase", "embedding"}, {"batch_no", 3},      {"total_batches", 7},
                                 {"speed_per_min", 12.5}, {"eta_seconds", 90}, {"error", ""}};
  // The two scripted answers differ in shape: the status detail is a JSON object, while the hook's
  // result is a string that itself holds JSON text.
  pelora::testing::TestPluginFolder folder(
      root() / "plugins", "vector",
      {{"hooks", {"vector.get_config"}},
       {"methods",
        {{"get_vector_status_detail", {{{"result", detail}}}},
         {"trigger_hook:vector.get_config", {{{"result", R"({"last_build_speed_per_min":120})"}}}}}}});
  pelora::testing::WriteFile(root() / "plugins" / "vector" / "plugin.json",
                             R"({"id":"vector","name":"Vector","enabled":true,"config":{}})");
  {
    // The enabled flag must be on disk before Start, so a manager of the test's own saves it and
    // is gone when this block ends.
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled("vector", true);
    ASSERT_TRUE(store->Save());
  }
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  // Both conditions are waited for, because the estimate below needs the hook registered as well
  // as the plugin running.
  ASSERT_TRUE(Eventually([&] {
    auto e = pm->GetPluginEntry("vector");
    return e && e->State == search::PluginState::kRunning && pm->HasHooks("vector.get_config");
  })) << Log();

  const auto bound = BuildBoundServices(k);
  const app::BoundService* index = nullptr;
  // index points into bound, so bound has to stay alive and unchanged while index is used.
  for (const auto& s : bound)
    if (s.Name == "IndexService") index = &s;
  ASSERT_NE(index, nullptr);

  auto status = index->Methods.at("GetIndexStatus")("[]");
  ASSERT_TRUE(status) << status.error().Text();
  const auto s = nlohmann::json::parse(*status);
  EXPECT_EQ(s["vector_status"], "building") << s.dump();
  EXPECT_EQ(s["vector_count"], 42);
  EXPECT_EQ(s["vector_total"], 100);
  EXPECT_EQ(s["vector_phase"], "embedding");
  EXPECT_EQ(s["vector_total_batches"], 7);

  auto info = index->Methods.at("GetVectorPreIndexInfo")("[]");
  ASSERT_TRUE(info) << info.error().Text();
  const auto i = nlohmann::json::parse(*info);
  EXPECT_EQ(i["has_speed_baseline"], true) << i.dump();
  // 120 is the hook's figure; the status detail says 12.5, so a mix-up of the two sources fails
  // here.
  EXPECT_EQ(i["speed_per_min"], 120.0);
  // The recorded requests show that the plugin itself was asked.
  bool asked = false;
  for (const auto& r : folder.Requests())
    asked = asked || (r["method"] == "trigger_hook" && r["params"]["event"] == "vector.get_config");
  EXPECT_TRUE(asked);
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::shell
