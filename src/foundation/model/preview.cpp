/*
 * Maps the preview records to JSON and back, and also writes PreviewData directly as text. The key
 * list of PreviewData serves three visitors: fields::Write, fields::Read and the local TextWriter.
 * ToJsonText runs the list over one growing string, so no JSON tree holding a second copy of the
 * content is built.
 */
#include "foundation/model/preview.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"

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

// A member of a new type, or a call other than Field and FieldOmitEmpty, also needs a matching
// overload in TextWriter, or ToJsonText won't compile.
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

namespace {

// The members of kPreviewDataFields as JSON text, in the form json::DumpKeepingBytes writes them:
// the page gets the name with its real bytes.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // A string literal passed as the value would land here, since pointer to bool beats the
  // conversion to std::string; pass a std::string.
  void Field(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
  }
  void Field(std::string_view key, const std::string& v) {
    Key(key);
    json::AppendStringKeepingBytes(out_, v);
  }
  void Field(std::string_view key, int64_t v) {
    Key(key);
    json::AppendInt(out_, v);
  }
  void FieldOmitEmpty(std::string_view key, const std::string& v) {
    // Tested before Key runs, because Key already writes the separator and the name.
    if (!v.empty()) Field(key, v);
  }
  void FieldOmitEmpty(std::string_view key, int64_t v) {
    if (v != 0) Field(key, v);
  }

 private:
  // Opens the object on the first call and separates members afterwards, giving
  // {"can_preview":true,"category": and so on.
  void Key(std::string_view key) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    json::AppendString(out_, key);
    out_ += ':';
  }

  // Held by reference, so the string must outlive the writer.
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string ToJsonText(const PreviewData& r) {
  std::string out;
  // Room for the members besides the content and for a few escapes; text with many escapes grows
  // the buffer once or twice.
  out.reserve(r.Content.size() + r.Name.size() + r.Error.size() + r.MediaBaseDir.size() + 512);
  TextWriter w(out);
  kPreviewDataFields(w, r);
  // The opening brace is already there because can_preview is written unconditionally.
  out += '}';
  return out;
}

}  // namespace pelora::foundation
