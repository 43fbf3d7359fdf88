// Shared pieces of the OCR suites: a temporary data root with the real models copied in, the host's
// runtime and logger over it, and the log the engine wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "documents/ocr/ocr_service.h"
#include "foundation/log/logger.h"
#include "support/temp_dir.h"

namespace pelora::documents::ocrtest {

namespace fs = std::filesystem;

inline std::string fixture(const std::string& name) { return std::string(PELORA_OCR_FIXTURES) + "/" + name; }

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies det.onnx, rec.onnx and ppocr_keys_v1.txt from the models package into `dir`.
inline void copyModels(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path src(PELORA_OCR_MODELS);
  fs::copy_file(src / "ch_PP-OCRv4_det_infer.onnx", dir / "det.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(src / "ch_PP-OCRv4_rec_infer.onnx", dir / "rec.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(src / "ppocr_keys_v1.txt", dir / "ppocr_keys_v1.txt", fs::copy_options::overwrite_existing);
}

// The runtime the host gives its engine: the data root's "data/ocr_models" shared, and
// "plugins/screenshot" as the tool's own folder.
class HostRuntime : public OCRRuntime {
 public:
  HostRuntime(fs::path root, std::shared_ptr<foundation::Logger> logger)
      : root_(std::move(root)), logger_(std::move(logger)) {}
  std::string sharedOCRDir() const override { return (root_ / "data/ocr_models").string(); }
  std::string pluginDir() const override { return (root_ / "plugins/screenshot").string(); }
  foundation::Logger& logger() const override { return *logger_; }

 private:
  fs::path root_;
  std::shared_ptr<foundation::Logger> logger_;
};

// A data root with "logs", the host's OCR runtime over it, and (unless told otherwise) the mobile
// models in "data/ocr_models/models/mobile".
class Root {
 public:
  explicit Root(bool with_models = true) {
    logger_ = foundation::Logger::NewLoggerWithDir((dir_.path() / "logs").string());
    rt_ = std::make_shared<HostRuntime>(dir_.path(), logger_);
    if (with_models) copyModels(sharedTier("mobile"));
  }
  fs::path path() const { return dir_.path(); }
  fs::path sharedTier(const std::string& tier) const { return dir_.path() / "data/ocr_models/models" / tier; }
  fs::path legacyTier(const std::string& tier) const {
    fs::path p = dir_.path() / "plugins/screenshot/model";
    return tier == "server" ? p / "server" : p;
  }
  fs::path sharedSetting() const { return dir_.path() / "data/ocr_models/ocr.json"; }
  fs::path legacySetting() const { return dir_.path() / "plugins/screenshot/plugin_config/ocr.json"; }
  std::shared_ptr<HostRuntime> runtime() const { return rt_; }
  std::unique_ptr<OCRService> engine(OCRServiceOptions options = {}) const {
    return std::make_unique<OCRService>(rt_, options);
  }
  // Everything logged so far.
  std::string log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) all += readText(e.path());
    return all;
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<HostRuntime> rt_;
};

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace pelora::documents::ocrtest
