/*
 * Turns the raw reports of directory watchers into filtered change events for a collector, with a
 * bounded log and a rate-limited callback beside them. Each root has its own platform watcher,
 * read by one worker thread while the service runs; a report goes through HandleReport to
 * HandleChange, which filters, names and forwards it. A new folder is also put under watch,
 * scanned at once and scanned again later by a single back-fill thread, since files can land in it
 * before its watch exists. The roots and the filter are guarded by mu_, which is released before
 * worker threads are joined. Stop forgets the roots, so they must be given to Watch again before
 * or after the next Start.
 */
#include "indexing/file_source/fs_watcher.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "indexing/file_source/tree_walk.h"
#include "indexing/walk/walk_rules.h"

namespace pelora::indexing {

namespace {

// Back-fills waiting for their time; beyond this many the newest are dropped (the catch-up scan
// finds what they would have reported).
constexpr size_t kBackfillQueueLimit = 10000;

// Does not follow links, so a link to a folder answers false. A path that is already gone or
// cannot be read also answers false, as the error goes to `ec` instead of being thrown.
bool IsFolderNow(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory;
}

}  // namespace

nlohmann::ordered_json ToJson(const ChangeEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "time", e.time);
  json::Put(j, "event", e.event);
  json::Put(j, "path", e.path);
  json::Put(j, "message", e.message);
  return j;
}

FSWatcher::FSWatcher(std::shared_ptr<PathFilter> filter, WatcherOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock), filter_(std::move(filter)) {}

FSWatcher::~FSWatcher() {
  // A destructor has nobody to tell; the threads are joined below either way.
  (void)Stop();
  // Stop has ended the context that every queued job carries, so the thread skips the jobs still
  // queued and leaves once the queue is empty.
  if (bf_thread_.joinable()) {
    bf_thread_.request_stop();
    bf_cv_.notify_all();
    bf_thread_.join();
  }
  // Workers that stopped the watcher from their own callback were parked here by JoinAll. They
  // still use this object, so they must end before its members go.
  std::vector<std::jthread> retired;
  {
    MutexLock lk(retired_mu_);
    retired.swap(retired_);
  }
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<PathFilter> FSWatcher::Filter() const {
  ReaderLock lk(mu_);
  return filter_;
}

// ---- Roots ----

Status FSWatcher::Watch(const std::string& root) {
  LogEntry("DEBUG", root, "Watch() called");
  WriterLock lk(mu_);
  if (roots_.contains(root)) {
    LogEntry("DEBUG", root, "Watch() already exists, returning");
    return Ok();
  }
  LogEntry("DEBUG", root, "creating the change watcher of the root");
  auto made = options_.new_dir_watcher ? options_.new_dir_watcher() : platform::NewDirWatcher();
  if (!made) {
    LogEntry("ERROR", root, fmt::format("creating the change watcher failed: {}", made.error()));
    return Fail(made.error());
  }
  std::shared_ptr<platform::DirWatcher> watcher = std::move(*made);
  LogEntry("DEBUG", root, "adding the root to its change watcher");
  if (auto s = watcher->Add(root); !s) {
    watcher->Close();
    LogEntry("ERROR", root, fmt::format("adding the root to its change watcher failed: {}", s.error()));
    return Fail(s.error());
  }
  // The root is entered only after its watch was added, so a failed call leaves nothing behind and
  // can be repeated.
  Root& r = roots_[root];
  r.watcher = std::move(watcher);
  LogEntry("DEBUG", root, "Watch() completed successfully");
  LogEntry("WATCH", root, "添加监控目录");
  if (running_) StartWorkerLocked(root, r);
  return Ok();
}

Status FSWatcher::PopulateWatchDirs(const std::string& root, const std::vector<std::string>& folders) {
  std::shared_ptr<platform::DirWatcher> watcher;
  std::shared_ptr<PathFilter> filter;
  {
    ReaderLock lk(mu_);
    auto it = roots_.find(root);
    if (it == roots_.end()) return Failf("watch root not found: {}", root);
    // The shared pointer keeps the watcher alive while folders are added without the lock, even if
    // Unwatch or Stop drops the root meanwhile.
    watcher = it->second.watcher;
    filter = filter_;
  }
  size_t count = 0;
  for (const auto& folder : folders) {
    // Only successful adds count towards the limit; ignored folders and failed adds do not use it
    // up.
    if (count >= options_.populate_limit) break;
    if (folder == root) continue;
    if (filter && filter->ShouldIgnore(folder + filter->Separator())) continue;
    auto s = watcher->Add(folder);
    if (s) {
      ++count;
    } else if (Is(s.error(), platform::ErrWatchLimit())) {
      LogEntry("ERROR", root, s.error().Text());
      break;  // every further folder would fail the same way
    }
  }
  LogEntry("POPULATE", root, fmt::format("批量挂载子目录监听 {} 个", count));
  return Ok();
}

Status FSWatcher::Unwatch(const std::string& root) {
  std::vector<std::jthread> workers;
  {
    WriterLock lk(mu_);
    auto it = roots_.find(root);
    if (it == roots_.end()) return Ok();
    // Closing the watcher ends this root's worker alone; the stop signal is shared by all roots of
    // the run and is left untouched.
    it->second.watcher->Close();
    if (it->second.worker.joinable()) workers.push_back(std::move(it->second.worker));
    roots_.erase(it);
    LogEntry("UNWATCH", root, "移除监控目录");
  }
  // Joined without mu_: a worker takes mu_ in Filter() for each change, so waiting for it under
  // the lock would deadlock.
  JoinAll(workers);
  return Ok();
}

std::vector<std::string> FSWatcher::WatchedPaths() const {
  ReaderLock lk(mu_);
  std::vector<std::string> out;
  out.reserve(roots_.size());
  for (const auto& [root, r] : roots_) out.push_back(root);
  return out;
}

// ---- Lifecycle ----

Status FSWatcher::Start(const Context&) {
  WriterLock lk(mu_);
  if (running_) return Ok();
  running_ = true;
  // Each run gets a fresh stop signal, as Stop cancelled the last one for good. It must be set
  // before the workers start, because they copy it. The caller's context is not used: watching
  // ends by Stop.
  std::tie(stop_, stop_cancel_) = WithCancel(Context::Background());
  for (auto& [root, r] : roots_) StartWorkerLocked(root, r);
  LogEntry("START", "", "监控服务已启动");
  return Ok();
}

Status FSWatcher::Stop() {
  std::vector<std::jthread> workers;
  {
    WriterLock lk(mu_);
    if (!running_) return Ok();
    running_ = false;
    if (stop_cancel_) stop_cancel_();
    for (auto& [root, r] : roots_) {
      r.watcher->Close();
      if (r.worker.joinable()) workers.push_back(std::move(r.worker));
    }
    roots_.clear();
    LogEntry("STOP", "", "监控服务已停止");
  }
  JoinAll(workers);
  return Ok();
}

void FSWatcher::JoinAll(std::vector<std::jthread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // A worker that stops its own watcher (through a callback) cannot wait for itself.
      MutexLock lk(retired_mu_);
      retired_.push_back(std::move(t));
      continue;
    }
    t.join();
  }
}

bool FSWatcher::IsRunning() const {
  ReaderLock lk(mu_);
  return running_;
}

void FSWatcher::OnEvent(WatcherEventCallback callback) {
  MutexLock lk(cb_mu_);
  callback_ = std::move(callback);
}

void FSWatcher::SetCollector(std::shared_ptr<FileCollector> collector) {
  MutexLock lk(cb_mu_);
  collector_ = std::move(collector);
}

void FSWatcher::SetFilter(std::shared_ptr<PathFilter> filter) {
  if (!filter) return;
  WriterLock lk(mu_);
  filter_ = std::move(filter);
}

std::vector<ChangeEntry> FSWatcher::GetLogs() const {
  MutexLock lk(log_mu_);
  return {log_.begin(), log_.end()};
}

// ---- Event worker ----

void FSWatcher::StartWorkerLocked(const std::string& root, Root& r) {
  // Call with mu_ held. The worker gets its own copies of the root, the watcher pointer and the
  // stop signal, so it does not depend on the map entry, which may be erased while it runs.
  if (r.worker.joinable()) return;
  r.worker = std::jthread([this, root, watcher = r.watcher, stop = stop_] { RunWorker(root, watcher, stop); });
}

void FSWatcher::RunWorker(const std::string& root, std::shared_ptr<platform::DirWatcher> watcher, Context stop) {
  while (!stop.Done()) {
    platform::DirBatch batch = watcher->Next();
    for (const Error& err : batch.errors) LogEntry("ERROR", root, err.Text());
    for (const platform::DirReport& r : batch.reports) {
      if (stop.Done()) break;
      HandleReport(root, *watcher, r, stop);
    }
    // Tested after the reports, so those that arrive with the closing batch are still handled
    // unless the run was stopped.
    if (batch.closed) break;
  }
}

void FSWatcher::HandleReport(const std::string& root, platform::DirWatcher& watcher,
                             const platform::DirReport& report, const Context& stop) {
  if ((report.ops & platform::kDirOpCreate) && IsFolderNow(report.path)) {
    // The watch comes before the scan: a file created in between is then seen by one or both. The
    // other order would leave a gap. A double report is harmless, as the collector keeps one
    // change per path in a batch.
    RegisterNewFolder(root, watcher, report.path, stop);
    LogEntry("CREATE_DIR", report.path, "新目录已添加监控");
    ScanNewFolder(report.path, report.moved_from, stop);
    ScheduleBackfill(report.path, stop);
  }
  HandleChange(report.path, report.ops);
}

void FSWatcher::RegisterNewFolder(const std::string& root, platform::DirWatcher& watcher, const std::string& folder,
                                  const Context& stop) {
  const auto filter = Filter();
  size_t count = 0;
  WalkTree(folder, [&](const std::string& path, EntryKind kind) {
    if (kind != EntryKind::kFolder) return WalkAction::kContinue;
    // The new folder itself counts: with a limit of 3, it and two folders below it are watched.
    if (stop.Done() || count >= options_.new_folder_limit) return WalkAction::kStop;
    if (path != folder && ((filter && filter->ShouldIgnore(path + filter->Separator())) || IsHomeAppDataFolder(path)))
      return WalkAction::kSkipDir;
    auto s = watcher.Add(path);
    if (s) {
      ++count;
    } else if (Is(s.error(), platform::ErrWatchLimit())) {
      LogEntry("ERROR", root, s.error().Text());
      return WalkAction::kStop;
    }
    // A folder that could not be added for another reason is passed over, and the walk still goes
    // on below it.
    return WalkAction::kContinue;
  });
}

// Files that were in the folder before its watch existed have sent no report: report them now. For a
// folder moved inside the root, each file's old path is reported as renamed too, so that the records
// under the old path become tombstones.
void FSWatcher::ScanNewFolder(const std::string& folder, const std::string& moved_from, const Context& stop) {
  size_t count = 0;
  WalkTree(folder, [&](const std::string& path, EntryKind kind) {
    if (kind == EntryKind::kFolder && path != folder && IsHomeAppDataFolder(path)) return WalkAction::kSkipDir;
    if (kind != EntryKind::kFile) return WalkAction::kContinue;
    if (stop.Done() || count >= options_.backfill_limit) return WalkAction::kStop;
    // Counted before the filter is asked, so ignored files use up the limit too.
    ++count;
    // With "C:\old" moved to "C:\new", the file "C:\new\a.txt" leaves the rest "\a.txt" and is
    // reported as renamed from "C:\old\a.txt".
    if (!moved_from.empty()) HandleChange(moved_from + path.substr(folder.size()), platform::kDirOpRename);
    HandleChange(path, platform::kDirOpCreate);
    return WalkAction::kContinue;
  });
}

// ---- Back-fill ----

void FSWatcher::ScheduleBackfill(const std::string& folder, const Context& stop) {
  MutexLock lk(bf_mu_);
  if (bf_queue_.size() >= kBackfillQueueLimit) return;
  // The due time is taken under the lock, which keeps the queue sorted. The job carries the stop
  // signal of its own run, so a later Start does not revive it.
  bf_queue_.push_back(Backfill{folder, clock_.Monotonic() + options_.backfill_delay, stop});
  if (!bf_thread_.joinable()) bf_thread_ = std::jthread([this](std::stop_token st) { RunBackfills(st); });
  bf_cv_.notify_all();
}

void FSWatcher::RunBackfills(std::stop_token st) {
  while (true) {
    Backfill job;
    {
      MutexLock lk(bf_mu_);
      const bool queued = bf_cv_.wait(lk.native(), st, [&] {
        bf_mu_.AssertHeld();  // wait runs the test with the lock taken back
        return !bf_queue_.empty();
      });
      // False only when a stop was requested and the queue is empty; jobs still queued are taken
      // out first.
      if (!queued) return;
      job = std::move(bf_queue_.front());
      bf_queue_.pop_front();
    }
    // Jobs are queued in order of their due times, so waiting for the first is waiting for each.
    const Duration left = job.due - clock_.Monotonic();
    // With a delay of 5 s, folders queued at 0 s and 1 s are due at 5 s and 6 s. If the first walk
    // lasts until 8 s, `left` is -2 s and the second starts at once.
    if (left > Duration::zero() && !SleepFor(job.stop, clock_, left)) continue;
    if (job.stop.Done()) continue;
    size_t count = 0;
    WalkTree(job.folder, [&](const std::string& path, EntryKind kind) {
      if (kind == EntryKind::kFolder && path != job.folder && IsHomeAppDataFolder(path)) return WalkAction::kSkipDir;
      if (kind != EntryKind::kFile) return WalkAction::kContinue;
      if (job.stop.Done() || count >= options_.backfill_limit) return WalkAction::kStop;
      ++count;
      HandleChange(path, platform::kDirOpCreate);
      return WalkAction::kContinue;
    });
    if (count > 0) LogEntry("BACKFILL", job.folder, fmt::format("新目录既有文件补推 {} 个", count));
  }
}

// ---- Changes and the change log ----

void FSWatcher::HandleChange(const std::string& path, uint32_t ops) {
  if (auto filter = Filter(); filter && filter->ShouldIgnore(path)) {
    CountFiltered(path);
    return;
  }
  const char* kind;
  const char* message;
  // The first matching bit wins. A report with both create and remove becomes "created", which
  // still ends well: the writer stores a tombstone when the path is gone.
  if (ops & platform::kDirOpCreate) {
    kind = kEventCreated;
    message = "文件已创建";
  } else if (ops & platform::kDirOpWrite) {
    kind = kEventModified;
    message = "文件已修改";
  } else if (ops & platform::kDirOpRemove) {
    kind = kEventDeleted;
    message = "文件已删除";
  } else if (ops & platform::kDirOpRename) {
    kind = kEventRenamed;
    message = "文件已重命名";
  } else {
    return;  // an attribute change alone
  }
  LogEntry(kind, path, message);
  std::shared_ptr<FileCollector> collector;
  {
    MutexLock lk(cb_mu_);
    collector = collector_;
  }
  if (collector) collector->OnFileChange(ChangeEvent{kind, path, clock_.Now()});
}

void FSWatcher::CountFiltered(const std::string& path) {
  int64_t count = 0;
  {
    MutexLock lk(log_mu_);
    ++filtered_count_;
    const MonoTime now = clock_.Monotonic();
    // The first filtered change is summarised at once. With an interval of 10 s, one at 0 s logs
    // 1; five more before 10 s are only counted, and the next at 12 s logs 6. The folder logged is
    // that of the change which triggered the summary.
    if (last_summary_ && now - *last_summary_ < options_.filtered_summary_interval) return;
    last_summary_ = now;
    count = filtered_count_;
    filtered_count_ = 0;
  }
  LogEntry("FILTERED", paths::Dir(path), fmt::format("已过滤 {} 条无关文件变更（缓存/黑名单/自定义规则）", count));
}

void FSWatcher::LogEntry(std::string event, std::string path, std::string message) {
  ChangeEntry entry{format::FormatLocal(clock_.Now(), "%H:%M:%S"), std::move(event), std::move(path),
                    std::move(message)};
  WatcherEventCallback callback;
  {
    MutexLock lk(log_mu_);
    log_.push_back(entry);
    while (log_.size() > options_.log_capacity) log_.pop_front();
    {
      // cb_mu_ is taken inside log_mu_ here, so code holding cb_mu_ must not take log_mu_.
      MutexLock clk(cb_mu_);
      callback = callback_;
    }
    if (!callback) return;
    const MonoTime now = clock_.Monotonic();
    // Entries inside the interval stay in the log but are not sent later. With 100 ms, entries at
    // 0, 40 and 120 ms send the first and the third.
    if (last_sent_ && now - *last_sent_ < options_.callback_interval) return;
    last_sent_ = now;
  }
  // Called after log_mu_ and cb_mu_ are released, so the callback can itself call GetLogs or
  // OnEvent.
  callback("watcher:change", entry);
}

}  // namespace pelora::indexing
