/*
 * Forwards preview requests to the preview port and keeps a short list of what was asked for,
 * which MediaKnownTo consults to decide whether a local media path may be served. GetPreviewData
 * records the requested path itself, while knowledge-base and note previews record the media
 * folder named in their answer. Both kinds of entry share one mutex-guarded deque. A path that no
 * entry covers is looked up in the kernel's index instead.
 */
#include "app/preview_service.h"

#include <string_view>

#include "kernel/kernel.h"
#include "storage/repository/index_repo.h"

namespace pelora::app {

namespace {

foundation::PreviewData notReady() {
  foundation::PreviewData d;
  d.Error = "预览服务未初始化";
  return d;
}

}  // namespace

PreviewService::PreviewService(std::shared_ptr<documents::PreviewServicePort> ps) : ps_(std::move(ps)) {}

void PreviewService::remember(const std::string& path) {
  MutexLock lock(mu_);
  // Erasing first moves a repeated path to the front instead of listing it twice; a ninth distinct
  // path drops the oldest.
  std::erase(recent_, path);
  recent_.push_front(path);
  if (recent_.size() > kRecentPreviews) recent_.pop_back();
}

Result<foundation::PreviewData> PreviewService::GetPreviewData(const std::string& path) {
  // Recorded before the port is asked, so the path counts as recent even when its preview fails.
  remember(path);
  if (!ps_) return notReady();
  return ps_->GetPreviewData(path);
}

// A knowledge-base document's or a note's pictures lie in the media folder its preview names: the
// folder is kept as an entry ending in "/", so that what it holds is known as a document's neighbours are.
Result<foundation::PreviewData> PreviewService::rememberMedia(Result<foundation::PreviewData> data) {
  if (data && !data->MediaBaseDir.empty()) {
    std::string dir = data->MediaBaseDir;
    if (!dir.ends_with('/')) dir += '/';
    remember(dir);
  }
  return data;
}

std::vector<std::string> PreviewService::RecentPreviews() const {
  MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

bool PreviewService::CanPreview(const std::string& path) { return ps_ && ps_->CanPreview(path); }

Result<foundation::PreviewData> PreviewService::GetKnowledgePreview(const std::string& kb_id,
                                                                    const std::string& doc_id) {
  if (!ps_) return notReady();
  return rememberMedia(ps_->GetKnowledgePreview(kb_id, doc_id));
}

Result<foundation::PreviewData> PreviewService::GetNotePreview(const std::string& note_id) {
  if (!ps_) return notReady();
  return rememberMedia(ps_->GetNotePreview(note_id));
}

bool MediaKnownTo(const std::weak_ptr<kernel::Kernel>& k, const PreviewService* preview, const std::string& path) {
  if (preview) {
    for (const std::string& shown : preview->RecentPreviews()) {
      const size_t slash = shown.find_last_of('/');
      if (slash == std::string::npos || slash == 0) continue;  // a document at the root opens no folder
      // The closing slash stays in the prefix: "/docs/a.md" gives "/docs/", which matches
      // "/docs/img/b.png" but not "/docs2/b.png".
      const std::string_view folder(shown.data(), slash + 1);
      // The search starts at the folder's own closing slash, so "/docs/../x" is turned down here
      // too.
      if (path.size() > folder.size() && std::string_view(path).starts_with(folder) &&
          path.find("/../", folder.size() - 1) == std::string::npos) {
        return true;
      }
    }
  }
  auto kernel = k.lock();
  if (!kernel) return false;
  auto repo = kernel->GetIndexRepo();
  if (!repo) return false;
  auto record = repo->Get(path);
  return record && record->has_value() && !(*record)->Deleted;
}

}  // namespace pelora::app
