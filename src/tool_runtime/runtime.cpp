#include "tool_runtime/runtime.h"

#include <filesystem>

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
