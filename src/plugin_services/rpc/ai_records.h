// The records of the AI methods ("ParentRPC.AISummarize", "AIExtractTags", "AIClassify",
// "AIOCRImage", "AIEmbed"). Unlike the other records of the plugin RPC their JSON keys are snake_case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::plugin_services {

struct AISummarizeArgs {
  std::string Token;  // "token"
  std::string Text;   // "text"
  int64_t MaxChars = 0;  // "max_chars"
};
struct AISummarizeReply {
  std::string Summary;  // "summary"
  bool Truncated = false;  // "truncated"
};
struct AIExtractTagsArgs {
  std::string Token;
  std::string Text;
  int64_t MaxTags = 0;  // "max_tags"
};
struct AIExtractTagsReply {
  std::vector<std::string> Tags;  // "tags"
  bool Truncated = false;
};
struct AIClassifyArgs {
  std::string Token;
  std::string Text;
  std::vector<std::string> Candidates;  // "candidates"
};
struct AIClassifyReply {
  std::string Category;  // "category"
  bool Truncated = false;
};
struct AIOCRImageArgs {
  std::string Token;
  std::string ImagePath;     // "image_path"
  bool PreferLocal = false;  // "prefer_local", left out when false
};
struct AIOCRImageReply {
  std::string Text;  // "text"
};
struct AIEmbedArgs {
  std::string Token;
  std::vector<std::string> Texts;  // "texts"
};
struct AIEmbedReply {
  std::vector<std::vector<float>> Vectors;  // "vectors"
  int64_t Dim = 0;                          // "dim"
};

// JSON bytes of each record, keys in the order above; a float that is not finite cannot be written
// (its reply fails with "json: <v> is not a number JSON can hold").
std::string EncodeAIRecord(const AISummarizeArgs& v);
std::string EncodeAIRecord(const AISummarizeReply& v);
std::string EncodeAIRecord(const AIExtractTagsArgs& v);
std::string EncodeAIRecord(const AIExtractTagsReply& v);
std::string EncodeAIRecord(const AIClassifyArgs& v);
std::string EncodeAIRecord(const AIClassifyReply& v);
std::string EncodeAIRecord(const AIOCRImageArgs& v);
std::string EncodeAIRecord(const AIOCRImageReply& v);
std::string EncodeAIRecord(const AIEmbedArgs& v);
Result<std::string> EncodeAIEmbedReply(const AIEmbedReply& v);

// The record of the JSON bytes; a key of the wrong type is an error naming it.
template <class T>
Result<T> DecodeAIRecord(std::string_view raw);

}  // namespace pelora::plugin_services
