#include "foundation/model/preview.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using json::PutOmitEmpty;
using nlohmann::ordered_json;

ordered_json ToJson(const PreviewInfo& r) {
  ordered_json j = ordered_json::object();
  Put(j, "can_preview", r.CanPreview);
  Put(j, "file_type", r.FileType);
  Put(j, "category", r.Category);
  Put(j, "mime_type", r.MimeType);
  Put(j, "size", r.Size);
  Put(j, "name", r.Name);
  Put(j, "path", r.Path);
  return j;
}

Status FromJson(const nlohmann::json& j, PreviewInfo* out) {
  FieldReader f(j, "PreviewInfo");
  f.Read("can_preview", out->CanPreview);
  f.Read("file_type", out->FileType);
  f.Read("category", out->Category);
  f.Read("mime_type", out->MimeType);
  f.Read("size", out->Size);
  f.Read("name", out->Name);
  f.Read("path", out->Path);
  return f.Finish();
}

ordered_json ToJson(const PreviewData& r) {
  ordered_json j = ordered_json::object();
  Put(j, "can_preview", r.CanPreview);
  Put(j, "category", r.Category);
  Put(j, "mime_type", r.MimeType);
  Put(j, "content", r.Content);
  Put(j, "name", r.Name);
  Put(j, "size", r.Size);
  PutOmitEmpty(j, "error", r.Error);
  PutOmitEmpty(j, "text_lines", r.TextLines);
  PutOmitEmpty(j, "media_base_dir", r.MediaBaseDir);
  return j;
}

Status FromJson(const nlohmann::json& j, PreviewData* out) {
  FieldReader f(j, "PreviewData");
  f.Read("can_preview", out->CanPreview);
  f.Read("category", out->Category);
  f.Read("mime_type", out->MimeType);
  f.Read("content", out->Content);
  f.Read("name", out->Name);
  f.Read("size", out->Size);
  f.Read("error", out->Error);
  f.Read("text_lines", out->TextLines);
  f.Read("media_base_dir", out->MediaBaseDir);
  return f.Finish();
}

}  // namespace pelora::foundation
