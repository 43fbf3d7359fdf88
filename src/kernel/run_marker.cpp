#include "kernel/run_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "runtime/paths.h"

namespace pelora::kernel {

namespace {

std::string errnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Makes the marker's name durable in its folder, so a crash right after the start still finds it.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the marker itself is synced; a folder that cannot be synced is no reason to stop
  ::close(fd);
}

}  // namespace

Result<bool> MarkRunStarted(const std::string& data_dir) {
  const std::string path = paths::Join(data_dir, kRunMarkerName);
  struct stat st{};
  const bool earlier = ::lstat(path.c_str(), &st) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failf("write {}: {}", path, errnoText(errno));
  const std::string body = fmt::format("{}\n{}\n", ::getpid(), static_cast<long long>(std::time(nullptr)));
  const ssize_t n = ::write(fd, body.data(), body.size());
  const int write_err = n < 0 ? errno : 0;
  const int sync_err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(body.size())) return Failf("write {}: {}", path, errnoText(write_err ? write_err : EIO));
  if (sync_err != 0) return Failf("sync {}: {}", path, errnoText(sync_err));
  syncFolder(data_dir);
  return earlier;
}

Status MarkRunEnded(const std::string& data_dir) {
  const std::string path = paths::Join(data_dir, kRunMarkerName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failf("remove {}: {}", path, errnoText(errno));
  syncFolder(data_dir);
  return Ok();
}

}  // namespace pelora::kernel
