// The plugin host in the running kernel: made at boot, started by the privacy-sensitive phase,
// shut down with the kernel, on a real copy of the test plugin.
#include <algorithm>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "kernel_fixture.h"
#include "plugin/manager.h"
#include "plugin_services/data/service.h"
#include "search/service/search_service.h"
#include "foundation/model/search.h"
#include "support/recording_shell.h"
#include "support/test_plugin_folder.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

TEST_F(KernelTest, AnEnabledPluginRunsAfterConsentAndNoneOutlivesTheKernel) {
  StoreConsent();
  pelora::testing::TestPluginFolder folder(root() / "plugins", "echo", nlohmann::json::object());
  pelora::testing::WriteFile(root() / "plugins" / "echo" / "plugin.json", R"({"id":"echo","name":"Echo","enabled":true,"config":{}})");
  {
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled("echo", true);
    ASSERT_TRUE(store->Save());
  }
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  ASSERT_NE(pm, nullptr);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : pm->ListPlugins()) {
      if (d.ID == "echo" && d.State == search::PluginState::kRunning) return true;
    }
    return false;
  }));
  const int pid = folder.Records().at(0)["pid"].get<int>();
  ASSERT_TRUE(k->Shutdown());
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_NE(Log().find("[Shutdown] Step 6/9: Plugin manager shutdown complete"), std::string::npos);
}

// The plugin RPC server runs from boot: a plugin started by the kernel gets its address and a token,
// its calls back reach the kernel's own collaborators (the AI services, the main-window action), and
// the shutdown stops accepting.
TEST_F(KernelTest, PluginsCallTheKernelBackThroughTheParentRPCServer) {
  StoreConsent();
  const nlohmann::json script = {
      {"methods",
       {{"list_hooks", nlohmann::json::array({{{"result", {{{"event", "echo.ask_ai"}, {"priority", 0}},
                                                            {{"event", "echo.ask_ui"}, {"priority", 0}}}}}})},
        {"trigger_hook:echo.ask_ai",
         nlohmann::json::array({{{"parent_rpc", {{"method", "ParentRPC.AISummarize"}, {"token_key", "token"}, {"params", {{"text", "hello"}}}}}}})},
        {"trigger_hook:echo.ask_ui",
         nlohmann::json::array(
             {{{"parent_rpc", {{"method", "ParentRPC.RequestMainUI"}, {"params", {{"Action", "knowledge.create"}}}}}}})}}}};
  pelora::testing::TestPluginFolder folder(root() / "plugins", "echo", script);
  pelora::testing::WriteFile(root() / "plugins" / "echo" / "plugin.json", R"({"id":"echo","name":"Echo","enabled":true,"config":{}})");
  {
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    store->SetPluginEnabled("echo", true);
    ASSERT_TRUE(store->Save());
  }
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  ASSERT_NE(pm, nullptr);
  auto server = pm->GetParentRPCServer();
  ASSERT_NE(server, nullptr) << Log();
  const std::string addr = server->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  const int port = std::stoi(addr.substr(10));
  ASSERT_GT(port, 0);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : pm->ListPlugins()) {
      if (d.ID == "echo" && d.State == search::PluginState::kRunning) return true;
    }
    return false;
  })) << Log();
  ASSERT_TRUE(Eventually([&] { return pm->HasHooks("echo.ask_ai") && pm->GetAIPublicHandler() != nullptr; }));

  const auto start = folder.Records().at(0);
  std::vector<std::string> argv;
  for (const auto& a : start["argv"]) argv.push_back(a.get<std::string>());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--parent-rpc=" + addr), argv.end()) << start.dump();
  ASSERT_TRUE(start["token"].is_string()) << start.dump();
  EXPECT_EQ(start["token"].get<std::string>().size(), 32u);

  const auto callOutcome = [&](const std::string& event) {
    (void)pm->TriggerHook(event, "{}");
    for (const auto& r : folder.Records()) {
      if (r.contains("parent_rpc")) return r["parent_rpc"];
    }
    return nlohmann::json();
  };
  // The installed AI services answer (no semantic plugin runs here).
  nlohmann::json ai = callOutcome("echo.ask_ai");
  EXPECT_EQ(ai["error"], "llm channel unavailable: vector plugin not ready") << ai.dump();
  // The kernel's main-window handler opens the knowledge-base form in the window.
  auto window = std::make_shared<pelora::testing::RecordingWindow>();
  k->SetShellContext(window);
  (void)pm->TriggerHook("echo.ask_ui", "{}");
  nlohmann::json ui;
  for (const auto& r : folder.Records()) {
    if (r.contains("parent_rpc")) ui = r["parent_rpc"];
  }
  EXPECT_TRUE(ui["error"].is_null()) << ui.dump();
  EXPECT_EQ(window->Shows(), 1);
  EXPECT_EQ(window->Events("kb:open-create").size(), 1u);

  ASSERT_TRUE(k->Shutdown());
  EXPECT_NE(Log().find("[Plugin] Step 2/5: Parent RPC server closed"), std::string::npos);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(fd);
}

// The plugin data store opens at boot: its start line, pushed notes and links listed by the real
// search service as items once the plugin host is connected, and closed by the shutdown.
TEST_F(KernelTest, PluginDataStoreServesSearchItemsAndClosesAtShutdown) {
  StoreConsent();
  auto k = Start(Options());
  auto data = k->GetPluginDataService();
  ASSERT_NE(data, nullptr) << Log();
  EXPECT_NE(Log().find("[Kernel] 插件数据权威库已就绪: " + (dataDir() / "app.db").string()), std::string::npos);
  plugin_services::Record note;
  note.LocalID = "n1";
  note.Title = "budget review";
  note.Body = "quarterly budget";
  note.UpdatedAt = "2024-01-01T00:00:00Z";
  plugin_services::Record link;
  link.LocalID = "l1";
  link.Title = "budget portal";
  link.Meta = R"({"url":"https://budget.example"})";
  link.UpdatedAt = "2024-01-01T00:00:00Z";
  ASSERT_TRUE(data->Push({"notes-plugin", "note", "k1", {note}}, {"notes"}));
  ASSERT_TRUE(data->Push({"nav-plugin", "link", "k2", {link}}, {"links"}));
  std::set<std::string> items;
  ASSERT_TRUE(Eventually([&] {  // the plugin host joins the search in the privacy-sensitive phase
    foundation::SearchRequest req;
    req.Query = "budget";
    req.Limit = 20;
    req.TraceID = "plugin-data";
    items.clear();
    for (const auto& it : k->GetSearchService()->Search(req).Items) items.insert(it.Type + ":" + it.Title);
    return items.contains("note:budget review") && items.contains("url:budget portal");
  })) << fmt::format("{}", fmt::join(items, ", "));
  ASSERT_TRUE(k->Shutdown());
  EXPECT_FALSE(data->Push({"notes-plugin", "note", "k3", {note}}, {"notes"}));  // the store is closed
  EXPECT_EQ(Log().find("Failed to close plugin data db"), std::string::npos);
}

}  // namespace
}  // namespace pelora::kernel

namespace pelora::kernel {
namespace {

using namespace testsupport;

// The plugin host's boot installs the AI services for plugins: over the manager (no semantic plugin
// here, so no chat channel), its settings (no OCR model) and the host's OCR engine, whose models are
// looked for in the data root's "data/ocr_models".
TEST_F(KernelTest, PluginHostBootInstallsTheAIServicesForPlugins) {
  StoreConsent();
  auto k = Start(Options());
  auto pm = k->GetPluginManager();
  ASSERT_NE(pm, nullptr);
  std::shared_ptr<plugin::AIPublicHandler> ai;
  ASSERT_TRUE(Eventually([&] { return (ai = pm->GetAIPublicHandler()) != nullptr; }));
  const Context bg = Context::Background();
  auto summary = ai->Summarize(bg, "text", 0);
  EXPECT_EQ(summary ? "ok" : summary.error().Text(), "llm channel unavailable: vector plugin not ready");
  const fs::path image = root() / "shot.png";
  pelora::testing::WriteFile(image, "not really a png");
  auto cloud = ai->OCRImage(bg, image.string());
  EXPECT_EQ(cloud ? "ok" : cloud.error().Text(), "cloud OCR not configured");
  auto local = ai->OCRImageLocal(bg, image.string());
  EXPECT_EQ(local ? "ok" : local.error().Text(), "OCR 模型未就绪，请先在插件内下载或手动导入模型");
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
