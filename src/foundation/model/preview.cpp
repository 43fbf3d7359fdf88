#include "foundation/model/preview.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "foundation/runtime/json.h"

namespace pelora::foundation {

using nlohmann::ordered_json;

constexpr auto kPreviewInfoFields = [](auto& v, auto& r) {
  v.Field("can_preview", r.CanPreview);
  v.Field("file_type", r.FileType);
  v.Field("category", r.Category);
  v.Field("mime_type", r.MimeType);
  v.Field("size", r.Size);
  v.Field("name", r.Name);
  v.Field("path", r.Path);
};

ordered_json ToJson(const PreviewInfo& r) { return fields::Write(r, kPreviewInfoFields); }

Status FromJson(const nlohmann::json& j, PreviewInfo* out) {
  return fields::Read(j, "PreviewInfo", *out, kPreviewInfoFields);
}

constexpr auto kPreviewDataFields = [](auto& v, auto& r) {
  v.Field("can_preview", r.CanPreview);
  v.Field("category", r.Category);
  v.Field("mime_type", r.MimeType);
  v.Field("content", r.Content);
  v.Field("name", r.Name);
  v.Field("size", r.Size);
  v.FieldOmitEmpty("error", r.Error);
  v.FieldOmitEmpty("text_lines", r.TextLines);
  v.FieldOmitEmpty("media_base_dir", r.MediaBaseDir);
};

ordered_json ToJson(const PreviewData& r) { return fields::Write(r, kPreviewDataFields); }

Status FromJson(const nlohmann::json& j, PreviewData* out) {
  return fields::Read(j, "PreviewData", *out, kPreviewDataFields);
}

}  // namespace pelora::foundation
