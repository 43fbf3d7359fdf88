// The local OCR engine: reads the text of a PNG file with the PP-OCRv4 detection and recognition
// models run through ONNX Runtime, on this machine.
//
// Files (under the runtime's shared OCR folder, "data/ocr_models" of the data root in the host):
// "models/<tier>/det.onnx", "rec.onnx" and "ppocr_keys_v1.txt" for the tiers "mobile" and
// "server", and the engine setting "ocr.json". Older tool plugins kept their models under
// "<PluginDir>/model[/server]" and their setting under "<PluginDir>/plugin_config/ocr.json"; the
// first use copies them to the shared folder once.
//
// One recognition: ensureReady (files, ONNX Runtime, sessions, character list), PNG decoding,
// detection of text boxes, per box a split into lines and of long lines into segments, the
// recognition attempts of each strip, and the texts joined again (segments with a blank between
// Latin neighbours, lines and boxes with "\n").
//
// Thread safety: safe for concurrent use. `mu_` is held for the whole of ensureReady, so the first
// caller loads the models while later ones wait; a model run reads its session and character list
// under `mu_` and keeps its own references to them, so runs proceed in parallel on one session and
// closeSessions never frees a session that a run is using.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "documents/ocr/ocr_detect.h"
#include "documents/ocr/ocr_image.h"
#include "documents/ocr/ocr_strip.h"
#include "foundation/log/logger.h"
#include "foundation/runtime/error.h"

namespace pelora::documents {

class ModelSession;
class OrtRuntime;

// What the engine needs of the tool-plugin runtime that hosts it.
class OCRRuntime {
 public:
  virtual ~OCRRuntime() = default;
  // The OCR folder that the host and the tool plugins share. Creates nothing.
  virtual std::string sharedOCRDir() const = 0;
  // The folder of the tool itself, which holds the legacy models and setting.
  virtual std::string pluginDir() const = 0;
  // The component logger.
  virtual foundation::Logger& logger() const = 0;
};

// Local recognition as the AI services offered to plugins see it.
class LocalOCRHandler {
 public:
  virtual ~LocalOCRHandler() = default;
  // The text of the PNG file at `path` ("" when it holds none), or the failure.
  virtual Result<std::string> RecognizeImageLocal(const std::string& path) = 0;
};

inline constexpr std::string_view kOCRModelsNotReady = "OCR 模型未就绪，请先在插件内下载或手动导入模型";

// The engine setting: "cloud" and "server" stay, anything else (blank included) is "mobile";
// the value is lower-cased and trimmed first.
std::string NormalizeOCREngine(std::string_view name);
// The normalised setting from the shared "ocr.json", else from the legacy one (which is then
// written to the shared file), else "mobile". Read from disk on every call.
std::string LoadOCREngine(const OCRRuntime& rt);
// True when the shared or the legacy file yields a non-blank engine value.
bool EngineExplicitlySet(const OCRRuntime& rt);
// Writes {"engine": value} (two-space indentation, no trailing newline) to the shared file, or to
// the legacy file when the shared one cannot be written (that failure is returned).
Status SaveOCREngine(const OCRRuntime& rt, std::string_view engine);
// Writes `bytes` to "<path>.<pid>.tmp" (0644) and renames it over `path`; the temporary file is
// removed when the rename fails.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

// Time spent per stage, summed over all calls, for the benchmark. Filled only when handed to the
// engine through OCRServiceOptions.
struct OCRStageTimes {
  std::atomic<int64_t> decode_ns{0};
  std::atomic<int64_t> resize_normalise_ns{0};
  std::atomic<int64_t> detection_ns{0};
  std::atomic<int64_t> regions_ns{0};
  std::atomic<int64_t> line_split_ns{0};
  std::atomic<int64_t> recognition_ns{0};
  std::atomic<int64_t> ctc_ns{0};
  std::atomic<int64_t> detection_runs{0};
  std::atomic<int64_t> recognition_runs{0};
};

struct OCRServiceOptions {
  // Threads inside one operator of a model run; across operators it is always 1.
  int intra_op_threads = 2;
  // Not owned; must outlive the engine.
  OCRStageTimes* stage_times = nullptr;
};

class OCRService : public LocalOCRHandler {
 public:
  explicit OCRService(std::shared_ptr<const OCRRuntime> rt, OCRServiceOptions options = {});
  ~OCRService() override;
  OCRService(const OCRService&) = delete;
  OCRService& operator=(const OCRService&) = delete;

  // recognizeLocal: ensureReady's error unchanged, the open error as the system gives it,
  // "图片解码失败（仅支持 PNG）: ...", "文字检测失败: ...", or the text. Boxes, lines and
  // segments that fail are logged and left out. One recognition uses the sessions that were loaded
  // when it began, to its end, whatever closeSessions does meanwhile.
  Result<std::string> RecognizeImageLocal(const std::string& path) override;
  // The steps of a recognition on the loaded sessions (kOCRModelsNotReady when none are loaded):
  // the text of a decoded image; its text boxes in reading order; the text of one box, its lines
  // (when it holds two or more) joined with "\n"; the text of one strip after its attempts, "" when
  // none read anything.
  Result<std::string> recognize(const RGBAImage& img);
  Result<std::vector<TextBox>> detect(const RGBAImage& img);
  Result<std::string> recognizeCrop(const RGBAImage& img, const TextBox& box);
  Result<std::string> recognizeStrip(const RGBAImage& strip);

  // Makes the sessions and the character list ready. Fails with kOCRModelsNotReady when a file
  // of the current tier is missing (checked on every call), "初始化 ONNX 运行时失败 (DLL: <path>):
  // <cause>" (retried at the next call), "解析检测模型输入输出失败: ...", "解析识别模型输入输出失败:
  // ...", or "加载字典失败: ...". Loaded sessions stay in use across a tier change until closed.
  Status ensureReady();
  // Destroys both sessions (once their runs end) and empties the character list; the next
  // recognition loads the current tier.
  void closeSessions();

  std::string currentTier() const;
  std::string sharedModelDirForTier(std::string_view tier) const;
  std::string legacyModelDirForTier(std::string_view tier) const;
  bool tierModelsReady(const std::string& dir) const;
  std::string readModelDir(std::string_view tier) const;
  // The one-time copy of complete legacy tiers to the shared folder (later calls wait for it).
  void migrateLegacyModels();

  // ONNXRUNTIME_DLL when it names a file, else "libonnxruntime.so" in the executable's folder or
  // the nearest parent that has it, else the bare name (the system's library search). The working
  // folder is never searched: that would load code from wherever the program was started.
  static std::string findOnnxRuntimeDLL();
  // One entry per non-empty line (a trailing CR removed); fails with "字典为空" when there is none.
  static Result<std::vector<std::string>> loadDict(const std::string& path);

 private:
  struct Loaded;
  // ensureReady, answering the sessions it made ready (read under mu_ in the same step).
  Result<std::shared_ptr<const Loaded>> readyModels();
  // The loaded sessions; kOCRModelsNotReady when closed.
  Result<std::shared_ptr<const Loaded>> loaded() const;
  Result<std::string> recognize(const Loaded& m, const RGBAImage& img);
  Result<std::vector<TextBox>> detect(const Loaded& m, const RGBAImage& img);
  Result<std::string> recognizeCrop(const Loaded& m, const RGBAImage& img, const TextBox& box);
  Result<std::string> recognizeLine(const Loaded& m, const RGBAImage& line);
  Result<std::string> recognizeStrip(const Loaded& m, const RGBAImage& strip);
  Result<std::pair<std::string, StripDiagnostics>> runRec(const Loaded& m, const RGBAImage& strip, int width);
  // Copies one complete legacy tier; failures are logged as warnings.
  void migrateOneTier(std::string_view tier);

  std::shared_ptr<const OCRRuntime> rt_;
  OCRServiceOptions options_;
  std::once_flag migrate_once_;

  mutable std::mutex mu_;  // guards the fields below and the loading in ensureReady
  std::shared_ptr<OrtRuntime> env_;  // set once the ONNX Runtime environment is made (envInit)
  std::shared_ptr<const Loaded> loaded_;  // detSess, recSess, dict and recOutShape; null when closed
};

}  // namespace pelora::documents
