/*
 * Carries single messages between processes of one user over a Unix stream socket bound to a file.
 * A hash of the data folder gives the socket's name, joining that name to a usable folder gives
 * its path, and Listen binds the path with owner-only rights. Receive then takes one connection,
 * reads until the client ends its message or a limit stops it, and answers with one byte, which
 * SendLocalMessage waits for. Both ends compare the peer's user id with their own before any data
 * moves.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace pelora::platform {
namespace {

constexpr char kAck = 0x06;

std::string ErrnoText(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte, which the memset has already put there: with
  // Linux's 108-byte sun_path, 107 characters pass and 108 fail.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool FitsAddress(const std::string& path) {
  sockaddr_un addr;
  return FillAddress(path, addr);
}

// Strips trailing slashes before adding one, so "/run/x//" and "s" give "/run/x/s". A lone "/" is
// kept and gives "/s".
std::string JoinDir(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The user id of the peer at the other end of a connected socket; nullopt when it cannot be read.
std::optional<unsigned> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return static_cast<unsigned>(cred.uid);
}

bool SamePeerUser(int fd) { return LocalPeerAccepted(PeerUid(fd), static_cast<unsigned>(::geteuid())); }

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out or error.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so interrupted polls do not extend the wait.
    // A deadline already past becomes a zero time-out, which still reports a descriptor that is
    // ready now.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Whether something accepts connections at `path` right now. A non-blocking connect to a listener
// that is stopped still succeeds (the connection waits in its queue), which is what "live" means here.
bool SomeoneListens(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return false;
  // A leftover socket file with no listener refuses the connection; that ends in false, and Listen
  // may then remove the file.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  // A full queue also means a live listener.
  return errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

bool LocalPeerAccepted(std::optional<unsigned> peer_uid, unsigned own_uid) {
  return peer_uid.has_value() && *peer_uid == own_uid;
}

std::string LocalSocketName(std::string_view data_dir, std::string_view suffix) {
  // Hashes the folder's text as given, so "/a" and "/a/" are different inputs. The hash takes at
  // most 16 hex digits, which keeps the name short however long the folder is.
  XXH64_hash_t h = XXH64(data_dir.data(), data_dir.size(), 0);
  return fmt::format("tolvane-pelora-{:x}{}", static_cast<unsigned long long>(h), suffix);
}

// Gives zero to two paths in order of preference: the runtime folder if it exists and can be
// written and entered, then the data folder. A path too long for a socket address is left out, not
// reported.
std::vector<std::string> LocalSocketCandidatePaths(std::string_view data_dir, std::string_view name) {
  std::vector<std::string> out;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    struct stat st{};
    if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && ::access(rt, W_OK | X_OK) == 0) {
      std::string p = JoinDir(rt, name);
      if (FitsAddress(p)) out.push_back(std::move(p));
    }
  }
  if (!data_dir.empty()) {
    std::string p = JoinDir(data_dir, name);
    if (FitsAddress(p) && (out.empty() || out.front() != p)) out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> LocalSocketListenPath(std::string_view data_dir, std::string_view name) {
  auto paths = LocalSocketCandidatePaths(data_dir, name);
  if (paths.empty()) return Failf("local socket {}: no folder gives a path short enough for a socket address", name);
  return paths.front();
}

bool SendLocalMessage(const std::string& path, std::string_view message, std::chrono::milliseconds ack_timeout) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return false;
  // Non-blocking: a listener whose queue is full answers EAGAIN at once instead of blocking us.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  // The listener's credentials are those it had when it called listen(): never talk to another
  // user's socket placed at our path.
  if (!SamePeerUser(fd.Get())) return false;

  const auto deadline = std::chrono::steady_clock::now() + ack_timeout;
  size_t sent = 0;
  while (sent < message.size()) {
    // A send may take only part of the message, so `sent` marks where the next one starts.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd.Get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!WaitFd(fd.Get(), POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  ::shutdown(fd.Get(), SHUT_WR);
  // The shutdown above marks the end of the message: Receive sees a read of zero bytes, while this
  // side can still read the answer.
  for (;;) {
    if (!WaitFd(fd.Get(), POLLIN, deadline)) return false;
    char c = 0;
    ssize_t n = ::recv(fd.Get(), &c, 1, 0);
    if (n == 1) return c == kAck;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;  // closed without acknowledging (dropped) or failed
  }
}

struct LocalSocketListener::State {
  Fd listen_fd;
  Fd wake_fd;      // eventfd written when a stop is requested
  dev_t dev = 0;   // identity of the socket file we created, so we never remove someone else's
  ino_t ino = 0;
};

LocalSocketListener::LocalSocketListener(std::unique_ptr<State> state, std::string path)
    : state_(std::move(state)), path_(std::move(path)) {}

LocalSocketListener::LocalSocketListener(LocalSocketListener&&) noexcept = default;
LocalSocketListener& LocalSocketListener::operator=(LocalSocketListener&&) noexcept = default;

LocalSocketListener::~LocalSocketListener() {
  // A moved-from listener has a null state, so only the object that now holds the state removes
  // the socket file.
  if (!state_) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == state_->dev && st.st_ino == state_->ino) {
    ::unlink(path_.c_str());
  }
}

// The order matters: an old file is checked and cleared, bind creates the new one, chmod and lstat
// settle its mode and record its identity, and only then does listen let clients connect. Each
// failure after bind must unlink the path, because closing a socket does not remove its file.
Result<LocalSocketListener> LocalSocketListener::Listen(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return Failf("listen {}: path too long for a socket address", path);

  struct stat st{};
  // lstat looks at the path itself, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return Failf("listen {}: the path is taken by something that is not this user's socket", path);
    }
    if (SomeoneListens(path)) return Failf("listen {}: address already in use", path);
    // Left behind by an instance that ended without cleaning up.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Failf("listen {}: remove stale socket: {}", path, ErrnoText(errno));
    }
  }

  auto state = std::make_unique<State>();
  state->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listen_fd.Valid()) return Failf("listen {}: socket: {}", path, ErrnoText(errno));

  // The socket file takes its mode from the umask at bind time; bind under a umask that leaves only
  // the owner's bits, then set 0600 explicitly. The umask is process-wide, so binds are serialised.
  static std::mutex umask_mu;
  {
    std::lock_guard lock(umask_mu);
    mode_t old = ::umask(0177);
    int r = ::bind(state->listen_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int err = errno;
    ::umask(old);
    if (r != 0) {
      return Failf("listen {}: {}", path, err == EADDRINUSE ? std::string("address already in use") : ErrnoText(err));
    }
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Failf("listen {}: {}", path, ErrnoText(err));
  }
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  if (::listen(state->listen_fd.Get(), 4) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Failf("listen {}: {}", path, ErrnoText(err));
  }
  state->wake_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake_fd.Valid()) {
    int err = errno;
    ::unlink(path.c_str());
    return Failf("listen {}: eventfd: {}", path, ErrnoText(err));
  }
  return LocalSocketListener(std::move(state), path);
}

// Waits for one message from this user. An empty optional means a stop was requested, a failed
// Result means that polling or accepting broke, and a client that sends nothing yields an optional
// holding an empty string.
Result<std::optional<std::string>> LocalSocketListener::Receive(std::stop_token stop, size_t max_bytes,
                                                                std::chrono::milliseconds read_timeout) {
  const int wake = state_->wake_fd.Get();
  // Runs on the thread that requests the stop, or right here if that has already happened. Nothing
  // resets the eventfd, so after one stop it stays readable and later calls on this listener
  // return at once too.
  std::stop_callback on_stop(stop, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof(one));
  });

  for (;;) {
    if (stop.stop_requested()) return std::optional<std::string>();
    pollfd fds[2] = {{state_->listen_fd.Get(), POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("accept {}: poll: {}", path_, ErrnoText(errno));
    }
    if (fds[1].revents != 0 || stop.stop_requested()) return std::optional<std::string>();
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Failf("accept {}: socket error", path_);
      continue;
    }
    Fd conn(::accept4(state_->listen_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.Valid()) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return Failf("accept {}: {}", path_, ErrnoText(errno));
    }
    // Another user (root included) gets nothing: no read, no acknowledgement.
    if (!SamePeerUser(conn.Get())) continue;

    std::string msg;
    msg.reserve(max_bytes);
    const auto deadline = std::chrono::steady_clock::now() + read_timeout;
    char buf[256];
    while (msg.size() < max_bytes) {
      // Asking for no more than what is left keeps the limit exact: with max_bytes 600 and full
      // reads, the requests are for 256, 256 and 88 bytes. At the limit the loop ends without
      // waiting for the client to finish.
      ssize_t n = ::recv(conn.Get(), buf, std::min(sizeof(buf), max_bytes - msg.size()), 0);
      if (n > 0) {
        msg.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;  // the client finished its message
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p[2] = {{conn.Get(), POLLIN, 0}, {wake, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int pr = ::poll(p, 2, static_cast<int>(left.count()));
        if (pr <= 0 && !(pr < 0 && errno == EINTR)) break;
        // A stop drops the partial message and closes the connection without an answer, so
        // SendLocalMessage returns false.
        if (p[1].revents != 0) return std::optional<std::string>();
        continue;
      }
      break;
    }
    char ack = kAck;
    // Each `break` of the read loop leads here, so the bytes read so far are acknowledged and
    // returned after a time-out as well. A failed send is ignored, as the message is already in
    // hand.
    [[maybe_unused]] ssize_t w = ::send(conn.Get(), &ack, 1, MSG_NOSIGNAL);
    return std::optional<std::string>(std::move(msg));
  }
}

}  // namespace pelora::platform
