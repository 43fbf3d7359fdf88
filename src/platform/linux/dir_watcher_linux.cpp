// The change watcher on inotify: one inotify instance per watcher, one watch per folder.
//
// inotify names a folder by its watch descriptor, not by its path, so the path of every watch is kept
// here and rewritten when a watched folder moves: the kernel reports the move as IN_MOVED_FROM and
// IN_MOVED_TO with one cookie, and the folder and everything below it are re-keyed to the new path.
// A folder moved away without a matching IN_MOVED_TO has left the watched folders; its watches (and
// those below it) are removed, since their paths no longer mean anything.
#include "platform/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/mutex.h"

namespace pelora::platform {

const Error& ErrWatchLimit() {
  static const Error err = Error::New(
      "no room for another folder watch: the system's limit fs.inotify.max_user_watches is reached");
  return err;
}

const Error& ErrEventsLost() {
  static const Error err =
      Error::New("change reports were lost: the system's event queue overflowed (fs.inotify.max_queued_events)");
  return err;
}

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long a folder's IN_MOVED_FROM waits for its IN_MOVED_TO when the two were split across reads.
constexpr int kMovePairWaitMs = 10;

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// "a/b/" -> "a/b"; "/" stays.
std::string TrimTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string JoinName(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool IsSameOrBelow(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  if (path.size() == dir.size()) return true;
  return dir == "/" || path[dir.size()] == '/';
}

class InotifyDirWatcher final : public DirWatcher {
 public:
  InotifyDirWatcher(int ifd, int efd) : ifd_(ifd), efd_(efd) {}

  ~InotifyDirWatcher() override {
    ::close(ifd_);
    ::close(efd_);
  }

  Status Add(const std::string& dir_in) override {
    const std::string dir = TrimTrailingSlash(dir_in);
    MutexLock lk(mu_);
    if (closed_.load()) return Failf("watch {}: the watcher is closed", dir);
    const int wd = ::inotify_add_watch(ifd_, dir.c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) return Fail(Wrap(ErrWatchLimit(), "watch " + dir));
      return Failf("watch {}: {}", dir, ErrnoText(err));
    }
    // The same folder reached under another path (it moved, or the caller re-adds it) keeps its one
    // watch; the newest path wins.
    if (auto it = wd_path_.find(wd); it != wd_path_.end() && it->second != dir) path_wd_.erase(it->second);
    wd_path_[wd] = dir;
    path_wd_[dir] = wd;
    return Ok();
  }

  Status Remove(const std::string& dir_in) override {
    const std::string dir = TrimTrailingSlash(dir_in);
    MutexLock lk(mu_);
    auto it = path_wd_.find(dir);
    if (it == path_wd_.end()) return Ok();
    ::inotify_rm_watch(ifd_, it->second);
    wd_path_.erase(it->second);
    path_wd_.erase(it);
    return Ok();
  }

  DirBatch Next() override {
    DirBatch batch;
    while (true) {
      if (closed_.load()) {
        batch.closed = true;
        return batch;
      }
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        batch.errors.push_back(Errorf("wait for changes: {}", ErrnoText(errno)));
        return batch;
      }
      if (closed_.load() || (fds[1].revents & POLLIN)) {
        batch.closed = true;
        return batch;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      ReadAvailable(batch);
      // A folder's move arrives as two events; when the second has not been read yet, give the
      // kernel a moment before deciding that the folder left the watched tree.
      while (!pending_moves_.empty()) {
        pollfd more{ifd_, POLLIN, 0};
        if (::poll(&more, 1, kMovePairWaitMs) <= 0 || !(more.revents & POLLIN)) break;
        ReadAvailable(batch);
      }
      DropUnpairedMoves();
      if (!batch.reports.empty() || !batch.errors.empty()) return batch;
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    const uint64_t one = 1;
    ssize_t w = ::write(efd_, &one, sizeof one);
    (void)w;
  }

  size_t WatchCount() const override {
    MutexLock lk(mu_);
    return wd_path_.size();
  }

 private:
  // Reads what the kernel has queued (without blocking) and turns it into reports.
  void ReadAvailable(DirBatch& batch) {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      const ssize_t len = ::read(ifd_, buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          batch.errors.push_back(Errorf("read changes: {}", ErrnoText(errno)));
        }
        return;
      }
      if (len == 0) return;
      MutexLock lk(mu_);
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        Translate(*ev, batch);
      }
      if (static_cast<size_t>(len) < sizeof buf / 2) return;
    }
  }

  // One kernel event; mu_ is held.
  void Translate(const inotify_event& ev, DirBatch& batch) REQUIRES(mu_) {
    if (ev.mask & IN_Q_OVERFLOW) {
      batch.errors.push_back(ErrEventsLost());
      return;
    }
    auto it = wd_path_.find(ev.wd);
    if (it == wd_path_.end()) return;
    if (ev.mask & IN_IGNORED) {  // the folder is gone, or its watch was removed
      path_wd_.erase(it->second);
      wd_path_.erase(it);
      return;
    }
    const std::string_view name = ev.len ? std::string_view(ev.name, ::strnlen(ev.name, ev.len)) : std::string_view();
    if (name.empty()) return;  // events about the watched folder itself come from its parent too

    DirReport r;
    r.path = JoinName(it->second, name);
    r.is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) r.ops |= kDirOpCreate;
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) r.ops |= kDirOpWrite;
    if (ev.mask & IN_DELETE) r.ops |= kDirOpRemove;
    if (ev.mask & IN_MOVED_FROM) r.ops |= kDirOpRename;
    if (ev.mask & IN_ATTRIB) r.ops |= kDirOpChmod;
    if (r.ops == 0) return;

    if (r.is_dir && (ev.mask & IN_MOVED_FROM)) {
      pending_moves_.emplace(ev.cookie, r.path);
    } else if (r.is_dir && (ev.mask & IN_MOVED_TO)) {
      if (auto pm = pending_moves_.find(ev.cookie); pm != pending_moves_.end()) {
        r.moved_from = pm->second;
        Rekey(pm->second, r.path);
        pending_moves_.erase(pm);
      }
    }

    // An editor's or a copy's many writes to one file in a row are one report.
    if (r.ops == kDirOpWrite && !batch.reports.empty()) {
      const DirReport& last = batch.reports.back();
      if (last.ops == kDirOpWrite && last.path == r.path) return;
    }
    batch.reports.push_back(std::move(r));
  }

  // The folder `from` now lives at `to`: every watch at or below it takes the new path. mu_ is held.
  void Rekey(const std::string& from, const std::string& to) REQUIRES(mu_) {
    std::vector<std::pair<int, std::string>> moved;
    for (const auto& [wd, path] : wd_path_) {
      if (IsSameOrBelow(path, from)) moved.emplace_back(wd, to + path.substr(from.size()));
    }
    for (auto& [wd, path] : moved) {
      path_wd_.erase(wd_path_[wd]);
      wd_path_[wd] = path;
      path_wd_[path] = wd;
    }
  }

  // Folders moved out of the watched tree: their watches would report under paths that are no
  // longer theirs, so they go.
  void DropUnpairedMoves() {
    if (pending_moves_.empty()) return;
    MutexLock lk(mu_);
    for (const auto& [cookie, from] : pending_moves_) {
      std::vector<int> gone;
      for (const auto& [wd, path] : wd_path_) {
        if (IsSameOrBelow(path, from)) gone.push_back(wd);
      }
      for (int wd : gone) {
        ::inotify_rm_watch(ifd_, wd);
        path_wd_.erase(wd_path_[wd]);
        wd_path_.erase(wd);
      }
    }
    pending_moves_.clear();
  }

  const int ifd_;
  const int efd_;
  std::atomic<bool> closed_{false};
  mutable Mutex mu_;
  std::unordered_map<int, std::string> wd_path_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> path_wd_ GUARDED_BY(mu_);
  // Folders reported as moved away whose new place has not been read yet, by cookie. Next's thread only.
  std::unordered_map<uint32_t, std::string> pending_moves_;
};

}  // namespace

Result<std::shared_ptr<DirWatcher>> NewDirWatcher() {
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Failf("create change watcher: {}", ErrnoText(errno));
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    const int err = errno;
    ::close(ifd);
    return Failf("create change watcher: {}", ErrnoText(err));
  }
  return std::make_shared<InotifyDirWatcher>(ifd, efd);
}

}  // namespace pelora::platform
