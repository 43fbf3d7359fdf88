#include "indexing/index_service/index_service.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "runtime/mutex.h"
#include "runtime/scope_exit.h"
#include "runtime/text.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_table.h"

namespace pelora::indexing {

const Error& ErrIndexInProgress() {
  static const Error e = Error::New("索引正在构建中，请稍后再试");
  return e;
}

const Error& ErrIndexServiceClosed() {
  static const Error e = Error::New("index service closed");
  return e;
}

struct IndexService::RunState {
  pelora::Mutex mu;
  std::condition_variable cv;
  bool is_indexing GUARDED_BY(mu) = false;
  uint64_t ended_runs GUARDED_BY(mu) = 0;  // advances when a run ends
  uint64_t ticks GUARDED_BY(mu) = 0;       // advances at each tick of the shutdown wait
};

namespace {

// The run's store: the record repository behind the service's write fence.
// With a fed builder, each batch is stored with the records the builder loads marked, and handed
// to the builder once stored.
class FencedStore final : public RecordStore {
 public:
  // With `unlogged` the batches skip the store's log (see IndexRepo::BatchInsert).
  FencedStore(std::function<Status(const std::function<Status()>&)> fence, std::shared_ptr<storage::IndexRepo> repo,
              storage::FTSBuilder* fed, bool unlogged)
      : fence_(std::move(fence)), repo_(std::move(repo)), fed_(fed), unlogged_(unlogged) {}
  Status BatchInsert(std::vector<foundation::FileIndexRecord>& records) override {
    if (!fed_) return fence_([&] { return repo_->BatchInsert(records, nullptr, unlogged_); });
    // The walk's own records are marked, stored and fed, and their marks then put back: a copy of
    // every record's texts per batch cost the walkers more than the marks do. A batch kept after a
    // failed store goes in again as it came.
    std::vector<uint8_t> was(records.size());
    for (size_t i = 0; i < records.size(); ++i) was[i] = records[i].FTSIndexed ? 1 : 0;
    fed_->MarkFed(records);
    std::vector<uint8_t> stored;
    Status st = fence_([&] { return repo_->BatchInsert(records, &stored, unlogged_); });
    if (st) fed_->Feed(records, stored);
    for (size_t i = 0; i < records.size(); ++i) records[i].FTSIndexed = was[i] != 0;
    return st;
  }

  // Encodes the records, works out the file table's part and cuts the full-text rows and search
  // keys, all with the marks the store will give them, and puts the marks back.
  std::unique_ptr<Ahead> Prepare(std::vector<foundation::FileIndexRecord>& records) override {
    auto out = std::make_unique<Prepared>();
    std::vector<uint8_t> was;
    if (fed_) {
      was = marksOf(records);
      fed_->MarkFed(records);
      out->marks = marksOf(records);
    }
    out->insert = repo_->Prepare(records);
    if (fed_) {
      out->cut = fed_->CutFed(records);
      for (size_t i = 0; i < records.size(); ++i) records[i].FTSIndexed = was[i] != 0;
    }
    return out;
  }

  Status BatchInsert(std::vector<foundation::FileIndexRecord>& records, std::unique_ptr<Ahead> ahead) override {
    auto* prepared = dynamic_cast<Prepared*>(ahead.get());
    if (prepared == nullptr) return BatchInsert(records);
    if (!fed_) return fence_([&] { return repo_->BatchInsert(records, nullptr, unlogged_, &prepared->insert); });
    const std::vector<uint8_t> was = marksOf(records);
    fed_->MarkFed(records);
    // Marked otherwise than when it was made ready (the load opened or closed meanwhile), the
    // batch is stored as one not made ready.
    storage::PreparedInsert* insert = marksOf(records) == prepared->marks ? &prepared->insert : nullptr;
    std::vector<uint8_t> stored;
    Status st = fence_([&] { return repo_->BatchInsert(records, &stored, unlogged_, insert); });
    if (st && insert != nullptr)
      fed_->Feed(records, stored, std::move(prepared->cut));
    else if (st)
      fed_->Feed(records, stored);
    for (size_t i = 0; i < records.size(); ++i) records[i].FTSIndexed = was[i] != 0;
    return st;
  }

 private:
  struct Prepared final : Ahead {
    std::vector<uint8_t> marks;  // the records' fts_indexed as prepared
    storage::PreparedInsert insert;
    storage::FTSBuilder::FedCut cut;
  };
  static std::vector<uint8_t> marksOf(const std::vector<foundation::FileIndexRecord>& records) {
    std::vector<uint8_t> m(records.size());
    for (size_t i = 0; i < records.size(); ++i) m[i] = records[i].FTSIndexed ? 1 : 0;
    return m;
  }

  std::function<Status(const std::function<Status()>&)> fence_;
  std::shared_ptr<storage::IndexRepo> repo_;
  storage::FTSBuilder* fed_;
  const bool unlogged_;
};

// Saves the run's checkpoint off the walking threads: each save writes the settings document to disk
// twice, which would otherwise set the pace of the whole walk. The walk offers every 100th file; a
// save takes the newest offer, so offers made while a save is under way collapse into one. Saves
// follow each other no closer than `gap`: each one is a synced write of the store, and the walk's
// own batches, committed through the same log, wait behind every sync. Saved back to back, they
// held the walkers up for a large share of the walk.
class CheckpointWriter {
 public:
  CheckpointWriter(std::function<void(const std::string&, int64_t)> save, Duration gap)
      : save_(std::move(save)), gap_(gap), thread_([this](std::stop_token stop) { loop(stop); }) {}
  ~CheckpointWriter() { Finish(); }

  void Offer(const std::string& path, int64_t count) {
    {
      pelora::MutexLock lock(mu_);
      path_ = path;
      count_ = count;
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Ends the writer after the save under way; an offer not yet taken is dropped (the run clears the
  // checkpoint next).
  void Finish() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop(std::stop_token stop) {
    std::optional<std::chrono::steady_clock::time_point> next;  // the earliest time of the next save
    for (;;) {
      std::string path;
      int64_t count = 0;
      {
        pelora::MutexLock lock(mu_);
        if (next) {
          // Offers made meanwhile collapse into the newest; a stop ends the wait at once.
          (void)cv_.wait_until(lock.native(), stop, *next, [] { return false; });
          if (stop.stop_requested()) return;
        }
        if (!cv_.wait(lock.native(), stop, [&] {
              mu_.AssertHeld();  // the wait holds it while it asks
              return pending_;
            }))
          return;
        path = std::move(path_);
        count = count_;
        pending_ = false;
      }
      save_(path, count);
      next = std::chrono::steady_clock::now() + gap_;
    }
  }

  std::function<void(const std::string&, int64_t)> save_;
  Duration gap_;
  pelora::Mutex mu_;
  std::condition_variable_any cv_;
  std::string path_ GUARDED_BY(mu_);
  int64_t count_ GUARDED_BY(mu_) = 0;
  bool pending_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace

IndexService::IndexService(std::shared_ptr<storage::IndexRepo> repo,
                           std::shared_ptr<storage::SearchRepo> search_repo, std::shared_ptr<storage::ConfigService> config,
                           std::shared_ptr<foundation::Logger> logger, std::shared_ptr<IndexSearchPort> ss,
                           IndexServiceOptions options)
    : repo_(std::move(repo)),
      search_repo_(std::move(search_repo)),
      config_(std::move(config)),
      logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      ss_(std::move(ss)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      generation_(std::make_shared<storage::IndexGeneration>()),
      run_(std::make_shared<RunState>()) {
  monitor_ = std::make_shared<foundation::ResourceMonitor>(logger_, options_.monitor_interval);
  governor_ = options_.governor ? options_.governor : foundation::ResourceManager::NewResourceManager(logger_);
  if (options_.checkpoint_every < 1) options_.checkpoint_every = 100;
}

IndexService::~IndexService() {
  Close();
  monitor_->Stop();
}

void IndexService::SetFTSIndex(std::shared_ptr<storage::FTSIndex> fts) {
  MutexLock lock(setters_mu_);
  fts_ = std::move(fts);
}

void IndexService::SetFTSBuilder(std::shared_ptr<storage::FTSBuilder> builder) {
  MutexLock lock(setters_mu_);
  builder_ = std::move(builder);
}

void IndexService::SetPluginManager(std::shared_ptr<search::SearchHost> pm) {
  MutexLock lock(setters_mu_);
  pm_ = std::move(pm);
}

bool IndexService::HasPluginManager() {
  MutexLock lock(setters_mu_);
  return pm_ != nullptr;
}

void IndexService::SetCacheInvalidator(std::function<void()> fn) {
  MutexLock lock(setters_mu_);
  cache_invalidator_ = std::move(fn);
}

void IndexService::SetRunEndedHook(std::function<void()> fn) {
  MutexLock lock(setters_mu_);
  run_ended_hook_ = std::move(fn);
}

bool IndexService::LastRunInterrupted() {
  if (!config_) return false;
  auto v = config_->Get("index_checkpoint_path");
  return v && v->is_string() && !v->get<std::string>().empty();
}

Result<bool> IndexService::HasIndexedData() { return repo_->HasAnyData(); }
Result<bool> IndexService::GetStatus() { return repo_->HasAnyData(); }
bool IndexService::IsIndexing() { return governor_ ? governor_->IsIndexing() : false; }

Status IndexService::fenced(const std::function<Status()>& fn) {
  std::shared_lock lock(fence_);
  if (closed_.load()) return Fail(ErrIndexServiceClosed());
  return fn();
}

Status IndexService::Cancel() {
  MutexLock lock(cancel_mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
    logger_->Info("Indexing cancelled by user");
  }
  return Ok();
}

void IndexService::Close() {
  closed_.store(true);
  {
    MutexLock lock(cancel_mu_);
    if (cancel_) cancel_();
  }
  // Waits for a write in progress; every later one sees closed_.
  std::unique_lock fence(fence_);
}

// ---- Runs ----

bool IndexService::beginRun(bool* closed) {
  pelora::MutexLock lock(run_->mu);
  *closed = closed_.load();
  if (*closed || run_->is_indexing) return false;
  run_->is_indexing = true;
  return true;
}

void IndexService::endRun() {
  {
    pelora::MutexLock lock(run_->mu);
    run_->is_indexing = false;
    ++run_->ended_runs;
  }
  run_->cv.notify_all();
}

Status IndexService::saveCheckpoint(const std::string& path, int64_t count) {
  if (!config_) return Ok();
  return fenced([&]() -> Status {
    TRY(config_->Set("index_checkpoint_path", path));
    return config_->Set("index_checkpoint_count", count);
  });
}

Result<foundation::IndexResult> IndexService::ExecuteIndex(const foundation::IndexRequest& request) {
  return runIndex(request, false);
}

Result<foundation::IndexResult> IndexService::RebuildIndex(const foundation::IndexRequest& request) {
  return runIndex(request, true);
}

Result<foundation::IndexResult> IndexService::runIndex(const foundation::IndexRequest& request, bool clear_first) {
  bool closed = false;
  if (!beginRun(&closed)) {
    if (closed) return Fail(ErrIndexServiceClosed());
    logger_->Warn("[ExecuteIndex] Indexing already in progress, rejecting duplicate request");
    return Fail(ErrIndexInProgress());
  }

  std::atomic<int64_t> run_count{0};
  CancelFunc cancel;
  std::optional<CheckpointWriter> checkpoints;
  std::shared_ptr<storage::FTSBuilder> fed;  // the builder whose load this run feeds
  bool fed_loaded = false;
  bool run_complete = false;
  bool fed_table = false;  // the store's file table is fed by this run (see below)
  bool unlogged = false;   // the run's batches skip the store's log (see below)
  // The end-of-run steps, on every way out.
  ScopeExit end_run([&] {
    if (fed_table) search_repo_->Table().EndFeeding();
    // The load's rows go in behind the walk, on the builder's thread: every walked file is found
    // through the store's file table meanwhile. A crash before the load ends leaves its mark, and
    // the next start loads the stored records again.
    if (fed) {
      fed->EndFedLoadAsync(run_complete);
      fed_loaded = true;
    }
    if (cancel) cancel();
    if (checkpoints) checkpoints->Finish();
    governor_->SetIndexingStatus(false);
    logger_->Info("[ExecuteIndex] SetIndexingStatus(false) called in defer");
    clearCheckpoint(unlogged);
    if (run_count.load() > 0 && !fed_loaded) {
      std::function<void()> hook;
      {
        MutexLock lock(setters_mu_);
        hook = run_ended_hook_;
      }
      if (hook) hook();
    }
    endRun();
    monitor_->Stop();
    governor_->Stop();
  });

  try {
    if (clear_first) clearAllData();

    const uint64_t gen = generation_->Bump();
    logger_->Infof("[ExecuteIndex] Index generation bumped to {}", gen);
    // A run killed before its first checkpoint must still be seen as unfinished by the next start:
    // the checkpoint names the run's root until the first hundred files are done, and is cleared
    // only when the run ends.
    const Status marked = saveCheckpoint(request.Path.empty() ? request.Scope : request.Path, 0);
    if (!marked) logger_->Warnf("[ExecuteIndex] checkpoint not saved: {}", marked.error().Text());

    foundation::IndexResult result;
    result.Success = true;
    result.FailedDrives = std::vector<std::string>{};
    file_id_counter_.store(0);

    governor_->SetIndexingStatus(true);
    monitor_->Start();
    governor_->Start();
    const int64_t workers = governor_->GetCurrentWorkers();
    logger_->Debugf("Using dynamic worker count: {}", workers);

    bool empty = false;
    fed_table = feedFirstLoad(clear_first, &fed, &empty);
    // A first index's records need not go through the store's log: a crash loses at most what was
    // not yet flushed, and the run it leaves marked unfinished walks every file again at the next
    // start. Only with that mark saved.
    unlogged = empty && config_ && marked;
    auto store = std::make_shared<FencedStore>([this](const std::function<Status()>& fn) { return fenced(fn); },
                                               repo_, fed.get(), unlogged);
    StrategyOptions sopts;
    sopts.drives = options_.drives;
    sopts.clock = &clock_;
    std::unique_ptr<IndexStrategy> strategy;
    if (request.Strategy == "parallel")
      strategy = std::make_unique<ParallelIndexStrategy>(workers < 1 ? 4 : workers, store, logger_, sopts);
    else
      strategy = std::make_unique<RecursiveIndexStrategy>(store, logger_, true, sopts);
    logger_->Debugf("Starting file indexing with strategy: {}", strategy->GetName());

    // The run's deadline is real time, whatever clock paces the shutdown wait.
    auto [ctx, cancel_fn] = WithTimeout(Context::Background(), std::chrono::seconds(request.Timeout), RealClock());
    cancel = cancel_fn;
    {
      MutexLock lock(cancel_mu_);
      cancel_ = cancel_fn;
      if (closed_.load()) cancel_fn();  // Close came between the start and here
    }

    checkpoints.emplace(
        [this](const std::string& path, int64_t count) {
          if (auto st = saveCheckpoint(path, count); !st)
            logger_->Warnf("[ExecuteIndex] checkpoint not saved: {}", st.error().Text());
        },
        options_.checkpoint_gap);
    const int64_t every = options_.checkpoint_every;
    const RecordHandler on_record = [&](const foundation::FileIndexRecord& r) -> Status {
      if (options_.on_record) options_.on_record(r);
      const int64_t n = run_count.fetch_add(1) + 1;
      monitor_->IncrementFilesProcessed(1);
      if (n % every == 0) checkpoints->Offer(r.Path, n);
      return Ok();
    };
    const ProgressHandler on_progress = [&](int64_t done, int64_t total) {
      if (total > 0)
        logger_->Debugf("Indexing progress: {}/{} ({:.1f}%)", done, total,
                        static_cast<double>(done) * 100.0 / static_cast<double>(total));
    };

    StrategyOutcome outcome = strategy->ExecuteStream(ctx, request.Scope, request.Path, on_record, on_progress);
    strategy.reset();
    if (outcome.error) {
      logger_->Errorf("File traversal failed: {}", *outcome.error);
      return Fail(*outcome.error);
    }

    result.IndexedDrives = outcome.result.IndexedDrives;
    result.FailedDrives = outcome.result.FailedDrives ? outcome.result.FailedDrives : std::vector<std::string>{};
    result.IndexedFiles = run_count.load();
    logger_->Infof("本地索引完成：共索引 {} 个文件", result.IndexedFiles);
    search_repo_->InvalidateFileCount();
    std::function<void()> invalidator;
    {
      MutexLock lock(setters_mu_);
      invalidator = cache_invalidator_;
    }
    if (invalidator) invalidator();
    outcome = StrategyOutcome{};
    malloc_trim(0);  // the run's buffers go back to the system at once
    run_complete = !ctx.Done();
    logger_->Debug("Indexing completed successfully");
    return result;
  } catch (const std::exception& e) {
    logger_->Errorf("Indexing panicked: {}", e.what());
  } catch (...) {
    logger_->Error("Indexing panicked: unknown fault");
  }
  return panicResult();
}

// Unlogged batches are lost to a crash until they are flushed: the run is marked done only then, so
// that a crash before leaves the run to be walked again.
void IndexService::clearCheckpoint(bool unlogged) {
  Status flushed = Ok();
  if (unlogged) flushed = fenced([&] { return repo_->Flush(); });
  if (!flushed) {
    logger_->Warnf("[ExecuteIndex] checkpoint kept, records not flushed: {}", flushed.error().Text());
  } else if (auto st = saveCheckpoint("", 0); !st) {
    logger_->Warnf("[ExecuteIndex] checkpoint not cleared: {}", st.error().Text());
  }
}

// A first index (an empty store) feeds the full-text builder's bulk load and the store's file table
// as it walks. Answers whether the table is fed; `fed` gets the builder whose load the run feeds.
bool IndexService::feedFirstLoad(bool clear_first, std::shared_ptr<storage::FTSBuilder>* fed, bool* empty_store) {
  std::shared_ptr<storage::FTSBuilder> builder;
  {
    MutexLock lock(setters_mu_);
    builder = builder_;
  }
  // Only a store without records: records the walk does not see again would lack their rows.
  // After the records were cleared for a rebuild, the rows go too and come back from the walk,
  // so that no row of a file gone since outlives it.
  auto any = repo_->HasAnyData();
  const bool empty = any && !*any;
  *empty_store = empty;
  if (builder && empty && builder->BeginFedLoad(clear_first)) *fed = std::move(builder);
  // The store's file table follows every batch the walk stores from here on (on an empty store
  // its load ends at once): the live count counts up as the walk goes, and every walked file is
  // found by the table when the walk ends, not only once it has been loaded afterwards.
  if (!empty || !options_.feed_file_table || !search_repo_->UsesFileTable()) return false;
  search_repo_->StartFileTable();
  // Its load over the empty store ends at once; the term index then gathers the walk's rows and
  // builds its postings once the walk is over.
  if (!search_repo_->Table().WaitReady()) return false;
  search_repo_->Table().BeginFeeding();
  return true;
}

// The result of a run that threw, after the resource figures that may explain it are logged.
foundation::IndexResult IndexService::panicResult() {
  if (auto snap = monitor_->GetLastSnapshot()) {
    logger_->Errorf("Resource snapshot at panic: LiveTasks={}, Alloc={:.1f}MB, Sys={:.1f}MB, HeapObjects={}, GCCount={}",
                    snap->LiveTasks, snap->AllocMB, snap->SysMB, snap->HeapObjects, snap->GCCount);
  }
  if (governor_) {
    auto& p = governor_->GetPolicy();
    logger_->Errorf("Resource policy at panic: MaxWorkers={}, CurrentWorkers={}, BatchSize={}, MemoryLimit={}MB",
                    p.MaxWorkers, p.CurrentWorkers.load(), p.BatchSize.load(), p.MemoryLimitMB.load());
  }
  foundation::IndexResult failed;
  failed.Success = false;
  failed.FailedDrives = std::vector<std::string>{};
  failed.ErrorMessage = "Indexing panicked: internal error";
  return failed;
}

Status IndexService::AutoRebuildIndex() {
  const bool has_data = TRY(repo_->HasAnyData());
  const bool first_run = config_ ? config_->GetBool("first_run", true) : true;
  if (has_data && !first_run && !LastRunInterrupted()) {
    logger_->Debug("Index already exists, skipping auto rebuild");
    return Ok();
  }
  logger_->Info(has_data ? "检测到上次索引未完成，正在继续补齐..." : "未发现本地索引，开始首次自动索引...");
  foundation::IndexRequest req;
  req.Scope = "all";
  req.Strategy = "parallel";
  req.Timeout = 3600;
  auto result = TRY(ExecuteIndex(req));
  if (result.Success) {
    logger_->Infof("自动索引完成：共索引 {} 个文件", result.IndexedFiles);
    return Ok();
  }
  logger_->Errorf("自动索引失败：{}", result.ErrorMessage);
  return Fail(result.ErrorMessage);
}

// ---- Clearing ----

void IndexService::clearAllData() {
  const uint64_t gen = generation_->Bump();
  logger_->Infof("[ClearAllData] Index generation bumped to {}", gen);
  if (auto st = fenced([&] { return repo_->DeleteAll(); }); !st)
    logger_->Errorf("Failed to clear index data: {}", st.error());
  else
    logger_->Info("All index data cleared");
  search_repo_->InvalidateFileCount();
  std::function<void()> invalidator;
  {
    MutexLock lock(setters_mu_);
    invalidator = cache_invalidator_;
  }
  if (invalidator) invalidator();
}

void IndexService::ClearAllData() { clearAllData(); }

// ---- Status ----

Result<foundation::IndexStatus> IndexService::GetIndexStatusSnapshot(const IndexRuntimeFlags& flags) {
  foundation::IndexStatus s;
  if (ss_) {
    if (auto n = ss_->GetFileCount()) s.TotalFiles = *n;
  }
  s.IsBuilt = s.TotalFiles > 0;
  if (flags.IsInitialScanning || IsIndexing()) {
    s.RebuildStatus = "rebuilding";
    s.Progress = 0;
  } else if (flags.IsCatchingUp) {
    // Changes the last run lost may still be missing from search (or gone files still in it).
    s.RebuildStatus = "recovering";
    s.Progress = 0;
  } else if (ss_ && ss_->IsIndexBuilding() && s.TotalFiles > 0) {
    s.RebuildStatus = "loading";
    s.Progress = 50;
  } else if (flags.IsInitialScanDone || s.TotalFiles != 0) {
    s.RebuildStatus = "idle";
    s.Progress = 100;
  } else {
    s.RebuildStatus = "initializing";
    s.Progress = 0;
  }
  s.Version = 1;
  s.MinCompatibleVersion = 1;
  s.VectorStatus = "idle";

  std::shared_ptr<search::SearchHost> pm;
  {
    MutexLock lock(setters_mu_);
    pm = pm_;
  }
  if (pm) {
    auto entry = pm->GetPlugin("vector");
    if (entry && entry->Vector) {
      // Every plugin object that offers the vector status offers the detailed form.
      const search::VectorStatusDetail d = entry->Vector->GetVectorStatusDetail();
      s.VectorStatus = d.Status;
      s.VectorTextCount = d.TextCount != 0 ? d.TextCount : d.Count;
      s.VectorCount = d.AllCount != 0 ? d.AllCount : s.VectorTextCount;
      s.VectorTotal = d.Total;
      s.VectorPhase = d.Phase;
      s.VectorStatusError = d.Error;
      s.VectorImageCount = d.ImageCount;
      s.VectorMediaCount = d.MultimodalCount;
      s.VectorBatchNo = d.BatchNo;
      s.VectorTotalBatches = d.TotalBatches;
      s.VectorRemainingFiles = d.RemainingFiles;
      s.VectorSpeedPerMin = d.SpeedPerMin;
      s.VectorEtaSeconds = d.EtaSeconds;
      s.VectorStartedAtMs = d.StartedAtMs;
    }
  }
  s.PushedSites = flags.PushedSites;
  return s;
}

// ---- Single rows ----

Status IndexService::IncrementalFTSUpdate(const std::string& path) {
  std::shared_ptr<storage::FTSIndex> fts;
  {
    MutexLock lock(setters_mu_);
    fts = fts_;
  }
  if (!fts) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Ok();
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return Ok();  // folders are never file rows

  const std::string name = storage::FTSNameColumn(paths::Base(path));
  const std::string ext = text::ToLower(paths::Ext(path));
  if (auto w = fenced([&] { return fts->IndexFile(path, name, path, ext); }); !w) {
    logger_->Warnf("[IndexService] IncrementalFTSUpdate failed for {}: {}", path, w.error());
    return w;
  }
  if (auto m = fenced([&] { return repo_->BatchMarkFTSIndexed({path}); }); !m)
    logger_->Warnf("[IndexService] Failed to mark FTSIndexed for {}: {}", path, m.error());
  return Ok();
}

Status IndexService::IncrementalFTSDelete(const std::string& path) {
  std::shared_ptr<storage::FTSIndex> fts;
  {
    MutexLock lock(setters_mu_);
    fts = fts_;
  }
  if (!fts) return Ok();
  if (auto st = fenced([&] { return fts->DeleteFile(path); }); !st) {
    logger_->Warnf("[IndexService] IncrementalFTSDelete failed for {}: {}", path, st.error());
    return st;
  }
  return Ok();
}

void IndexService::SetExtractStatus(const std::string& path, const std::string& status) {
  if (path.empty() || status.empty() || !repo_) return;
  auto rec = repo_->Get(path);
  if (!rec || !rec->has_value()) return;
  foundation::FileIndexRecord r = **rec;
  if (r.ExtractStatus == status) return;
  r.ExtractStatus = status;
  if (auto st = fenced([&] { return repo_->Set(r); }); !st)
    logger_->Warnf("[IndexService] Failed to update extract_status for {}: {}", path, st.error());
}

// ---- Shutdown ----

bool IndexService::WaitForShutdown(Duration longest, Duration stall) {
  uint64_t ended_at_start = 0;
  {
    pelora::MutexLock lock(run_->mu);
    if (!run_->is_indexing) {
      logger_->Info("[Shutdown] No indexing in progress, proceeding immediately");
      return true;
    }
    ended_at_start = run_->ended_runs;
  }
  const MonoTime deadline = clock_.Monotonic() + longest;
  int64_t last_count = monitor_->GetFilesProcessed();
  MonoTime last_progress = clock_.Monotonic();
  const Duration tick = std::clamp<Duration>(stall / 3, std::chrono::milliseconds(50), std::chrono::seconds(1));
  bool cancel_requested = false;

  for (;;) {
    auto state = run_;
    uint64_t ticks_before = 0;
    {
      pelora::MutexLock lock(state->mu);
      ticks_before = state->ticks;
    }
    TimerHandle timer = clock_.AfterFunc(tick, [state] {
      {
        pelora::MutexLock lock(state->mu);
        ++state->ticks;
      }
      state->cv.notify_all();
    });
    bool run_ended = false;
    {
      pelora::MutexLock lock(state->mu);
      while (state->ended_runs == ended_at_start && state->ticks == ticks_before) state->cv.wait(lock.native());
      run_ended = state->ended_runs != ended_at_start;
    }
    timer.Stop();
    if (run_ended) {
      logger_->Info("[Shutdown] Indexing completed gracefully within shutdown window");
      return true;
    }

    const MonoTime now = clock_.Monotonic();
    const int64_t count = monitor_->GetFilesProcessed();
    if (count > last_count) {
      last_count = count;
      last_progress = now;
    }
    if (!cancel_requested) {
      const bool deadline_passed = now >= deadline;
      if (now - last_progress >= stall || deadline_passed) {
        logger_->Warnf("[Shutdown] Indexing {}, requesting checkpoint-safe cancel",
                       deadline_passed ? "deadline reached" : "stalled (no progress)");
        (void)Cancel();  // asking again on the next stall is all a failed request could lead to
        cancel_requested = true;
        last_progress = now;
      }
    } else if (now - last_progress >= stall) {
      logger_->Warn("[Shutdown] Graceful cancel did not finish within grace window, forcing close (checkpoint preserved)");
      return false;
    }
  }
}

void IndexService::WaitForCompletion() {
  pelora::MutexLock lock(run_->mu);
  if (!run_->is_indexing) {
    logger_->Info("No indexing in progress, proceeding with shutdown");
    return;
  }
  const uint64_t ended = run_->ended_runs;
  if (run_->cv.wait_for(lock.native(), std::chrono::minutes(30), [&] {
        run_->mu.AssertHeld();  // the wait holds it while it asks
        return run_->ended_runs != ended;
      }))
    logger_->Info("Indexing completed, proceeding with shutdown");
  else
    logger_->Warn("Indexing timeout, forcing shutdown");
}

}  // namespace pelora::indexing
