// The tool-plugin runtime as far as the host's OCR engine uses it: the tool's identity and folders,
// its logger, where the shared OCR folder lies, and the event and parent-RPC hooks, which in the
// host do nothing (the host's runtime has no window and no parent to call).
//
// A Runtime is plain data once made; its methods only read it and are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "documents/ocr/ocr_service.h"
#include "foundation/log/logger.h"

namespace pelora::tool_runtime {

class Runtime : public documents::OCRRuntime {
 public:
  std::string InternalID;
  std::string PluginsDir;  // the folder holding every plugin folder
  std::string PluginDir;   // the folder of this tool
  bool Standalone = false;  // the tool runs without the host
  std::shared_ptr<foundation::Logger> Logger;

  // "ocr_models" (relative) without PluginsDir; PluginsDir/ocr_models when standalone; otherwise
  // the parent of PluginsDir, then "data/ocr_models" (the data root's "data/ocr_models" in the host).
  std::string sharedOCRDir() const override;
  std::string pluginDir() const override { return PluginDir; }
  foundation::Logger& logger() const override { return *Logger; }

  // Sends an event to the front end of the tool's window; the host's runtime has none, so nothing
  // happens.
  void Emit(std::string_view event, std::string_view payload_json) const;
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
