// The host's AI services as plugins reach them through the plugin RPC ("ParentRPC.AI*"): a summary,
// tags, a category, the text of an image (cloud or local OCR) and embeddings. The kernel installs the
// implementation on the plugin manager when the plugin host boots; the RPC server reads it at every
// call (it may be missing).
//
// Implementations are safe for concurrent use. Every operation gets a context that ends at the RPC
// method's time limit; an operation may keep working after it ended, but its answer is then dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::plugin {

struct AIEmbedding {
  std::vector<std::vector<float>> Vectors;  // one per text
  int64_t Dim = 0;
};

class AIPublicHandler {
 public:
  virtual ~AIPublicHandler() = default;
  // One of `candidates`, exactly as given.
  virtual Result<std::string> Classify(const Context& ctx, const std::string& text,
                                       const std::vector<std::string>& candidates) = 0;
  virtual Result<AIEmbedding> Embed(const Context& ctx, const std::vector<std::string>& texts) = 0;
  virtual Result<std::vector<std::string>> ExtractTags(const Context& ctx, const std::string& text, int max_tags) = 0;
  // The image's text from the user's online OCR model.
  virtual Result<std::string> OCRImage(const Context& ctx, const std::string& image_path) = 0;
  // The image's text from the local OCR engine.
  virtual Result<std::string> OCRImageLocal(const Context& ctx, const std::string& image_path) = 0;
  // A summary of at most `max_chars` Chinese characters (as asked of the model).
  virtual Result<std::string> Summarize(const Context& ctx, const std::string& text, int max_chars) = 0;
};

}  // namespace pelora::plugin
