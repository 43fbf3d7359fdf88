/*
 * Yields one lasting text id per folder for each of two kinds, trying memory first, then disk,
 * then fresh random bytes. The public calls differ only in the IdentityKind they hand to
 * LoadOrCreate, which holds that kind's lock from the cache lookup to the file write. An id enters
 * the cache only once it was read as valid or written in full, so a failed call leaves nothing
 * behind in memory.
 */
#include "foundation/utils/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <openssl/rand.h>

#include "runtime/paths.h"
#include "runtime/mutex.h"
#include "runtime/text.h"

namespace pelora::foundation {
namespace {

// Built by positional initialisation, so the field order must match the braces in ClientKind and
// DeviceKind. The lock covers the file work as well as the map.
struct IdentityKind {
  const char* file;  // "client_id"
  const char* tag;   // "ClientID"
  Mutex mu;
  std::map<std::string, std::string> cache GUARDED_BY(mu);  // folder -> id
};

IdentityKind& ClientKind() {
  static IdentityKind k{"client_id", "ClientID", {}, {}};
  return k;
}

IdentityKind& DeviceKind() {
  static IdentityKind k{"device_id", "DeviceID", {}, {}};
  return k;
}

// Creates `dir` and its missing parents with mode 0755 (less the umask).
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("mkdir {}: not a directory", dir);
  }
  const std::string parent = paths::Dir(dir);
  // Parents come first because mkdir makes one level only: with just /a present, /a/b/c recurses
  // to /a/b, makes it, then makes c.
  if (parent != dir && parent != "." && parent != "/") TRY(MkdirAll(parent));
  // EEXIST counts as success because another process may make the folder between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", dir, std::strerror(errno));
  return Ok();
}

Status WriteWholeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return Failf("write {}: {}", path, std::strerror(err));
    }
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Failf("close {}: {}", path, std::strerror(errno));
  return Ok();
}

// The content of a file; nullopt when it cannot be read (missing, a folder, no right).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  struct stat st {};
  // Folders are refused here because on Linux opening one for reading can succeed and only the
  // read fails.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string LoadOrCreate(IdentityKind& kind, const std::string& dir, Logger* logger) {
  MutexLock lk(kind.mu);
  if (dir.empty()) return "";
  // Keyed by the folder text as given, so "/a" and "/a/" are separate entries.
  if (auto it = kind.cache.find(dir); it != kind.cache.end()) return it->second;

  const std::string path = paths::Join(dir, kind.file);
  if (auto content = ReadWholeFile(path)) {
    const std::string id(text::TrimSpace(*content));
    if (IsValidID(id)) {
      kind.cache[dir] = id;
      return id;
    }
    if (logger) logger->Warnf("[{}] invalid {} content, regenerating: {}", kind.tag, kind.file, path);
  }
  const std::string id = NewRandomID();
  if (id.empty()) {
    if (logger) logger->Warnf("[{}] generate failed: {}", kind.tag, "no random bytes available");
    return "";
  }
  if (auto st = MkdirAll(dir); !st) {
    if (logger) logger->Warnf("[{}] create dir failed: {}", kind.tag, st.error());
    return "";
  }
  if (auto st = WriteWholeFile(path, id); !st) {
    if (logger) logger->Warnf("[{}] persist failed: {}", kind.tag, st.error());
    return "";
  }
  kind.cache[dir] = id;
  return id;
}

}  // namespace

bool IsValidID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NewRandomID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "";
  std::string out;
  out.reserve(32);
  // Two digits per byte, zero-padded (10 gives "0a"), keep the length at 32, within IsValidID's
  // limits.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string ClientID(const std::string& dir, Logger* logger) { return LoadOrCreate(ClientKind(), dir, logger); }

std::string DeviceID(const std::string& dir, Logger* logger) { return LoadOrCreate(DeviceKind(), dir, logger); }

}  // namespace pelora::foundation
