// The host's AI services for plugins (the plugin RPC's "ParentRPC.AI*" methods): summary, tags and
// category through the semantic plugin's "vector.chat", embeddings through its
// "vector.generate_embeddings", the text of an image through the user's cloud OCR model or the local
// OCR engine. The service owns no model connection.
//
// Every failure is returned to the caller, which hands its text to the plugin; nothing is logged or
// retried here. Hooks run under the hook bus's own limits, not under the caller's deadline: a caller
// that gave up leaves the hook call running until the plugin answers.
//
// Safe for concurrent use; the collaborators are read under a lock and used outside it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/ports/plugin_host.h"
#include "documents/ocr/cloud_ocr.h"
#include "documents/ocr/ocr_service.h"
#include "plugin/ports/ai_public_handler.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class AppConfigManager;
class Logger;
}  // namespace pelora::foundation

namespace pelora::assistant {

// The plugin configuration store's application configuration store; null (or no getter) when the
// host has none.
using AppConfigSource = std::function<std::shared_ptr<foundation::AppConfigManager>()>;

struct AIPublicOptions {
  Duration cloud_ocr_timeout = seconds(80);
  documents::CloudOCROptions cloud;
};

class AIPublicService final : public plugin::AIPublicHandler {
 public:
  // Any collaborator may be null.
  AIPublicService(std::shared_ptr<foundation::Logger> logger, std::shared_ptr<PluginHost> plugin_manager,
                  AppConfigSource app_config, std::shared_ptr<documents::LocalOCRHandler> local_ocr,
                  AIPublicOptions options = {});

  void SetLocalOCR(std::shared_ptr<documents::LocalOCRHandler> local_ocr);
  void SetPluginManager(std::shared_ptr<PluginHost> plugin_manager, AppConfigSource app_config);

  // Errors of the three text operations: "llm channel unavailable: vector plugin not ready", ctx's
  // error when it already ended, "parse llm response: ...", "llm error: <error>" (a hook envelope
  // too), "llm returned empty reply"; then their own below.
  // The completion as it comes (its length is not checked); a maximum of 0 or less means 200.
  Result<std::string> Summarize(const Context& ctx, const std::string& text, int max_chars) override;
  // The tags of parseTagList; "llm returned no valid tags" when none is left. 0 or less means 10.
  Result<std::vector<std::string>> ExtractTags(const Context& ctx, const std::string& text, int max_tags) override;
  // matchCategory's answer: "llm returned empty category", "llm category \"…\" is not among candidates".
  Result<std::string> Classify(const Context& ctx, const std::string& text,
                               const std::vector<std::string>& candidates) override;
  // Errors: "embed channel unavailable: vector plugin not ready", ctx's error, parseEmbeddingsReply's.
  Result<plugin::AIEmbedding> Embed(const Context& ctx, const std::vector<std::string>& texts) override;
  // Errors: "plugin manager unavailable", checkOCRImageFile's texts, "config manager unavailable",
  // "cloud OCR not configured", cloudOCRRecognize's texts (80 s). Does not consult ctx.
  Result<std::string> OCRImage(const Context& ctx, const std::string& image_path) override;
  // Errors: "local ocr unavailable", ctx's error, checkOCRImageFile's texts, the engine's error.
  Result<std::string> OCRImageLocal(const Context& ctx, const std::string& image_path) override;

 private:
  Result<std::string> complete(const Context& ctx, const std::string& instruction, const std::string& text);

  AIPublicOptions options_;
  std::shared_ptr<foundation::Logger> logger_;
  mutable pelora::Mutex mu_;
  std::shared_ptr<PluginHost> plugin_manager_ GUARDED_BY(mu_);
  AppConfigSource app_config_ GUARDED_BY(mu_);
  std::shared_ptr<documents::LocalOCRHandler> local_ocr_ GUARDED_BY(mu_);
};

// ---- the reading of the model's answers, for tests ----

// The tags of a reply: a whole JSON string list, else the one between the first "[" and the last
// "]", else the pieces between tabs, line breaks and , ; 、 ， ； (a space does not split), each
// normalised.
std::vector<std::string> parseTagList(std::string_view reply, int max_tags);
// Trimmed, quotes and brackets stripped from both ends, a list marker removed; empty, digits-only and
// repeated tags dropped; at most `max_tags` kept.
std::vector<std::string> normalizeTags(const std::vector<std::string>& raw, int max_tags);
std::string trimLeadingMarker(std::string_view tag);
std::string normalizeCategory(std::string_view s);
Result<std::string> matchCategory(std::string_view reply, const std::vector<std::string>& candidates);
// Errors: "parse embeddings response: ...", "embedding failed: <detail, else message>", "embedding
// returned no vectors", "embedding count mismatch: got <n> want <expected>" (when expected > 0).
Result<plugin::AIEmbedding> parseEmbeddingsReply(std::string_view reply, size_t expected);

}  // namespace pelora::assistant
