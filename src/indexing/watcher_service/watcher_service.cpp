/*
 * Chains the path filter, directory watcher, collector and metadata writer, with the watcher
 * feeding the collector and the collector the writer, and runs the chain over the roots kept in
 * the settings. Start publishes a fresh context and sampler under mu_, then starts the collector
 * before the watcher that feeds it. Folder registration and catch-up scans are slow, so they go to
 * threads kept in tasks_, and each scan holds its own copy of the context. Stop works from the
 * source down: sampler, context, watcher, collector.
 */
#include "indexing/watcher_service/watcher_service.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/contentcheck/content_check.h"
#include "runtime/race.h"
#include "runtime/text.h"
#include "foundation/utils/data_dirs.h"
#include "indexing/walk/walk_rules.h"
#include "indexing/file_source/tree_walk.h"

namespace pelora::indexing {

// ordered_json keeps insertion order, so the keys come out as time, event, path, message; plain
// json would sort them as event, message, path, time.
nlohmann::ordered_json ToJson(const WatcherLogEntry& e) {
  return nlohmann::ordered_json{{"time", e.Time}, {"event", e.Event}, {"path", e.Path}, {"message", e.Message}};
}

namespace {

// The default sampler keeps a pointer to `clock`, which must therefore outlive it. A factory from
// the options is not given the clock.
std::shared_ptr<indexing::Sampler> newSampler(const WatcherServiceOptions& o, Clock& clock) {
  if (o.new_sampler) return o.new_sampler();
  indexing::Options so;
  so.Now = &clock;
  return indexing::NewSampler(so);
}

void stderrLine(const std::string& line) { fmt::print(stderr, "{}\n", line); }

}  // namespace

// clock_ is a reference bound from options_, so options_ has to stay declared before it in the
// class. `search_repo` and `generation` go only to the metadata writer and are dropped when there
// is no repo.
WatcherService::WatcherService(std::shared_ptr<storage::ConfigService> config, std::shared_ptr<storage::IndexRepo> repo,
                               std::shared_ptr<storage::SearchRepo> search_repo,
                               std::shared_ptr<const storage::IndexGeneration> generation,
                               std::shared_ptr<foundation::Logger> logger, WatcherServiceOptions options)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      repo_(std::move(repo)) {
  // A missing key or a value that is not an array leaves the list empty, and entries that are not
  // strings are passed over.
  std::vector<std::string> excludes;
  if (config_) {
    if (auto v = config_->Get("watcher_excludes"); v && v->is_array()) {
      for (const auto& item : *v)
        if (item.is_string()) excludes.push_back(item.get<std::string>());
    }
  }
  filter_ = std::make_shared<indexing::PathFilter>();
  filter_->SetCustomRules(excludes);
  filter_->SetSkipRoots({options_.app_data_root.empty() ? foundation::GetAppDataRoot() : options_.app_data_root});

  // One filter object is shared by the watcher, the catch-up scanner and CleanupInvalidIndexes, so
  // a single SetCustomRules call changes the rules for them all.
  watcher_ = std::make_shared<indexing::FSWatcher>(filter_, options_.watcher, clock_);
  // Without a repo writer_ stays null for the life of the service, which is why the methods
  // further down test it before use.
  if (repo_) {
    indexing::MetadataWriterOptions wo;
    wo.batch_store = options_.batch_store;
    writer_ = std::make_shared<indexing::MetadataWriter>(repo_, std::move(search_repo), logger_, std::move(generation),
                                                            std::move(wo), clock_);
  }
  indexing::CollectorConfig cc;
  cc.batch_delay = milliseconds(500);
  cc.max_queue_size = 1000;
  collector_ = std::make_shared<indexing::FSCollector>(cc, writer_, logger_, clock_);
  watcher_->SetCollector(collector_);

  CatchUpDeps deps;
  deps.writer = writer_;
  deps.store = repo_;
  deps.filter = filter_;
  deps.watcher_running = [w = watcher_] { return w->IsRunning(); };
  // Goes through idleSampler() rather than capturing sampler_, because Start replaces the sampler
  // and a scan has to see the current one. Capturing `this` relies on the destructor waiting for
  // the scans.
  deps.sampler = [this] { return idleSampler(); };
  deps.logger = logger_;
  catchup_ = std::make_unique<CatchUpScanner>(std::move(deps), options_.catchup, clock_);
  sampler_ = newSampler(options_, clock_);
  catch_up_at_once_.store(options_.catch_up_at_once);
}

// stopped_ is false from construction on, so a service that was never started also passes through
// Stop here. Stop has to come before the wait: a scan waiting for the user to be away ends when
// the watcher stops, and would otherwise hold up the join.
WatcherService::~WatcherService() {
  // The owner has usually stopped the service already; a second Stop would only repeat its lines.
  if (!stopped_.load()) (void)Stop();  // Stop logs its own failures
  WaitBackgroundTasks();
}

// The returned pointer keeps the sampler alive for the caller even if Start replaces it right
// after the lock is released.
std::shared_ptr<indexing::Sampler> WatcherService::idleSampler() const {
  ReaderLock lock(mu_);
  return sampler_;
}

// Between runs ctx_ is empty and the background context stands in, so AddWatch has one to pass on
// while the service is stopped.
Context WatcherService::runContext() const {
  ReaderLock lock(mu_);
  return ctx_.value_or(Context::Background());
}

void WatcherService::spawn(std::string name, std::function<void()> fn) {
  MutexLock lock(tasks_mu_);
  // Reaps finished tasks on each call so the list does not grow with every root added. Only
  // threads whose flag is set are joined, as joining a busy one would hold tasks_mu_ for as long
  // as it runs.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  // Owned by both the thread and its Task, because the Task moves when the vector grows or is
  // swapped out.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, name = std::move(name), fn = std::move(fn), done] {
    // An exception leaving a thread function ends the process through std::terminate, so both
    // kinds are caught and logged here, and the done flag is set afterwards in either case.
    try {
      fn();
    } catch (const std::exception& e) {
      stderrLine(fmt::format("[WatcherService] {} failed: {}", name, e.what()));
      logger_->Errorf("[WatcherService] {} failed: {}", name, e.what());
    } catch (...) {
      stderrLine(fmt::format("[WatcherService] {} failed: unknown failure", name));
      logger_->Errorf("[WatcherService] {} failed: unknown failure", name);
    }
    done->store(true);
  });
  tasks_.push_back(Task{done, std::move(thread)});
}

// Takes the whole list under the lock and joins outside it, so spawn stays usable meanwhile; the
// loop then collects tasks added during the joins and returns once it finds none. Must not be
// called from a background task, which would try to join itself.
void WatcherService::WaitBackgroundTasks() {
  for (;;) {
    std::vector<Task> tasks;
    {
      MutexLock lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks)
      if (t.thread.joinable()) t.thread.join();
  }
}

// Reads the settings on every call and takes no lock of the service, so AddWatch and RemoveWatch
// can call it while holding mu_.
std::vector<std::string> WatcherService::watcherPaths() {
  std::vector<std::string> out;
  if (!config_) return out;
  auto v = config_->Get("watcher_paths");
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

Status WatcherService::Start() {
  logger_->Info("[WatcherService] Start() called");
  // Cleared before anything starts, so that a start failing halfway is still followed by Stop in
  // the destructor.
  stopped_.store(false);
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    WriterLock lock(mu_);
    ctx_ = ctx;
    cancel_ = cancel;
    sampler_ = newSampler(options_, clock_);
  }
  logger_->Info("[WatcherService] Starting file collector...");
  if (auto st = collector_->Start(ctx); !st) {
    logger_->Warnf("[WatcherService] fileCollector.Start failed: {}", st.error().Text());
    return st;
  }
  std::vector<std::string> roots = watcherPaths();
  logger_->Infof("[WatcherService] Restoring {} watch paths from config", roots.size());
  // A root that cannot be watched is only logged, so one missing folder does not keep the others
  // from being watched.
  for (const auto& root : roots) {
    logger_->Infof("[WatcherService] Watching root path: {}", root);
    if (auto st = watcher_->Watch(root); !st)
      logger_->Warnf("Failed to restore watch for path {}: {}", root, st.error().Text());
    spawn("populateWatchDirsAsync(" + root + ")", [this, root] { populateWatchDirsAsync(root); });
  }
  logger_->Info("[WatcherService] Starting file watcher...");
  stderrLine("[WatcherService] Starting file watcher...");
  if (auto st = watcher_->Start(ctx); !st) {
    (void)collector_->Stop();  // undoing a half start; the start's own error is the one reported
    logger_->Warnf("[WatcherService] fileWatcher.Start failed: {}", st.error().Text());
    return st;
  }
  logger_->Info("[WatcherService] File watcher started successfully");
  // Reached only once the watcher has started: a Start that failed above leaves the flag set for
  // the next one. The exchange spends it even when there are no roots.
  const bool at_once = catch_up_at_once_.exchange(false);
  if (!roots.empty() && at_once) {
    // Changes reported but not yet written when the last run died, and every change made while it
    // was down, are found by comparing the roots with the disk now rather than when the user is away.
    logger_->Infof("[WatcherService] the last run did not end cleanly: catching up {} watched roots at once",
                   roots.size());
    // Both flags are set before the thread exists, so IsRecovering() and RecoveryOwed() are
    // already true when Start returns.
    recovering_.store(true);
    recovery_unfinished_.store(true);
    spawn("catch-up scan", [this, roots, ctx = ctx] {
      // Clears the flag if a scan throws. On the normal path it is cleared earlier, before the
      // ordinary scans, which may wait a long time for the user to leave.
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
      } done{recovering_};
      std::vector<std::string> unfinished;
      for (const auto& root : roots) {
        // Budgets count per scan. With three roots where the second uses up its 2000 writes, the
        // third is still scanned at once and only the second is queued for the idle-time pass.
        const CatchUpReport r = catchup_->catchUpScanAsync(root, ctx, CatchUpMode::kAtOnce);
        if (r.budget_spent) unfinished.push_back(root);
      }
      // A stop (shutdown, or the user stopping the watcher) cut the scans short: still owed.
      if (!ctx.Done()) recovery_unfinished_.store(false);
      recovering_.store(false);
      // What the budgets left is caught up the ordinary way, once the user is away.
      for (const auto& root : unfinished) catchup_->catchUpScanAsync(root, ctx);
    });
  } else if (!roots.empty()) {
    // catchUpScanAsync blocks its caller despite its name, so one task for all roots means they
    // are scanned one after another.
    spawn("catch-up scan", [this, roots, ctx = ctx] {
      for (const auto& root : roots) catchup_->catchUpScanAsync(root, ctx);
    });
  }
  return Ok();
}

// The first test covers scans that were started and did not get through; the second covers the
// time before Start has taken the flag, when something is owed only if roots are configured.
bool WatcherService::RecoveryOwed() {
  if (recovery_unfinished_.load()) return true;
  return catch_up_at_once_.load() && !watcherPaths().empty();
}

Status WatcherService::Stop() {
  logger_->Info("[WatcherService] Stop() called");
  if (auto s = idleSampler()) s->Stop();
  {
    // idleSampler() has released its read lock by now; taking the write lock while still holding
    // it would deadlock. Clearing cancel_ lets a second Stop pass through here harmlessly.
    WriterLock lock(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    ctx_.reset();
  }
  // The lambda owns a reference to the watcher, so a stop that outlasts the deadline still has a
  // live object to work on. An empty outer result means the deadline passed; the inner Status is
  // the watcher's own answer.
  auto watcher_stop = RaceWithDeadline<Status>(
      Context::Background(), options_.watcher_stop_wait,
      [w = watcher_](const Context&) { return w->Stop(); }, clock_);
  if (!watcher_stop)
    logger_->Warn("[WatcherService] fileWatcher.Stop timeout (3s), forcing continue");
  else if (!*watcher_stop)
    logger_->Warnf("[WatcherService] fileWatcher.Stop error: {}", watcher_stop->error().Text());
  else
    logger_->Info("[WatcherService] fileWatcher stopped");
  // Comes after the watcher, the collector's source. With the default options the two waits add up
  // to at most 3 s + 1 s = 4 s.
  auto collector_stop = RaceWithDeadline<Status>(
      Context::Background(), options_.collector_stop_wait,
      [c = collector_](const Context&) { return c->Stop(); }, clock_);
  if (!collector_stop)
    logger_->Warn("[WatcherService] fileCollector.Stop timeout (1s), forcing continue");
  else if (!*collector_stop)
    logger_->Warnf("[WatcherService] fileCollector.Stop error: {}", collector_stop->error().Text());
  else
    logger_->Info("[WatcherService] fileCollector stopped");
  logger_->Info("[WatcherService] Stop() completed");
  stopped_.store(true);
  return Ok();
}

Status WatcherService::AddWatch(const std::string& root) {
  logger_->Infof("[WatcherService] AddWatch({}) called", root);
  stopped_.store(false);
  {
    // Held across the check, the settings and the watch, so of two simultaneous calls for one root
    // the second finds it watched and returns early.
    WriterLock lock(mu_);
    std::vector<std::string> watched = watcher_->WatchedPaths();
    if (std::find(watched.begin(), watched.end(), root) != watched.end()) {
      logger_->Infof("[WatcherService] AddWatch({}): already watched", root);
      return Ok();
    }
    std::vector<std::string> paths = watcherPaths();
    if (config_ && std::find(paths.begin(), paths.end(), root) == paths.end()) {
      paths.push_back(root);
      if (auto st = config_->Set("watcher_paths", nlohmann::json(paths)); !st)
        logger_->Warnf("[WatcherService] AddWatch({}): config.Save failed: {}", root, st.error().Text());
    }
    // Returns the error from AddWatch before any task is spawned. The root was saved first, so the
    // next Start tries it again.
    TRY(watcher_->Watch(root));
  }
  logger_->Infof("Added watch for path: {}", root);
  // Must stay outside the block above: runContext() locks mu_ itself and would deadlock under the
  // write lock.
  Context ctx = runContext();
  spawn("populateWatchDirsAsync(" + root + ")", [this, root] { populateWatchDirsAsync(root); });
  spawn("catch-up scan(" + root + ")", [this, root, ctx] { catchup_->catchUpScanAsync(root, ctx); });
  return Ok();
}

// Changes only the settings and the watch; the index records under the root are left as they are.
Status WatcherService::RemoveWatch(const std::string& root) {
  WriterLock lock(mu_);
  if (config_) {
    std::vector<std::string> paths = watcherPaths();
    std::erase(paths, root);
    if (auto st = config_->Set("watcher_paths", nlohmann::json(paths)); !st)
      logger_->Warnf("[WatcherService] RemoveWatch({}): config.Save failed: {}", root, st.error().Text());
  }
  (void)watcher_->Unwatch(root);  // a root the watcher no longer holds is already removed
  logger_->Infof("Removed watch for path: {}", root);
  return Ok();
}

std::vector<std::string> WatcherService::GetWatchPaths() { return watcher_->WatchedPaths(); }

bool WatcherService::IsRunning() { return watcher_->IsRunning(); }

// Takes effect on the live filter at once. Records already stored that the new rules reject stay
// until CleanupInvalidIndexes runs, and then go only if their file also fails the content check.
void WatcherService::SetWatcherExcludes(const std::vector<std::string>& rules) {
  filter_->SetCustomRules(rules);
  logger_->Infof("[WatcherService] watcher excludes updated: {} custom rules", rules.size());
}

std::vector<WatcherLogEntry> WatcherService::GetLogs() {
  std::vector<WatcherLogEntry> out;
  for (const auto& e : watcher_->GetLogs()) out.push_back(WatcherLogEntry{e.time, e.event, e.path, e.message});
  return out;
}

// Runs in the calling thread; spawn is what makes it asynchronous. Folders already in the index
// spare a disk walk, which happens only when the query succeeds with no rows; a failed query ends
// the task.
void WatcherService::populateWatchDirsAsync(const std::string& root) {
  const std::string started = fmt::format("[WatcherService] populateWatchDirsAsync({}) started", root);
  logger_->Info(started);
  stderrLine(started);
  if (!repo_) {
    logger_->Warnf("IndexRepo not available, skipping populate for {}", root);
    return;
  }
  auto dirs = repo_->GetDirectoriesByPrefix(root);
  if (!dirs) {
    logger_->Warnf("Failed to get indexed dirs for {}: {}", root, dirs.error().Text());
    return;
  }
  if (!dirs->empty()) {
    if (auto st = watcher_->PopulateWatchDirs(root, *dirs); !st)
      logger_->Warnf("Failed to populate watch dirs for {}: {}", root, st.error().Text());
    else
      logger_->Infof("Populated {} subdirs for watch: {}", dirs->size(), root);
    return;
  }
  logger_->Infof("[WatcherService] no indexed dirs for {}, walking the disk to find its folders", root);
  populateWatchDirsByWalk(root);
}

void WatcherService::populateWatchDirsByWalk(const std::string& root) {
  auto both = [this](bool warn, const std::string& line) {
    if (warn)
      logger_->Warn(line);
    else
      logger_->Info(line);
    stderrLine(line);
  };
  both(false, fmt::format("[WatcherService] populateWatchDirsByWalk({}) started", root));
  std::vector<std::string> folders;
  const size_t limit = options_.populate_walk_limit;
  indexing::WalkTree(root, [&](const std::string& path, indexing::EntryKind kind) {
    if (kind != indexing::EntryKind::kFolder) return indexing::WalkAction::kContinue;
    // Checked before adding, so with the default limit the 50001st folder ends the walk and the
    // 50000 already collected are still registered.
    if (folders.size() >= limit) return indexing::WalkAction::kStop;
    // The root itself is exempt, so a watched root that bears a system name is still entered.
    // Below it, a folder such as "Windows" is lower-cased, matches, and is skipped with everything
    // under it.
    if (path != root && (IsSystemFolderName(text::ToLower(paths::Base(path))) || indexing::IsHomeAppDataFolder(path)))
      return indexing::WalkAction::kSkipDir;
    folders.push_back(path);
    return indexing::WalkAction::kContinue;
  });
  if (folders.empty()) {
    both(true, fmt::format("[WatcherService] populateWatchDirsByWalk({}) found 0 dirs", root));
    return;
  }
  both(false, fmt::format("[WatcherService] populateWatchDirsByWalk({}) found {} dirs, populating...", root,
                          folders.size()));
  if (auto st = watcher_->PopulateWatchDirs(root, folders); !st)
    both(true, fmt::format("[WatcherService] populateWatchDirsByWalk({}) PopulateWatchDirs error: {}", root,
                           st.error().Text()));
  else
    both(false, fmt::format("[WatcherService] populateWatchDirsByWalk({}) completed, {} subdirs", root,
                            folders.size()));
}

// A record is removed only when the filter rejects it and its file fails the check. Of 100 records
// with 10 rejected, if 4 files pass, 5 are deleted and 1 deletion fails, the log shows scanned=100
// cleaned=5 kept=4 failed=1; `kept` is not in the returned map.
std::map<std::string, int64_t> WatcherService::CleanupInvalidIndexes() {
  int64_t scanned = 0, cleaned = 0, kept = 0, failed = 0;
  if (repo_ && filter_ && writer_) {
    std::vector<std::string> invalid;
    auto st = repo_->IterateAll([&](const foundation::FileIndexRecord& r) -> Status {
      ++scanned;
      if (!filter_->ShouldIgnore(r.Path)) return Ok();
      if (foundation::CheckFileWithLimit(r.Path, 4096).ok)
        ++kept;
      else
        invalid.push_back(r.Path);
      return Ok();
    });
    // An aborted walk is only logged, and the paths gathered before it broke off are still
    // tombstoned.
    if (!st) logger_->Errorf("[WatcherService] cleanup iterate aborted: {}", st.error().Text());
    // Tombstones are written after the walk, so the walk never reads its own writes.
    for (const auto& path : invalid) {
      if (auto del = writer_->DeleteFile(path); !del) {
        ++failed;
        logger_->Warnf("[WatcherService] cleanup failed for {}: {}", path, del.error().Text());
      } else {
        ++cleaned;
      }
    }
  }
  logger_->Infof("[WatcherService] invalid index cleanup done: scanned={} cleaned={} kept={} failed={}", scanned,
                 cleaned, kept, failed);
  return {{"scanned", scanned}, {"cleaned", cleaned}, {"failed", failed}};
}

Status WatcherService::DeleteIndexRecord(const std::string& path) {
  if (!writer_) return Fail("metadata writer not initialized");
  return writer_->DeleteFile(path);
}

void WatcherService::SetOnEvent(indexing::WatcherEventCallback callback) {
  {
    // Guards only the stored copy and is released before the watcher is called, so event_mu_ is
    // never held during that call.
    MutexLock lock(event_mu_);
    on_event_ = callback;
  }
  watcher_->OnEvent(std::move(callback));
}

void WatcherService::SetVectorSyncHook(indexing::PathHook hook) {
  // Without a writer the hook is dropped for good, since writer_ is set only in the constructor.
  if (writer_) writer_->SetAfterWriteHook(std::move(hook));
}
void WatcherService::SetVectorDeleteHook(indexing::PathHook hook) {
  if (writer_) writer_->SetAfterDeleteHook(std::move(hook));
}
void WatcherService::SetChunkStore(std::shared_ptr<storage::ChunkWriter> chunks) {
  if (writer_) writer_->SetChunkStore(std::move(chunks));
}
// Needs no null test, unlike the setters above: the constructor makes a collector even without a
// repo.
void WatcherService::SetActivityHook(indexing::BatchHook hook) { collector_->SetBatchHook(std::move(hook)); }

}  // namespace pelora::indexing
