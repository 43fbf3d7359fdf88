// Whether and how a file can be previewed, and the preview itself.
//
// Plain values: copy freely; no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

struct PreviewInfo {
  bool CanPreview = false;
  std::string FileType;
  std::string Category;
  std::string MimeType;
  int64_t Size = 0;  // bytes
  std::string Name;
  std::string Path;

  bool operator==(const PreviewInfo&) const = default;
};

struct PreviewData {
  bool CanPreview = false;
  std::string Category;
  std::string MimeType;
  std::string Content;
  std::string Name;
  int64_t Size = 0;          // bytes
  std::string Error;         // omitted when empty
  int64_t TextLines = 0;     // omitted when 0
  std::string MediaBaseDir;  // omitted when empty

  bool operator==(const PreviewData&) const = default;
};

// JSON forms as in search.h.
nlohmann::ordered_json ToJson(const PreviewInfo& r);
Status FromJson(const nlohmann::json& j, PreviewInfo* out);
nlohmann::ordered_json ToJson(const PreviewData& r);
Status FromJson(const nlohmann::json& j, PreviewData* out);
// json::DumpKeepingBytes(ToJson(r)), written straight into one buffer: a preview's content runs to tens of MiB,
// and every copy of it costs the page that waits for it.
std::string ToJsonText(const PreviewData& r);

}  // namespace pelora::foundation
