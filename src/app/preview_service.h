// The bound preview service: the front end's preview pane asks it for a file's preview, whether a
// path can be previewed at all, and the previews of knowledge-base documents and notes. It only
// forwards to the core preview (documents/preview) through its port; every failure reaches the
// front end inside the PreviewData (`can_preview` false and `error`), never as an error of the call.
//
// Safe for concurrent use (the port is safe for concurrent use; the list of recent previews has a
// lock of its own).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "documents/preview/preview_port.h"
#include "foundation/model/preview.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel

namespace pelora::app {

class PreviewService {
 public:
  // `ps` may be null: every preview then answers the error "预览服务未初始化", CanPreview false.
  explicit PreviewService(std::shared_ptr<documents::PreviewServicePort> ps);

  Result<foundation::PreviewData> GetPreviewData(const std::string& path);
  bool CanPreview(const std::string& path);
  Result<foundation::PreviewData> GetKnowledgePreview(const std::string& kb_id, const std::string& doc_id);
  Result<foundation::PreviewData> GetNotePreview(const std::string& note_id);

  // The files most recently asked for by GetPreviewData, newest first (at most kRecentPreviews), and
  // the media folders of knowledge-base and note previews (entries ending in "/"): the local media a
  // preview shows (a document's pictures) lie beside or under them.
  static constexpr size_t kRecentPreviews = 8;
  std::vector<std::string> RecentPreviews() const;

 private:
  void remember(const std::string& path);
  Result<foundation::PreviewData> rememberMedia(Result<foundation::PreviewData> data);

  std::shared_ptr<documents::PreviewServicePort> ps_;
  mutable Mutex mu_;
  std::deque<std::string> recent_ GUARDED_BY(mu_);
};

// What the local media handler may serve: a path under the folder of one of `preview`'s recent
// previews (a document's pictures), or one the kernel's index holds a live record of. Either may be
// absent. Safe for concurrent use.
bool MediaKnownTo(const std::weak_ptr<kernel::Kernel>& k, const PreviewService* preview, const std::string& path);

}  // namespace pelora::app
