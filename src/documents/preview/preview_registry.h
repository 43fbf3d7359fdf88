// The registry of preview handlers and the renderers' shared helpers. Internal to the preview (the
// service and its tests include it).
//
// One entry per extension (lower-case, with its dot), 47 in all, built once on first use and only
// read afterwards; registering an extension twice stops the program with
// "preview: duplicate handler for <ext>".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "foundation/model/preview.h"
#include "runtime/error.h"

namespace pelora::documents {

class PreviewService;

// What a renderer gets besides the file: the service (for warnings) and the most bytes it may read
// (the larger of the handler's two limits).
struct RenderEnv {
  const PreviewService* service = nullptr;
  int64_t read_limit = 0;
  void Warn(const std::string& line) const;
};

// Renders `path` into `data` (already holding name, size, category and MIME type). On success sets
// CanPreview and Content (and TextLines for text-like results); on failure sets Error and warns.
using PreviewRenderFunc = foundation::PreviewData (*)(const RenderEnv& env, const std::string& path,
                                                      foundation::PreviewData data, bool partial);

struct PreviewHandler {
  std::string category;
  std::string default_mime;
  std::map<std::string, std::string, std::less<>> mime_by_ext;
  int64_t max_full = 0;
  int64_t max_partial = 0;  // 0: no partial rendering
  PreviewRenderFunc render = nullptr;

  // The table's MIME type of `ext`, else the default.
  std::string mime(std::string_view ext) const;
};

inline constexpr int64_t kMiB = 1048576;

// The registry, complete on first use.
const std::map<std::string, PreviewHandler, std::less<>>& previewRegistry();
// Adds `ext` to `registry`; a second registration of the same extension aborts the process with
// "preview: duplicate handler for <ext>".
void registerPreview(std::map<std::string, PreviewHandler, std::less<>>& registry, const std::string& ext,
                     PreviewHandler handler);

// The lower-case extension with its dot: from the last "." met scanning back before any "/" or "\";
// "" when a separator or the start comes first.
std::string previewExt(std::string_view path);
// The handler of the path's extension; null when there is none.
const PreviewHandler* lookupPreview(std::string_view path);
// The last element of the path ("/" and "\" both separate).
std::string previewBaseName(std::string_view path);
// "512B", "1.5KB", "20.0MB" (no larger unit).
std::string formatSize(int64_t bytes);
// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);

// The whole file, at most `limit` bytes: a file that has grown past `limit` since its size was
// checked fails ("文件大小超过上限 <size>"), as does anything but a regular file (nothing is read from
// a FIFO or device). Other errors are the system's ("open …: No such file or directory").
Result<std::string> readFileLimited(const std::string& path, int64_t limit);
// base64Encode of readFileLimited, read and encoded a chunk at a time: the file itself is never held
// whole beside its text. The same errors, and those of `check_head`, which (when given) sees the
// file's first bytes (its first 192 KiB, or all of a shorter file) before any is encoded.
Result<std::string> readFileBase64(const std::string& path, int64_t limit,
                                   const std::function<Status(std::string_view head)>& check_head = {});

// The renderers.
foundation::PreviewData previewImage(const RenderEnv& env, const std::string& path, foundation::PreviewData data,
                                     bool partial);
foundation::PreviewData previewText(const RenderEnv& env, const std::string& path, foundation::PreviewData data,
                                    bool partial);
foundation::PreviewData previewPdf(const RenderEnv& env, const std::string& path, foundation::PreviewData data,
                                   bool partial);
foundation::PreviewData previewOffice(const RenderEnv& env, const std::string& path, foundation::PreviewData data,
                                      bool partial);
foundation::PreviewData previewAdobe(const RenderEnv& env, const std::string& path, foundation::PreviewData data,
                                     bool partial);
foundation::PreviewData previewMindmap(const RenderEnv& env, const std::string& path, foundation::PreviewData data,
                                       bool partial);

// Steps of the renderers, exposed for their tests.
inline constexpr int64_t kZipEntryCap = 30 * kMiB;
Result<std::string> extractDocxText(const std::string& path, bool partial);
Result<std::string> extractXlsxText(const std::string& path, bool partial);
Result<std::string> extractPptxText(const std::string& path, bool partial);
// The JPEG of a Photoshop image resources section.
Result<std::string> findPsdThumbnail(std::string_view section);
Result<std::string> extractPsdThumbnail(const std::string& path);
// The mind map at `path` as the JSON text of its root node.
Result<std::string> parseMindmapJSON(std::string_view ext, const std::string& path, int64_t read_limit);

// The Markdown preview of a knowledge document or note, and an error preview.
foundation::PreviewData markdownPreviewData(const std::string& name, const std::string& content,
                                            const std::string& media_base_dir);
foundation::PreviewData previewErrorData(const std::string& error);

}  // namespace pelora::documents
