// The journal of NavStore and its saver thread: UpsertSite and UpdateSite answer once their records
// and one journal line are on the disk, and "cache.json" is rewritten behind them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "foundation/config/file_io.h"
#include "runtime/text.h"
#include "tool_runtime/nav/nav_files.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime::nav {
namespace {

std::string linkKey(int64_t id) { return fmt::format("link:{}", id); }

// A bookmark added by hand waits for its records and its journal line, two small appends forced to the
// disk side by side; the file of up to 20,000 sites is encoded, written and synced behind the answer,
// and changes made meanwhile go into one rewrite.
constexpr auto kSaveDelay = std::chrono::milliseconds(50);

Status appendSynced(const std::string& path, std::string_view data, bool* created) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  int wfd = fd;
  if (fd < 0 && errno == ENOENT) {
    wfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    *created = wfd >= 0;
  }
  if (wfd < 0) return Fail(FileError("open", path, errno));
  return WriteAllSyncAndClose(wfd, path, data);
}

// A new file's name lasts across a power loss only once its folder is synced.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status NavStore::appendJournalLocked(const NavJournalEntry& e) {
  std::string line = EncodeJournalLine(e);
  line += '\n';
  bool created = false;
  TRY(appendSynced(journal_path_, line, &created));
  if (created) syncFolder(folder_);
  journal_seq_ = e.seq;
  return Ok();
}

Status NavStore::persistSiteLocked(const NavSite& s) {
  if (bulk_ > 0) return Ok();
  const std::string k = linkKey(s.ID);
  const NavJournalEntry e{state_.outbox_seq, state_.site_seq, s, state_.revs[k], state_.created_at[k], state_.updated_at[k]};
  std::future<Status> appended = startAppendLocked();
  const Status j = appendJournalLocked(e);
  const Status out = appended.valid() ? appended.get() : Ok();
  bool saver = j && out;
  if (saver && !saver_.joinable()) {
    try {
      saver_ = std::thread([this] { saverLoop(); });
    } catch (const std::system_error&) {
      saver = false;  // no thread to spare: the file is written here
    }
  }
  if (!saver) {
    // The records or the journal line did not reach the disk: the whole file is written now, as it is
    // without a journal, and the records stay pending when their append failed.
    Status w = writeCacheLocked();
    finishAppendLocked(out);
    if (!out) return out;
    return w;
  }
  finishAppendLocked(out);
  journaled_gen_ = change_gen_;
  noteSiteForSaverLocked(s.ID);
  {
    pelora::MutexLock lk(saver_mu_);
    saver_due_ = true;
  }
  saver_cv_.notify_all();
  return Ok();
}

void NavStore::markPlacedLocked(uint64_t gen, int64_t seq) {
  placed_gen_ = std::max(placed_gen_, gen);
  if (journal_seq_ == 0 || journal_seq_ > seq) return;  // the journal holds a newer change
  // Emptied, not removed: a line that outlives a crash is older than the file and is passed over.
  if (::truncate(journal_path_.c_str(), 0) == 0 || errno == ENOENT) journal_seq_ = 0;
}

void NavStore::replayJournalLocked() {
  auto data = foundation::ReadWholeFile(journal_path_);
  if (!data || data->empty()) return;
  bool applied = false;
  int64_t top = 0;
  for (std::string_view line : text::Split(*data, "\n")) {
    NavJournalEntry e;
    if (!DecodeJournalLine(line, &e)) continue;  // a line cut short by a crash among them
    top = std::max(top, e.seq);
    if (e.seq <= state_.outbox_seq) continue;
    auto it = std::find_if(state_.sites.rbegin(), state_.sites.rend(), [&](const NavSite& x) { return x.ID == e.site.ID; });
    if (it != state_.sites.rend()) *it = e.site;  // the site UpsertSite finds for an id: the last
    else state_.sites.push_back(e.site);
    state_.site_seq = std::max({state_.site_seq, e.site_seq, e.site.ID});
    state_.outbox_seq = e.seq;
    const std::string k = linkKey(e.site.ID);
    state_.revs[k] = e.rev;
    state_.created_at[k] = e.created_at;
    state_.updated_at[k] = e.updated_at;
    applied = true;
  }
  journal_seq_ = std::max<int64_t>(top, 1);  // a journal of torn lines only is emptied below as well
  index_dirty_ = true;
  if (!applied) {
    markPlacedLocked(placed_gen_, std::numeric_limits<int64_t>::max());
    return;
  }
  if (Status w = writeCacheLocked(); !w) {
    warn(fmt::format("[Dovrin] nav cache write after the journal failed: {}", w.error()));
    // Kept for the next opening; a torn last line must not swallow the next one appended.
    if (data->back() != '\n') {
      bool created = false;
      (void)appendSynced(journal_path_, "\n", &created);
    }
  }
}

void NavStore::WaitSaved() {
  uint64_t target = 0;
  {
    pelora::ReaderLock lock(mu_);
    if (placed_gen_ >= journaled_gen_) return;
    target = journaled_gen_;
  }
  pelora::MutexLock lk(saver_mu_);
  saver_hurry_ = true;
  saver_cv_.notify_all();
  while (saver_done_gen_ < target) saver_cv_.wait(lk.native());
}

void NavStore::saverLoop() {
  for (;;) {
    {
      pelora::MutexLock lk(saver_mu_);
      while (!saver_due_ && !saver_stop_) saver_cv_.wait(lk.native());
      if (!saver_due_) return;
      const auto until = std::chrono::steady_clock::now() + kSaveDelay;
      while (!saver_stop_ && !saver_hurry_) {
        if (saver_cv_.wait_until(lk.native(), until) == std::cv_status::timeout) break;
      }
      saver_due_ = false;
      saver_hurry_ = false;
    }
    saveOnce();
  }
}

void NavStore::noteSiteForSaverLocked(int64_t id) {
  // Only a chain of such changes, one ChangeLock each, with nothing between them, is followed.
  if (saver_copy_valid_ && tracked_gen_ + 1 == change_gen_) {
    tracked_gen_ = change_gen_;
    saver_dirty_.push_back(id);
  } else {
    saver_copy_valid_ = false;
  }
}

void NavStore::copyForSaverLocked() {
  // A whole copy of 20,000 sites and their record maps costs 12-25 ms, all of it under the lock that
  // every UpsertSite waits for. When only journaled site changes were made since the last copy, the
  // copy takes those sites and their record map entries alone.
  bool delta = saver_copy_valid_ && tracked_gen_ == change_gen_;
  auto lastWithId = [](std::vector<NavSite>& v, int64_t id) {
    auto it = std::find_if(v.rbegin(), v.rend(), [&](const NavSite& x) { return x.ID == id; });
    return it == v.rend() ? nullptr : &*it;
  };
  for (size_t i = 0; delta && i < saver_dirty_.size(); ++i) {
    const int64_t id = saver_dirty_[i];
    const NavSite* now = lastWithId(state_.sites, id);
    if (!now) {
      delta = false;
      break;
    }
    if (NavSite* had = lastWithId(saver_state_.sites, id)) *had = *now;
    else saver_state_.sites.push_back(*now);
    const std::string k = linkKey(id);
    auto copyEntry = [&](auto& to, const auto& from) {
      if (auto it = from.find(k); it != from.end()) to[k] = it->second;
      else to.erase(k);
    };
    copyEntry(saver_state_.revs, state_.revs);
    copyEntry(saver_state_.created_at, state_.created_at);
    copyEntry(saver_state_.updated_at, state_.updated_at);
  }
  // A cheap check that the copy kept step: the same number of everything.
  delta = delta && saver_state_.sites.size() == state_.sites.size() && saver_state_.revs.size() == state_.revs.size() &&
          saver_state_.created_at.size() == state_.created_at.size() &&
          saver_state_.updated_at.size() == state_.updated_at.size();
  if (delta) {
    saver_state_.version = state_.version;
    saver_state_.category_seq = state_.category_seq;
    saver_state_.site_seq = state_.site_seq;
    saver_state_.outbox_seq = state_.outbox_seq;
    saver_state_.remote_max_site_id = state_.remote_max_site_id;
    saver_state_.remote_max_category_id = state_.remote_max_category_id;
    saver_state_.saved_at = state_.saved_at;
  } else {
    saver_state_ = state_;
  }
  saver_dirty_.clear();
  saver_copy_valid_ = true;
  tracked_gen_ = change_gen_;
}

void NavStore::saveOnce() {
  uint64_t target = 0, gen = 0;
  int64_t seq = 0;
  {
    pelora::WriterLock lock(mu_);
    target = journaled_gen_;
    if (placed_gen_ < target) {
      // The encoding runs without the lock, on the saver's own copy and encoder.
      state_.version = 1;
      state_.saved_at = now();
      copyForSaverLocked();
      gen = change_gen_;
      seq = state_.outbox_seq;
    }
  }
  if (gen != 0) {
    const std::string next = cache_path_ + ".new";
    Status st = WriteFileSynced(next, saver_encoder_.Encode(saver_state_));
    pelora::WriterLock lock(mu_);
    if (st && placed_gen_ < gen) {
      st = placeFileLocked(next);
      if (st) markPlacedLocked(gen, seq);
    }
    // A failed write leaves the changes in the journal; the next change or opening writes again.
    if (!st) warn(fmt::format("[Dovrin] nav cache write failed: {}", st.error()));
  }
  {
    pelora::MutexLock lk(saver_mu_);
    saver_done_gen_ = std::max(saver_done_gen_, target);
  }
  saver_cv_.notify_all();
}

}  // namespace pelora::tool_runtime::nav
