#include "foundation/config/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelora::foundation {
namespace {

// strerror's text in the lower-case form the program's messages use ("no such file or directory").
std::string ErrText(int err) {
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

bool IsNotExist(const Error& err) {
  auto e = FindKind(err, "errno");
  return e && e->Code() == ENOENT;
}

Status WriteFilePlain(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  Status st = WriteFd(fd, path, data);
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(Error::Tagged("errno", err, Errorf("rename {} {}: {}", tmp, path, ErrText(err))), "rename"));
  }
  return Ok();
}

}  // namespace pelora::foundation
