// The search service: one SearchRequest in, one SearchResult out. It routes the query by intent
// (questions and requests for the assistant are handed back at once, without a file search), runs
// the keyword or the hybrid engine under a time limit, merges in result items of plugins and
// navigation sites, checks the file hits against the disk (dropping vanished or fake files,
// remapping files of volumes that came back under another drive, flagging offline ones), corrects
// the total and records heat exposure. Around that it opens files, folders and web addresses, keeps
// the search history and feedback, reports the file count and lets the plugin host walk the index.
//
// The kernel creates one service and wires it once in start-up (the setters below); the plugin host
// connects later (SetPluginManager), possibly while searches run: a search sees either none or all
// of the plugin manager and the engines built over it.
//
// Every wait of a search on something slow is bounded: the engine by the request's time limit, the
// plugin items by 500 ms, the disk check by 800 ms. Work that outlives its wait runs on the executor
// and owns what it touches.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/model/media.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"
#include "runtime/mutex.h"
#include "search/execution/search/intent_router.h"
#include "search/ports/heat.h"
#include "search/ports/kernel_hooks.h"
#include "search/ports/nav_sites.h"
#include "search/ports/plugin_host.h"
#include "search/ports/plugin_items.h"
#include "search/ports/semantic_engine.h"
#include "search/ports/volume_map_source.h"
#include "search/service/knowledge_augment.h"
#include "search/service/search_service_port.h"
#include "search/service/volume_layer.h"

namespace pelora::foundation {
class Logger;
class Store;
}  // namespace pelora::foundation
namespace pelora::platform {
class Opener;
}  // namespace pelora::platform
namespace pelora::search {
class HeatProvider;
class KeywordSearcher;
class Ranker;
}  // namespace pelora::search
namespace pelora::storage {
class ConfigService;
class FTSBuilder;
class FTSIndex;
class SearchRepo;
}  // namespace pelora::storage

namespace pelora::search {

struct SearchServiceOptions {
  // Times every wait, deadline and log interval; the real clock when null. Must outlive the service.
  Clock* clock = nullptr;
  // Runs the engine, item, disk-check, coverage and stale-report tasks; the shared executor when
  // null. Must outlive the service.
  Executor* executor = nullptr;
  // The folder of "search_feedback.json"; the data directory when empty.
  std::string data_dir;
  // The time limit of a search whose request carries a timeout below 1 (whole seconds).
  int64_t default_timeout_seconds = 30;
  // Budget of the plugin items, counted from the start of their task.
  Duration items_budget = std::chrono::milliseconds(500);
  // Budget of the disk check, both inside the check and for the wait on it.
  Duration disk_check_budget = std::chrono::milliseconds(800);
  // Deadline of one full walk over the indexed files.
  Duration iterate_deadline = std::chrono::minutes(5);
  // The disk; this machine's when null.
  std::shared_ptr<VolumeLayer> volumes;
  // Opens files, folders and web addresses; the desktop's when null.
  std::shared_ptr<platform::Opener> opener;
  // Builds the semantic availability check and the hybrid engine once the plugin host connects;
  // the semantic and hybrid searchers over the plugin host when empty.
  SemanticEngineFactory semantic_engines;
  // The media search; the keyword and text-to-image channels over this service's searcher, store
  // and plugin host when empty.
  std::function<foundation::MediaSearchResult(const foundation::MediaSearchRequest&)> media_search;
};

// Leading hits recorded as exposure when the heat settings give none.
inline constexpr int64_t kDefaultExposureTopN = 5;
// Item limit of the plugin aggregation, the plugin-item search and the navigation-site search.
inline constexpr int kItemLimit = 8;
// Bytes of a file's head read by the content check.
inline constexpr int64_t kContentCheckHead = 4096;

// Merges two item lists: when `second` is empty `first` comes back unchanged; otherwise the first
// item of each key (type, "|", the trimmed lower-cased payload) is kept, `first` before `second`,
// and the kept items are sorted by score, highest first, equal scores in order.
std::vector<foundation::SearchItem> mergeSearchItems(std::vector<foundation::SearchItem> first,
                                                std::vector<foundation::SearchItem> second);

class SearchService final : public SearchServicePort, public std::enable_shared_from_this<SearchService> {
 public:
  // Builds the ranker, the feedback store over "search_feedback.json", the keyword searcher
  // (without full-text index) and the intent router. Errors: "NewSearchService: repo is nil",
  // "NewSearchService: config is nil", "NewSearchService: logger is nil".
  static Result<std::shared_ptr<SearchService>> NewSearchService(std::shared_ptr<storage::SearchRepo> repo,
                                                                 std::shared_ptr<storage::ConfigService> config,
                                                                 std::shared_ptr<foundation::Logger> logger,
                                                                 SearchServiceOptions options = {});
  ~SearchService() override;

  // ---- Wiring ----

  // Gives the index to the keyword searcher and builds the bulk builder over repository and index;
  // a null index changes nothing.
  void SetFTSIndex(std::shared_ptr<::pelora::storage::FTSIndex> index);
  void SetHeatRecorder(std::shared_ptr<HeatRecorder> recorder);
  // Hands the provider to the keyword searcher.
  void SetHeatProvider(std::shared_ptr<search::HeatProvider> provider);
  void SetNavSiteStore(std::shared_ptr<NavSiteSearcher> store);
  void SetDriveMonitor(std::shared_ptr<VolumeMapSource> monitor);
  void SetStaleResultHook(StaleResultHook fn);
  // The plugin data service's item search, preferred over the full-text index's.
  void SetPluginItemsSearcher(PluginItemsSearchFn fn);
  // Hands the hook to the hybrid engine now, or when the plugin host connects.
  void SetSemanticBackfillHook(SemanticBackfillHook fn);
  void SetKnowledgeAugmentHook(KnowledgeAugmentHook fn);
  // Connects the plugin host: builds the semantic availability check and the hybrid engine (through
  // the factory of the options, when there is one) and publishes all three at once.
  void SetPluginManager(std::shared_ptr<search::SearchHost> manager);

  // ---- SearchServicePort ----

  Status ActivateSearchItem(const foundation::SearchItem& item) override;
  std::string ClassifyIntent(std::string_view query) override;
  Status ClearHistory() override;
  Result<std::string> CopyFileName(std::string_view path) override;
  Result<std::string> CopyPath(std::string_view path) override;
  Result<int64_t> GetFileCount() override;
  Result<std::vector<std::string>> GetHistory(int limit) override;
  SearchCacheStats GetSearchCacheStats() override;
  bool IsIndexBuilding() override;
  // False, with the line "IsReady check failed: <cause>", when the count fails.
  bool IsReady() override;
  // Errors: "文件不存在: <path>" (cannot be examined, no volume serial known), "文件不存在或所在磁盘未连
  // 接: <path>" (its volume is not connected now), the file-access error "file access denied" when
  // the desktop refuses to open it. Records the open as heat only on success.
  Status OpenFile(std::string_view path) override;
  // As OpenFile, without heat.
  Status OpenFolder(std::string_view path) override;
  // Trims the address ("网址为空" when nothing is left), puts "https://" in front of one without
  // "://", and opens it. Only http and https are opened: any other scheme, and a refusal of the
  // desktop, give the file-access error "file access denied".
  Status OpenURL(std::string_view url) override;
  // Errors: "无效的结果模态: <quoted>", "无效的反馈动作: <quoted>".
  Status RecordSearchFeedback(const foundation::SearchFeedbackRequest& request) override;
  Status RemoveHistory(std::string_view query) override;
  foundation::SearchResult Search(foundation::SearchRequest& request) override;
  foundation::MediaSearchResult SearchMedia(const foundation::MediaSearchRequest& request) override;
  std::pair<int64_t, int64_t> SemanticCacheStats() override;

  // ---- Further operations ----

  // Whether a live record exists for exactly this path; false for an empty path.
  bool IsIndexedFile(std::string_view path);
  // The files of the given paths (live records only, in order); empty on failure (logged).
  std::vector<foundation::FileInfo> GetFilesByPaths(const std::vector<std::string>& paths);
  // Calls `fn` for every live file record under the walk deadline (5 minutes); the walk's error, or
  // the first error of `fn`, is the answer.
  Status IterateAllFiles(const std::function<Status(const std::string& path, const std::string& name)>& fn);
  Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo& file)>& fn);
  // No result cache is configured: this only logs.
  void InvalidateSearchCache();
  // Marks the repository's cached file count stale.
  void InvalidateFileCount();
  // Starts the full-text bulk build in the background (nothing without builder), pausing while the
  // semantic plugin rebuilds its store.
  void BuildIndexAsync();
  // Starts a pass over the records not yet in the full-text index, also after the bulk build has
  // finished (records a later bulk index stored); nothing without builder.
  void CatchUpIndexAsync();
  // Cancels a running bulk build.
  void CancelBuildIndex();

  // The bulk builder, once SetFTSIndex has made one (for shutdown and tests); null before.
  std::shared_ptr<storage::FTSBuilder> Builder();

 private:
  struct PluginWiring {
    std::shared_ptr<search::SearchHost> manager;
    std::shared_ptr<SemanticAvailability> semantic;
    std::shared_ptr<HybridEngine> hybrid;
  };
  // A consistent copy of the wiring, taken once per search.
  struct Wiring {
    std::shared_ptr<::pelora::storage::FTSIndex> fts;
    std::shared_ptr<storage::FTSBuilder> builder;
    std::shared_ptr<HeatRecorder> heat;
    std::shared_ptr<NavSiteSearcher> nav;
    std::shared_ptr<VolumeMapSource> drive_monitor;
    StaleResultHook stale_hook;
    PluginItemsSearchFn plugin_items;
    std::shared_ptr<const PluginWiring> plugins;
  };
  SearchService(std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<storage::ConfigService> config,
                std::shared_ptr<foundation::Logger> logger, SearchServiceOptions options);

  Wiring wiring();
  std::shared_ptr<const PluginWiring> plugins();

  std::pair<bool, std::string> checkVectorAvailability(const PluginWiring* plugins);
  void logVectorCoverage(std::shared_ptr<search::SearchHost> manager);
  void recordExposure(const Wiring& w, const std::vector<foundation::FileInfo>& files);

  // The steps of Search, in order (search_service.cpp).
  struct SearchRun;
  void announceSearch(SearchRun& run);
  void classifyQuery(SearchRun& run);
  bool isAssistantQuery(const SearchRun& run);
  foundation::SearchResult passToAssistant(SearchRun& run);
  foundation::SearchResult refuseQuery(SearchRun& run, const Error& err);
  void prepareSemantic(SearchRun& run);
  void startItems(SearchRun& run);
  bool runEngine(SearchRun& run);
  foundation::SearchResult timedOut(SearchRun& run);
  void collectItems(SearchRun& run);
  void checkDisk(SearchRun& run);
  void logCompleted(const SearchRun& run);
  void scheduleKnowledgeAugment(const std::string& query);
  bool isVectorRebuilding();

  // Result actions.
  std::string lookupVolumeSerial(const std::string& path);
  Result<std::string> resolveOpenPath(const std::string& path, const std::string& serial);

  const std::shared_ptr<storage::SearchRepo> repo_;
  const std::shared_ptr<storage::ConfigService> config_;
  const std::shared_ptr<foundation::Logger> logger_;
  SearchServiceOptions options_;
  Clock& clock_;
  Executor& executor_;
  std::shared_ptr<search::Ranker> ranker_;
  std::shared_ptr<search::KeywordSearcher> keyword_;
  search::IntentRouter router_;
  std::shared_ptr<foundation::Store> feedback_;
  std::shared_ptr<VolumeLayer> volumes_;
  std::shared_ptr<platform::Opener> opener_;

  Mutex wiring_mu_;
  std::shared_ptr<::pelora::storage::FTSIndex> fts_ GUARDED_BY(wiring_mu_);
  std::shared_ptr<storage::FTSBuilder> builder_ GUARDED_BY(wiring_mu_);
  std::shared_ptr<HeatRecorder> heat_ GUARDED_BY(wiring_mu_);
  std::shared_ptr<NavSiteSearcher> nav_ GUARDED_BY(wiring_mu_);
  std::shared_ptr<VolumeMapSource> drive_monitor_ GUARDED_BY(wiring_mu_);
  StaleResultHook stale_hook_ GUARDED_BY(wiring_mu_);
  PluginItemsSearchFn plugin_items_ GUARDED_BY(wiring_mu_);
  SemanticBackfillHook backfill_hook_ GUARDED_BY(wiring_mu_);
  std::shared_ptr<const PluginWiring> plugins_ GUARDED_BY(wiring_mu_);

  Mutex knowledge_mu_;
  KnowledgeAugmentHook knowledge_hook_ GUARDED_BY(knowledge_mu_);
  std::shared_ptr<KnowledgeAugmenter> knowledge_;  // its own bookkeeping under its own lock

  Mutex coverage_mu_;  // the coverage-log state
  int64_t coverage_pct_ GUARDED_BY(coverage_mu_) = -1;
  std::optional<MonoTime> coverage_log_at_ GUARDED_BY(coverage_mu_);
};

}  // namespace pelora::search
