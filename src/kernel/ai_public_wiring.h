// The AI services for plugins as the plugin host boots: the host's own OCR engine (the tool-plugin
// runtime "vector-doc-ocr" of the data root: "data/ocr_models" shared, "plugins/screenshot" as its
// own folder; nothing started, never closed) and the AIPublicService over the kernel's logger, the
// plugin manager and that engine, installed as the manager's AIPublicHandler.
#pragma once

#include <memory>
#include <string>

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::documents {
class OCRRuntime;
}  // namespace pelora::documents
namespace pelora::plugin {
class Manager;
}  // namespace pelora::plugin

namespace pelora::kernel {

// The runtime of the host's OCR engine: the folders above, the cloud OCR settings read from the data
// root's "data/app_config.json" (none when unusable), events sent nowhere. The models that come with
// the program, in "data/ocr_models" of `program_dir` (the executable's folder), seed an empty shared
// folder; no program folder, no seed.
std::shared_ptr<documents::OCRRuntime> NewHostOCRRuntime(const std::string& data_root,
                                                         std::shared_ptr<foundation::Logger> logger,
                                                         const std::string& program_dir = "");

// Installs the service on `manager`. The service reaches the manager weakly (the manager holds the
// service): once the manager is gone it answers as a host without hooks or settings.
void InstallAIPublicService(const std::shared_ptr<plugin::Manager>& manager, const std::string& data_root,
                            std::shared_ptr<foundation::Logger> logger, const std::string& program_dir = "");

}  // namespace pelora::kernel
