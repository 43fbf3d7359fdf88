#include "kernel/ai_public_wiring.h"

#include <filesystem>

#include "assistant/ai_public_service.h"
#include "documents/ocr/cloud_ocr.h"
#include "documents/ocr/ocr_service.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "plugin/manager.h"

namespace pelora::kernel {

namespace {

namespace fs = std::filesystem;

// The tool-plugin runtime the host gives its engine (InternalID "vector-doc-ocr", PluginsDir
// "<root>/plugins", PluginDir "<root>/plugins/screenshot", not standalone), built here because the tool
// runtime's own type sits above the kernel. The host has no parent to ask for the cloud settings, so
// they come from the data root's "data/app_config.json" as the tool runtime reads it; it has no window
// to send the engine's events to either, so Emit keeps the default of sending nothing.
class HostOCRRuntime final : public documents::OCRRuntime {
 public:
  HostOCRRuntime(const std::string& data_root, std::shared_ptr<foundation::Logger> logger,
                 const std::string& program_dir)
      : shared_((fs::path(data_root) / "data" / "ocr_models").string()),
        bundled_(program_dir.empty() ? std::string() : (fs::path(program_dir) / "data" / "ocr_models").string()),
        plugins_((fs::path(data_root) / "plugins").string()),
        plugin_((fs::path(data_root) / "plugins" / "screenshot").string()),
        logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()) {}
  std::string sharedOCRDir() const override { return shared_; }
  std::string pluginDir() const override { return plugin_; }
  std::string bundledOCRDir() const override { return bundled_; }
  foundation::Logger& logger() const override { return *logger_; }
  std::optional<documents::OCRModelConfig> ResolveGlobalOCR() const override {
    return documents::globalOCRFromFile(plugins_);
  }

 private:
  std::string shared_;
  std::string bundled_;
  std::string plugins_;
  std::string plugin_;
  std::shared_ptr<foundation::Logger> logger_;
};

class WeakManagerHost final : public assistant::PluginHost {
 public:
  explicit WeakManagerHost(std::weak_ptr<plugin::Manager> m) : m_(std::move(m)) {}
  bool HasHooks(std::string_view event) override {
    auto m = m_.lock();
    return m && m->HasHooks(event);
  }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    if (auto m = m_.lock()) return m->TriggerHookContext(ctx, event, body);
    return R"({"code":1,"message":"plugin host closed","error":"plugin host closed","event":""})";
  }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view plugin_id,
                                                     std::string_view body) override {
    if (auto m = m_.lock()) return m->CallPluginHTTPChatToolsContext(ctx, plugin_id, body);
    return Fail("plugin host closed");
  }

 private:
  std::weak_ptr<plugin::Manager> m_;
};

}  // namespace

std::shared_ptr<documents::OCRRuntime> NewHostOCRRuntime(const std::string& data_root,
                                                         std::shared_ptr<foundation::Logger> logger,
                                                         const std::string& program_dir) {
  return std::make_shared<HostOCRRuntime>(data_root, std::move(logger), program_dir);
}

void InstallAIPublicService(const std::shared_ptr<plugin::Manager>& manager, const std::string& data_root,
                            std::shared_ptr<foundation::Logger> logger, const std::string& program_dir) {
  if (!manager) return;
  auto engine = std::make_shared<documents::OCRService>(NewHostOCRRuntime(data_root, logger, program_dir));
  std::weak_ptr<plugin::Manager> weak = manager;
  auto config = [weak]() -> std::shared_ptr<foundation::AppConfigManager> {
    auto m = weak.lock();
    return m ? m->GetConfigManager().GetAppConfigManager() : nullptr;
  };
  manager->SetAIPublicHandler(std::make_shared<assistant::AIPublicService>(
      std::move(logger), std::make_shared<WeakManagerHost>(weak), std::move(config), std::move(engine)));
}

}  // namespace pelora::kernel
