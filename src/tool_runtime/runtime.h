// The tool-plugin runtime as far as the host's OCR engine uses it: the tool's identity and folders,
// its logger, where the shared OCR folder lies, and the event and parent-RPC hooks, which in the
// host do nothing (the host's runtime has no window and no parent to call).
//
// A Runtime is plain data once made; its methods are safe for concurrent use (the parent-RPC client is
// dialled under the runtime's own lock).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "documents/ocr/ocr_service.h"
#include "foundation/log/logger.h"

namespace pelora::plugin_services {
class ParentRPCClient;
}  // namespace pelora::plugin_services

namespace pelora::tool_runtime {

class Runtime : public documents::OCRRuntime {
 public:
  std::string InternalID;
  std::string PluginsDir;  // the folder holding every plugin folder
  std::string PluginDir;   // the folder of this tool
  bool Standalone = false;  // the tool runs without the host
  std::shared_ptr<foundation::Logger> Logger;
  // The host's plugin RPC address and this tool's session token; empty in the host itself.
  std::string ParentRPCAddr;
  std::string SessionToken;

  // "ocr_models" (relative) without PluginsDir; PluginsDir/ocr_models when standalone; otherwise
  // the parent of PluginsDir, then "data/ocr_models" (the data root's "data/ocr_models" in the host).
  std::string sharedOCRDir() const override;
  std::string pluginDir() const override { return PluginDir; }
  foundation::Logger& logger() const override { return *Logger; }

  // Sends an event to the front end of the tool's window; the host's runtime has none, so nothing
  // happens.
  void Emit(std::string_view event, std::string_view payload_json) const override;

  // The client of the host's plugin RPC, dialled on first need and kept; null without an address or
  // when the dial fails (logged; the next call dials again).
  std::shared_ptr<plugin_services::ParentRPCClient> parentRPC() const;

  // The user's cloud OCR settings: asked from the host over the plugin RPC when there is a client
  // (usable settings, or none; the file is then not read), else read from the host's
  // "app_config.json" (globalOCRFromFile of PluginsDir), which is also the answer when the call fails
  // or the host has no OCR model.
  std::optional<documents::OCRModelConfig> ResolveGlobalOCR() const override;

 private:
  mutable std::mutex rpc_mu_;  // guards rpc_
  mutable std::shared_ptr<plugin_services::ParentRPCClient> rpc_;
};

// The runtime the host gives its OCR engine: "vector-doc-ocr", the data root's "plugins" and
// "plugins/screenshot", not standalone, nothing started.
std::shared_ptr<Runtime> NewHostOCRRuntime(const std::string& data_root, std::shared_ptr<foundation::Logger> logger);

// The host's OCR engine over that runtime, made once when the plugin host boots and kept for the
// life of the process (the AI services for plugins take it as their LocalOCRHandler). Nothing is
// loaded until the first recognition.
std::shared_ptr<documents::OCRService> NewHostOCREngine(const std::string& data_root,
                                                        std::shared_ptr<foundation::Logger> logger);

}  // namespace pelora::tool_runtime
