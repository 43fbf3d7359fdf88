#include "app/preview_service.h"

namespace pelora::app {

namespace {

foundation::PreviewData notReady() {
  foundation::PreviewData d;
  d.Error = "预览服务未初始化";
  return d;
}

}  // namespace

PreviewService::PreviewService(std::shared_ptr<documents::PreviewServicePort> ps) : ps_(std::move(ps)) {}

Result<foundation::PreviewData> PreviewService::GetPreviewData(const std::string& path) {
  if (!ps_) return notReady();
  return ps_->GetPreviewData(path);
}

bool PreviewService::CanPreview(const std::string& path) { return ps_ && ps_->CanPreview(path); }

Result<foundation::PreviewData> PreviewService::GetKnowledgePreview(const std::string& kb_id,
                                                                    const std::string& doc_id) {
  if (!ps_) return notReady();
  return ps_->GetKnowledgePreview(kb_id, doc_id);
}

Result<foundation::PreviewData> PreviewService::GetNotePreview(const std::string& note_id) {
  if (!ps_) return notReady();
  return ps_->GetNotePreview(note_id);
}

}  // namespace pelora::app
