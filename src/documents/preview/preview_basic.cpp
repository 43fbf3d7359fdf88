// Images, texts and PDFs: the file's own bytes go to the front end (base64 for images and PDFs, the
// text as it is for texts), which shows them itself.
#include <algorithm>

#include <fmt/format.h>

#include "documents/preview/preview_registry.h"

namespace pelora::documents {

using foundation::PreviewData;

namespace {

inline constexpr int64_t kMaxTextLines = 5000;

PreviewData previewBase64(const RenderEnv& env, const std::string& path, PreviewData data, std::string_view what) {
  auto text = readFileBase64(path, env.read_limit);
  if (!text) {
    env.Warn(fmt::format("[Preview] 读取{}失败: {}, err: {}", what, path, text.error().Text()));
    data.Error = fmt::format("读取{}失败: {}", what, text.error().Text());
    return data;
  }
  data.CanPreview = true;
  data.Content = std::move(*text);
  return data;
}

}  // namespace

PreviewData previewImage(const RenderEnv& env, const std::string& path, PreviewData data, bool) {
  return previewBase64(env, path, std::move(data), "图片");
}

PreviewData previewPdf(const RenderEnv& env, const std::string& path, PreviewData data, bool) {
  return previewBase64(env, path, std::move(data), "PDF");
}

PreviewData previewText(const RenderEnv& env, const std::string& path, PreviewData data, bool) {
  auto bytes = readFileLimited(path, env.read_limit);
  if (!bytes) {
    env.Warn(fmt::format("[Preview] 读取文件失败: {}, err: {}", path, bytes.error().Text()));
    data.Error = fmt::format("读取文件失败: {}", bytes.error().Text());
    return data;
  }
  // No charset detection: bytes that are not UTF-8 reach the page as U+FFFD through the JSON writer.
  std::string text = std::move(*bytes);
  const int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (lines <= kMaxTextLines) {
    data.Content = std::move(text);
    data.TextLines = lines;
  } else {
    size_t cut = 0;
    for (int64_t seen = 0; seen < kMaxTextLines; ++seen) cut = text.find('\n', cut) + 1;
    text.resize(cut - 1);  // the first 5000 lines, without the line feed that ends the 5000th
    text += fmt::format("\n\n... 文件共 {} 行，仅显示前 {} 行 ...", lines, kMaxTextLines);
    data.Content = std::move(text);
    data.TextLines = kMaxTextLines;
  }
  data.CanPreview = true;
  return data;
}

}  // namespace pelora::documents
