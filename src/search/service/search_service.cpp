/*
 * Runs a user search from the raw request to the final result list and holds the parts it needs,
 * which are connected one by one after construction. Search takes a snapshot of these parts and
 * passes a SearchRun through its steps: bounds, intent, semantic check, items task, engine, items,
 * disk check. Plugin items are fetched on the executor while the engine runs. Engine and disk
 * check are raced against time limits, so their tasks work on copies and may finish after the
 * search has returned. Setters publish under the wiring lock, and running searches keep their
 * snapshot.
 */
#include "search/service/search_service.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/feedback/store.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/one_shot.h"
#include "runtime/race.h"
#include "runtime/scope_exit.h"
#include "runtime/text.h"
#include "foundation/utils/data_dirs.h"
#include "foundation/utils/drives.h"
#include "platform/opener.h"
#include "search/execution/ranker.h"
#include "search/execution/search/keyword_searcher.h"
#include "search/execution/search/semantic_engines.h"
#include "search/media/media_search.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"

namespace pelora::search {

using search::Intent;

namespace {

// Whole milliseconds, cut toward zero: 1.9 ms counts as 1.
int64_t millisBetween(MonoTime from, MonoTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Ends the "searching" state of the vector plugin on every way out of a search.
class SearchingGuard {
 public:
  SearchingGuard() = default;
  SearchingGuard(const SearchingGuard&) = delete;
  SearchingGuard& operator=(const SearchingGuard&) = delete;
  // Without a Begin there is no manager, and a search that never reached the plugin sends nothing.
  ~SearchingGuard() {
    if (manager_) manager_->SetSearching(false);
  }
  // Needs a non-null manager. The guard keeps it alive, so the closing call in the destructor
  // still has its target if the host is replaced during the search.
  void Begin(std::shared_ptr<search::SearchHost> manager) {
    manager_ = std::move(manager);
    manager_->SetSearching(true);
  }

 private:
  std::shared_ptr<search::SearchHost> manager_;
};

// Releases the search's deadlines on every way out.

std::string itemKey(const foundation::SearchItem& item) {
  // Case and outer blanks of the payload do not count: " N1" and "n1" of type "note" both give
  // "note|n1".
  return item.Type + "|" + text::ToLower(text::TrimSpace(item.Payload));
}

// The plugin items of one query: the plugin data service's projection when set, else the full-text
// index's; nothing on failure.
std::vector<foundation::SearchItem> pluginItemsOf(const PluginItemsSearchFn& fn,
                                             const std::shared_ptr<::pelora::storage::FTSIndex>& fts,
                                             const std::shared_ptr<foundation::Logger>& logger, const std::string& query) {
  // The index is asked just when no function is set. A function that fails gives an empty list and
  // does not fall back to the index.
  Result<std::vector<foundation::SearchItem>> found;
  if (fn) {
    found = fn(query, kItemLimit);
  } else if (fts) {
    found = fts->SearchPluginItems(query, kItemLimit);
  } else {
    return {};
  }
  if (!found) {
    logger->Debugf("[Search] Plugin items search failed: query={}, err={}", format::Quote(query), found.error());
    return {};
  }
  return std::move(*found);
}

// What the disk check of one result list needs; copied into its task.
struct DiskCheck {
  std::shared_ptr<VolumeLayer> volumes;
  std::shared_ptr<VolumeMapSource> monitor;
  StaleResultHook stale_hook;
  std::shared_ptr<foundation::Logger> logger;
  Clock* clock = nullptr;
  Executor* executor = nullptr;
  Duration budget{};
};

struct CheckOutcome {
  std::vector<foundation::FileInfo> files;
  size_t dropped = 0;
};

// Checks the hits in their order and keeps that order. A hit is dropped when it has no path or no
// size, when its content fails the check, or when it is missing although its volume is mounted.
// Where the disk gives no clear answer the hit stays and is marked offline, so a sleeping or
// unplugged drive does not empty the result list.
CheckOutcome runDiskCheck(const DiskCheck& dc, std::vector<foundation::FileInfo> files) {
  CheckOutcome out;
  const size_t total = files.size();
  out.files.reserve(total);
  // Without a drive monitor there is no volume map to judge by, so the disk is not touched and
  // just hits with an empty path or zero size go.
  if (!dc.monitor) {
    for (auto& f : files) {
      if (!f.Path.empty() && f.Size != 0) out.files.push_back(std::move(f));
    }
    out.dropped = total - out.files.size();
    return out;
  }

  const auto volume_map = dc.monitor->GetVolumeMap();
  // The clock starts after the volume map was fetched. This inner budget covers the loop, while
  // the race in checkDisk covers the whole call.
  const MonoTime start = dc.clock->Monotonic();
  const paths::PathStyle style = dc.volumes->Style();
  // Removable answers are cached for this check only.
  std::map<std::string, bool> removable;
  auto isRemovable = [&](const std::string& path) {
    const std::string drive = dc.volumes->DriveOf(path);
    if (drive.empty()) return false;
    auto it = removable.find(drive);
    // One probe per drive: twenty hits on the same drive ask the volume layer once.
    if (it == removable.end()) it = removable.emplace(drive, dc.volumes->IsRemovableDrive(drive)).first;
    return it->second;
  };
  auto passesContent = [&](const std::string& path) {
    const auto verdict = dc.volumes->CheckContent(path, kContentCheckHead);
    if (!verdict.ok) dc.logger->Debugf("[Search] Drop fake document result ({}): {}", verdict.reason, path);
    return verdict.ok;
  };

  for (size_t i = 0; i < files.size(); ++i) {
    // Tested before each file, not during one. If time runs out at index 4 of 10, files 4 to 9 are
    // passed on unchecked and do not count as dropped.
    if (dc.clock->Monotonic() - start > dc.budget) {
      for (size_t j = i; j < files.size(); ++j) out.files.push_back(std::move(files[j]));
      break;
    }
    foundation::FileInfo& f = files[i];
    if (f.Path.empty() || f.Size == 0) continue;
    // Without a serial a missing file could not be told from an unplugged volume, so the hit is
    // kept without a probe.
    if (f.VolumeSerial.empty()) {
      out.files.push_back(std::move(f));
      continue;
    }
    const auto probe = dc.volumes->Stat(f.Path);
    if (probe.state == VolumeLayer::PathState::kExists) {
      // A file that is present can still go: its content must pass the check too.
      if (!passesContent(f.Path)) continue;
      f.IsRemovable = isRemovable(f.Path);
      out.files.push_back(std::move(f));
      continue;
    }
    // Unreadable is not missing. Treating it as missing would lead on to the stale report for a
    // file that may be back in a moment.
    if (probe.state == VolumeLayer::PathState::kUnreadable) {
      dc.logger->Debugf("[Search] Keep result with unreadable path (transient): {} ({})", f.Path, probe.error);
      f.IsRemovable = true;
      f.IsOffline = true;
      out.files.push_back(std::move(f));
      continue;
    }
    auto mounted = volume_map.find(f.VolumeSerial);
    if (mounted == volume_map.end()) {
      // The volume is not connected: the hit stays where it was, marked offline.
      f.IsRemovable = true;
      f.IsOffline = true;
      out.files.push_back(std::move(f));
      continue;
    }
    // Kept because f.Path may be overwritten below, while the stale hook has to be given the path
    // as it came from the index.
    const std::string old_path = f.Path;
    const std::string moved = foundation::RemapPath(old_path, f.VolumeSerial, mounted->second, style);
    // A second probe, now under the drive that carries the volume: a hit stored under E: whose
    // volume is mounted as F: is looked for on F:.
    const auto again = dc.volumes->Stat(moved);
    if (again.state == VolumeLayer::PathState::kExists) {
      if (!passesContent(moved)) continue;
      f.Path = moved;
      f.IsRemovable = isRemovable(moved);
      out.files.push_back(std::move(f));
    } else if (again.state == VolumeLayer::PathState::kMissing) {
      dc.logger->Debugf("[Search] Drop stale result (file missing on connected volume): {}", old_path);
      if (dc.stale_hook && !old_path.empty()) {
        // Runs as a separate task with its own copies, so a slow hook does not eat into the
        // check's budget.
        dc.executor->Submit([hook = dc.stale_hook, old_path] { hook(old_path); });
      }
    } else {
      dc.logger->Debugf("[Search] Keep remapped result with unreadable path (transient): {} ({})", moved,
                        again.error);
      // The new drive is known even though the file could not be read, so the hit carries the
      // remapped path.
      f.Path = moved;
      f.IsRemovable = true;
      f.IsOffline = true;
      out.files.push_back(std::move(f));
    }
  }
  // Computed from the sizes, so it covers each way a hit can be left out: 10 in and 8 out give 2.
  out.dropped = total - out.files.size();
  return out;
}

}  // namespace

// Joins two lists, dropping later items with a key already seen, then sorts by score. The first
// list wins a clash even with the lower score: "note|n1" at 0.4 in `first` hides the same key at
// 0.9 in `second`. With an empty `second` the first list comes back untouched, neither
// de-duplicated nor sorted.
std::vector<foundation::SearchItem> mergeSearchItems(std::vector<foundation::SearchItem> first,
                                                std::vector<foundation::SearchItem> second) {
  if (second.empty()) return first;
  std::vector<foundation::SearchItem> out;
  out.reserve(first.size() + second.size());
  std::unordered_set<std::string> seen;
  for (auto* list : {&first, &second}) {
    for (auto& item : *list) {
      // The key is built before the item is moved; the other way round it would read an emptied
      // item.
      if (seen.insert(itemKey(item)).second) out.push_back(std::move(item));
    }
  }
  // Stable, so items with equal scores keep their order, those of `first` ahead.
  std::stable_sort(out.begin(), out.end(),
                   [](const foundation::SearchItem& a, const foundation::SearchItem& b) { return a.Score > b.Score; });
  return out;
}

// ---- Construction and wiring ----

Result<std::shared_ptr<SearchService>> SearchService::NewSearchService(std::shared_ptr<storage::SearchRepo> repo,
                                                                       std::shared_ptr<storage::ConfigService> config,
                                                                       std::shared_ptr<foundation::Logger> logger,
                                                                       SearchServiceOptions options) {
  // The members built in the constructor receive these three pointers, so a null is refused before
  // anything is constructed.
  if (!repo) return Fail("NewSearchService: repo is nil");
  if (!config) return Fail("NewSearchService: config is nil");
  if (!logger) return Fail("NewSearchService: logger is nil");
  // The object has to be owned by a shared_ptr: SetFTSIndex and prepareSemantic call
  // weak_from_this, which would otherwise give an empty pointer.
  auto svc = std::shared_ptr<SearchService>(
      new SearchService(std::move(repo), std::move(config), std::move(logger), std::move(options)));
  svc->logger_->Info("Search service initialized (database query mode)");
  return svc;
}

// The initializers build on each other: the clock and executor read options_, the ranker needs the
// logger and clock, the keyword searcher needs the ranker. Members are initialized in the order
// the class declares them, so moving a declaration can make one of these read an unset member.
SearchService::SearchService(std::shared_ptr<storage::SearchRepo> repo, std::shared_ptr<storage::ConfigService> config,
                             std::shared_ptr<foundation::Logger> logger, SearchServiceOptions options)
    : repo_(std::move(repo)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      executor_(options_.executor ? *options_.executor : SharedExecutor()),
      ranker_(std::make_shared<search::Ranker>(logger_, clock_)),
      keyword_(std::make_shared<search::KeywordSearcher>(repo_, ranker_, logger_)),
      volumes_(options_.volumes ? options_.volumes : NativeVolumeLayer()),
      opener_(options_.opener ? options_.opener : platform::NewDesktopOpener()) {
  if (!options_.semantic_engines) {
    options_.semantic_engines = search::NewSemanticEngineFactory(options_.clock, options_.executor);
  }
  if (!options_.media_search) {
    MediaSearchDeps md;
    md.keyword = keyword_;
    md.repo = repo_;
    // Asks for the current wiring at each call, because the plugin host is usually connected after
    // construction and may be replaced. A pointer taken here would stay null.
    md.manager = [this]() -> std::shared_ptr<search::SearchHost> {
      auto pw = plugins();
      return pw ? pw->manager : nullptr;
    };
    md.logger = logger_;
    md.clock = options_.clock;
    md.executor = options_.executor;
    options_.media_search = [md](const foundation::MediaSearchRequest& request) { return search::SearchMedia(md, &request); };
  }
  KnowledgeAugmentOptions ko;
  ko.clock = options_.clock;
  ko.executor = options_.executor;
  knowledge_ = std::make_shared<KnowledgeAugmenter>(logger_, ko);
  const std::string dir = options_.data_dir.empty() ? foundation::GetDataDirectory() : options_.data_dir;
  feedback_ = foundation::Store::NewStore(paths::Join(dir, "search_feedback.json"));
}

SearchService::~SearchService() = default;

// Copies the connected parts under one lock, so a search works with one consistent set and setters
// called meanwhile do not disturb it. The values are listed by position and must follow the field
// order of Wiring.
SearchService::Wiring SearchService::wiring() {
  MutexLock lk(wiring_mu_);
  return Wiring{fts_, builder_, heat_, nav_, drive_monitor_, stale_hook_, plugin_items_, plugins_};
}

// The returned pointer keeps this wiring alive for the caller even if SetPluginManager publishes a
// new one.
std::shared_ptr<const SearchService::PluginWiring> SearchService::plugins() {
  MutexLock lk(wiring_mu_);
  return plugins_;
}

// Connects the index to the keyword searcher and gives it a builder of its own. A null index is
// ignored, so this call cannot disconnect one.
void SearchService::SetFTSIndex(std::shared_ptr<::pelora::storage::FTSIndex> index) {
  if (!index) return;
  keyword_->SetFTSIndex(index);
  auto builder = std::make_shared<storage::FTSBuilder>(repo_, index, logger_);
  // Installed before any pass can start: a pass reads the check without a lock.
  std::weak_ptr<SearchService> weak = weak_from_this();
  builder->SetVectorBusyCheck([weak] {
    auto self = weak.lock();
    return self && self->isVectorRebuilding();
  });
  {
    // Index and builder change under one lock, so a snapshot does not pair the new index with the
    // old builder.
    MutexLock lk(wiring_mu_);
    fts_ = std::move(index);
    builder_ = std::move(builder);
  }
  logger_->Info("[Search] FTS5 full-text search index connected");
}

void SearchService::SetHeatRecorder(std::shared_ptr<HeatRecorder> recorder) {
  MutexLock lk(wiring_mu_);
  heat_ = std::move(recorder);
}

void SearchService::SetHeatProvider(std::shared_ptr<search::HeatProvider> provider) {
  keyword_->SetHeatProvider(std::move(provider));
}

void SearchService::SetNavSiteStore(std::shared_ptr<NavSiteSearcher> store) {
  // Count is called before the lock is taken, so a slow store does not hold up searches, and
  // before the pointer is moved away.
  const int64_t count = store ? store->Count() : 0;
  const bool present = store != nullptr;
  {
    MutexLock lk(wiring_mu_);
    nav_ = std::move(store);
  }
  if (present) logger_->Infof("[Search] Nav site snapshot connected: {} sites", count);
}

void SearchService::SetDriveMonitor(std::shared_ptr<VolumeMapSource> monitor) {
  MutexLock lk(wiring_mu_);
  drive_monitor_ = std::move(monitor);
}

void SearchService::SetStaleResultHook(StaleResultHook fn) {
  MutexLock lk(wiring_mu_);
  stale_hook_ = std::move(fn);
}

void SearchService::SetPluginItemsSearcher(PluginItemsSearchFn fn) {
  // Read now, since the function is moved from below.
  const bool present = static_cast<bool>(fn);
  {
    MutexLock lk(wiring_mu_);
    plugin_items_ = std::move(fn);
  }
  if (present) logger_->Info("[Search] Plugin items search switched to app.db projection");
}

// Works before or after SetPluginManager. The hook is remembered for an engine built later and
// handed at once to one that exists already. Both methods store their part and read the other's
// under the same lock, so whichever comes second sees the first.
void SearchService::SetSemanticBackfillHook(SemanticBackfillHook fn) {
  std::shared_ptr<HybridEngine> hybrid;
  {
    MutexLock lk(wiring_mu_);
    // A copy, because the hook is still needed for the engine after the lock is released.
    backfill_hook_ = fn;
    if (plugins_) hybrid = plugins_->hybrid;
  }
  if (hybrid) {
    hybrid->SetBackfillHook(std::move(fn));
    logger_->Info("[Search] Semantic backfill hook connected");
  } else {
    logger_->Info("[Search] Semantic backfill hook deferred (hybridSearcher not built yet)");
  }
}

void SearchService::SetKnowledgeAugmentHook(KnowledgeAugmentHook fn) {
  MutexLock lk(knowledge_mu_);
  knowledge_hook_ = std::move(fn);
}

// Builds the semantic side for a manager and publishes it as one object. A null manager publishes
// an empty wiring, after which searches run on keywords alone. The factory and the engine's
// setters are called outside the lock.
void SearchService::SetPluginManager(std::shared_ptr<search::SearchHost> manager) {
  auto pw = std::make_shared<PluginWiring>();
  pw->manager = manager;
  if (manager && options_.semantic_engines) {
    SemanticEngines engines = options_.semantic_engines(SemanticEngineDeps{manager, keyword_, ranker_, config_, repo_, logger_});
    pw->semantic = std::move(engines.semantic);
    pw->hybrid = std::move(engines.hybrid);
  }
  if (pw->hybrid) {
    // Holds the feedback store itself and not the service, so the engine does not keep its owner
    // alive. RecordSearchFeedback files votes under the same query kinds that are looked up here.
    pw->hybrid->SetQueryWeightBiasProvider([fb = feedback_](const std::string& query) {
      return fb->ModalityBias(search::ClassifyQueryKind(query));
    });
  }
  // Built first, then published at once: a search sees all of it or none.
  SemanticBackfillHook backfill;
  {
    MutexLock lk(wiring_mu_);
    plugins_ = pw;
    backfill = backfill_hook_;
  }
  if (pw->hybrid && backfill) pw->hybrid->SetBackfillHook(std::move(backfill));
  logger_->Info("[Search] Plugin manager connected for hybrid search");
}

std::shared_ptr<storage::FTSBuilder> SearchService::Builder() {
  MutexLock lk(wiring_mu_);
  return builder_;
}

// ---- Port operations beside searching ----

std::string SearchService::ClassifyIntent(std::string_view query) {
  return search::String(router_.Classify(query).Intent);
}

Status SearchService::ClearHistory() { return repo_->ClearHistory(); }

Result<int64_t> SearchService::GetFileCount() { return repo_->GetFileCount(); }

Result<std::vector<std::string>> SearchService::GetHistory(int limit) { return repo_->GetHistory(limit); }

SearchCacheStats SearchService::GetSearchCacheStats() { return {}; }

bool SearchService::IsIndexBuilding() {
  auto builder = Builder();
  return builder && builder->IsBuilding();
}

// Ready means that at least one file is indexed; a failed count is logged and answers false.
bool SearchService::IsReady() {
  auto count = repo_->GetFileCount();
  if (!count) {
    logger_->Warnf("IsReady check failed: {}", count.error());
    return false;
  }
  return *count > 0;
}

Status SearchService::RemoveHistory(std::string_view query) { return repo_->RemoveHistory(query); }

foundation::MediaSearchResult SearchService::SearchMedia(const foundation::MediaSearchRequest& request) {
  if (options_.media_search) return options_.media_search(request);
  foundation::MediaSearchResult out;
  out.Items = std::vector<foundation::MediaCard>{};
  out.Degraded = true;
  out.Info = "媒体搜索不可用";
  return out;
}

std::pair<int64_t, int64_t> SearchService::SemanticCacheStats() {
  auto pw = plugins();
  if (!pw || !pw->hybrid) return {0, 0};
  return pw->hybrid->SemanticCacheStats();
}

// Looks up the exact spelling given; unlike lookupVolumeSerial it does not try the absolute form.
bool SearchService::IsIndexedFile(std::string_view path) {
  if (path.empty()) return false;
  const auto live = repo_->GetMany({std::string(path)});
  return live.contains(std::string(path));
}

// A repository failure is logged and looks to the caller like no match.
std::vector<foundation::FileInfo> SearchService::GetFilesByPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto files = repo_->GetFilesByPaths(Context::Background(), paths);
  if (!files) {
    logger_->Warnf("[Search] GetFilesByPaths failed: {}", files.error());
    return {};
  }
  return std::move(*files);
}

Status SearchService::IterateAllFiles(
    const std::function<Status(const std::string& path, const std::string& name)>& fn) {
  return IterateAllFileInfo([&](const foundation::FileInfo& f) { return fn(f.Path, f.Name); });
}

Status SearchService::IterateAllFileInfo(const std::function<Status(const foundation::FileInfo& file)>& fn) {
  // One deadline spans the whole walk, including the time spent in `fn`. The guard below releases
  // it on return.
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.iterate_deadline, clock_);
  ScopeExit release(cancel);
  return repo_->IterateAllWithFTSStatus(ctx, [&](const foundation::FileInfo& f, bool) { return fn(f); });
}

void SearchService::InvalidateSearchCache() { logger_->Info("[Search] Search cache invalidated (index data changed)"); }

void SearchService::InvalidateFileCount() { repo_->InvalidateFileCount(); }

// The index builder asks this through the check installed in SetFTSIndex. A missing manager,
// plugin or status source means not busy, so keyword indexing does not wait for a plugin that is
// absent.
bool SearchService::isVectorRebuilding() {
  auto pw = plugins();
  if (!pw || !pw->manager) return false;
  auto entry = pw->manager->GetPlugin("vector");
  if (!entry || !entry->Vector) return false;
  const std::string status = entry->Vector->GetVectorStatusDetail().Status;
  return status == "merging" || status == "building" || status == "initializing";
}

void SearchService::BuildIndexAsync() {
  if (auto builder = Builder()) builder->BuildAsync();
}

void SearchService::CatchUpIndexAsync() {
  if (auto builder = Builder()) builder->CatchUpAsync();
}

void SearchService::CancelBuildIndex() {
  if (auto builder = Builder()) builder->Cancel();
}

// Knowledge-base items join a search through the augment installed with its hook; with nothing
// installed that looks them up, no augment is scheduled.
void SearchService::scheduleKnowledgeAugment(const std::string& query) {
  auto pw = plugins();
  if (!pw || !pw->manager) return;
  const bool skip = router_.Classify(text::TrimSpace(query)).SkipSemantic;
  KnowledgeAugmentHook hook;
  {
    // The hook is copied out under its own lock, and Schedule runs after the lock is released.
    // Schedule itself turns away an empty hook.
    MutexLock lk(knowledge_mu_);
    hook = knowledge_hook_;
  }
  knowledge_->Schedule(pw->manager, query, skip, std::move(hook));
}

// ---- Searching ----

std::pair<bool, std::string> SearchService::checkVectorAvailability(const PluginWiring* pw) {
  if (pw == nullptr || !pw->semantic) return {false, "semantic searcher not initialized"};
  auto [available, reason] = pw->semantic->IsAvailable();
  if (pw->semantic->UpdateStateCache(available, reason)) {
    if (!available) {
      logger_->Warnf("[Search] 墨渊阁不可用，已切换至关键词搜索模式 (reason: {})", reason);
    } else if (config_->GetHybridConfig().Enabled) {
      logger_->Infof("[Search] 墨渊阁可用，混合搜索已启用 (reason: {})", reason);
    } else {
      logger_->Infof("[Search] 墨渊阁可用，但混合搜索未启用，当前为关键词搜索 (reason: {})", reason);
    }
  }
  return {available, reason};
}

void SearchService::logVectorCoverage(std::shared_ptr<search::SearchHost> manager) {
  auto entry = manager->GetPlugin("vector");
  if (!entry || !entry->Vector) return;
  const search::VectorStatus st = entry->Vector->GetVectorStatus();
  // Leaves before the division below when there is nothing to cover, which includes a stopped
  // plugin that reports zeros.
  if (st.Total <= 0) return;
  // Integer division rounds down: 199 of 200 gives 99, so 100 is not reached while a file is still
  // lacking.
  const int64_t pct = st.Indexed * 100 / st.Total;
  {
    MutexLock lk(coverage_mu_);
    const MonoTime now = clock_.Monotonic();
    // The same percentage is logged at most once in 60 seconds, while a changed one is logged at
    // once. Test and update share the lock, so of two searches at the same time one writes the
    // line.
    if (pct == coverage_pct_ && coverage_log_at_ && now - *coverage_log_at_ < std::chrono::seconds(60)) return;
    coverage_pct_ = pct;
    coverage_log_at_ = now;
  }
  if (st.Indexed < st.Total) {
    logger_->Warnf(
        "[VectorCoverage] 向量索引覆盖率: {}/{} ({}%), 缺失 {} 个文件 (status={}, phase={}{}), 语义搜索召回不完整",
        st.Indexed, st.Total, pct, st.Total - st.Indexed, st.Status, st.Phase,
        st.Error.empty() ? std::string() : ", err=" + st.Error);
  } else {
    logger_->Infof("[VectorCoverage] 向量索引覆盖率: {}/{} (100%), 语义搜索完整可用 (status={})", st.Indexed, st.Total,
                   st.Status);
  }
}

// Reports the files at the top of the final list as shown. Positions are counted, not paths: with
// a limit of 3 and an empty path in second place, two paths are reported.
void SearchService::recordExposure(const Wiring& w, const std::vector<foundation::FileInfo>& files) {
  if (!w.heat || files.empty()) return;
  int64_t n = config_->GetHeatConfig().ExposureTopN;
  if (n <= 0) n = kDefaultExposureTopN;
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size() && static_cast<int64_t>(i) < n; ++i) {
    if (!files[i].Path.empty()) paths.push_back(files[i].Path);
  }
  if (!paths.empty()) w.heat->RecordExposure(paths);
}

// One search while it runs: what the steps of Search hand on to each other.
struct SearchService::SearchRun {
  // pw is taken from w, not from the moved argument, so w has to stay declared before pw.
  SearchRun(foundation::SearchRequest& request, MonoTime started, Wiring wiring)
      : req(request), start(started), w(std::move(wiring)), pw(w.plugins.get()), has_trace(!req.TraceID.empty()) {}

  // The caller's own request, not a copy: runEngine writes the default time limit into it.
  foundation::SearchRequest& req;
  const MonoTime start;
  const Wiring w;
  // Borrowed from w.plugins, which keeps it alive for the run; null before a plugin manager was
  // set.
  const PluginWiring* const pw;
  const bool has_trace;

  CheckedQuery checked;      // the query's bounds, checked once here for every layer below
  foundation::HybridConfig hybrid_cfg;
  std::string trimmed;       // the query without surrounding blanks
  IntentResult intent;
  std::string intent_name;
  std::string item_query;    // what plugins and navigation sites are asked
  bool skip_semantic = false;
  int64_t vector_check_ms = 0;
  int64_t filter_ms = 0;
  SearchingGuard searching;  // ends the plugin's "searching" state on every way out

  // Both deadlines are released when the search returns.
  CancelFunc engine_cancel;
  // The items task: its deadline runs from its start; the slot is empty when no task runs.
  Context items_ctx = Context::Background();
  CancelFunc items_cancel;
  std::optional<OneShot<std::vector<foundation::SearchItem>>> items;

  foundation::SearchResult result;
};

// Runs the steps in an order they depend on. classifyQuery comes before anything that reads the
// intent, prepareSemantic before runEngine because it may switch hybrid search on, and startItems
// before runEngine so that both work side by side. Refused queries, assistant queries and timeouts
// leave early.
foundation::SearchResult SearchService::Search(foundation::SearchRequest& req) {
  SearchRun run(req, clock_.Monotonic(), wiring());
  auto checked = CheckedQuery::Of(req.Query);
  if (!checked) return refuseQuery(run, checked.error());
  run.checked = *checked;
  // Declared after run, so it fires while run still exists. Early exits can leave either function
  // unset, hence the tests.
  ScopeExit release([&run] {
    if (run.engine_cancel) run.engine_cancel();
    if (run.items_cancel) run.items_cancel();
  });
  announceSearch(run);
  classifyQuery(run);
  if (isAssistantQuery(run)) return passToAssistant(run);
  prepareSemantic(run);
  startItems(run);
  if (!runEngine(run)) return timedOut(run);
  collectItems(run);
  checkDisk(run);
  // Comes after the disk check, so dropped files gain no exposure. Files holds a value here
  // because runEngine fills it in.
  recordExposure(run.w, *run.result.Files);
  logCompleted(run);
  return std::move(run.result);
}

// A query past the bounds costs nothing: no router, no augment, no engine; the caller gets the error.
foundation::SearchResult SearchService::refuseQuery(SearchRun& run, const Error& err) {
  // Logs the length and not the text, which may be a whole pasted page.
  logger_->Warnf("[Search] Query refused: {} bytes, {}", run.req.Query.size(), err);
  foundation::SearchResult out;
  out.Files = std::vector<foundation::FileInfo>{};
  out.Took = millisBetween(run.start, clock_.Monotonic());
  out.ErrorMessage = err.Text();
  return out;
}

// The start line; a search without a trace id also schedules the knowledge-base augment.
void SearchService::announceSearch(SearchRun& run) {
  if (!run.has_trace) scheduleKnowledgeAugment(run.req.Query);
  if (run.has_trace) {
    logger_->WithTraceID(run.req.TraceID).Info(fmt::format("正在搜索：{}", run.req.Query));
  } else {
    logger_->Infof("正在搜索：{}", run.req.Query);
  }
}

void SearchService::classifyQuery(SearchRun& run) {
  run.hybrid_cfg = config_->GetHybridConfig();
  run.trimmed = std::string(run.checked.Trimmed(run.req.Query));
  run.intent = router_.Classify(run.req.Query);
  run.intent_name = search::String(run.intent.Intent);
  run.item_query = run.trimmed;
  if (run.intent.Intent == Intent::kAction) {
    // The prefix is removed for plugins and sites, while the engine still gets the request as
    // typed. If nothing is left after the prefix, the trimmed query stays.
    if (std::string stripped = search::StripActionPrefix(run.trimmed); !stripped.empty()) {
      run.item_query = std::move(stripped);
    }
  }
}

// Questions and AI requests typed into the box go to the assistant, not the index.
bool SearchService::isAssistantQuery(const SearchRun& run) {
  // A search with a trace id goes on to the index whatever its intent.
  return !run.has_trace && (run.intent.Intent == Intent::kQuestion || run.intent.Intent == Intent::kAI);
}

foundation::SearchResult SearchService::passToAssistant(SearchRun& run) {
  logger_->Infof("[Search] AI intent passthrough: query={}, intent={} ({}), skip local FTS",
                 format::Quote(run.req.Query), run.intent_name, run.intent.Reason);
  foundation::SearchResult out;
  out.Files = std::vector<foundation::FileInfo>{};
  out.Took = millisBetween(run.start, clock_.Monotonic());
  out.Intent = run.intent_name;
  return out;
}

// Whether the semantic side joins: short queries and routes that skip it stay keyword-only; else the
// semantic plugin's availability is checked (and hybrid search switched on when it answers).
void SearchService::prepareSemantic(SearchRun& run) {
  const int64_t query_chars = static_cast<int64_t>(run.checked.Chars());
  // Counts characters, not bytes: with a minimum of 3, two Chinese characters (6 bytes) are still
  // short. A minimum of 0 turns this rule off.
  const bool short_query = run.hybrid_cfg.MinSemanticQueryLen > 0 && query_chars < run.hybrid_cfg.MinSemanticQueryLen;
  run.skip_semantic = short_query || run.intent.SkipSemantic;
  if (short_query) {
    logger_->Debugf("[Search] Short query optimization: query={} ({} chars), skipping plugin interaction, FTS5 only",
                    format::Quote(run.req.Query), query_chars);
    return;
  }
  if (run.intent.SkipSemantic) {
    logger_->Debugf("[Search] Intent route skip semantic: query={}, intent={} ({}), FTS5 + plugin aggregate only",
                    format::Quote(run.req.Query), run.intent_name, run.intent.Reason);
    return;
  }
  const MonoTime check_start = clock_.Monotonic();
  const bool available = checkVectorAvailability(run.pw).first;
  run.vector_check_ms = millisBetween(check_start, clock_.Monotonic());
  if (!available || !run.pw->manager) return;
  // Sent just when the semantic side can answer; the guard in run takes it back when the search
  // ends.
  run.searching.Begin(run.pw->manager);
  // The status call may wait for the plugin, so coverage is logged from a task of its own. The
  // weak pointer keeps that task from prolonging the service's life.
  std::weak_ptr<SearchService> weak = weak_from_this();
  executor_.Submit([weak, manager = run.pw->manager] {
    if (auto self = weak.lock()) self->logVectorCoverage(manager);
  });
  if (!run.hybrid_cfg.Enabled) {
    // Set in this run's copy first, so this search uses the hybrid engine even if saving the
    // setting fails.
    run.hybrid_cfg.Enabled = true;
    if (auto st = config_->SetHybridConfig(run.hybrid_cfg); st) {
      logger_->Info("[Search] 墨渊阁可用，已自动开启混合搜索");
    } else {
      logger_->Warnf("[Search] 自动开启混合搜索失败: {}", st.error());
    }
  }
}

// Plugins' and our own plugin items, on the executor, with their own deadline from now.
void SearchService::startItems(SearchRun& run) {
  auto [items_ctx, items_cancel] = WithTimeout(Context::Background(), options_.items_budget, clock_);
  // Kept in run so that collectItems waits on the same deadline, counted from here and not from
  // the end of the engine.
  run.items_ctx = items_ctx;
  run.items_cancel = items_cancel;
  if (run.pw != nullptr && run.pw->manager && !run.item_query.empty()) {
    OneShot<std::vector<foundation::SearchItem>> items;
    // The slot is captured by copy and still shared: Set in the task is what Wait in collectItems
    // receives. The other captures are copies too, since the search may return before the task
    // ends.
    const bool queued = executor_.Submit([items, manager = run.pw->manager, items_ctx = items_ctx,
                                          fn = run.w.plugin_items, fts = run.w.fts, logger = logger_,
                                          item_query = run.item_query] {
      auto own = pluginItemsOf(fn, fts, logger, item_query);
      auto aggregated = manager->AggregateSearch(items_ctx, item_query, kItemLimit);
      // The plugins' live answers go first, so they win over our stored copy of the same item.
      items.Set(mergeSearchItems(std::move(aggregated), std::move(own)));
    });
    if (queued) run.items.emplace(std::move(items));
  }
  // With no task to wait for, the deadline is released now and not at the end of the search.
  if (!run.items) run.items_cancel();
}

// The keyword or hybrid engine, raced against the request's time limit. False when the limit passed.
bool SearchService::runEngine(SearchRun& run) {
  if (run.req.Timeout < 1) run.req.Timeout = options_.default_timeout_seconds;
  const auto limit = std::chrono::seconds(run.req.Timeout);
  auto [engine_ctx, engine_cancel] = WithTimeout(Context::Background(), limit, clock_);
  run.engine_cancel = engine_cancel;
  // Each condition matters: a short or routed query stays on keywords even with hybrid search on,
  // and so does one without a hybrid engine.
  const bool use_hybrid = run.hybrid_cfg.Enabled && !run.skip_semantic && run.pw != nullptr && run.pw->hybrid;
  std::function<foundation::SearchResult(const Context&)> engine;
  if (use_hybrid) {
    // The engine gets copies of the request and the checked query. After a timeout it may still be
    // running when Search has returned and run is gone. The keyword branch below does the same.
    engine = [hybrid = run.pw->hybrid, request = run.req, checked = run.checked](const Context& ctx) {
      return hybrid->Search(ctx, request, &checked);
    };
  } else {
    engine = [keyword = keyword_, request = run.req, checked = run.checked](const Context& ctx) {
      foundation::SearchResult r;
      auto res = keyword->Search(ctx, request, &checked);
      if (!res) {
        r.Files = std::vector<foundation::FileInfo>{};
        r.ErrorMessage = res.error().Text();
        return r;
      }
      r.Files = std::move(res->Files);
      r.Total = res->Total;
      return r;
    };
  }
  auto answered = RaceWithDeadline<foundation::SearchResult>(engine_ctx, limit, engine, clock_, executor_);
  // Just a passed deadline ends the search as a timeout. Other errors become an empty file list
  // with a message, and plugin items can still join it.
  if (!answered && Is(answered.error(), ContextDeadlineExceeded())) return false;
  if (answered) {
    run.result = std::move(*answered);
  } else {
    run.result.Files = std::vector<foundation::FileInfo>{};
    run.result.ErrorMessage = answered.error().Text();
  }
  // Later steps dereference Files without a test, so an engine that left it unset gets an empty
  // list.
  if (!run.result.Files) run.result.Files = std::vector<foundation::FileInfo>{};
  return true;
}

foundation::SearchResult SearchService::timedOut(SearchRun& run) {
  const int64_t took = millisBetween(run.start, clock_.Monotonic());
  logger_->Warnf("[Search] Search timeout: query={}, timeout={}s, took={}ms", format::Quote(run.req.Query),
                 run.req.Timeout, took);
  // A new result: plugin items that may have arrived are not included.
  foundation::SearchResult out;
  out.Files = std::vector<foundation::FileInfo>{};
  out.Took = took;
  out.Timeout = true;
  return out;
}

// The items that arrived within their deadline, then matching navigation sites.
void SearchService::collectItems(SearchRun& run) {
  if (run.items) {
    // Waits for what is left of the items deadline: with a budget of 800 ms and an engine that
    // took 300 ms, at most about 500 ms.
    if (auto items = run.items->Wait(run.items_ctx)) {
      run.result.Items = std::move(*items);
    } else {
      logger_->Debugf("[Search] Plugin aggregate timed out or canceled, files-only result: query={}",
                      format::Quote(run.req.Query));
    }
  }
  if (run.w.nav && !run.item_query.empty()) {
    // Sites are searched on the calling thread, outside the items deadline. On a clash the plugin
    // item stays, and the merge sorts both by score.
    auto sites = run.w.nav->Search(run.item_query, kItemLimit);
    if (!sites.empty()) run.result.Items = mergeSearchItems(std::move(run.result.Items), std::move(sites));
  }
  run.result.Took = millisBetween(run.start, clock_.Monotonic());
}

// Hits whose files are gone are dropped and paths of moved volumes remapped, raced against the
// check's budget; past the budget the hits go out unchecked.
void SearchService::checkDisk(SearchRun& run) {
  foundation::SearchResult& result = run.result;
  const MonoTime filter_start = clock_.Monotonic();
  DiskCheck dc{volumes_, run.w.drive_monitor, run.w.stale_hook, logger_, &clock_, &executor_, options_.disk_check_budget};
  // The task works on a copy, so result.Files is still whole if the budget runs out and the hits
  // go out as they are.
  std::vector<foundation::FileInfo> hits = *result.Files;
  auto checked = RaceWithDeadline<CheckOutcome>(
      Context::Background(), options_.disk_check_budget,
      [dc, hits](const Context&) { return runDiskCheck(dc, hits); }, clock_, executor_);
  if (checked) {
    result.Files = std::move(checked->files);
    if (checked->dropped > 0) {
      // With Total 120, Offset 20 and 10 hits of which 3 were dropped, this gives min(120, 7 + 20)
      // = 27. Taking the minimum means the total is lowered here but not raised.
      const int64_t adjusted =
          std::min<int64_t>(result.Total, static_cast<int64_t>(result.Files->size()) + run.req.Offset);
      if (adjusted != result.Total) {
        logger_->Debugf("[Search] Total adjusted after filter: dropped={}, total={}", checked->dropped, adjusted);
        result.Total = adjusted;
      }
    }
  } else {
    logger_->Warnf("[Search] filterAndRemap 超过 {}ms 预算（疑似失效网络盘/移动盘），跳过校验原样返回 {} 个结果",
                   std::chrono::duration_cast<std::chrono::milliseconds>(options_.disk_check_budget).count(),
                   result.Files->size());
  }
  // Set after the adjustment, so that both counts agree.
  result.FileCount = result.Total;
  run.filter_ms = millisBetween(filter_start, clock_.Monotonic());
}

// Must run before Search moves the result out, because it reads the sizes of the file and item
// lists.
void SearchService::logCompleted(const SearchRun& run) {
  const foundation::SearchResult& result = run.result;
  logger_->Infof(
      "[Search] Search completed: query={}, intent={}, results={}, pluginItems={}, total={}, took={}ms "
      "(vectorCheck={}ms, searchExec={}ms, filterAndRemap={}ms)",
      format::Quote(run.req.Query), run.intent_name, result.Files->size(), result.Items.size(), result.Total,
      result.Took, run.vector_check_ms, result.Took - run.vector_check_ms - run.filter_ms, run.filter_ms);
}

}  // namespace pelora::search
