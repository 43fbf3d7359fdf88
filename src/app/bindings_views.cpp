// The bindings of the services behind the windows, previews and notices.
#include "app/bindings.h"

#include <memory>
#include <utility>

#include "app/binding_adapter.h"

namespace pelora::app {

using detail::Binder;

// A failed preview still resolves the page's promise, with can_preview false and the error inside
// the record, so the page must look at that member. GetKnowledgePreview takes two texts, and a
// swapped pair is not caught as a type error.
BoundService BindPreviewService(std::shared_ptr<PreviewService> s) {
  return Binder<PreviewService>("PreviewService", std::move(s))
      .Method("GetPreviewData", &PreviewService::GetPreviewData)
      .Method("CanPreview", &PreviewService::CanPreview)
      .Method("GetKnowledgePreview", &PreviewService::GetKnowledgePreview)
      .Method("GetNotePreview", &PreviewService::GetNotePreview)
      .Done();
}

// AcceptAgreement and ConsentGlobal are two names for one action. The version must be passed even
// for the current one, as "".
BoundService BindPrivacyService(std::shared_ptr<PrivacyService> s) {
  return Binder<PrivacyService>("PrivacyService", std::move(s))
      .Method("GetStatus", &PrivacyService::GetStatus)
      .Method("AcceptAgreement", &PrivacyService::AcceptAgreement)
      .Method("ConsentGlobal", &PrivacyService::ConsentGlobal)
      .Method("DeclineAgreement", &PrivacyService::DeclineAgreement)
      .Method("ConsentFeature", &PrivacyService::ConsentFeature)
      .Done();
}

// BeginCloseConfirm answers milliseconds, the unit HasAckSince expects, so the page can pass the
// number back unchanged.
BoundService BindWindowService(std::shared_ptr<WindowService> s) {
  return Binder<WindowService>("WindowService", std::move(s))
      .Method("QuitApp", &WindowService::QuitApp)
      .Method("IsQuitRequested", &WindowService::IsQuitRequested)
      .Method("BeginCloseConfirm", &WindowService::BeginCloseConfirm)
      .Method("AckCloseRequest", &WindowService::AckCloseRequest)
      .Method("HasAckSince", &WindowService::HasAckSince)
      .Method("MinimizeToTray", &WindowService::MinimizeToTray)
      .Method("GetCloseBehavior", &WindowService::GetCloseBehavior)
      .Method("SetCloseBehavior", &WindowService::SetCloseBehavior)
      .Done();
}

// SetNovaBackground takes a file path but answers a data URL, so its result must not be passed
// back in as a path.
BoundService BindThemeService(std::shared_ptr<ThemeService> s) {
  return Binder<ThemeService>("ThemeService", std::move(s))
      .Method("GetCurrentTheme", &ThemeService::GetCurrentTheme)
      .Method("ApplyTheme", &ThemeService::ApplyTheme)
      .Method("ListThemes", &ThemeService::ListThemes)
      .Method("GetCurrentVariables", &ThemeService::GetCurrentVariables)
      .Method("SetNovaBackground", &ThemeService::SetNovaBackground)
      .Method("GetNovaBackground", &ThemeService::GetNovaBackground)
      .Done();
}

// GetFAQContent takes the path that ListFAQCategories gives with a document, not the document's
// id.
BoundService BindFAQService(std::shared_ptr<FAQService> s) {
  return Binder<FAQService>("FAQService", std::move(s))
      .Method("ListFAQCategories", &FAQService::ListFAQCategories)
      .Method("GetFAQContent", &FAQService::GetFAQContent)
      .Done();
}

// The string must match the service name the page calls, whatever the class is called in C++.
BoundService BindStatusNoticeService(std::shared_ptr<StatusNoticeService> s) {
  return Binder<StatusNoticeService>("StatusNoticeService", std::move(s))
      .Method("GetSystemStatusNotices", &StatusNoticeService::GetSystemStatusNotices)
      .Done();
}

}  // namespace pelora::app
