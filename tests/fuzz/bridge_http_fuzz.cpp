// The browser bridge's HTTP server as a local program reaches it: the bytes are sent on a fresh
// loopback connection, which is then half-closed, and the server's answers are read until it closes.
// The router asks what the bridge's router asks of a request (method, path, headers, query
// parameters) and hands calls with a body to a worker that reads it as JSON.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "shell/browser/loopback_http.h"

namespace {

using namespace pelora::shell::http;

Decision Route(Request& req) {
  (void)req.Header("Cookie");
  (void)req.Headers("Origin");
  (void)req.Param("token");
  (void)req.Param("path");
  if (req.method == "POST" && req.path == "/api/call") {
    return Decision::Work(
        [](Request& r) {
          Response out;
          auto parsed = pelora::json::Parse(r.body);
          out.body.push_back(parsed ? pelora::json::Dump(*parsed) : parsed.error().Text());
          return out;
        },
        1 << 20);
  }
  Response r;
  r.status = req.path == "/" ? 200 : 404;
  r.body.push_back(req.target);
  return Decision::Answer(std::move(r));
}

Server& TheServer() {
  static Server* server = [] {
    Options options;
    options.idle_timeout = std::chrono::milliseconds(2000);
    options.head_timeout = std::chrono::milliseconds(2000);
    auto* s = new Server(options);
    if (!s->Listen(0)) std::abort();
    s->Start(Route);
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = TheServer().Port();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) {
    std::perror("socket");
    std::abort();
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted by the fuzzer's timer, the connection goes on in the background: wait for it.
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      errno = err;
      std::perror("connect");
      std::abort();
    }
  }
  size_t sent = 0;
  char buf[65536];
  bool open = true;
  if (size == 0) shutdown(fd, SHUT_WR);
  // Sending and reading interleave, so an answer that fills the socket never blocks the input.
  while (open) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;  // the fuzzer's timer
    if (ready != 1) {
      std::fprintf(stderr, "the server neither answered nor closed a half-closed connection in 10 s\n");
      std::abort();
    }
    if ((p.revents & POLLOUT) != 0 && sent < size) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      sent = n > 0 ? sent + static_cast<size_t>(n) : size;
      if (sent == size) shutdown(fd, SHUT_WR);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      open = n > 0 || (n < 0 && errno == EINTR);
    }
  }
  close(fd);
  return 0;
}
