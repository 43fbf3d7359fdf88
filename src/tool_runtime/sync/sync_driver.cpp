/*
 * Takes each source through bootstrap, push and pull, either on the caller's thread through
 * RunOnce or on a background thread that sleeps until it is woken. Pending lines flow from the
 * source into batches, and the answers flow back as revisions, removed lines and acknowledged
 * keys. The mutex guards the wake flag, back-off, counters and unacknowledged keys; it is not held
 * during RPC calls or store work, because a store's change hook calls Notify while the store's own
 * lock is held.
 */
#include "tool_runtime/sync/sync_driver.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime::sync {

bool IsRateLimited(const Error& err) {
  if (auto coded = FindKind(err, "coded"); coded && coded->Code() == 20703) return true;
  // The text is tested too, so an error that carries no such code is still recognised.
  return err.Text().find("写入频率超过") != std::string::npos;
}

// Takes what stands between the quotes after the first mark: a text with local_id "n7" in it gives
// n7. A missing mark or closing quote gives nullopt, which pushAll treats as a failure of the
// whole batch.
std::optional<std::string> RefusedLocalId(const Error& err) {
  static constexpr std::string_view kMark = "local_id \"";
  const std::string& t = err.Text();
  const auto at = t.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + kMark.size();
  const auto end = t.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return t.substr(start, end - start);
}

SyncDriver::SyncDriver(PluginDataClient& client, std::vector<SyncSource*> sources, SyncDriverOptions options)
    : client_(client), sources_(std::move(sources)), opts_(std::move(options)),
      clock_(opts_.clock ? opts_.clock : &RealClock()) {
  // A batch size of 0 would leave pushAll's index standing still, so values below 1 fall back to
  // the defaults.
  if (opts_.batch_size < 1) opts_.batch_size = 100;
  if (opts_.pull_limit < 1) opts_.pull_limit = 200;
}

SyncDriver::~SyncDriver() { Stop(); }

void SyncDriver::warn(const std::string& msg) const {
  if (opts_.logger) opts_.logger->Warn(msg);
}

SyncStats SyncDriver::Stats() const {
  MutexLock lock(mu_);
  return stats_;
}

bool SyncDriver::WaitForRuns(int64_t n, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (stats_.runs < n) {
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return stats_.runs >= n;
  }
  return true;
}

Status SyncDriver::RunOnce() {
  std::optional<Error> first;
  for (SyncSource* src : sources_) {
    if (auto st = runSource(*src); !st && !first) first = st.error();
    src->RunFinished();
  }
  {
    MutexLock lock(mu_);
    ++stats_.runs;
  }
  cv_.notify_all();
  if (first) return Fail(*first);
  return Ok();
}

Status SyncDriver::runSource(SyncSource& src) {
  if (auto n = src.Bootstrap(); !n) {
    return Fail(Wrap(n.error(), fmt::format("bootstrap {}", src.Entity())));
  }
  // Sends keys left from an earlier failed ack; with nothing pending, pushAll returns without
  // reaching settle and they would stay queued.
  flushAcks(src);
  TRY(pushAll(src));
  return pullAll(src);
}

// Takes this entity's keys out under the lock, sends them unlocked, and puts them back on failure
// so that a later call retries them.
void SyncDriver::flushAcks(SyncSource& src) {
  std::vector<std::string> keys;
  {
    MutexLock lock(mu_);
    for (auto it = unacked_.begin(); it != unacked_.end();) {
      if (it->first == src.Entity()) {
        keys.push_back(it->second);
        it = unacked_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (keys.empty()) return;
  if (auto r = client_.AckPluginData(opts_.plugin_id, src.Entity(), keys, ""); !r) {
    MutexLock lock(mu_);
    for (auto& k : keys) unacked_.emplace_back(src.Entity(), std::move(k));
  }
}

Status SyncDriver::pushAll(SyncSource& src) {
  const std::string entity = src.Entity();
  for (;;) {
    auto pending = TRY(src.Pending());
    if (pending.empty()) return Ok();
    // The latest line of each local id, in the order the ids first appear; every line id of an id.
    std::vector<std::string> order;
    std::map<std::string, PendingChange> latest;
    std::map<std::string, std::vector<int64_t>> line_ids;
    for (auto& c : pending) {
      if (!latest.contains(c.local_id)) order.push_back(c.local_id);
      line_ids[c.local_id].push_back(c.outbox_id);
      latest[c.local_id] = c;
    }
    // What the service took: its revisions are recorded and the lines go once per pass over the
    // snapshot (a commit and an outbox rewrite per batch would cost more than the pushes), then the
    // keys are acked. A crash in between pushes the same batches again under the same keys, which
    // replays their first results.
    std::vector<int64_t> done_lines;
    std::vector<std::string> keys;
    std::map<std::string, int64_t> server_revs;
    auto settle = [&]() -> Status {
      src.ApplyServerRevs(server_revs);
      server_revs.clear();
      TRY(src.RemoveOutboxEntries(done_lines));
      done_lines.clear();
      {
        MutexLock lock(mu_);
        for (auto& k : keys) unacked_.emplace_back(entity, std::move(k));
      }
      keys.clear();
      flushAcks(src);
      return Ok();
    };
    bool reread = false;
    // 250 ids with a batch size of 100 give the ranges 0 to 100, 100 to 200 and 200 to 250, each
    // end exclusive.
    for (size_t at = 0; at < order.size() && !reread; at += static_cast<size_t>(opts_.batch_size)) {
      const size_t end = std::min(order.size(), at + static_cast<size_t>(opts_.batch_size));
      std::vector<PendingChange> batch;
      batch.reserve(end - at);
      for (size_t i = at; i < end; ++i) batch.push_back(latest[order[i]]);
      auto records = TRY(src.Records(batch));
      std::set<std::string> with_record;
      for (const auto& r : records) with_record.insert(r.local_id);
      for (size_t i = at; i < end; ++i) {
        // Nothing left to push for this id (its row went without a delete line): its lines go.
        if (!with_record.contains(order[i])) {
          done_lines.insert(done_lines.end(), line_ids[order[i]].begin(), line_ids[order[i]].end());
        }
      }
      if (records.empty()) continue;
      std::string pairs;
      // Records a at revision 3 and b at revision 7 hash the lines a:3 and b:7, so an unchanged
      // batch gets the same key again and a new revision gets another.
      for (const auto& r : records) pairs += fmt::format("{}:{}\n", r.local_id, r.rev);
      const std::string key = entity + ":" + Sha256Hex(pairs);
      auto res = client_.PushPluginData(opts_.plugin_id, entity, key, records);
      if (!res) {
        auto refused = RefusedLocalId(res.error());
        // Setting aside an id that was not in this batch would not change the batch, and the next
        // pass would push it again as it was. Batches accepted before the failure are still
        // settled.
        if (IsRateLimited(res.error()) || !refused || !with_record.contains(*refused)) {
          TRY(settle());
          return Fail(Wrap(res.error(), fmt::format("push {}", entity)));
        }
        warn(fmt::format("[Dovrin] sync set aside a record the data service refused: entity={} local_id={}", entity,
                         *refused));
        TRY(settle());
        TRY(src.SetAside({*refused}));
        MutexLock lock(mu_);
        ++stats_.set_aside;
        // The snapshot still holds the dropped lines, so the pass ends here and the rest is built
        // from a fresh Pending().
        reread = true;
        continue;
      }
      for (const auto& [id, rev] : res->server_rev) server_revs[id] = rev;
      if (res->conflicts > 0) {
        std::vector<std::string> ids;
        for (const auto& c : res->conflict_detail) ids.push_back(c.local_id);
        warn(fmt::format("[Dovrin] sync conflicts kept the service's copy: entity={} local_ids=[{}]", entity,
                         fmt::join(ids, " ")));
      }
      for (const auto& r : records) {
        done_lines.insert(done_lines.end(), line_ids[r.local_id].begin(), line_ids[r.local_id].end());
      }
      keys.push_back(key);
      MutexLock lock(mu_);
      stats_.pushed += static_cast<int64_t>(records.size());
    }
    TRY(settle());
  }
}

Status SyncDriver::pullAll(SyncSource& src) {
  const std::string entity = src.Entity();
  for (;;) {
    // Read again for each page, since ApplyRemote saves the new one; a pull cut short goes on from
    // the last page applied.
    const std::string cursor = src.PullCursor();
    auto page = client_.PullPluginData(opts_.plugin_id, entity, cursor, opts_.pull_limit);
    if (!page) return Fail(Wrap(page.error(), fmt::format("pull {}", entity)));
    const int64_t n = TRY(src.ApplyRemote(page->records, page->next_cursor));
    {
      MutexLock lock(mu_);
      stats_.pulled += n;
    }
    // A page that does not move the cursor ends the pull, so a confused peer cannot loop us.
    if (!page->has_more || page->next_cursor.empty() || page->next_cursor == cursor) return Ok();
  }
}

void SyncDriver::Start() {
  MutexLock lock(mu_);
  if (thread_.joinable()) return;
  wake_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void SyncDriver::Notify() {
  {
    MutexLock lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void SyncDriver::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void SyncDriver::loop(std::stop_token stop) {
  TimerHandle timer;
  while (!stop.stop_requested()) {
    {
      MutexLock lock(mu_);
      while (!stop.stop_requested() && !(wake_ && clock_->Monotonic() >= not_before_)) cv_.wait(lock.native());
      if (stop.stop_requested()) break;
      // Cleared before the run, so a change notified during it sets the flag again and gets a run
      // of its own; clearing it afterwards would lose that change until the timer.
      wake_ = false;
    }
    timer.Stop();
    Status st = RunOnce();
    Duration next = opts_.interval;
    {
      MutexLock lock(mu_);
      if (!st && IsRateLimited(st.error())) {
        // By default the waits go 2 s, 4 s, 8 s and on to 256 s, then stay at 300 s; a run that
        // does not report a rate limit resets them.
        backoff_ = backoff_.count() == 0 ? opts_.backoff_min : std::min(backoff_ * 2, opts_.backoff_max);
        not_before_ = clock_->Monotonic() + backoff_;
        next = backoff_;
      } else {
        backoff_ = Duration{0};
      }
    }
    if (!st) warn(fmt::format("[Dovrin] sync run failed: {}", st.error()));
    // Armed after not_before_ is set, so the back-off has passed by the time this timer wakes the
    // loop.
    timer = clock_->AfterFunc(next, [this] { Notify(); });
  }
  timer.Stop();
}

}  // namespace pelora::tool_runtime::sync
