// A real plugin process calls the host back: tools/test_plugin, started with "--parent-rpc=" and
// KRV_PARENT_SESSION_TOKEN, fires a hook through the plugin RPC client; after its token is revoked
// the same call is refused.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/spawn.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "plugin_services/rpc_test_support.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::plugin_services {
namespace {

using nlohmann::json;

// Writes one request line to the plugin and reads its reply line.
json Ask(platform::ChildProcess& child, const std::string& id) {
  const std::string line = json{{"id", id}, {"method", "call_host"}, {"params", json::object()}}.dump() + "\n";
  EXPECT_EQ(::write(child.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string reply;
  char c = 0;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') reply.push_back(c);
  return json::parse(reply, nullptr, false);
}

TEST(PluginCallbackTest, ChildCallsHostAndRevokedTokenIsRefused) {
  testing::TempDir tmp;
  auto host = std::make_shared<testing::FakeRPCHost>();
  host->Always("vector.search", R"({"hits":["a"]})");
  auto server = ParentRPCServer::NewParentRPCServer(host).value();
  const std::string token = server->NewTokenForPlugin("echo");
  testing::TestPluginFolder folder(tmp.path(), "echo", json{{"methods", {{"call_host", json::array({{
      {"parent_rpc", {{"method", "ParentRPC.TriggerHook"}, {"params", {{"Event", "vector.search"}, {"Params", R"({"q":"x"})"}}}}},
  }})}}}});
  platform::SpawnOptions so;
  so.argv = {folder.Binary().string(), "--plugin-id=echo", "--parent-rpc=" + server->Addr()};
  so.env = std::vector<std::string>{"KRV_PARENT_SESSION_TOKEN=" + token};
  so.pipe_stdin = so.pipe_stdout = true;
  auto child = platform::Spawn(so);
  ASSERT_TRUE(child) << child.error().Text();

  json first = Ask(*child, "1");
  EXPECT_EQ(first["result"]["error"], nullptr) << first.dump();
  EXPECT_EQ(first["result"]["result"], json::parse(R"({"Result":"{\"hits\":[\"a\"]}"})"));
  EXPECT_EQ(host->Calls("vector.search"), std::vector<std::string>{R"({"q":"x"})"});

  server->RevokeToken(token);
  json second = Ask(*child, "2");
  EXPECT_EQ(second["result"]["error"], "unauthorized: invalid session token");
  EXPECT_EQ(host->CallCount("vector.search"), 1);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().value(), 0);
}

}  // namespace
}  // namespace pelora::plugin_services
