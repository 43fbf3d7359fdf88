// The bindings of the settings, log upload and update services.
#include "app/bindings.h"

#include <memory>
#include <utility>

#include "app/binding_adapter.h"

namespace pelora::app {

using detail::Binder;

// EstimateBundleSize and UploadLogs read the same LogUploadRequest record, so the page can
// estimate with exactly the object it then uploads.
BoundService BindLogUploadService(std::shared_ptr<LogUploadService> s) {
  return Binder<LogUploadService>("LogUploadService", std::move(s))
      .Method("ListLogSources", &LogUploadService::ListLogSources)
      .Method("EstimateBundleSize", &LogUploadService::EstimateBundleSize)
      .Method("UploadLogs", &LogUploadService::UploadLogs)
      .Method("OpenLogDirectory", &LogUploadService::OpenLogDirectory)
      .Done();
}

// Many of these methods take several texts in a row, where a swapped pair passes the type check.
// SaveLLMSetting has a name after the id and TestLLMSettings has none, so the argument array of
// one cannot be reused for the other.
BoundService BindConfigService(std::shared_ptr<ConfigService> s) {
  // The helpers testSlot and saveEmbeddingSetting are left unbound; the page reaches them through
  // the Test and Save methods of each slot, which fix the slot on the C++ side.
  return Binder<ConfigService>("ConfigService", std::move(s))
      .Method("GetVersion", &ConfigService::GetVersion)
      .Method("Get", &ConfigService::Get)
      .Method("Set", &ConfigService::Set)
      .Method("GetHeatEnabled", &ConfigService::GetHeatEnabled)
      .Method("SetHeatEnabled", &ConfigService::SetHeatEnabled)
      .Method("GetLLMProviders", &ConfigService::GetLLMProviders)
      .Method("ListLLMSettings", &ConfigService::ListLLMSettings)
      .Method("SaveLLMSetting", &ConfigService::SaveLLMSetting)
      .Method("DeleteLLMSetting", &ConfigService::DeleteLLMSetting)
      .Method("SetDefaultLLMSetting", &ConfigService::SetDefaultLLMSetting)
      .Method("GetAutoFailoverLLM", &ConfigService::GetAutoFailoverLLM)
      .Method("SetAutoFailoverLLM", &ConfigService::SetAutoFailoverLLM)
      .Method("GetOCRProviders", &ConfigService::GetOCRProviders)
      .Method("GetOCRSetting", &ConfigService::GetOCRSetting)
      .Method("SaveOCRSetting", &ConfigService::SaveOCRSetting)
      .Method("GetRerankProviders", &ConfigService::GetRerankProviders)
      .Method("GetRerankSetting", &ConfigService::GetRerankSetting)
      .Method("SaveRerankSetting", &ConfigService::SaveRerankSetting)
      .Method("GetEmbeddingProviders", &ConfigService::GetEmbeddingProviders)
      .Method("GetTextEmbeddingSetting", &ConfigService::GetTextEmbeddingSetting)
      .Method("GetVLEmbeddingSetting", &ConfigService::GetVLEmbeddingSetting)
      .Method("SaveTextEmbeddingSetting", &ConfigService::SaveTextEmbeddingSetting)
      .Method("SaveVLEmbeddingSetting", &ConfigService::SaveVLEmbeddingSetting)
      .Method("TestLLMSettings", &ConfigService::TestLLMSettings)
      .Method("TestOCRSetting", &ConfigService::TestOCRSetting)
      .Method("TestRerankSetting", &ConfigService::TestRerankSetting)
      .Method("TestTextEmbeddingSetting", &ConfigService::TestTextEmbeddingSetting)
      .Method("TestVLEmbeddingSetting", &ConfigService::TestVLEmbeddingSetting)
      .Done();
}

// A null from DownloadUpdate says only that the download was started, not that it finished; the
// page follows it through the progress events or GetUpdateState. ApplyUpdate is followed by the
// program quitting, so the page should not plan work after it.
BoundService BindUpdateService(std::shared_ptr<UpdateService> s) {
  return Binder<UpdateService>("UpdateService", std::move(s))
      .Method("GetUpdateState", &UpdateService::GetUpdateState)
      .Method("CheckForUpdate", &UpdateService::CheckForUpdate)
      .Method("DownloadUpdate", &UpdateService::DownloadUpdate)
      .Method("CancelDownload", &UpdateService::CancelDownload)
      .Method("ApplyUpdate", &UpdateService::ApplyUpdate)
      .Done();
}

}  // namespace pelora::app
