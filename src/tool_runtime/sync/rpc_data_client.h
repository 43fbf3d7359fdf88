// The plugin data client of a tool process: the sync driver's push, pull and ack over the host's
// plugin RPC ("data.Push", "data.Pull", "data.Ack" of ParentRPCClient). The client is taken from
// `client` at each call, since the runtime dials it on first use and dials again after a broken
// connection; no client fails the call, and the driver's next run tries again.
//
// The host's error texts pass through unchanged, so the driver still recognises a rate limit or a
// record refused by validation.
#pragma once

#include <functional>
#include <memory>

#include "tool_runtime/sync/plugin_data_client.h"

namespace pelora::plugin_services {
class ParentRPCClient;
}

namespace pelora::tool_runtime::sync {

class RPCPluginDataClient final : public PluginDataClient {
 public:
  explicit RPCPluginDataClient(std::function<std::shared_ptr<plugin_services::ParentRPCClient>()> client)
      : client_(std::move(client)) {}
  Result<PushResult> PushPluginData(const std::string& plugin_id, const std::string& entity,
                                    const std::string& idempotency_key, const std::vector<Record>& records) override;
  Result<PullResult> PullPluginData(const std::string& plugin_id, const std::string& entity, const std::string& cursor,
                                    int limit) override;
  Result<int64_t> AckPluginData(const std::string& plugin_id, const std::string& entity,
                                const std::vector<std::string>& keys, const std::string& before) override;

 private:
  Result<std::shared_ptr<plugin_services::ParentRPCClient>> get() const;
  std::function<std::shared_ptr<plugin_services::ParentRPCClient>()> client_;
};

}  // namespace pelora::tool_runtime::sync
