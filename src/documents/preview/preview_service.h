// The file preview: turns one file into what the front end's preview pane shows (an image or PDF as
// base64, plain text, an office document's text, a mind map as a JSON tree, a Photoshop thumbnail),
// and previews knowledge-base documents and notes that plugins hold.
//
// A handler is chosen by the path's extension in a registry built once before the first call
// (preview_registry.h). Files above the handler's limit are refused from their metadata alone; a
// FIFO, device or socket is refused before anything is opened for reading; a renderer never reads
// more than its handler's limit, so the limits bound the memory of one preview. Nothing is cached:
// every call reads the file again.
//
// Knowledge-base documents and notes come through the KnowledgePreviewSource that the kernel hands
// over when the plugin host boots (SetKnowledgePreviewSource); until then those two operations answer
// that the feature is not ready. Each hook call is raced against a 5 s budget on the executor; a late
// reply is dropped and the worker left to finish (it owns what it touches).
//
// Safe for concurrent use: the registry is read-only, the source is published under a lock as one
// pointer, so a call sees either no source or the complete one.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "documents/preview/preview_port.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::documents {

struct PreviewServiceOptions {
  // The wait for one hook reply.
  Duration hook_budget = std::chrono::seconds(5);
  // Pace the hook budget and run the hook workers; the real clock and the shared executor when null.
  // Both must outlive the service and every worker it started.
  Clock* clock = nullptr;
  Executor* executor = nullptr;
};

class PreviewService final : public PreviewServicePort {
 public:
  // `logger` may be null (warnings are then dropped).
  static std::shared_ptr<PreviewService> NewPreviewService(std::shared_ptr<foundation::Logger> logger,
                                                           PreviewServiceOptions options = {});

  PreviewService(std::shared_ptr<foundation::Logger> logger, PreviewServiceOptions options);

  // Publishes the source of knowledge-base documents and notes (null clears it).
  void SetKnowledgePreviewSource(std::shared_ptr<KnowledgePreviewSource> source);

  bool CanPreview(const std::string& path) override;
  foundation::PreviewInfo GetPreviewInfo(const std::string& path) override;
  foundation::PreviewData GetPreviewData(const std::string& path) override;
  foundation::PreviewData GetKnowledgePreview(const std::string& kb_id, const std::string& doc_id) override;
  foundation::PreviewData GetNotePreview(const std::string& note_id) override;

  // Writes "[Preview] …" warnings of the renderers.
  void Warn(const std::string& line) const;

 private:
  std::shared_ptr<KnowledgePreviewSource> source() const;
  // The reply of hook `name`; "墨渊阁未运行，无法读取知识库" without a source or hook, "知识库响应超时"
  // after the budget, "知识库无响应" for an empty reply.
  Result<std::string> triggerHook(const std::string& name, const std::string& body);
  struct KnowledgeDoc;
  Result<KnowledgeDoc> knowledgeDoc(const std::string& kb_id, const std::string& doc_id);
  Result<std::string> knowledgeContent(const std::string& kb_id, const std::string& doc_id);

  std::shared_ptr<foundation::Logger> logger_;
  PreviewServiceOptions options_;
  mutable pelora::Mutex mu_;
  std::shared_ptr<KnowledgePreviewSource> source_ GUARDED_BY(mu_);
};

}  // namespace pelora::documents
