// The loopback JSON-RPC server that plugins call back into, with its table of session tokens.
//
// Transport: TCP on 127.0.0.1 at a port the system chooses; `Addr` is "127.0.0.1:<port>", handed to
// plugins with their token. Any local process may connect; the session token in each request is the
// proof of who calls. On top of that a connection from a process of another user is dropped before
// anything is read (the peer's user is looked up in the kernel's socket table), when
// `check_peer_user` is on.
//
// A connection is read by one thread at a time. A request runs as soon as it is read: a method
// registered as quick (it only reads memory the host keeps, never waits on a plugin, the disk or the
// window) runs on that reading thread, and the replies of everything one read brought in leave in one
// send; any other method runs on the reading thread too, but when it outlasts `inline_budget` the
// reading of the connection moves on to another thread (kept for reuse), so the connection's other
// requests never wait behind a call that blocks; replies may come back in another order than the
// requests ("id" matches them). Requests longer than 64 KiB run on a bounded pool of reused threads.
// Requests the server answers itself (not JSON, no such
// method) are answered by the reading thread too. What a peer can cost the host is bounded: a request longer than `max_request_bytes` is
// skipped without being held and its id is answered "request exceeds <n> bytes" (the connection
// stays usable); at most `max_in_flight_per_connection` requests of one connection run at once, and
// its reading waits beyond that; a stream that is not JSON ends only its own connection; a method
// that throws answers its id with the exception's text. Failures to accept (descriptor or buffer
// exhaustion, aborted handshakes) are logged and retried after a growing pause until `Close`.
//
// Errors of methods travel as their text only; numeric codes stay in the host.
//
// Lifecycle: `NewParentRPCServer` listens and starts accepting. `Close` stops accepting (a new
// connection is refused) while connections already open are still served. Destruction closes every
// open connection and joins the connection threads and the request pool, so no request outlives the
// server (and the host collaborators it reads).
//
// Safe for concurrent use: minting, revoking, method registration and calls may run at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/paths.h"
#include "plugin/plugin.h"
#include "plugin_services/rpc/parent_rpc_host.h"
#include "plugin_services/rpc/session_tokens.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin_services {

// The text every method answers for a token that is not in the table (code 6).
inline constexpr std::string_view kUnauthorizedText = "unauthorized: invalid session token";

struct ParentRPCServerOptions {
  size_t max_request_bytes = 64u << 20;
  size_t max_in_flight_per_connection = 32;
  size_t worker_threads = 64;       // the request pool's threads, started on demand and reused
  size_t max_queued_requests = 4096;  // beyond this a request is answered "server busy"
  Duration accept_backoff_min = milliseconds(10);
  Duration accept_backoff_max = seconds(1);
  Duration reply_write_timeout = seconds(30);  // a peer that reads no replies for this long is dropped
  // A pooled method runs on its connection's reading thread first; when it runs longer than this, the
  // connection's reading moves on to another thread, so its other requests never wait behind it.
  Duration inline_budget = microseconds(200);
  bool check_peer_user = true;
  // How scope folders and file paths are read by the embedding rules (Posix on this system).
  paths::PathStyle path_style = paths::NativeStyle();
  // The data root that index snapshots must stay under; GetAppDataRoot() when empty.
  std::string data_root;
  // The time that fills a progress event sent without one; the real clock when null.
  Clock* clock = nullptr;
  // Where accept failures and refused peers are logged; the host's logger when null.
  std::shared_ptr<foundation::Logger> logger;
};

// Implements the plugin host's view of the server (plugin::ParentRPCServer): address and tokens.
class ParentRPCServer final : public plugin::ParentRPCServer {
 public:
  // One request as a method sees it: the raw JSON bytes of its one parameter ("null" when absent).
  struct Call {
    std::string_view method;
    std::string_view params;
  };
  // Answers the raw JSON bytes of the result, or the error whose text is the reply's "error".
  using Method = std::function<Result<std::string>(const Context& ctx, const Call& call)>;

  // Listens on 127.0.0.1:0, registers the host-data, hook and main-window methods and starts
  // accepting. Errors (code 40005): "parent rpc listen: <cause>". `host` must not be null.
  static Result<std::unique_ptr<ParentRPCServer>> NewParentRPCServer(std::shared_ptr<ParentRPCHost> host,
                                                                     ParentRPCServerOptions options = {});

  ~ParentRPCServer() override;
  ParentRPCServer(const ParentRPCServer&) = delete;
  ParentRPCServer& operator=(const ParentRPCServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Addr() const override;
  // A new token bound to `plugin_id` (unbound when empty). Without secure random bytes (which does
  // not happen on a working system) the answer is "", a token that is never valid.
  std::string NewTokenForPlugin(const std::string& plugin_id) override;
  // A new unbound token.
  std::string NewToken();
  // Forgets the token; calls already running with it finish, later ones are refused.
  void RevokeToken(const std::string& token) override;

  // Stops accepting; open connections are still served. Idempotent.
  void Close();

  // Where a method runs: kMayBlock on the connection's reading thread, which hands the reading on
  // when the call outlasts `inline_budget`; kQuick on the reading thread with no watch, which reads
  // nothing more of that connection meanwhile, so only methods that answer from memory within
  // microseconds may be quick.
  enum class Cost { kMayBlock, kQuick };

  // Adds (or replaces) the method "Service.Method". Services register their methods before the first
  // token is minted; a name not registered is answered with an error reply.
  void RegisterMethod(std::string name, Method method, Cost cost = Cost::kMayBlock);

  // ---- for the methods ----

  // The entry of a valid token, else the coded error (6) kUnauthorizedText.
  Result<SessionTokens::Entry> CheckToken(std::string_view token) const;
  ParentRPCHost& Host() const;
  // The logger of the options, else the host's (may be null).
  std::shared_ptr<foundation::Logger> Logger() const;

  const ParentRPCServerOptions& Options() const;
  Clock& ServerClock() const { return Options().clock ? *Options().clock : RealClock(); }

  // Threads serving connections right now (for tests and benchmarks).
  size_t OpenConnections() const;
  // Accepts that failed so far (for tests).
  size_t AcceptFailures() const;

 private:
  struct Impl;
  explicit ParentRPCServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::plugin_services
