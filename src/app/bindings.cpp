#include "app/bindings.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/model/briefing.h"
#include "foundation/model/chunk.h"
#include "foundation/model/wiki_sink.h"
#include "foundation/model/file_index_record.h"
#include "foundation/model/media.h"
#include "foundation/model/notification.h"
#include "foundation/model/preview.h"
#include "foundation/model/response.h"
#include "foundation/model/search.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::app {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// ---- Decoding one argument ----

template <class T>
concept HasFromJson = requires(const Json& j, T* out) {
  { FromJson(j, out) } -> std::same_as<Status>;
};

Status DecodeArg(const Json& j, std::string& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_string()) return Failf("want a text, got {}", j.type_name());
  out = j.get<std::string>();
  return Ok();
}

Status DecodeArg(const Json& j, bool& out) {
  if (j.is_null()) {
    out = false;
    return Ok();
  }
  if (!j.is_boolean()) return Failf("want a boolean, got {}", j.type_name());
  out = j.get<bool>();
  return Ok();
}

// Whole numbers only, in the parameter's range; a number written with a fraction part of zero (20.0)
// counts as whole, since a page may compute it.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status DecodeArg(const Json& j, T& out) {
  if (j.is_null()) {
    out = 0;
    return Ok();
  }
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Failf("integer {} out of range", v);
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    const auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return Failf("integer {} out of range", v);
    }
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_float()) {
    const double v = j.get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v) return Failf("want an integer, got {}", v);
    if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
        v > static_cast<double>(std::numeric_limits<T>::max())) {
      return Failf("integer {} out of range", v);
    }
    out = static_cast<T>(v);
    return Ok();
  }
  return Failf("want an integer, got {}", j.type_name());
}

Status DecodeArg(const Json& j, std::vector<std::string>& out) {
  out.clear();
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Failf("want a list of texts, got {}", j.type_name());
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_string()) return Failf("item {}: want a text, got {}", i, j[i].type_name());
    out.push_back(j[i].get<std::string>());
  }
  return Ok();
}

// A value of any JSON type, taken as it came.
Status DecodeArg(const Json& j, Json& out) {
  out = j;
  return Ok();
}

template <HasFromJson T>
Status DecodeArg(const Json& j, T& out) {
  out = T{};
  return FromJson(j, &out);
}

// The value a parameter is decoded into: a view parameter gets a text that outlives the call.
template <class A>
using Stored = std::conditional_t<std::is_same_v<std::remove_cvref_t<A>, std::string_view>, std::string,
                                  std::remove_cvref_t<A>>;

// ---- Encoding results ----

template <class T>
concept HasToJson = requires(const T& v) {
  { ToJson(v) } -> std::convertible_to<OJson>;
};

template <class T>
OJson Encode(const T& v);

template <class T>
OJson EncodeOne(const T& v) {
  if constexpr (std::is_same_v<T, OJson>) {
    return v;
  } else if constexpr (HasToJson<T>) {
    return ToJson(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return OJson(v);
  } else {
    return Encode(v);
  }
}

template <class V>
OJson EncodeList(const std::vector<V>& list) {
  OJson out = OJson::array();
  for (const V& item : list) out.push_back(EncodeOne(item));
  return out;
}

// Maps are written with their keys in byte order, whatever the container's own order.
template <class Map>
OJson EncodeMap(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
  OJson out = OJson::object();
  for (const auto* entry : entries) out[std::string(entry->first)] = EncodeOne(entry->second);
  return out;
}

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
OJson Encode(const T& v) {
  if constexpr (IsVector<T>::value) {
    return EncodeList(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : OJson(nullptr);
  } else if constexpr (IsStringMap<T>::value) {
    return EncodeMap(v);
  } else {
    return EncodeOne(v);
  }
}

// ---- Results as JSON text ----

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

// A record that writes its JSON text itself (the same bytes as json::Dump of its ToJson) skips the
// value tree: a preview's content is tens of MiB.
template <class T>
concept HasJsonText = requires(const T& v) {
  { ToJsonText(v) } -> std::same_as<std::string>;
};

template <class T>
std::string DumpResult(const T& v) {
  if constexpr (HasJsonText<T>) {
    return ToJsonText(v);
  } else {
    return json::Dump(Encode(v));
  }
}

template <class R>
Result<std::string> Answer(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r) return std::unexpected<Error>(std::move(r).error());
    if constexpr (std::is_void_v<typename IsResult<D>::Value>) {
      return std::string("null");
    } else {
      return DumpResult(*r);
    }
  } else {
    return DumpResult(r);
  }
}

// ---- The adapter ----

template <size_t... I, class Tuple>
Status DecodeAll(const Json& args, Tuple& values, std::index_sequence<I...>) {
  Status st = Ok();
  // Stops at the first argument that does not decode; its position is 1-based in the detail.
  (void)((st = [&]() -> Status {
            Status one = DecodeArg(args[I], std::get<I>(values));
            if (!one) return Failf("argument {}: {}", I + 1, one.error().Text());
            return Ok();
          }(),
          st.has_value()) &&
         ...);
  return st;
}

// Adapts a member function of `obj` to a BoundMethod labelled "<Service>.<Method>".
template <class C, class F, class R, class... A>
BoundMethod Adapt(std::shared_ptr<C> obj, std::string label, F fn) {
  return [obj = std::move(obj), label = std::move(label), fn](std::string_view args_json) -> Result<std::string> {
    auto invalid = [&](std::string_view detail) {
      return Fail(fmt::format("invalid arguments for {}: {}", label, detail));
    };
    const Json args = TRY(ParseCallArguments(args_json, label, sizeof...(A)));
    std::tuple<Stored<A>...> values;
    if (Status st = DecodeAll(args, values, std::index_sequence_for<A...>{}); !st) return invalid(st.error().Text());
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... v) { ((*obj).*fn)(v...); }, values);
      return std::string("null");
    } else {
      return Answer(std::apply([&](auto&... v) -> R { return ((*obj).*fn)(v...); }, values));
    }
  };
}

// Builds up one BoundService, deducing each method's parameters from its member pointer.
template <class C>
class Binder {
 public:
  Binder(std::string name, std::shared_ptr<C> obj) : obj_(std::move(obj)) { service_.Name = std::move(name); }

  template <class R, class... A>
  Binder& Method(std::string_view method, R (C::*fn)(A...)) {
    service_.Methods.emplace(std::string(method),
                             Adapt<C, R (C::*)(A...), R, A...>(obj_, fmt::format("{}.{}", service_.Name, method), fn));
    return *this;
  }
  template <class R, class... A>
  Binder& Method(std::string_view method, R (C::*fn)(A...) const) {
    service_.Methods.emplace(
        std::string(method), Adapt<C, R (C::*)(A...) const, R, A...>(obj_, fmt::format("{}.{}", service_.Name, method), fn));
    return *this;
  }

  BoundService Done() { return std::move(service_); }

 private:
  std::shared_ptr<C> obj_;
  BoundService service_;
};

}  // namespace

BoundService BindIndexService(std::shared_ptr<IndexService> s) {
  return Binder<IndexService>("IndexService", std::move(s))
      .Method("ExecuteIndex", &IndexService::ExecuteIndex)
      .Method("ForceRebuild", &IndexService::ForceRebuild)
      .Method("GetIndexStatus", &IndexService::GetIndexStatus)
      .Method("GetVectorPreIndexInfo", &IndexService::GetVectorPreIndexInfo)
      .Method("GetDrives", &IndexService::GetDrives)
      .Method("SelectFolder", &IndexService::SelectFolder)
      .Done();
}

BoundService BindSearchService(std::shared_ptr<SearchService> s) {
  return Binder<SearchService>("SearchService", std::move(s))
      .Method("Search", &SearchService::Search)
      .Method("SearchMedia", &SearchService::SearchMedia)
      .Method("GetHistory", &SearchService::GetHistory)
      .Method("RecordSearchFeedback", &SearchService::RecordSearchFeedback)
      .Method("ClearHistory", &SearchService::ClearHistory)
      .Method("RemoveHistory", &SearchService::RemoveHistory)
      .Method("OpenFile", &SearchService::OpenFile)
      .Method("OpenFolder", &SearchService::OpenFolder)
      .Method("ActivateSearchItem", &SearchService::ActivateSearchItem)
      .Method("CopyPath", &SearchService::CopyPath)
      .Method("CopyFileName", &SearchService::CopyFileName)
      .Method("ClassifyIntent", &SearchService::ClassifyIntent)
      .Done();
}

BoundService BindWatcherService(std::shared_ptr<WatcherService> s) {
  return Binder<WatcherService>("WatcherService", std::move(s))
      .Method("Start", &WatcherService::Start)
      .Method("Stop", &WatcherService::Stop)
      .Method("AddWatch", &WatcherService::AddWatch)
      .Method("GetWatcherLogs", &WatcherService::GetWatcherLogs)
      .Method("SetWatcherExcludes", &WatcherService::SetWatcherExcludes)
      .Method("CleanupInvalidIndexes", &WatcherService::CleanupInvalidIndexes)
      .Method("SelectFile", &WatcherService::SelectFile)
      .Method("SelectFolderWithTitle", &WatcherService::SelectFolderWithTitle)
      .Done();
}

BoundService BindBriefingService(std::shared_ptr<BriefingService> s) {
  return Binder<BriefingService>("BriefingService", std::move(s))
      .Method("GetBriefing", &BriefingService::GetBriefing)
      .Done();
}

BoundService BindNotificationService(std::shared_ptr<NotificationService> s) {
  return Binder<NotificationService>("NotificationService", std::move(s))
      .Method("GetNotifications", &NotificationService::GetNotifications)
      .Method("MarkNotificationRead", &NotificationService::MarkNotificationRead)
      .Method("MarkAllNotificationsRead", &NotificationService::MarkAllNotificationsRead)
      .Method("DismissNotification", &NotificationService::DismissNotification)
      .Method("GetNotifySettings", &NotificationService::GetNotifySettings)
      .Method("SetNotifySettings", &NotificationService::SetNotifySettings)
      .Method("GetBriefingEnabled", &NotificationService::GetBriefingEnabled)
      .Method("SetBriefingEnabled", &NotificationService::SetBriefingEnabled)
      .Done();
}

BoundService BindDataMaintenanceService(std::shared_ptr<DataMaintenanceService> s) {
  return Binder<DataMaintenanceService>("DataMaintenanceService", std::move(s))
      .Method("AuditStorage", &DataMaintenanceService::AuditStorage)
      .Method("CreateStorageSnapshot", &DataMaintenanceService::CreateStorageSnapshot)
      .Method("ListStorageSnapshots", &DataMaintenanceService::ListStorageSnapshots)
      .Method("ScheduleStorageRestore", &DataMaintenanceService::ScheduleStorageRestore)
      .Method("CancelStorageRestore", &DataMaintenanceService::CancelStorageRestore)
      .Method("PendingStorageRestore", &DataMaintenanceService::PendingStorageRestore)
      .Method("RebuildStorageSearchIndex", &DataMaintenanceService::RebuildStorageSearchIndex)
      .Done();
}

BoundService BindPreviewService(std::shared_ptr<PreviewService> s) {
  return Binder<PreviewService>("PreviewService", std::move(s))
      .Method("GetPreviewData", &PreviewService::GetPreviewData)
      .Method("CanPreview", &PreviewService::CanPreview)
      .Method("GetKnowledgePreview", &PreviewService::GetKnowledgePreview)
      .Method("GetNotePreview", &PreviewService::GetNotePreview)
      .Done();
}

BoundService BindPrivacyService(std::shared_ptr<PrivacyService> s) {
  return Binder<PrivacyService>("PrivacyService", std::move(s))
      .Method("GetStatus", &PrivacyService::GetStatus)
      .Method("AcceptAgreement", &PrivacyService::AcceptAgreement)
      .Method("ConsentGlobal", &PrivacyService::ConsentGlobal)
      .Method("DeclineAgreement", &PrivacyService::DeclineAgreement)
      .Method("ConsentFeature", &PrivacyService::ConsentFeature)
      .Done();
}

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

BoundService BindFAQService(std::shared_ptr<FAQService> s) {
  return Binder<FAQService>("FAQService", std::move(s))
      .Method("ListFAQCategories", &FAQService::ListFAQCategories)
      .Method("GetFAQContent", &FAQService::GetFAQContent)
      .Done();
}

BoundService BindStatusNoticeService(std::shared_ptr<StatusNoticeService> s) {
  return Binder<StatusNoticeService>("StatusNoticeService", std::move(s))
      .Method("GetSystemStatusNotices", &StatusNoticeService::GetSystemStatusNotices)
      .Done();
}

BoundService BindAIService(std::shared_ptr<AIService> s) {
  return Binder<AIService>("AIService", std::move(s))
      .Method("ChatStream", &AIService::ChatStream)
      .Method("CancelChatStream", &AIService::CancelChatStream)
      .Method("RespondActionPlan", &AIService::RespondActionPlan)
      .Method("RecordAnswerFeedback", &AIService::RecordAnswerFeedback)
      .Method("SinkWiki", &AIService::SinkWiki)
      .Done();
}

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

BoundService BindPluginConfigService(std::shared_ptr<PluginConfigService> s) {
  return Binder<PluginConfigService>("PluginConfigService", std::move(s))
      .Method("GetPluginConfigValues", &PluginConfigService::GetPluginConfigValues)
      .Method("SetPluginConfigValues", &PluginConfigService::SetPluginConfigValues)
      .Done();
}

BoundService BindLogUploadService(std::shared_ptr<LogUploadService> s) {
  return Binder<LogUploadService>("LogUploadService", std::move(s))
      .Method("ListLogSources", &LogUploadService::ListLogSources)
      .Method("EstimateBundleSize", &LogUploadService::EstimateBundleSize)
      .Method("UploadLogs", &LogUploadService::UploadLogs)
      .Method("OpenLogDirectory", &LogUploadService::OpenLogDirectory)
      .Done();
}

BoundService BindConfigService(std::shared_ptr<ConfigService> s) {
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
