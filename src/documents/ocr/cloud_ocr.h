// Cloud OCR: one image sent to the chat-completions endpoint of an OpenAI-compatible vision model
// with a fixed instruction; the model's answer is the image's text. The engine's own choice between
// cloud and local recognition lives in OCRService (effectiveEngine, RecognizeImage).
//
// The key goes only into the "Authorization" header: it is never logged and never part of an error
// text (a provider reply quoted in an error shows "***" where it echoed the key). Plain http goes only
// to loopback and literal private-network addresses; anything else fails before connecting. Images
// are read only as regular files and never past their limit (a FIFO would block for ever, a device
// would fill memory).
//
// Plain functions without state; safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::documents {

// The settings of one cloud OCR model. `APIKey` is plain text; never serialise or log it.
struct OCRModelConfig {
  std::string Provider;  // not used by the exchange
  std::string APIKey;
  std::string BaseURL;
  std::string Model;

  bool operator==(const OCRModelConfig&) const = default;
};

inline constexpr std::string_view kCloudOCRInstruction =
    "请识别图片中的全部文字，按原始阅读顺序逐行输出纯文本，不要添加任何解释、标注或多余符号。";
inline constexpr size_t kMaxOCRImageBytes = 10u << 20;  // 10485760

struct CloudOCROptions {
  size_t max_image_bytes = kMaxOCRImageBytes;
  size_t max_reply_bytes = 4u << 20;
  std::string ca_file;  // PEM file of the only CAs to trust; "" trusts the system's
};

// Key, base address and model all non-blank after trimming.
bool cloudOCRUsable(std::string_view key, std::string_view base_url, std::string_view model);

// The base address trimmed, one trailing "/" removed, then "/chat/completions".
std::string cloudOCRURL(std::string_view base_url);

// The request body: {"max_tokens":2048,"messages":[{"content":[image part, text part],"role":"user"}],
// "model":…,"stream":false,"temperature":0.1}, the image as "data:image/png;base64," + standard
// base64 of `image` whatever it holds.
std::string cloudOCRBody(std::string_view model, std::string_view image);

// The same body built straight from the image file in one pass: the file is read in pieces and each
// is encoded into the body as it arrives, so the image is never held whole beside its base64.
// Errors as readOCRImageFile.
Result<std::string> cloudOCRBodyFromFile(std::string_view model, const std::string& path,
                                         size_t max_bytes = kMaxOCRImageBytes);

// The exchange. Errors: "云端 OCR 未配置" (no settings), "读取图片失败: ..." (unreadable, not a
// regular file, beyond max_image_bytes), "请求失败: ..." (transport, TLS, time limit, a refused
// address, a redirect), "读取响应失败: ...", "HTTP <status>: <at most 300 bytes of the trimmed reply,
// cut on a whole character>", "解析响应失败: ..." (also for a reply cut at max_reply_bytes),
// "云端返回错误: <message>", "云端未返回识别结果", "云端识别结果为空". `limit` bounds the whole
// exchange; no redirect is followed.
Result<std::string> cloudOCRRecognize(const std::optional<OCRModelConfig>& settings, const std::string& image_path,
                                      Duration limit, const CloudOCROptions& options = {});

// The checks of an image before OCR work: "stat image: <cause>", "image path is a directory: <path>",
// "image path is not a regular file: <path>", "image too large: <size> bytes > <max> limit".
Status checkOCRImageFile(const std::string& path, size_t max_bytes = kMaxOCRImageBytes);

// The whole file, read as a regular file and never past `max_bytes` (checkOCRImageFile's texts, or
// the read error).
Result<std::string> readOCRImageFile(const std::string& path, size_t max_bytes = kMaxOCRImageBytes);

// The OCR settings of the host's "app_config.json" in the folder "data" beside `plugins_dir` (a BOM
// skipped, the key opened from its stored form); none when the file is unreadable, not JSON, has no
// "ocr_model", or the settings are not usable.
std::optional<OCRModelConfig> globalOCRFromFile(const std::string& plugins_dir);

}  // namespace pelora::documents
