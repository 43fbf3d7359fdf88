#include "plugin_services/rpc/parent_rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/executor.h"
#include "runtime/format.h"
#include "runtime/mutex.h"
#include "platform/local_socket.h"
#include "plugin_services/rpc/ai_methods.h"
#include "plugin_services/rpc/channel_methods.h"
#include "plugin_services/rpc/host_data_methods.h"
#include "plugin_services/rpc/json_rpc_codec.h"
#include "plugin_services/rpc/loopback_peer.h"

namespace pelora::plugin_services {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Requests longer than this are read on the pool, whatever their method.
constexpr size_t kDecodeOnReaderBytes = 64 * 1024;
constexpr std::string_view kBusyText = "server busy";

// One open connection. The descriptor is closed by its reading thread once no request of it runs,
// or by the destructor; `fd_mu` keeps a shutdown from another thread off a closed descriptor.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { closeFd(); }

  // Queues `bytes` whole and sends what is queued; false (and the connection shut) when the peer is
  // gone or reads nothing. Replies finished while another is being sent are sent by that sender with
  // its next system call, so busy connections take one send for many replies instead of one each and
  // no worker waits on another's send.
  bool Write(std::string_view bytes) {
    {
      MutexLock lk(out_mu);
      if (broken) return false;
      out.append(bytes);
      if (sending) return true;
      sending = true;
    }
    std::string batch;
    for (;;) {
      {
        MutexLock lk(out_mu);
        if (out.empty()) {
          sending = false;
          return true;
        }
        batch.clear();
        batch.swap(out);
      }
      std::string_view rest = batch;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          {
            MutexLock lk(out_mu);
            broken = true;
            sending = false;
            out.clear();
          }
          Shutdown();
          return false;
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
  void Shutdown() {
    MutexLock lk(fd_mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void closeFd() {
    MutexLock lk(fd_mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fd;  // written under fd_mu; read by sends without it, which end before the descriptor closes
  Mutex fd_mu;
  Mutex out_mu;
  std::string out GUARDED_BY(out_mu);  // whole replies waiting for the sender
  bool sending GUARDED_BY(out_mu) = false;  // a thread is sending; it takes what is queued before it stops
  bool broken GUARDED_BY(out_mu) = false;   // a send failed: nothing more is queued
  Mutex mu;
  std::condition_variable cv;
  size_t in_flight GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<bool> done{false};
};

struct ConnSlot {
  std::shared_ptr<Conn> conn;
  std::jthread thread;
};

Error Coded(std::string text, int64_t code) { return foundation::WrapWithCode(Error::New(std::move(text)), code); }

}  // namespace

struct ParentRPCServer::Impl {
  struct Entry {
    Method fn;
    Cost cost = Cost::kMayBlock;
  };

  std::shared_ptr<ParentRPCHost> host;
  ParentRPCServerOptions opts;
  int listen_fd = -1;
  int wake_fd = -1;
  std::string addr;
  SessionTokens tokens;

  mutable std::shared_mutex methods_mu;  // guards methods and services
  std::unordered_map<std::string, Entry> methods;
  std::unordered_map<std::string, int> services;  // service name -> number of methods

  std::unique_ptr<Executor> pool;
  Context root = Context::Background();
  CancelFunc cancel_root;

  mutable std::mutex conns_mu;  // guards conns and tearing_down
  std::list<ConnSlot> conns;
  bool tearing_down = false;

  std::jthread accept_thread;
  std::once_flag close_once;
  std::atomic<size_t> accept_failures{0};

  std::shared_ptr<foundation::Logger> logger() const { return opts.logger ? opts.logger : host->HostLogger(); }

  void acceptLoop();
  void startConnection(int fd);
  void serveConnection(const std::shared_ptr<Conn>& conn);
  // Handles one request read off `conn`: answered into `replies` when the reading thread can answer it,
  // else handed to the pool. Sets `stop` when the connection must end.
  void take(const std::shared_ptr<Conn>& conn, std::string text, std::string& replies, bool& stop);
  // Runs `job` on the pool once the connection has room for another request in flight; `replies` is
  // sent first when the reading has to wait for that room. False when the pool's queue is full.
  bool dispatch(const std::shared_ptr<Conn>& conn, std::function<void(Conn&)> job, std::string& replies);
  // Consumes `text`: its parameter is taken from it in place.
  void serveRaw(Conn& conn, std::string& text);
  Result<Entry> lookup(const std::string& name) const;
  std::string answer(const WireRequest& req, const Method& fn) const;
  // True when woken (the server is closing) within `d`.
  bool waitWake(Duration d) const;
  void teardown();
};

bool ParentRPCServer::Impl::waitWake(Duration d) const {
  pollfd p{wake_fd, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 1)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void ParentRPCServer::Impl::acceptLoop() {
  Duration backoff = opts.accept_backoff_min;
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (waitWake(backoff)) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      accept_failures.fetch_add(1);
      // Out of descriptors or buffers, or a handshake aborted: the pending connection stays queued,
      // so pause before trying again rather than spinning, and keep serving everyone else.
      if (auto log = logger()) {
        log->Warnf("[ParentRPC] accept failed: {}; retrying in {}", std::strerror(err), format::FormatDuration(backoff));
      }
      if (waitWake(backoff)) return;
      backoff = std::min(backoff * 2, opts.accept_backoff_max);
      continue;
    }
    backoff = opts.accept_backoff_min;
    startConnection(fd);
  }
}

void ParentRPCServer::Impl::startConnection(int fd) {
  if (opts.check_peer_user && !platform::LocalPeerAccepted(LoopbackPeerUser(fd), ::geteuid())) {
    if (auto log = logger()) log->Warn("[ParentRPC] connection from another user refused");
    ::close(fd);
    return;
  }
  const auto wt = std::chrono::duration_cast<std::chrono::microseconds>(opts.reply_write_timeout).count();
  timeval tv{static_cast<time_t>(wt / 1000000), static_cast<suseconds_t>(wt % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // best effort: without it writes just block
  const int one = 1;  // replies are small and waited for: never hold them back for coalescing
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_shared<Conn>(fd);
  std::list<ConnSlot> finished;
  {
    std::lock_guard lk(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->conn->done.load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), conns, it);
        it = next;
      } else {
        ++it;
      }
    }
    if (tearing_down) return;
    conns.push_back(ConnSlot{conn, std::jthread([this, conn] { serveConnection(conn); })});
  }
  finished.clear();  // joins threads that have already ended
}

void ParentRPCServer::Impl::serveConnection(const std::shared_ptr<Conn>& conn) {
  JsonStreamSplitter splitter(opts.max_request_bytes);
  std::vector<char> buf(kReadChunk);
  std::string replies;  // answers given on this thread, sent together once the read is handled
  bool stop = false;
  while (!stop) {
    const ssize_t n = ::recv(conn->fd, buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), [&](JsonStreamSplitter::Item&& item) {
      if (stop) return;
      switch (item.kind) {
        case JsonStreamSplitter::Kind::kInvalid:
          stop = true;
          break;
        case JsonStreamSplitter::Kind::kOversize:
          replies += EncodeReply(item.id, std::nullopt, fmt::format("request exceeds {} bytes", opts.max_request_bytes));
          break;
        case JsonStreamSplitter::Kind::kValue:
          take(conn, std::move(item.text), replies, stop);
          break;
      }
    });
    if (!replies.empty()) {
      if (!conn->Write(replies)) stop = true;
      replies.clear();
      if (replies.capacity() > kReadChunk) replies.shrink_to_fit();
    }
    MutexLock lk(conn->mu);
    if (conn->stopping) stop = true;
  }
  {
    MutexLock lk(conn->mu);
    while (conn->in_flight != 0) conn->cv.wait(lk.native());
  }
  conn->Shutdown();
  conn->closeFd();
  conn->done.store(true);
}

void ParentRPCServer::Impl::take(const std::shared_ptr<Conn>& conn, std::string text, std::string& replies,
                                 bool& stop) {
  if (text.size() > kDecodeOnReaderBytes) {
    // Reading a large record through would hold up the requests behind it on this connection.
    auto shared_text = std::make_shared<std::string>(std::move(text));
    if (!dispatch(conn, [this, shared_text](Conn& c) { serveRaw(c, *shared_text); }, replies)) {
      replies += EncodeReply(RequestIDOf(*shared_text), std::nullopt, std::string(kBusyText));
    }
    return;
  }
  auto req = DecodeRequest(text);
  if (!req) {
    if (Is(req.error(), kErrNotJSON)) {
      stop = true;  // a stream that is not JSON ends its connection
      return;
    }
    replies += EncodeReply(RequestIDOf(text), std::nullopt, "invalid request: " + req.error().Text());
    return;
  }
  auto entry = lookup(req->method);
  if (!entry) {
    replies += EncodeReply(req->id, std::nullopt, entry.error().Text());
    return;
  }
  if (entry->cost == Cost::kQuick) {
    replies += answer(*req, entry->fn);
    return;
  }
  auto shared_req = std::make_shared<WireRequest>(std::move(*req));
  auto fn = std::make_shared<Method>(std::move(entry->fn));
  // A reply that cannot be written means the peer has gone: its reader ends the connection.
  if (!dispatch(conn, [this, shared_req, fn](Conn& c) { (void)c.Write(answer(*shared_req, *fn)); }, replies)) {
    replies += EncodeReply(shared_req->id, std::nullopt, std::string(kBusyText));
  }
}

bool ParentRPCServer::Impl::dispatch(const std::shared_ptr<Conn>& conn, std::function<void(Conn&)> job,
                                     std::string& replies) {
  {
    MutexLock lk(conn->mu);
    if (conn->in_flight >= opts.max_in_flight_per_connection && !conn->stopping && !replies.empty()) {
      // The reading is about to wait: what it has answered leaves now, not after the wait.
      lk.Unlock();
      (void)conn->Write(replies);  // a peer that is gone is found by the read that follows
      replies.clear();
      lk.Lock();
    }
    while (conn->in_flight >= opts.max_in_flight_per_connection && !conn->stopping) conn->cv.wait(lk.native());
    if (conn->stopping) return true;  // the connection ends: nothing is answered any more
    ++conn->in_flight;
  }
  // Only the reading (waiting for room below the limit) and the connection's end (waiting for none)
  // wait on this count: a wake at every reply would cost a futex call per request under load.
  auto finish = [conn, limit = opts.max_in_flight_per_connection] {
    MutexLock lk(conn->mu);
    --conn->in_flight;
    if (conn->in_flight == 0 || conn->in_flight + 1 == limit) conn->cv.notify_all();
  };
  auto shared_job = std::make_shared<std::function<void(Conn&)>>(std::move(job));
  const bool queued = pool->Submit([conn, shared_job, finish] {
    (*shared_job)(*conn);
    finish();
  });
  if (!queued) finish();
  return queued;
}

Result<ParentRPCServer::Impl::Entry> ParentRPCServer::Impl::lookup(const std::string& name) const {
  std::shared_lock lk(methods_mu);
  if (auto it = methods.find(name); it != methods.end()) return it->second;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return Failf("rpc: service/method request ill-formed: {}", name);
  if (services.contains(name.substr(0, dot))) return Failf("rpc: can't find method {}", name);
  return Failf("rpc: can't find service {}", name);
}

std::string ParentRPCServer::Impl::answer(const WireRequest& req, const Method& fn) const {
  Result<std::string> result = [&]() -> Result<std::string> {
    try {
      return fn(root, Call{req.method, req.params});
    } catch (const std::exception& e) {
      return Fail(fmt::format("{}: {}", req.method, e.what()));
    } catch (...) {
      return Fail(fmt::format("{}: unknown failure", req.method));
    }
  }();
  if (result) return EncodeReply(req.id, *result, std::nullopt);
  return EncodeReply(req.id, std::nullopt, result.error().Text());
}

void ParentRPCServer::Impl::serveRaw(Conn& conn, std::string& text) {
  auto req = DecodeOwnedRequest(std::move(text));
  if (!req) {
    if (Is(req.error(), kErrNotJSON)) {
      conn.Shutdown();  // a stream that is not JSON ends its connection
      return;
    }
    // Replies below that cannot be written: the peer has gone, and its reader ends the connection.
    (void)conn.Write(EncodeReply(RequestIDOf(text), std::nullopt, "invalid request: " + req.error().Text()));
    return;
  }
  auto entry = lookup(req->method);
  if (!entry) {
    (void)conn.Write(EncodeReply(req->id, std::nullopt, entry.error().Text()));
    return;
  }
  (void)conn.Write(answer(*req, entry->fn));
}

void ParentRPCServer::Impl::teardown() {
  if (cancel_root) cancel_root();
  std::list<ConnSlot> all;
  {
    std::lock_guard lk(conns_mu);
    tearing_down = true;
    all.swap(conns);
  }
  for (auto& slot : all) {
    {
      MutexLock lk(slot.conn->mu);
      slot.conn->stopping = true;
      slot.conn->cv.notify_all();
    }
    slot.conn->Shutdown();
  }
  all.clear();  // joins every connection thread, each after its requests ended
  pool.reset();
  if (wake_fd >= 0) ::close(wake_fd);
  wake_fd = -1;
}

ParentRPCServer::ParentRPCServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ParentRPCServer::~ParentRPCServer() {
  Close();
  impl_->teardown();
}

Result<std::unique_ptr<ParentRPCServer>> ParentRPCServer::NewParentRPCServer(std::shared_ptr<ParentRPCHost> host,
                                                                             ParentRPCServerOptions options) {
  if (!host) return Fail(Coded("parent rpc listen: no plugin host", foundation::ErrParentRPCFail));
  auto impl = std::make_unique<Impl>();
  impl->host = std::move(host);
  impl->opts = std::move(options);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Coded(fmt::format("parent rpc listen: {}", std::strerror(errno)), foundation::ErrParentRPCFail));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Coded(fmt::format("parent rpc listen: {}", std::strerror(err)), foundation::ErrParentRPCFail));
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Coded(fmt::format("parent rpc listen: {}", std::strerror(err)), foundation::ErrParentRPCFail));
  }
  impl->listen_fd = fd;
  impl->addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  impl->pool = std::make_unique<Executor>(impl->opts.worker_threads, impl->opts.max_queued_requests);
  auto [root, cancel] = WithCancel(Context::Background());
  impl->root = root;
  impl->cancel_root = cancel;
  std::unique_ptr<ParentRPCServer> server(new ParentRPCServer(std::move(impl)));
  RegisterHostDataMethods(*server);
  RegisterPluginPushMethods(*server);
  RegisterDataChannel(*server);
  RegisterAIMethods(*server);
  Impl* raw = server->impl_.get();
  raw->accept_thread = std::jthread([raw] { raw->acceptLoop(); });
  return server;
}

std::string ParentRPCServer::Addr() const { return impl_->addr; }

std::string ParentRPCServer::NewTokenForPlugin(const std::string& plugin_id) {
  auto token = impl_->tokens.Mint(plugin_id);
  if (!token) {
    if (auto log = impl_->logger()) log->Warnf("[ParentRPC] no session token: {}", token.error().Text());
    return "";
  }
  return *token;
}

std::string ParentRPCServer::NewToken() { return NewTokenForPlugin(""); }

void ParentRPCServer::RevokeToken(const std::string& token) { impl_->tokens.Revoke(token); }

void ParentRPCServer::Close() {
  std::call_once(impl_->close_once, [this] {
    const uint64_t one = 1;
    if (impl_->wake_fd >= 0) (void)!::write(impl_->wake_fd, &one, sizeof one);
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  });
}

void ParentRPCServer::RegisterMethod(std::string name, Method method, Cost cost) {
  std::unique_lock lk(impl_->methods_mu);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && !impl_->methods.contains(name)) ++impl_->services[name.substr(0, dot)];
  impl_->methods[std::move(name)] = Impl::Entry{std::move(method), cost};
}

Result<SessionTokens::Entry> ParentRPCServer::CheckToken(std::string_view token) const {
  auto entry = impl_->tokens.Lookup(token);
  if (!entry) return Fail(Coded(std::string(kUnauthorizedText), foundation::CodePermissionDenied));
  return *entry;
}

ParentRPCHost& ParentRPCServer::Host() const { return *impl_->host; }

std::shared_ptr<foundation::Logger> ParentRPCServer::Logger() const { return impl_->logger(); }

size_t ParentRPCServer::AcceptFailures() const { return impl_->accept_failures.load(); }

const ParentRPCServerOptions& ParentRPCServer::Options() const { return impl_->opts; }

size_t ParentRPCServer::OpenConnections() const {
  std::lock_guard lk(impl_->conns_mu);
  size_t n = 0;
  for (const auto& slot : impl_->conns) n += slot.conn->done.load() ? 0 : 1;
  return n;
}

}  // namespace pelora::plugin_services
