// Where a tool finds the user's cloud OCR settings: the host over the real plugin RPC server and
// client when it has a parent, else the host's app_config.json.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"
#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;

struct Host {
  testing::TempDir root;
  std::shared_ptr<testing::FakeRPCHost> rpc_host = std::make_shared<testing::FakeRPCHost>();
  std::unique_ptr<plugin_services::ParentRPCServer> server;
  std::shared_ptr<foundation::AppConfigManager> served;

  Host() {
    fs::create_directories(root / "served");
    fs::create_directories(root / "data");
    served = foundation::AppConfigManager::NewAppConfigManager((root / "served" / "app_config.json").string(), nullptr);
    EXPECT_TRUE(served->Load());
    rpc_host->SetPluginConfig(served);
    server = std::move(*plugin_services::ParentRPCServer::NewParentRPCServer(rpc_host));
    // The host's own file, which the tool reads when the host cannot tell it.
    std::ofstream(root / "data" / "app_config.json")
        << nlohmann::json{{"ocr_model", {{"provider", "p"}, {"api_key", "file-key"}, {"base_url", "https://file/v1"}, {"model", "file-m"}}}}
               .dump();
  }
  std::shared_ptr<Runtime> tool(std::string addr, std::string token) {
    auto rt = std::make_shared<Runtime>();
    rt->PluginsDir = (root / "plugins").string();
    rt->PluginDir = (root / "plugins" / "screenshot").string();
    rt->Logger = foundation::Logger::NewLoggerWithDir((root / "logs").string());
    rt->ParentRPCAddr = std::move(addr);
    rt->SessionToken = std::move(token);
    return rt;
  }
};

std::string keyOf(const std::optional<documents::OCRModelConfig>& c) { return c ? c->APIKey : "none"; }

TEST(RuntimeOCRSettings, HostAnswersOverTheRPCElseTheFile) {
  Host h;
  auto tool = h.tool(h.server->Addr(), h.server->NewTokenForPlugin("screenshot"));

  // No OCR model at the host: the file.
  EXPECT_EQ(keyOf(tool->ResolveGlobalOCR()), "file-key");

  // Usable settings at the host: those, the file unread.
  ASSERT_TRUE(h.served->SaveOCRModel("custom", "rpc-key", "https://rpc/v1", "rpc-m"));
  auto got = tool->ResolveGlobalOCR();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (documents::OCRModelConfig{"custom", "rpc-key", "https://rpc/v1", "rpc-m"}));

  // Unusable settings at the host: none, and the file is not consulted.
  ASSERT_TRUE(h.served->SaveOCRModel("custom", "", "https://rpc/v1", " "));
  EXPECT_EQ(keyOf(tool->ResolveGlobalOCR()), "none");

  // A failed call: the file.
  h.rpc_host->SetPluginConfig(std::nullopt);  // "config manager unavailable"
  EXPECT_EQ(keyOf(tool->ResolveGlobalOCR()), "file-key");
  h.rpc_host->SetPluginConfig(h.served);
  auto revoked = h.tool(h.server->Addr(), "not-a-token");
  EXPECT_EQ(keyOf(revoked->ResolveGlobalOCR()), "file-key");
  EXPECT_EQ(keyOf(tool->ResolveGlobalOCR()), "none");  // the same client again, still answering
}

TEST(RuntimeOCRSettings, NoParentOrAFailedDialReadsTheFile) {
  Host h;
  EXPECT_EQ(keyOf(h.tool("", "")->ResolveGlobalOCR()), "file-key");
  EXPECT_EQ(h.tool("", "")->parentRPC(), nullptr);
  // A port nothing listens on: the dial fails, is logged, and is tried again next time.
  auto gone = h.tool("127.0.0.1:1", "t");
  EXPECT_EQ(keyOf(gone->ResolveGlobalOCR()), "file-key");
  EXPECT_EQ(gone->parentRPC(), nullptr);
  auto connected = h.tool(h.server->Addr(), "t");
  auto a = connected->parentRPC();
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(connected->parentRPC(), a);  // kept
}

}  // namespace
}  // namespace pelora::tool_runtime
