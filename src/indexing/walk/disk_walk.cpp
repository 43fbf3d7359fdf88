#include "indexing/walk/disk_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/paths.h"

namespace pelora::indexing {
namespace {

struct DirEnt {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// One open folder on the walk's stack.
struct Frame {
  DIR* dir = nullptr;  // kept open for the relative opens and reads of its entries
  std::string path;
  std::vector<DirEnt> entries;
  size_t next = 0;
};

int64_t mtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Reads every entry of an open folder, sorted by name. A listing that fails part-way keeps what it
// read.
std::vector<DirEnt> listEntries(DIR* dir) {
  std::vector<DirEnt> out;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) break;  // end, or a failure part-way
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.push_back(DirEnt{n, d->d_type});
  }
  std::sort(out.begin(), out.end(), [](const DirEnt& a, const DirEnt& b) { return a.name < b.name; });
  return out;
}

std::string joinChild(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

class Walk {
 public:
  Walk(std::string root, WalkHooks& hooks) : root_(std::move(root)), hooks_(hooks) {}

  ~Walk() {
    for (auto& f : stack_)
      if (f.dir != nullptr) closedir(f.dir);
  }

  Status Run() {
    auto go = TRY(hooks_.BeforeEntry());
    if (go == WalkHooks::Go::kSkipRestOfFolder) return Ok();

    // The root itself is taken as it resolves: a root chosen through a link walks the folder it
    // names, and nothing outside that folder.
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
      // The walk ends here whatever the hook answers.
      (void)hooks_.OnUnreadable();
      return Ok();
    }
    if (!S_ISDIR(st.st_mode)) {
      const std::string name = paths::Base(root_);
      FileEntry file(AT_FDCWD, root_, name, root_);
      return hooks_.VisitFile(file);
    }
    const std::string name = paths::Base(root_);
    if (!hooks_.EnterFolder(root_, name, ".", true)) return Ok();
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // The walk ends here whatever the hook answers: the root cannot be opened.
      (void)hooks_.OnUnreadable();
      return Ok();
    }
    struct stat rst {};
    if (::fstat(fd, &rst) != 0) {
      ::close(fd);
      // The walk ends here whatever the hook answers: the root cannot be read.
      (void)hooks_.OnUnreadable();
      return Ok();
    }
    root_dev_ = rst.st_dev;
    if (!push(fd, root_)) return Ok();
    return loop();
  }

 private:
  bool push(int fd, std::string path) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      // This folder ends here whatever the hook answers.
      (void)hooks_.OnUnreadable();
      return false;
    }
    Frame f;
    f.dir = dir;
    f.path = std::move(path);
    f.entries = listEntries(dir);
    stack_.push_back(std::move(f));
    return true;
  }

  void pop() {
    closedir(stack_.back().dir);
    stack_.pop_back();
  }

  Status loop() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next >= f.entries.size()) {
        pop();
        continue;
      }
      const DirEnt& e = f.entries[f.next++];
      auto go = TRY(hooks_.BeforeEntry());
      if (go == WalkHooks::Go::kSkipRestOfFolder) {
        f.next = f.entries.size();
        continue;
      }
      const int dfd = dirfd(f.dir);
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (hooks_.OnUnreadable() == WalkHooks::Go::kSkipRestOfFolder) f.next = f.entries.size();
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      std::string child = joinChild(f.path, e.name);
      if (type != DT_DIR) {
        FileEntry file(dfd, e.name, e.name, child);
        TRY(hooks_.VisitFile(file));
        continue;
      }
      std::string_view rel = child;
      rel.remove_prefix(std::min(rel.size(), root_.size()));
      while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
      if (!hooks_.EnterFolder(child, e.name, rel, false)) continue;
      int fd = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (hooks_.OnUnreadable() == WalkHooks::Go::kSkipRestOfFolder) f.next = f.entries.size();
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_dev != root_dev_) {
        // Another file system (or one that cannot be told): walked as its own drive, if at all.
        ::close(fd);
        continue;
      }
      push(fd, std::move(child));  // `f` may be invalid from here on
    }
    return Ok();
  }

  std::string root_;
  WalkHooks& hooks_;
  dev_t root_dev_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

bool FileEntry::Stat(int64_t* size, int64_t* mtime_ms) const {
  struct stat st {};
  if (::fstatat(dirfd_, stat_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  *mtime_ms = mtimeMillis(st);
  return true;
}

std::string TrimRoot(std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

Status WalkRoot(std::string_view root, WalkHooks& hooks) {
  Walk walk(TrimRoot(root), hooks);
  return walk.Run();
}

}  // namespace pelora::indexing
