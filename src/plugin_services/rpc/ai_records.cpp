/*
 * Converts the records of the AI methods to and from JSON. For most of them one field list pairs
 * the JSON keys with the members, and the reading fromJson and the writing EncodeAIRecord both
 * apply that list, so the two directions cannot drift apart. DecodeAIRecord parses the raw text,
 * picks the fromJson overload by type and returns the filled record or an error. AIEmbedReply is
 * the exception: it is read and written by code of its own, and its encoder can fail.
 */
#include "plugin_services/rpc/ai_records.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"
#include "runtime/json_bytes.h"

namespace pelora::plugin_services {

namespace fields = foundation::fields;

namespace {

// v is the reader or writer and r the record. Both are generic, so one list accepts the const
// record of a write and the mutable one of a read. The quoted names are the JSON keys: changing
// one changes the format in both directions.
constexpr auto kSummarizeArgs = [](auto& v, auto& r) {
  v.Field("token", r.Token);
  v.Field("text", r.Text);
  v.Field("max_chars", r.MaxChars);
};
// The method sets truncated when it cut the text before the handler saw it.
constexpr auto kSummarizeReply = [](auto& v, auto& r) {
  v.Field("summary", r.Summary);
  v.Field("truncated", r.Truncated);
};
constexpr auto kExtractTagsArgs = [](auto& v, auto& r) {
  v.Field("token", r.Token);
  v.Field("text", r.Text);
  v.Field("max_tags", r.MaxTags);
};
constexpr auto kExtractTagsReply = [](auto& v, auto& r) {
  v.Field("tags", r.Tags);
  v.Field("truncated", r.Truncated);
};
// Decoding only fills the record. It is AIClassify that refuses an empty candidate list or one
// that is too long.
constexpr auto kClassifyArgs = [](auto& v, auto& r) {
  v.Field("token", r.Token);
  v.Field("text", r.Text);
  v.Field("candidates", r.Candidates);
};
constexpr auto kClassifyReply = [](auto& v, auto& r) {
  v.Field("category", r.Category);
  v.Field("truncated", r.Truncated);
};
constexpr auto kOCRImageArgs = [](auto& v, auto& r) {
  v.Field("token", r.Token);
  v.Field("image_path", r.ImagePath);
  v.FieldOmitEmpty("prefer_local", r.PreferLocal);
};
constexpr auto kOCRImageReply = [](auto& v, auto& r) { v.Field("text", r.Text); };
// There is no reply list beside this one, because AIEmbedReply goes through its own functions
// below.
constexpr auto kEmbedArgs = [](auto& v, auto& r) {
  v.Field("token", r.Token);
  v.Field("texts", r.Texts);
};

using J = nlohmann::json;

// One overload for each record type lets DecodeAIRecord call fromJson without naming a list. The
// record's name is passed as plain text, so renaming a type does not change it.
Status fromJson(const J& j, AISummarizeArgs* out) { return fields::Read(j, "AISummarizeArgs", *out, kSummarizeArgs); }
Status fromJson(const J& j, AISummarizeReply* out) { return fields::Read(j, "AISummarizeReply", *out, kSummarizeReply); }
Status fromJson(const J& j, AIExtractTagsArgs* out) { return fields::Read(j, "AIExtractTagsArgs", *out, kExtractTagsArgs); }
Status fromJson(const J& j, AIExtractTagsReply* out) { return fields::Read(j, "AIExtractTagsReply", *out, kExtractTagsReply); }
Status fromJson(const J& j, AIClassifyArgs* out) { return fields::Read(j, "AIClassifyArgs", *out, kClassifyArgs); }
Status fromJson(const J& j, AIClassifyReply* out) { return fields::Read(j, "AIClassifyReply", *out, kClassifyReply); }
Status fromJson(const J& j, AIOCRImageArgs* out) { return fields::Read(j, "AIOCRImageArgs", *out, kOCRImageArgs); }
Status fromJson(const J& j, AIOCRImageReply* out) { return fields::Read(j, "AIOCRImageReply", *out, kOCRImageReply); }
Status fromJson(const J& j, AIEmbedArgs* out) { return fields::Read(j, "AIEmbedArgs", *out, kEmbedArgs); }

// Finish comes before the vectors are looked at, so an error from reading dim is reported first.
Status fromJson(const J& j, AIEmbedReply* out) {
  json::FieldReader r(j, "AIEmbedReply");
  r.Read("dim", out->Dim);
  TRY(r.Finish());
  auto it = j.find("vectors");
  // Missing or null vectors are accepted and leave out->Vectors as it was.
  if (it == j.end() || it->is_null()) return Ok();
  // get throws when a value has the wrong type, such as a string in place of a number, and the
  // catch turns that into a Status. The assignment follows the whole conversion, so a failure
  // leaves out->Vectors untouched.
  try {
    out->Vectors = it->get<std::vector<std::vector<float>>>();
  } catch (const std::exception& e) {
    return Failf("AIEmbedReply: \"vectors\": {}", e.what());
  }
  return Ok();
}

}  // namespace

// Each overload must use the same list as the fromJson of its type, or a record would not read
// back as it was written.
std::string EncodeAIRecord(const AISummarizeArgs& v) { return json::Dump(fields::Write(v, kSummarizeArgs)); }
std::string EncodeAIRecord(const AISummarizeReply& v) { return json::Dump(fields::Write(v, kSummarizeReply)); }
std::string EncodeAIRecord(const AIExtractTagsArgs& v) { return json::Dump(fields::Write(v, kExtractTagsArgs)); }
std::string EncodeAIRecord(const AIExtractTagsReply& v) { return json::Dump(fields::Write(v, kExtractTagsReply)); }
std::string EncodeAIRecord(const AIClassifyArgs& v) { return json::Dump(fields::Write(v, kClassifyArgs)); }
std::string EncodeAIRecord(const AIClassifyReply& v) { return json::Dump(fields::Write(v, kClassifyReply)); }
std::string EncodeAIRecord(const AIOCRImageArgs& v) { return json::Dump(fields::Write(v, kOCRImageArgs)); }
std::string EncodeAIRecord(const AIOCRImageReply& v) { return json::Dump(fields::Write(v, kOCRImageReply)); }
std::string EncodeAIRecord(const AIEmbedArgs& v) { return json::Dump(fields::Write(v, kEmbedArgs)); }

// The vectors {0.5, 0.25} and {} with a Dim of 2 give {"vectors":[[0.5,0.25],[]],"dim":2}. Dim is
// written as given and is not derived from the vectors' lengths.
Result<std::string> EncodeAIEmbedReply(const AIEmbedReply& v) {
  // Written by hand: a batch is up to 16 vectors of a few thousand floats, each printed in its
  // shortest form that reads back as the same 32-bit value.
  std::string out = "{\"vectors\":[";
  for (size_t i = 0; i < v.Vectors.size(); ++i) {
    // The comma goes before each vector but the first, since JSON allows none after the last.
    if (i > 0) out += ',';
    out += '[';
    for (size_t k = 0; k < v.Vectors[i].size(); ++k) {
      const float f = v.Vectors[i][k];
      // JSON has no form for NaN or infinity, so one such value fails the whole reply and the text
      // built so far is dropped.
      if (!std::isfinite(f)) return Fail(json::UnwritableNumber(f));
      if (k > 0) out += ',';
      // f has to stay a float: widened to double, 0.1f would print as 0.10000000149011612.
      fmt::format_to(std::back_inserter(out), "{}", f);
    }
    out += ']';
  }
  // In this format string {} takes Dim, and }} is an escaped brace that closes the object.
  fmt::format_to(std::back_inserter(out), "],\"dim\":{}}}", v.Dim);
  return out;
}

// The body is defined here and not in a header, so callers elsewhere depend on the instantiations
// below. The fromJson overloads must stay above it for the unqualified call to find them.
template <class T>
Result<T> DecodeAIRecord(std::string_view raw) {
  auto parsed = json::ParseSized(raw);
  if (!parsed) return Fail(parsed.error());
  // On an error from fromJson the partly filled record is dropped, so a caller gets a complete
  // record or none.
  T out{};
  TRY(fromJson(*parsed, &out));
  return out;
}

// A new record type needs a line here besides its fromJson overload; without it, a call from
// another source file does not link.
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
