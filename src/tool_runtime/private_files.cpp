/*
 * Creates folders and files meant for one user and hashes bytes to hex text; no state is kept
 * between calls, and the two file system helpers report a failure as a Status that names the path.
 */
#include "tool_runtime/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>


namespace pelora::tool_runtime {

Status EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("create folder {}: not a folder", dir);
  }
  const auto slash = dir.find_last_of('/');
  // mkdir makes one level only, so parents come first: "a/b/c" recurses to "a/b", then "a". `slash
  // > 0` stops "/a" from recursing to an empty path.
  if (slash != std::string::npos && slash > 0) TRY(EnsurePrivateDir(dir.substr(0, slash)));
  // EEXIST passes because another process may have made the folder since the stat.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return Failf("create folder {}: {}", dir, std::strerror(errno));
  }
  // mkdir applies the umask; the mode is set again so that no umask widens or narrows it.
  ::chmod(dir.c_str(), kPrivateDirMode);
  return Ok();
}

Status EnsurePrivateFile(const std::string& path) {
  // Without O_TRUNC existing contents stay; O_NOFOLLOW makes a symbolic link at `path` an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return Failf("create {}: {}", path, std::strerror(errno));
  ::close(fd);
  return Ok();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace pelora::tool_runtime
