/*
 * Reads, writes and copies whole files through POSIX descriptors and turns failed calls into
 * errors that carry the errno. Writes go through one loop that deals with short writes and
 * interrupted calls. The replacing paths write a temporary file next to the target, close it and
 * only then rename it, removing it on failure. Where several steps fail in a row, the first error
 * is the one reported.
 */
#include "foundation/config/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pelora::foundation {
namespace {

// strerror's text in the lower-case form the program's messages use ("no such file or directory").
std::string ErrText(int err) {
  // Lowers the first letter only when the second is already lower case: "No such file" becomes "no
  // such file", while a text that starts with an acronym stays as it is.
  std::string s = std::strerror(err);
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error::Tagged("errno", err, Errorf("{} {}: {}", op, path, ErrText(err)));
}

// Writes all of data or fails. write may accept fewer bytes than asked, so the accepted part is
// cut off and the rest tried again: of 100 bytes with 60 taken, the next call gets the last 40.
// Empty data succeeds without a call.
Status WriteFd(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Tests the code in the "errno" link and not the message, so the wording of the text does not
// matter.
bool IsNotExist(const Error& err) {
  auto e = FindKind(err, "errno");
  return e && e->Code() == ENOENT;
}

Status WriteFilePlain(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  Status st = WriteFd(fd, path, data);
  // close stands first in the condition so that it runs even after a failed write. Its own error
  // counts only if nothing failed before.
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  // In the same directory as the target, since rename cannot cross file systems. The name is
  // fixed, so two writers of one path would share it.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Wrap(ErrnoError("open", tmp, errno), "write tmp"));
  Status st = WriteFd(fd, tmp, data);
  // Flushed before the rename, so that a crash never leaves a renamed but empty file.
  if (st && sync && ::fsync(fd) != 0) st = Fail(ErrnoError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return Fail(Wrap(st.error(), "write tmp"));
  }
  // Comes after the close, so a write error reported late by close still stops the old file from
  // being replaced.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(Error::Tagged("errno", err, Errorf("rename {} {}: {}", tmp, path, ErrText(err))), "rename"));
  }
  return Ok();
}

namespace {

// Closes a descriptor on every way out of CopyFile.
struct OwnedFd {
  int fd = -1;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, so that the failure of the close is seen.
  int Release() {
    const int rc = ::close(fd);
    // Marks the descriptor as gone, even after a failed close, so that the destructor does not
    // close it again.
    fd = -1;
    return rc;
  }
};

// Copies in blocks of up to 1 MiB until read returns 0. It closes neither descriptor; CopyFile's
// OwnedFd objects do that on the early returns too.
Status CopyInto(int in, const std::string& from, int out, const std::string& to, bool sync) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", from, errno));
    if (n == 0) break;
    TRY(WriteFd(out, to, std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  if (sync && ::fsync(out) != 0) return Fail(ErrnoError("sync", to, errno));
  return Ok();
}

}  // namespace

Status CopyFile(const std::string& from, const std::string& to, const CopyOptions& options) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | (options.follow_source_link ? 0 : O_NOFOLLOW)));
  if (in.fd < 0) return Fail(ErrnoError("open", from, errno));
  // The process id keeps copies made by different processes apart; two copies to one target within
  // a process still share the name.
  const std::string target = options.through_temp ? to + "." + std::to_string(::getpid()) + ".tmp" : to;
  OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode));
  if (out.fd < 0) return Fail(ErrnoError("open", target, errno));
  Status st = CopyInto(in.fd, from, out.fd, target, options.sync);
  if (out.Release() != 0 && st) st = Fail(ErrnoError("close", target, errno));
  if (options.through_temp) {
    // Renames only after the copy, flush and close have all succeeded. A failed rename turns st
    // into an error, so the unlink below clears up after it as well.
    if (st && ::rename(target.c_str(), to.c_str()) != 0) {
      const int err = errno;
      st = Fail(Error::Tagged("errno", err, Errorf("rename {} {}: {}", target, to, ErrText(err))));
    }
    if (!st) ::unlink(target.c_str());
  }
  return st;
}

}  // namespace pelora::foundation
