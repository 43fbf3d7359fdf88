// The bound services as the desktop shell binds them: one function per service that wraps a built
// service object into a BoundService whose methods decode the front end's JSON argument array and
// answer JSON text.
//
// Calling convention (window.pelora.call(service, method, ...args)):
//   - Arguments are positional; their count must match the method's exactly. Records are JSON
//     objects read with the record's FromJson (missing keys and null read as zero values, unknown
//     keys are ignored); texts, numbers and booleans are JSON scalars of that type (an integer
//     parameter takes a whole number only); null reads as the parameter's zero value.
//   - A wrong count or type answers the error "invalid arguments for <Service>.<Method>: <detail>";
//     the method is not called.
//   - Results: a record as its JSON object, a list as an array ([] when empty), a map as an object
//     with sorted keys, texts, numbers and booleans as they are, nothing (Status, void) as null.
//   - A method's own error is answered unchanged: its text is what the front end's promise rejects
//     with (and what the user sees).
//
// Methods, with arguments and results (R = Response {code,msg,data,took}):
//
// IndexService
//   ExecuteIndex(request: IndexRequest) -> R (data: IndexResult)
//   ForceRebuild() -> R (data: IndexResult)
//   GetIndexStatus() -> IndexStatus
//   GetVectorPreIndexInfo() -> {total_files, has_speed_baseline, speed_per_min, estimated_seconds}
//   GetDrives() -> [text]
//   SelectFolder() -> text ("" when cancelled)
// SearchService
//   Search(request: SearchRequest) -> R (data: SearchResult)
//   SearchMedia(request: MediaSearchRequest) -> R (data: MediaSearchResult)
//   GetHistory(limit: integer) -> [text]
//   RecordSearchFeedback(request: SearchFeedbackRequest) -> null
//   ClearHistory() -> null
//   RemoveHistory(query: text) -> null
//   OpenFile(path: text) -> null
//   OpenFolder(path: text) -> null
//   ActivateSearchItem(item: SearchItem) -> null
//   CopyPath(path: text) -> text
//   CopyFileName(path: text) -> text
//   ClassifyIntent(query: text) -> text
// WatcherService
//   Start() -> null
//   Stop() -> null
//   AddWatch(root: text) -> null
//   GetWatcherLogs() -> [{time, event, path, message}]
//   SetWatcherExcludes(rules: [text]) -> null
//   CleanupInvalidIndexes() -> {cleaned, failed, scanned}
//   SelectFile(title: text, patterns: text) -> text ("" when cancelled; patterns "*.pdf;*.docx")
//   SelectFolderWithTitle(title: text) -> text ("" when cancelled)
// BriefingService
//   GetBriefing() -> Briefing
// NotificationService
//   GetNotifications() -> [Notification] (newest first, at most 500)
//   MarkNotificationRead(id: text) -> null
//   MarkAllNotificationsRead() -> null
//   DismissNotification(id: text) -> null
//   GetNotifySettings() -> NotifySettings
//   SetNotifySettings(settings: NotifySettings) -> null
//   GetBriefingEnabled() -> boolean
//   SetBriefingEnabled(on: boolean) -> null
// DataMaintenanceService (every method: "插件数据服务未初始化" when app.db did not open)
//   AuditStorage() -> {generated_at, db_path, db_bytes, index_health: [{plugin_id, expected, indexed,
//                      missing, extra}], sources: [{plugin_id, label, path, state, legacy_rows, main_rows,
//                      missing, note}], warnings: [text]}
//   CreateStorageSnapshot() -> {name, path, size, created_at}
//   ListStorageSnapshots() -> [{name, path, size, created_at}] (newest first)
//   ScheduleStorageRestore(name: text) -> null
//   CancelStorageRestore() -> null
//   PendingStorageRestore() -> {snapshot, scheduled_at} | null
//   RebuildStorageSearchIndex() -> integer (rows written)
// PreviewService
//   GetPreviewData(path: text) -> PreviewData (failures inside: can_preview false, error)
//   CanPreview(path: text) -> boolean
//   GetKnowledgePreview(kb_id: text, doc_id: text) -> PreviewData
//   GetNotePreview(note_id: text) -> PreviewData
// PrivacyService
//   GetStatus() -> {global_consented, ai_consented, store_consented, policy_version, policy_url,
//                   declined, restricted}
//   AcceptAgreement(version: text) -> null ("" accepts the current version)
//   ConsentGlobal(version: text) -> null (the same as AcceptAgreement)
//   DeclineAgreement() -> null
//   ConsentFeature(feature: text) -> null ("ai" or "store")
// WindowService
//   QuitApp() -> null
//   IsQuitRequested() -> boolean
//   BeginCloseConfirm() -> integer (ms since the Unix epoch)
//   AckCloseRequest() -> null
//   HasAckSince(ms: integer) -> boolean
//   MinimizeToTray() -> null
//   GetCloseBehavior() -> text ("exit", "tray" or "")
//   SetCloseBehavior(behavior: text) -> null
// ThemeService
//   GetCurrentTheme() -> ThemeConfig {id, name, version, description, author, preview[, layout], variables}
//   ApplyTheme(id: text) -> ThemeConfig
//   ListThemes() -> [ThemeConfig] (ordered by id)
//   GetCurrentVariables() -> {name: value} ({} when none)
//   SetNovaBackground(path: text) -> text (data URL; "" when path is "")
//   GetNovaBackground() -> text (data URL, or "")
// FAQService
//   ListFAQCategories() -> [{id, name, docs: [{id, name, path}]}]
//   GetFAQContent(path: text) -> text ("" when refused or missing)
// AIService
//   ChatStream(request: ChatRequest {messages: [{role, content}]}) -> text (the stream id)
//   CancelChatStream(streamId: text) -> null
//   RespondActionPlan(planId: text, approved: boolean) -> null
//   RecordAnswerFeedback(action: text) -> null ("like" or "dislike")
//   SinkWiki(request: WikiSinkRequest) -> WikiSinkResult
// UpdateService
//   GetUpdateState() -> UpdateProgress {phase, downloaded, total, percent, message}
//   CheckForUpdate() -> UpdateCheckResult {has_update, current_version, latest_version, download_url,
//                       release_notes[, error_message]}
//   DownloadUpdate(url: text) -> null (the download runs on; progress through "update:progress")
//   CancelDownload() -> null
//   ApplyUpdate() -> null (the program quits shortly after)
// LogUploadService
//   ListLogSources() -> {main: [LogSource], plugins: [LogSource]}
//   EstimateBundleSize(request: LogUploadRequest) -> BundleEstimate
//   UploadLogs(request: LogUploadRequest) -> LogUploadResult
//   OpenLogDirectory() -> null
// PluginService
//   TriggerHook(pluginId: text, event: text, data: text) -> text (the hook's JSON reply)
//   GetVectorPluginHealthPort() -> integer
//   SelectMultipleFiles(title: text) -> [text]
//   SelectFolderForImport(title: text) -> text
//   NotesMediaDir() -> text
//   ListAppPlugins() -> [AppPluginInfo {id, name, version, description, category, icon, enabled,
//                        running, resident, auto_start[, window]}]
//   LaunchAppPlugin(id: text) -> null
//   SetAppPluginResident(id: text, resident: boolean) -> null
// PluginInstallService
//   ForceEnablePlugin(id) / LoadPluginForConfig(id) / StartLoadedPlugin(id) / StopLoadedPlugin(id) -> null
//   ListPlugins() -> [{Plugin: {id, name, version}, Info, State, Config}]
//   GetPluginStatus(id: text) -> {enabled, id, internal_id, name, state, version}
//   UninstallPlugin(id: text, keepData: boolean) -> null
//   HasRetirableData(id: text) -> boolean
//   CheckRetiredData(id: text) -> [{dir, plugin_id, retired_at, items}]
//   RestoreRetiredData(id) / DiscardRetiredData(id) -> null
//   IsLocalImportSupported() -> boolean (false)
//   ImportPluginFromLocalZip() -> always an error
// PluginStoreService
//   GetStoreCatalog() -> [StoreItem {id, name, version[, latest_version], description, author, category,
//                         icon[, icon_url], size_mb, is_builtin, installed, …[, variant, variant_name,
//                         file_size, installed_variant]}]
//   InstallFromStore(id: text, variant: text) / UpgradeFromStore(id, variant) -> null
//   ConsumeInstallWarning(id: text) -> text ("" when none)
//   StoreLogin(username, password) / StoreRegister(username, password, nickname) / StoreLogout() -> null
//   GetStoreLoginStatus() -> {loggedIn, username}
//   CheckMarketplaceHealth() -> {reachable, service, serverVersion, apiVersion, compatible,
//                               clientApiVersion, message}
//   GetHomeOverview() -> {noticeBarEnabled, notices: [{id, content, link, display_platform}] | null,
//                         ads: [{id, text, link}] | null}
//   OpenStoreInBrowser(url: text) -> null
// PluginConfigService
//   GetPluginConfigValues(pluginId: text) -> {…} or null
//   SetPluginConfigValues(pluginId: text, values: {…}) -> {…} or null
// ConfigService
//   GetVersion() -> text; Get(key) -> value or null; Set(key, value) -> null
//   GetHeatEnabled() -> boolean; SetHeatEnabled(enabled) -> null
//   GetLLMProviders() / GetOCRProviders() / GetRerankProviders() / GetEmbeddingProviders() -> [row]
//   ListLLMSettings() -> [item]; SaveLLMSetting(id, name, provider, apiKey, baseURL, model, advanced) -> item
//   DeleteLLMSetting(id) / SetDefaultLLMSetting(id) -> null
//   GetAutoFailoverLLM() -> boolean; SetAutoFailoverLLM(enabled) -> null
//   GetOCRSetting() / GetRerankSetting() / GetTextEmbeddingSetting() / GetVLEmbeddingSetting() -> item or null
//   SaveOCRSetting(provider, apiKey, baseURL, model) -> item (also SaveTextEmbeddingSetting,
//     SaveVLEmbeddingSetting); SaveRerankSetting(enabled, provider, apiKey, baseURL, model, topN) -> item
//   TestLLMSettings(id, provider, apiKey, baseURL, model) -> {ok, url, latency_ms, reply, error?}
//   TestOCRSetting / TestRerankSetting / TestTextEmbeddingSetting / TestVLEmbeddingSetting(provider,
//     apiKey, baseURL, model) -> the same map
//
// Every function takes a built service (not null) and shares its ownership with the bound methods.
// The bound methods are safe for concurrent use as far as the service's own methods are.
#pragma once

#include <memory>

#include "app/ai_service.h"
#include "app/binding.h"
#include "app/briefing_service.h"
#include "app/config_service.h"
#include "app/data_maintenance_service.h"
#include "app/faq_service.h"
#include "app/status_notice_service.h"
#include "app/index_service.h"
#include "app/log_upload_service.h"
#include "app/notification_service.h"
#include "app/plugin_services.h"
#include "app/plugin_store_service.h"
#include "app/preview_service.h"
#include "app/privacy_service.h"
#include "app/search_service.h"
#include "app/theme_service.h"
#include "app/update_service.h"
#include "app/watcher_service.h"
#include "app/window_service.h"

namespace pelora::app {

BoundService BindIndexService(std::shared_ptr<IndexService> s);
BoundService BindSearchService(std::shared_ptr<SearchService> s);
BoundService BindWatcherService(std::shared_ptr<WatcherService> s);
BoundService BindBriefingService(std::shared_ptr<BriefingService> s);
BoundService BindNotificationService(std::shared_ptr<NotificationService> s);
BoundService BindDataMaintenanceService(std::shared_ptr<DataMaintenanceService> s);
BoundService BindPreviewService(std::shared_ptr<PreviewService> s);
BoundService BindPrivacyService(std::shared_ptr<PrivacyService> s);
BoundService BindWindowService(std::shared_ptr<WindowService> s);
BoundService BindThemeService(std::shared_ptr<ThemeService> s);
BoundService BindFAQService(std::shared_ptr<FAQService> s);
BoundService BindStatusNoticeService(std::shared_ptr<StatusNoticeService> s);
BoundService BindAIService(std::shared_ptr<AIService> s);
BoundService BindLogUploadService(std::shared_ptr<LogUploadService> s);
BoundService BindUpdateService(std::shared_ptr<UpdateService> s);
BoundService BindPluginService(std::shared_ptr<PluginService> s);
BoundService BindPluginInstallService(std::shared_ptr<PluginInstallService> s);
BoundService BindPluginStoreService(std::shared_ptr<PluginStoreService> s);
BoundService BindPluginConfigService(std::shared_ptr<PluginConfigService> s);
BoundService BindConfigService(std::shared_ptr<ConfigService> s);

}  // namespace pelora::app
