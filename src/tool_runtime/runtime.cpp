#include "tool_runtime/runtime.h"

#include <filesystem>

#include "documents/ocr/cloud_ocr.h"
#include "plugin_services/rpc/parent_rpc_client.h"

namespace pelora::tool_runtime {

namespace fs = std::filesystem;

std::string Runtime::sharedOCRDir() const {
  if (PluginsDir.empty()) return "ocr_models";
  if (Standalone) return (fs::path(PluginsDir) / "ocr_models").string();
  fs::path plugins = fs::path(PluginsDir);
  if (!plugins.has_filename()) plugins = plugins.parent_path();  // "a/plugins/" has the parent "a"
  return (plugins.parent_path() / "data" / "ocr_models").string();
}

void Runtime::Emit(std::string_view event, std::string_view payload_json) const {
  (void)event;
  (void)payload_json;
}

std::shared_ptr<plugin_services::ParentRPCClient> Runtime::parentRPC() const {
  if (ParentRPCAddr.empty()) return nullptr;
  std::lock_guard lock(rpc_mu_);
  if (rpc_) return rpc_;
  auto client = plugin_services::ParentRPCClient::NewParentRPCClient(ParentRPCAddr, SessionToken);
  if (!client) {
    if (Logger) Logger->Warnf("[Dovrin] parent RPC dial failed (will retry): {}", client.error());
    return nullptr;
  }
  rpc_ = *client;
  if (Logger) Logger->Infof("[Dovrin] parent RPC connected: {}", ParentRPCAddr);
  return rpc_;
}

std::optional<documents::OCRModelConfig> Runtime::ResolveGlobalOCR() const {
  if (auto client = parentRPC()) {
    if (auto reply = client->GetOCRModelSettings(); reply && reply->OCR) {
      const auto& o = *reply->OCR;
      if (!documents::cloudOCRUsable(o.APIKey, o.BaseURL, o.Model)) return std::nullopt;
      return documents::OCRModelConfig{o.Provider, o.APIKey, o.BaseURL, o.Model};
    }
  }
  return documents::globalOCRFromFile(PluginsDir);
}

std::shared_ptr<Runtime> NewHostOCRRuntime(const std::string& data_root, std::shared_ptr<foundation::Logger> logger) {
  auto rt = std::make_shared<Runtime>();
  rt->InternalID = "vector-doc-ocr";
  rt->PluginsDir = (fs::path(data_root) / "plugins").string();
  rt->PluginDir = (fs::path(data_root) / "plugins" / "screenshot").string();
  rt->Logger = std::move(logger);
  return rt;
}

std::shared_ptr<documents::OCRService> NewHostOCREngine(const std::string& data_root,
                                                        std::shared_ptr<foundation::Logger> logger) {
  return std::make_shared<documents::OCRService>(NewHostOCRRuntime(data_root, std::move(logger)));
}

}  // namespace pelora::tool_runtime
