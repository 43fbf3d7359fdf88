#include "plugin_services/rpc/ai_records.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::plugin_services {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

OJ list(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Status fromJson(const J& j, AISummarizeArgs* out) {
  json::FieldReader r(j, "AISummarizeArgs");
  r.Read("token", out->Token);
  r.Read("text", out->Text);
  r.Read("max_chars", out->MaxChars);
  return r.Finish();
}
Status fromJson(const J& j, AISummarizeReply* out) {
  json::FieldReader r(j, "AISummarizeReply");
  r.Read("summary", out->Summary);
  r.Read("truncated", out->Truncated);
  return r.Finish();
}
Status fromJson(const J& j, AIExtractTagsArgs* out) {
  json::FieldReader r(j, "AIExtractTagsArgs");
  r.Read("token", out->Token);
  r.Read("text", out->Text);
  r.Read("max_tags", out->MaxTags);
  return r.Finish();
}
Status fromJson(const J& j, AIExtractTagsReply* out) {
  json::FieldReader r(j, "AIExtractTagsReply");
  r.Read("tags", out->Tags);
  r.Read("truncated", out->Truncated);
  return r.Finish();
}
Status fromJson(const J& j, AIClassifyArgs* out) {
  json::FieldReader r(j, "AIClassifyArgs");
  r.Read("token", out->Token);
  r.Read("text", out->Text);
  r.Read("candidates", out->Candidates);
  return r.Finish();
}
Status fromJson(const J& j, AIClassifyReply* out) {
  json::FieldReader r(j, "AIClassifyReply");
  r.Read("category", out->Category);
  r.Read("truncated", out->Truncated);
  return r.Finish();
}
Status fromJson(const J& j, AIOCRImageArgs* out) {
  json::FieldReader r(j, "AIOCRImageArgs");
  r.Read("token", out->Token);
  r.Read("image_path", out->ImagePath);
  r.Read("prefer_local", out->PreferLocal);
  return r.Finish();
}
Status fromJson(const J& j, AIOCRImageReply* out) {
  json::FieldReader r(j, "AIOCRImageReply");
  r.Read("text", out->Text);
  return r.Finish();
}
Status fromJson(const J& j, AIEmbedArgs* out) {
  json::FieldReader r(j, "AIEmbedArgs");
  r.Read("token", out->Token);
  r.Read("texts", out->Texts);
  return r.Finish();
}
Status fromJson(const J& j, AIEmbedReply* out) {
  json::FieldReader r(j, "AIEmbedReply");
  r.Read("dim", out->Dim);
  TRY(r.Finish());
  auto it = j.find("vectors");
  if (it == j.end() || it->is_null()) return Ok();
  try {
    out->Vectors = it->get<std::vector<std::vector<float>>>();
  } catch (const std::exception& e) {
    return Failf("AIEmbedReply: \"vectors\": {}", e.what());
  }
  return Ok();
}

}  // namespace

std::string EncodeAIRecord(const AISummarizeArgs& v) {
  OJ j;
  json::Put(j, "token", v.Token);
  json::Put(j, "text", v.Text);
  json::Put(j, "max_chars", v.MaxChars);
  return json::Dump(j);
}
std::string EncodeAIRecord(const AISummarizeReply& v) {
  OJ j;
  json::Put(j, "summary", v.Summary);
  json::Put(j, "truncated", v.Truncated);
  return json::Dump(j);
}
std::string EncodeAIRecord(const AIExtractTagsArgs& v) {
  OJ j;
  json::Put(j, "token", v.Token);
  json::Put(j, "text", v.Text);
  json::Put(j, "max_tags", v.MaxTags);
  return json::Dump(j);
}
std::string EncodeAIRecord(const AIExtractTagsReply& v) {
  OJ j;
  json::PutValue(j, "tags", list(v.Tags));
  json::Put(j, "truncated", v.Truncated);
  return json::Dump(j);
}
std::string EncodeAIRecord(const AIClassifyArgs& v) {
  OJ j;
  json::Put(j, "token", v.Token);
  json::Put(j, "text", v.Text);
  json::PutValue(j, "candidates", list(v.Candidates));
  return json::Dump(j);
}
std::string EncodeAIRecord(const AIClassifyReply& v) {
  OJ j;
  json::Put(j, "category", v.Category);
  json::Put(j, "truncated", v.Truncated);
  return json::Dump(j);
}
std::string EncodeAIRecord(const AIOCRImageArgs& v) {
  OJ j;
  json::Put(j, "token", v.Token);
  json::Put(j, "image_path", v.ImagePath);
  if (v.PreferLocal) json::Put(j, "prefer_local", true);
  return json::Dump(j);
}
std::string EncodeAIRecord(const AIOCRImageReply& v) {
  OJ j;
  json::Put(j, "text", v.Text);
  return json::Dump(j);
}
std::string EncodeAIRecord(const AIEmbedArgs& v) {
  OJ j;
  json::Put(j, "token", v.Token);
  json::PutValue(j, "texts", list(v.Texts));
  return json::Dump(j);
}

Result<std::string> EncodeAIEmbedReply(const AIEmbedReply& v) {
  // Written by hand: a batch is up to 16 vectors of a few thousand floats, each printed in its
  // shortest form that reads back as the same 32-bit value.
  std::string out = "{\"vectors\":[";
  for (size_t i = 0; i < v.Vectors.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    for (size_t k = 0; k < v.Vectors[i].size(); ++k) {
      const float f = v.Vectors[i][k];
      if (!std::isfinite(f)) return Failf("json: unsupported value: {}", f);
      if (k > 0) out += ',';
      fmt::format_to(std::back_inserter(out), "{}", f);
    }
    out += ']';
  }
  fmt::format_to(std::back_inserter(out), "],\"dim\":{}}}", v.Dim);
  return out;
}

template <class T>
Result<T> DecodeAIRecord(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) return Fail(parsed.error());
  T out{};
  TRY(fromJson(*parsed, &out));
  return out;
}

template Result<AISummarizeArgs> DecodeAIRecord<AISummarizeArgs>(std::string_view);
template Result<AISummarizeReply> DecodeAIRecord<AISummarizeReply>(std::string_view);
template Result<AIExtractTagsArgs> DecodeAIRecord<AIExtractTagsArgs>(std::string_view);
template Result<AIExtractTagsReply> DecodeAIRecord<AIExtractTagsReply>(std::string_view);
template Result<AIClassifyArgs> DecodeAIRecord<AIClassifyArgs>(std::string_view);
template Result<AIClassifyReply> DecodeAIRecord<AIClassifyReply>(std::string_view);
template Result<AIOCRImageArgs> DecodeAIRecord<AIOCRImageArgs>(std::string_view);
template Result<AIOCRImageReply> DecodeAIRecord<AIOCRImageReply>(std::string_view);
template Result<AIEmbedArgs> DecodeAIRecord<AIEmbedArgs>(std::string_view);
template Result<AIEmbedReply> DecodeAIRecord<AIEmbedReply>(std::string_view);

}  // namespace pelora::plugin_services
