/*
 * Routes one clipboard report into the history store, naming a picture's file by the hash of its
 * bytes so that equal pictures share one file.
 */
#include "tool_runtime/clipboard_capture.h"

#include <filesystem>

#include "foundation/config/file_io.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime {

Result<std::optional<int64_t>> ClipboardCapture::Record(const platform::ClipboardContent& content) {
  if (content.data.empty()) return std::optional<int64_t>{};
  if (content.kind == platform::ClipboardContent::Kind::kText) {
    return std::optional<int64_t>(TRY(store_.Add("text", content.data)));
  }
  const std::string hash = Sha256Hex(content.data);
  if (auto id = store_.FindImageByHash(hash)) return std::optional<int64_t>(*id);
  TRY(EnsurePrivateDir(store_.ImagesDir()));
  const std::string path = (std::filesystem::path(store_.ImagesDir()) / (hash + ".png")).string();
  // The file is written before its row, so a failed write leaves no entry that names a missing
  // picture.
  TRY(foundation::WriteFileAtomic(path, content.data, kPrivateFileMode));
  return std::optional<int64_t>(TRY(store_.Add("image", path, {{"hash", hash}})));
}

}  // namespace pelora::tool_runtime
