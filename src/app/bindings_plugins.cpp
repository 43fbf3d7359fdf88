// The bindings of the assistant and the plugin services.
#include "app/bindings.h"

#include <memory>
#include <utility>

#include "app/binding_adapter.h"

namespace pelora::app {

using detail::Binder;

// ChatStream answers a stream id that the page later hands to CancelChatStream, so both have to be
// bound to the same service object, as they are through the one `s`.
BoundService BindAIService(std::shared_ptr<AIService> s) {
  return Binder<AIService>("AIService", std::move(s))
      .Method("ChatStream", &AIService::ChatStream)
      .Method("CancelChatStream", &AIService::CancelChatStream)
      .Method("RespondActionPlan", &AIService::RespondActionPlan)
      .Method("RecordAnswerFeedback", &AIService::RecordAnswerFeedback)
      .Method("SinkWiki", &AIService::SinkWiki)
      .Done();
}

// Arguments are matched by position in the order of the C++ parameters. For SetAppPluginResident,
// ["x", true] is accepted and [true, "x"] is a type error, so reordering the parameters of a bound
// method changes what the page must send.
BoundService BindPluginService(std::shared_ptr<PluginService> s) {
  return Binder<PluginService>("PluginService", std::move(s))
      .Method("TriggerHook", &PluginService::TriggerHook)
      .Method("GetVectorPluginHealthPort", &PluginService::GetVectorPluginHealthPort)
      .Method("SelectMultipleFiles", &PluginService::SelectMultipleFiles)
      .Method("SelectFolderForImport", &PluginService::SelectFolderForImport)
      .Method("NotesMediaDir", &PluginService::NotesMediaDir)
      .Method("ListAppPlugins", &PluginService::ListAppPlugins)
      .Method("LaunchAppPlugin", &PluginService::LaunchAppPlugin)
      .Method("SetAppPluginResident", &PluginService::SetAppPluginResident)
      .Done();
}

// A C++ default argument would not help the page, since the count must match exactly:
// UninstallPlugin needs keepData in every call. The retired-data methods take the plugin id alone.
BoundService BindPluginInstallService(std::shared_ptr<PluginInstallService> s) {
  return Binder<PluginInstallService>("PluginInstallService", std::move(s))
      .Method("ForceEnablePlugin", &PluginInstallService::ForceEnablePlugin)
      .Method("LoadPluginForConfig", &PluginInstallService::LoadPluginForConfig)
      .Method("StartLoadedPlugin", &PluginInstallService::StartLoadedPlugin)
      .Method("StopLoadedPlugin", &PluginInstallService::StopLoadedPlugin)
      .Method("ListPlugins", &PluginInstallService::ListPlugins)
      .Method("GetPluginStatus", &PluginInstallService::GetPluginStatus)
      .Method("UninstallPlugin", &PluginInstallService::UninstallPlugin)
      .Method("HasRetirableData", &PluginInstallService::HasRetirableData)
      .Method("CheckRetiredData", &PluginInstallService::CheckRetiredData)
      .Method("RestoreRetiredData", &PluginInstallService::RestoreRetiredData)
      .Method("DiscardRetiredData", &PluginInstallService::DiscardRetiredData)
      .Method("IsLocalImportSupported", &PluginInstallService::IsLocalImportSupported)
      .Method("ImportPluginFromLocalZip", &PluginInstallService::ImportPluginFromLocalZip)
      .Done();
}

// InstallFromStore and UpgradeFromStore need both id and variant; a null variant reads as the
// empty text, but leaving it out is an error. StoreLogin and StoreRegister take texts only, so
// swapping two of their parameters in C++ would pass the type check and go unnoticed.
BoundService BindPluginStoreService(std::shared_ptr<PluginStoreService> s) {
  return Binder<PluginStoreService>("PluginStoreService", std::move(s))
      .Method("GetStoreCatalog", &PluginStoreService::GetStoreCatalog)
      .Method("InstallFromStore", &PluginStoreService::InstallFromStore)
      .Method("UpgradeFromStore", &PluginStoreService::UpgradeFromStore)
      .Method("ConsumeInstallWarning", &PluginStoreService::ConsumeInstallWarning)
      .Method("StoreLogin", &PluginStoreService::StoreLogin)
      .Method("StoreRegister", &PluginStoreService::StoreRegister)
      .Method("StoreLogout", &PluginStoreService::StoreLogout)
      .Method("GetStoreLoginStatus", &PluginStoreService::GetStoreLoginStatus)
      .Method("CheckMarketplaceHealth", &PluginStoreService::CheckMarketplaceHealth)
      .Method("GetHomeOverview", &PluginStoreService::GetHomeOverview)
      .Method("OpenStoreInBrowser", &PluginStoreService::OpenStoreInBrowser)
      .Done();
}

// The values travel as one JSON object in the second position, not as a list of pairs. Either
// method may answer null instead of an object, so the page has to expect both.
BoundService BindPluginConfigService(std::shared_ptr<PluginConfigService> s) {
  return Binder<PluginConfigService>("PluginConfigService", std::move(s))
      .Method("GetPluginConfigValues", &PluginConfigService::GetPluginConfigValues)
      .Method("SetPluginConfigValues", &PluginConfigService::SetPluginConfigValues)
      .Done();
}

}  // namespace pelora::app
