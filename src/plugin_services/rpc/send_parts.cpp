/*
 * Gathers the pieces into iovecs and sends them group by group, resuming inside a piece after a
 * short send.
 */
#include "plugin_services/rpc/send_parts.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace pelora::plugin_services {

namespace {

constexpr size_t kMaxParts = 8;  // more are sent in groups of this many

// `parts` must hold at most kMaxParts pieces, since `iov` is filled unchecked.
bool SendGroup(int fd, std::span<const std::string_view> parts) {
  iovec iov[kMaxParts];
  size_t n = 0;
  for (const std::string_view part : parts) {
    if (!part.empty()) iov[n++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  size_t at = 0;
  while (at < n) {
    msghdr msg{};
    msg.msg_iov = iov + at;
    msg.msg_iovlen = n - at;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE that could end
    // the process.
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // With pieces of 10, 5 and 20 bytes and 12 sent, the first is passed and the second resumes 2
    // bytes in, 3 left.
    auto left = static_cast<size_t>(sent);
    while (at < n && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (at < n) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool SendParts(int fd, std::span<const std::string_view> parts) {
  while (!parts.empty()) {
    const size_t n = parts.size() < kMaxParts ? parts.size() : kMaxParts;
    if (!SendGroup(fd, parts.first(n))) return false;
    parts = parts.subspan(n);
  }
  return true;
}

}  // namespace pelora::plugin_services
