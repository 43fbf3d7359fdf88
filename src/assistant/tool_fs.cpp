/*
 * Carries out file operations relative to an open descriptor of the parent folder, so a rename
 * higher up the path cannot redirect a step already under way. A path is split into names and
 * walked to its parent, giving an EntryRef; the kind check, creation and removal take such a ref,
 * while reading and listing build their own from a path. Descriptors belong to UniqueFd, except in
 * the listing, where a DIR stream takes over, and at the end of creation, where the close itself
 * must be checked.
 */
#include "assistant/tool_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelora::assistant {

namespace {

// Takes the code as an argument so that a caller can save errno before a cleanup call overwrites
// it.
Error sysError(int err) { return Error::New(std::strerror(err)); }

// The views point into `abs`, which must outlive them. Repeated and trailing slashes give no empty
// names: "/a//b/" yields a and b, and "/" yields nothing.
std::vector<std::string_view> components(std::string_view abs) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string_view::npos) j = abs.size();
    if (j > i) out.push_back(abs.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Tells a link from a plain file once an open has failed with ENOTDIR, which can mean either. If
// the entry cannot be examined it counts as no link.
bool isLink(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the first `count` names below "/"; a count of 0 gives "/" itself. O_PATH is enough here
// because the descriptors serve only as starting points for further *at calls.
Result<UniqueFd> walk(const std::vector<std::string_view>& parts, size_t count) {
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(sysError(errno));
  for (size_t i = 0; i < count; ++i) {
    const std::string name(parts[i]);
    // O_NOFOLLOW does not stop "..", which is a real folder and would climb back up, so it is
    // refused by name.
    if (name == "..") return Fail(sysError(EACCES));
    UniqueFd next(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link where a folder should be reports as such, whatever the flags make of it.
      const int err = errno == ENOTDIR ? (isLink(fd.get(), name) ? ELOOP : ENOTDIR) : errno;
      return Fail(sysError(err));
    }
    // The assignment closes the parent's descriptor, so no more than two are open however deep the
    // path is.
    fd = std::move(next);
  }
  return fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> OpenDirNoFollow(const std::string& abs_dir) {
  // The walk starts at "/", so a relative "a/b" would otherwise be taken for "/a/b".
  if (abs_dir.empty() || abs_dir.front() != '/') return Fail(sysError(EINVAL));
  const auto parts = components(abs_dir);
  return walk(parts, parts.size());
}

// The last name is neither opened nor required to exist, which lets creation use the same ref:
// "/a/b/c.txt" gives the folder /a/b and the name c.txt.
Result<EntryRef> OpenParentNoFollow(const std::string& abs_path) {
  if (abs_path.empty() || abs_path.front() != '/') return Fail(sysError(EINVAL));
  const auto parts = components(abs_path);
  if (parts.empty()) return Fail(sysError(EINVAL));
  EntryRef ref;
  ref.dir = TRY(walk(parts, parts.size() - 1));
  ref.name = std::string(parts.back());
  // The walk sees only the names before the last one, so the last needs its own check.
  if (ref.name == "..") return Fail(sysError(EACCES));
  return ref;
}

Result<std::optional<EntryKind>> EntryKindAt(const EntryRef& ref) {
  struct stat st {};
  if (::fstatat(ref.dir.get(), ref.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means absent; any other failure is an error, so callers test the result first
    // and the optional second.
    if (errno == ENOENT) return std::optional<EntryKind>();
    return Fail(sysError(errno));
  }
  if (S_ISREG(st.st_mode)) return std::optional<EntryKind>(EntryKind::kRegular);
  if (S_ISDIR(st.st_mode)) return std::optional<EntryKind>(EntryKind::kDirectory);
  if (S_ISLNK(st.st_mode)) return std::optional<EntryKind>(EntryKind::kLink);
  return std::optional<EntryKind>(EntryKind::kOther);
}

Result<std::string> ReadRegularFile(const std::string& abs_path, int64_t max_bytes) {
  auto ref = OpenParentNoFollow(abs_path);
  if (!ref) return Fail(Error::WithCause(fmt::format("无法访问文件: {}", ref.error().Text()), ref.error()));
  auto kind = EntryKindAt(*ref);
  if (!kind) return Fail(Error::WithCause(fmt::format("无法访问文件: {}", kind.error().Text()), kind.error()));
  if (!*kind) return Fail(Error::WithCause(fmt::format("无法访问文件: {}", std::strerror(ENOENT)), sysError(ENOENT)));
  if (**kind == EntryKind::kDirectory) return Fail("是目录");
  if (**kind != EntryKind::kRegular) return Fail("不是可读的普通文件");
  // O_NONBLOCK: should a FIFO be swapped in after the check, opening it does not wait for a writer.
  UniqueFd fd(::openat(ref->dir.get(), ref->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Failf("读取失败: {}", std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failf("读取失败: {}", std::strerror(errno));
  // The entry may have been replaced between the kind check and the open, so the descriptor itself
  // is examined again.
  if (!S_ISREG(st.st_mode)) return Fail("不是可读的普通文件");
  if (st.st_size > max_bytes) return Failf("文件过大 ({} bytes)", static_cast<int64_t>(st.st_size));
  // One byte more than the reported size: a file of exactly `max_bytes` that has grown since fstat
  // fills it and is refused after the loop.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("读取失败: {}", std::strerror(errno));
    }
    // The file may have shrunk since fstat; the resize below then drops the unused tail.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (static_cast<int64_t>(got) > max_bytes) return Failf("文件过大 ({} bytes)", static_cast<int64_t>(got));
  return data;
}

Status CreateNewFile(const EntryRef& ref, std::string_view content) {
  // O_EXCL makes the existence check and the creation one step, and a link under that name counts
  // as existing even when its target does not.
  UniqueFd fd(::openat(ref.dir.get(), ref.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) return Fail(Error::Tagged(kExistsKind, EEXIST, sysError(EEXIST)));
    return Fail(sysError(errno));
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since unlinkat may change errno.
      const int err = errno;
      // The file is ours and incomplete: leave nothing half-written behind.
      ::unlinkat(ref.dir.get(), ref.name.c_str(), 0);
      return Fail(sysError(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result counts. Releasing first
  // keeps the destructor from closing the same number again.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlinkat(ref.dir.get(), ref.name.c_str(), 0);
    return Fail(sysError(err));
  }
  return {};
}

Status RemoveEntry(const EntryRef& ref) {
  auto kind = TRY(EntryKindAt(ref));
  if (!kind) return Fail(sysError(ENOENT));
  // unlinkat removes a folder only with AT_REMOVEDIR. A link to a folder has the kind kLink, so
  // the link goes and its target stays.
  const int flags = *kind == EntryKind::kDirectory ? AT_REMOVEDIR : 0;
  if (::unlinkat(ref.dir.get(), ref.name.c_str(), flags) != 0) return Fail(sysError(errno));
  return {};
}

Result<Listing> ListDirectory(const std::string& abs_dir, size_t detail_count) {
  // "/" has no last name to act on, so the root is addressed as "." inside itself.
  auto ref = TRY(OpenParentNoFollow(abs_dir == "/" ? std::string("/.") : abs_dir));
  auto kind = TRY(EntryKindAt(ref));
  if (!kind) return Fail(sysError(ENOENT));
  if (*kind != EntryKind::kDirectory) return Fail(sysError(ENOTDIR));
  // Opened for reading because readdir does not work on an O_PATH descriptor.
  const int raw = ::openat(ref.dir.get(), ref.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Fail(sysError(errno));
  // On success the stream owns `raw` and closedir closes it; on failure it is still ours to close.
  DIR* d = ::fdopendir(raw);
  if (d == nullptr) {
    const int err = errno;
    ::close(raw);
    return Fail(sysError(err));
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  // readdir returns null both at the end and on an error; errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name, e->d_type);
  }
  const int read_err = errno;
  Listing out;
  if (read_err != 0) {
    ::closedir(d);
    return Fail(sysError(read_err));
  }
  out.total = names.size();
  const size_t keep = std::min(detail_count, names.size());
  // Only the kept names are put in order and examined further: of 500 entries with a
  // `detail_count` of 50, the 50 smallest by byte order are detailed and `total` still says 500.
  std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(keep), names.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  // Belongs to the stream, so it is used before closedir and not closed separately.
  const int dfd = ::dirfd(d);
  for (size_t i = 0; i < keep; ++i) {
    ListedEntry le;
    le.name = names[i].first;
    struct stat st {};
    const bool have = ::fstatat(dfd, le.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (have) {
      le.is_dir = S_ISDIR(st.st_mode);
      if (!le.is_dir) le.size = static_cast<int64_t>(st.st_size);
    } else {
      // The type from readdir stands in when the entry cannot be examined; the size stays empty,
      // and an unknown type counts as a non-folder.
      le.is_dir = names[i].second == DT_DIR;
    }
    out.entries.push_back(std::move(le));
  }
  ::closedir(d);
  return out;
}

}  // namespace pelora::assistant
