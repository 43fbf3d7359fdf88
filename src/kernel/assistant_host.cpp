/*
 * Passes the assistant's hook and chat-tools calls straight to the plugin manager, with arguments
 * and results unchanged. The adapter shares ownership of the manager, so the manager lives at
 * least as long as the adapter.
 */
#include "kernel/assistant_host.h"

#include "plugin/manager.h"

namespace pelora::kernel {

namespace {

class ManagerHost final : public assistant::PluginHost {
 public:
  explicit ManagerHost(std::shared_ptr<plugin::Manager> m) : m_(std::move(m)) {}
  bool HasHooks(std::string_view event) override { return m_->HasHooks(event); }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    return m_->TriggerHookContext(ctx, event, body);
  }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view plugin_id,
                                                     std::string_view body) override {
    return m_->CallPluginHTTPChatToolsContext(ctx, plugin_id, body);
  }

 private:
  std::shared_ptr<plugin::Manager> m_;
};

}  // namespace

std::shared_ptr<assistant::PluginHost> NewAssistantPluginHost(std::shared_ptr<plugin::Manager> manager) {
  // The adapter's methods use their pointer unchecked, so a null manager must be stopped here.
  if (!manager) return nullptr;
  return std::make_shared<ManagerHost>(std::move(manager));
}

}  // namespace pelora::kernel
