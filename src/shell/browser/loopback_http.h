// A small HTTP/1.1 server on 127.0.0.1 for the browser bridge, built so that what other local
// programs do cannot keep the page's calls waiting:
//
//   - one event loop owns every socket: a connection costs a descriptor and a few hundred bytes until
//     its request head is complete, whatever it sends or fails to send;
//   - a request head must start within `idle_timeout` of the connection (or of the previous answer on a
//     kept-alive connection) and be complete within `head_timeout`; otherwise the connection closes;
//   - the router sees each head as soon as it is complete, on the loop, and decides there: an answer
//     (refusals, small in-memory answers), work for a worker (the body read first, within its cap), or
//     an event stream. A worker is taken only by a request the router accepted;
//   - event streams are written by the loop, never by a worker;
//   - connections are bounded in all and per peer address: at the bound the oldest connection that
//     has not sent a whole head makes room, then the oldest idle one;
//   - answers are written from the pieces they were built in, files with sendfile.
//
// Thread safety: Publish, Stop and Join may be called from any thread; Start once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "shell/web_request.h"

namespace pelora::shell::http {

using shell::FileHandle;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?", not percent-decoded
  std::string query;   // after "?", not percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // read only for work the router accepted
  uint32_t peer = 0;   // the peer's IPv4 address, host order

  // The first header `name` (compared without regard to case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
  // Every value of the headers named `name`, in order.
  std::vector<std::string_view> Headers(std::string_view name) const;
  // The first query parameter `name`, percent-decoded; nullopt when absent.
  std::optional<std::string> Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  // Every header but Content-Length and Transfer-Encoding, which the server writes.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, written piece after piece (so a large result is wrapped without a copy).
  std::vector<std::string> body;
  // Or a part of a file as the body.
  std::shared_ptr<FileHandle> file;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
  // For HEAD: the length a GET would have sent; the body is never written for HEAD.
  std::optional<uint64_t> head_length;
  // Closes the connection after this answer.
  bool close = false;

  void SetHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  uint64_t BodyLength() const;
};

struct Decision {
  enum class Kind { kAnswer, kWork, kStream };
  Kind kind = Kind::kAnswer;
  // kAnswer: the answer. kStream: the status and headers of the stream, and its first bytes as body.
  Response response;
  // kWork: run on a worker once the body (at most `max_body` bytes) is read.
  std::function<Response(Request&)> work;
  size_t max_body = 0;

  static Decision Answer(Response r) { return Decision{Kind::kAnswer, std::move(r), {}, 0}; }
  static Decision Work(std::function<Response(Request&)> w, size_t max_body) {
    return Decision{Kind::kWork, {}, std::move(w), max_body};
  }
  static Decision Stream(Response head) { return Decision{Kind::kStream, std::move(head), {}, 0}; }
};

// Called on the loop with a complete head (body not read); must return quickly.
using Router = std::function<Decision(Request&)>;

struct Options {
  size_t max_connections = 4096;  // lowered to what the descriptor limit allows
  size_t max_per_peer = 2048;
  size_t max_streams = 1024;      // beyond this the oldest stream is closed (the page reconnects)
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds head_timeout{10000};
  // The body must arrive at no less than this rate, after a grace of idle_timeout.
  size_t min_body_rate = 1u << 20;  // bytes per second
  // An answer or stream the peer stops reading for this long is dropped.
  std::chrono::milliseconds write_stall_timeout{60000};
  std::chrono::milliseconds stream_ping{15000};
  size_t max_stream_backlog = 32u << 20;  // bytes an event stream may fall behind before it is closed
  size_t max_head = 64u << 10;
  size_t max_workers = 64;
};

struct Stats {
  size_t connections = 0;
  size_t streams = 0;
  size_t workers = 0;
  uint64_t evicted = 0;
  uint64_t timed_out = 0;
};

class Server {
 public:
  explicit Server(Options options = {});
  // Stops and joins when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and listens. Errors: the socket cannot be made or bound.
  Status Listen(int port);
  int Port() const;

  // Starts the loop thread. Call once, after Listen.
  void Start(Router router);

  // Sends `frame` (one whole server-sent event) to every open event stream, in call order.
  void Publish(std::string frame);

  // Stops accepting and ends the event streams and idle connections; requests already with a worker
  // are still answered. Join waits for those answers and the loop's end.
  void Stop();
  void Join();

  Stats GetStats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::shell::http
