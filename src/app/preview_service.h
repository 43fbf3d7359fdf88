// The bound preview service: the front end's preview pane asks it for a file's preview, whether a
// path can be previewed at all, and the previews of knowledge-base documents and notes. It only
// forwards to the core preview (documents/preview) through its port; every failure reaches the
// front end inside the PreviewData (`can_preview` false and `error`), never as an error of the call.
//
// Safe for concurrent use (it keeps no state of its own; the port is safe for concurrent use).
#pragma once

#include <memory>
#include <string>

#include "documents/preview/preview_port.h"
#include "foundation/model/preview.h"
#include "runtime/error.h"

namespace pelora::app {

class PreviewService {
 public:
  // `ps` may be null: every preview then answers the error "预览服务未初始化", CanPreview false.
  explicit PreviewService(std::shared_ptr<documents::PreviewServicePort> ps);

  Result<foundation::PreviewData> GetPreviewData(const std::string& path);
  bool CanPreview(const std::string& path);
  Result<foundation::PreviewData> GetKnowledgePreview(const std::string& kb_id, const std::string& doc_id);
  Result<foundation::PreviewData> GetNotePreview(const std::string& note_id);

 private:
  std::shared_ptr<documents::PreviewServicePort> ps_;
};

}  // namespace pelora::app
