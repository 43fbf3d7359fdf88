#include "plugin_services/rpc/parent_rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <span>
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
#include "plugin_services/rpc/send_parts.h"

namespace pelora::plugin_services {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Requests longer than this are read on the pool, whatever their method.
constexpr size_t kDecodeOnReaderBytes = 64 * 1024;
constexpr std::string_view kBusyText = "server busy";

// One open connection. The descriptor is closed by the thread reading it once no request of it runs,
// or by the destructor; `fd_mu` keeps a shutdown from another thread off a closed descriptor.
struct Conn {
  Conn(int f, size_t max_request_bytes) : fd(f), splitter(max_request_bytes) {}
  ~Conn() { closeFd(); }

  // Queues `bytes` whole and sends what is queued; false (and the connection shut) when the peer is
  // gone or reads nothing. Replies finished while another is being sent are sent by that sender with
  // its next system call, so busy connections take one send for many replies instead of one each and
  // no worker waits on another's send.
  bool Write(std::string_view bytes) {
    const std::string_view one[] = {bytes};
    return WriteParts(one);
  }
  // The same for the bytes of `parts` one after another: a reply leaves as its head, the method's
  // result where the method wrote it (a reply may be megabytes) and its tail, in one system call.
  bool WriteParts(std::span<const std::string_view> parts) {
    {
      MutexLock lk(out_mu);
      if (broken) return false;
      if (sending) {
        for (const std::string_view part : parts) out.append(part);
        return true;
      }
      sending = true;
    }
    // What others queued while these went follows.
    std::string batch;
    for (bool first = true;; first = false) {
      bool sent;
      if (first) {
        sent = SendParts(fd, parts);
      } else {
        const std::string_view queued[] = {batch};
        sent = SendParts(fd, queued);
      }
      if (!sent) {
        {
          MutexLock lk(out_mu);
          broken = true;
          sending = false;
          out.clear();
        }
        Shutdown();
        return false;
      }
      MutexLock lk(out_mu);
      if (out.empty()) {
        sending = false;
        return true;
      }
      batch.clear();
      batch.swap(out);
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
  Mutex fd_mu;  // makes the closing of `fd` one step
  Mutex out_mu;
  std::string out GUARDED_BY(out_mu);  // whole replies waiting for the sender
  bool sending GUARDED_BY(out_mu) = false;  // a thread is sending; it takes what is queued before it stops
  bool broken GUARDED_BY(out_mu) = false;   // a send failed: nothing more is queued
  Mutex mu;
  std::condition_variable cv;
  size_t in_flight GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<bool> done{false};

  // The reading: one thread at a time owns it and the fields below. It changes hands only while the
  // owner runs a call inline: `role` is the owner's turn times kTurn plus kInline then; the watchdog
  // moves it to the next turn and starts another reader, and the owner, finding its turn gone when
  // its call ends, sends its own reply and lets go.
  static constexpr uint64_t kInline = 1, kTurn = 2;
  std::atomic<uint64_t> role{0};
  std::atomic<int64_t> inline_since{0};  // steady-clock nanoseconds at the start of the inline call
  JsonStreamSplitter splitter;
  std::deque<JsonStreamSplitter::Item> pending;  // read, not yet handled
  std::string replies;  // answers given by the reading, sent together once the read is handled
  bool end_reading = false;
};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Threads that read connections, kept once started: a hand-over then costs a wake, not a thread.
// There are never more than the connections plus the calls that outlasted their budget at once.
class ReaderThreads {
 public:
  using ReadFn = std::function<void(const std::shared_ptr<Conn>&)>;
  ReaderThreads(ReadFn read, std::shared_ptr<foundation::Logger> log) : read_(std::move(read)), log_(std::move(log)) {}
  ~ReaderThreads() { Stop(); }

  // `conn` is read by an idle thread, or a new one. Without a new thread (the system is out of
  // them) it waits for the next thread that becomes idle.
  void Run(std::shared_ptr<Conn> conn) {
    MutexLock lk(mu_);
    work_.push_back(std::move(conn));
    if (idle_ >= work_.size()) {
      lk.Unlock();
      // Woken with the lock free, the thread takes the work at once instead of sleeping again on it.
      cv_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error& e) {
      lk.Unlock();
      if (log_) log_->Warnf("[ParentRPC] no thread to read a connection: {}", e.what());
      cv_.notify_one();
    }
  }
  // Joins every thread once the work queued is done.
  void Stop() {
    std::vector<std::thread> all;
    {
      MutexLock lk(mu_);
      stop_ = true;
      cv_.notify_all();
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }

 private:
  void loop() {
    MutexLock lk(mu_);
    for (;;) {
      ++idle_;
      while (!stop_ && work_.empty()) cv_.wait(lk.native());
      --idle_;
      if (work_.empty()) return;
      auto conn = std::move(work_.front());
      work_.pop_front();
      lk.Unlock();
      read_(conn);
      conn.reset();
      lk.Lock();
    }
  }

  ReadFn read_;
  std::shared_ptr<foundation::Logger> log_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Conn>> work_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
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

  mutable SharedMutex methods_mu;
  std::unordered_map<std::string, Entry> methods GUARDED_BY(methods_mu);
  std::unordered_map<std::string, int> services GUARDED_BY(methods_mu);  // service name -> number of methods

  std::unique_ptr<Executor> pool;
  Context root = Context::Background();
  CancelFunc cancel_root;

  mutable Mutex conns_mu;
  std::condition_variable conn_ended;  // a connection is done
  std::list<std::shared_ptr<Conn>> conns GUARDED_BY(conns_mu);
  bool tearing_down GUARDED_BY(conns_mu) = false;

  std::unique_ptr<ReaderThreads> readers;
  // The watchdog hands the reading of a connection on when its inline call outlasts the budget. It
  // sleeps while no call runs inline; `watch_sleeping` tells a reader that it must be woken.
  Mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_stop GUARDED_BY(watch_mu) = false;
  std::atomic<bool> watch_sleeping{false};
  std::atomic<size_t> inline_calls{0};
  std::thread watch_thread;

  std::jthread accept_thread;
  std::once_flag close_once;
  std::atomic<size_t> accept_failures{0};

  std::shared_ptr<foundation::Logger> logger() const { return opts.logger ? opts.logger : host->HostLogger(); }

  void acceptLoop();
  void startConnection(int fd);
  // Reads `conn` while this thread owns its reading; ends the connection when the reading ends.
  void readConnection(const std::shared_ptr<Conn>& conn);
  // Handles one request read off `conn`. False when the reading was handed on meanwhile (this
  // thread no longer owns it).
  bool take(const std::shared_ptr<Conn>& conn, std::string text);
  // Runs a pooled method on the reading thread, which the watchdog may hand on. False as for take.
  bool runInline(const std::shared_ptr<Conn>& conn, const WireRequest& req, const Method& fn);
  // Waits for room for one more request of `conn` in flight (what the reading has answered leaves
  // first). False when the connection ends instead.
  bool enter(Conn& conn);
  void leave(Conn& conn);
  // Runs `job` on the pool once the connection has room for another request in flight. False when
  // the pool's queue is full.
  bool dispatch(const std::shared_ptr<Conn>& conn, std::function<void(Conn&)> job);
  void watchLoop();
  void handOverLongCalls();
  // Consumes `text`: its parameter is taken from it in place.
  void serveRaw(Conn& conn, std::string& text);
  Result<Entry> lookup(const std::string& name) const;
  // A reply in three pieces: `head`, the method's result where it wrote it, and `tail` (the whole
  // reply is in `head` when the method failed).
  struct ReplyParts {
    std::string head;
    std::string result;
    std::string_view tail;
    std::array<std::string_view, 3> Views() const { return {head, result, tail}; }
  };
  ReplyParts answerParts(const WireRequest& req, const Method& fn) const;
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
  auto conn = std::make_shared<Conn>(fd, opts.max_request_bytes);
  {
    pelora::MutexLock lk(conns_mu);
    conns.remove_if([](const std::shared_ptr<Conn>& c) { return c->done.load(); });
    if (tearing_down) return;
    conns.push_back(conn);
  }
  readers->Run(std::move(conn));
}

void ParentRPCServer::Impl::readConnection(const std::shared_ptr<Conn>& conn) {
  thread_local std::vector<char> buf(kReadChunk);
  Conn& c = *conn;
  while (!c.end_reading) {
    if (c.pending.empty()) {
      if (!c.replies.empty()) {
        if (!c.Write(c.replies)) c.end_reading = true;
        c.replies.clear();
        if (c.replies.capacity() > kReadChunk) c.replies.shrink_to_fit();
      }
      {
        MutexLock lk(c.mu);
        if (c.stopping) c.end_reading = true;
      }
      if (c.end_reading) break;
      const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      c.splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)),
                      [&](JsonStreamSplitter::Item&& item) { c.pending.push_back(std::move(item)); });
      continue;
    }
    JsonStreamSplitter::Item item = std::move(c.pending.front());
    c.pending.pop_front();
    switch (item.kind) {
      case JsonStreamSplitter::Kind::kInvalid:
        c.end_reading = true;
        break;
      case JsonStreamSplitter::Kind::kOversize:
        c.replies += EncodeReply(item.id, std::nullopt, fmt::format("request exceeds {} bytes", opts.max_request_bytes));
        break;
      case JsonStreamSplitter::Kind::kValue:
        if (!take(conn, std::move(item.text))) return;  // another thread reads on
        break;
    }
  }
  c.pending.clear();
  if (!c.replies.empty()) (void)c.Write(c.replies);
  c.replies.clear();
  {
    MutexLock lk(c.mu);
    while (c.in_flight != 0) c.cv.wait(lk.native());
  }
  c.Shutdown();
  c.closeFd();
  c.done.store(true);
  pelora::MutexLock lk(conns_mu);
  conn_ended.notify_all();
}

bool ParentRPCServer::Impl::take(const std::shared_ptr<Conn>& conn, std::string text) {
  std::string& replies = conn->replies;
  if (text.size() > kDecodeOnReaderBytes) {
    // Reading a large record through would hold up the requests behind it on this connection.
    auto shared_text = std::make_shared<std::string>(std::move(text));
    if (!dispatch(conn, [this, shared_text](Conn& c) { serveRaw(c, *shared_text); })) {
      replies += EncodeReply(RequestIDOf(*shared_text), std::nullopt, std::string(kBusyText));
    }
    return true;
  }
  auto req = DecodeRequest(text);
  if (!req) {
    if (Is(req.error(), kErrNotJSON)) {
      conn->end_reading = true;  // a stream that is not JSON ends its connection
      return true;
    }
    replies += EncodeReply(RequestIDOf(text), std::nullopt, "invalid request: " + req.error().Text());
    return true;
  }
  auto entry = lookup(req->method);
  if (!entry) {
    replies += EncodeReply(req->id, std::nullopt, entry.error().Text());
    return true;
  }
  if (entry->cost == Cost::kQuick) {
    replies += answer(*req, entry->fn);
    return true;
  }
  return runInline(conn, *req, entry->fn);
}

bool ParentRPCServer::Impl::runInline(const std::shared_ptr<Conn>& conn, const WireRequest& req, const Method& fn) {
  Conn& c = *conn;
  if (!enter(c)) {
    c.end_reading = true;  // the connection ends: nothing is answered any more
    return true;
  }
  inline_calls.fetch_add(1);
  if (watch_sleeping.load()) {
    // Passing through the lock orders this call before the watchdog's look at the count; the wake
    // itself waits until the lock is free, so the watchdog does not sleep on it again at once.
    { pelora::MutexLock lk(watch_mu); }
    watch_cv.notify_one();
  }
  // Only the watchdog writes `role` besides its owner, and only while a call runs inline.
  const uint64_t turn = c.role.load(std::memory_order_relaxed);
  c.inline_since.store(SteadyNanos(), std::memory_order_relaxed);
  c.role.store(turn + Conn::kInline, std::memory_order_release);
  const ReplyParts reply = answerParts(req, fn);
  inline_calls.fetch_sub(1);
  uint64_t role = turn + Conn::kInline;
  const bool kept = c.role.compare_exchange_strong(role, turn, std::memory_order_acq_rel);
  const auto parts = reply.Views();
  if (kept) {
    // A call that took this long is not batched with the answers read after it.
    if (c.replies.empty()) {
      if (!c.WriteParts(parts)) c.end_reading = true;
    } else {
      const std::string_view all[] = {c.replies, parts[0], parts[1], parts[2]};
      if (!c.WriteParts(all)) c.end_reading = true;
      c.replies.clear();
    }
  } else {
    (void)c.WriteParts(parts);  // a peer that is gone is found by the thread reading now
  }
  leave(c);
  return kept;
}

bool ParentRPCServer::Impl::enter(Conn& conn) {
  MutexLock lk(conn.mu);
  if (conn.in_flight >= opts.max_in_flight_per_connection && !conn.stopping && !conn.replies.empty()) {
    // The reading is about to wait: what it has answered leaves now, not after the wait.
    lk.Unlock();
    (void)conn.Write(conn.replies);  // a peer that is gone is found by the read that follows
    conn.replies.clear();
    lk.Lock();
  }
  while (conn.in_flight >= opts.max_in_flight_per_connection && !conn.stopping) conn.cv.wait(lk.native());
  if (conn.stopping) return false;
  ++conn.in_flight;
  return true;
}

// Only the reading (waiting for room below the limit) and the connection's end (waiting for none)
// wait on this count: a wake at every reply would cost a futex call per request under load.
void ParentRPCServer::Impl::leave(Conn& conn) {
  MutexLock lk(conn.mu);
  --conn.in_flight;
  if (conn.in_flight == 0 || conn.in_flight + 1 == opts.max_in_flight_per_connection) conn.cv.notify_all();
}

void ParentRPCServer::Impl::watchLoop() {
  const Duration tick = std::max<Duration>(opts.inline_budget / 2, microseconds(20));
  MutexLock lk(watch_mu);
  for (;;) {
    watch_sleeping.store(true);
    while (!watch_stop && inline_calls.load() == 0) watch_cv.wait(lk.native());
    watch_sleeping.store(false);
    if (watch_stop) return;
    // Readers wake this wait only while the watchdog sleeps: the tick runs out unless the server goes.
    const auto deadline = std::chrono::steady_clock::now() + tick;
    while (!watch_stop && watch_cv.wait_until(lk.native(), deadline) != std::cv_status::timeout) {
    }
    if (watch_stop) return;
    lk.Unlock();
    handOverLongCalls();
    lk.Lock();
  }
}

void ParentRPCServer::Impl::handOverLongCalls() {
  const int64_t due = SteadyNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(opts.inline_budget).count();
  std::vector<std::shared_ptr<Conn>> moved;
  {
    pelora::MutexLock lk(conns_mu);
    for (const auto& c : conns) {
      uint64_t role = c->role.load(std::memory_order_acquire);
      if ((role & Conn::kInline) == 0) continue;
      if (c->inline_since.load(std::memory_order_relaxed) > due) continue;
      const uint64_t next = role - Conn::kInline + Conn::kTurn;  // the new reader's turn, reading
      if (c->role.compare_exchange_strong(role, next, std::memory_order_acq_rel)) moved.push_back(c);
    }
  }
  for (auto& c : moved) readers->Run(std::move(c));
}

bool ParentRPCServer::Impl::dispatch(const std::shared_ptr<Conn>& conn, std::function<void(Conn&)> job) {
  if (!enter(*conn)) return true;  // the connection ends: nothing is answered any more
  auto shared_job = std::make_shared<std::function<void(Conn&)>>(std::move(job));
  const bool queued = pool->Submit([this, conn, shared_job] {
    (*shared_job)(*conn);
    leave(*conn);
  });
  if (!queued) leave(*conn);
  return queued;
}

Result<ParentRPCServer::Impl::Entry> ParentRPCServer::Impl::lookup(const std::string& name) const {
  pelora::ReaderLock lk(methods_mu);
  if (auto it = methods.find(name); it != methods.end()) return it->second;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return Failf("rpc: service/method request ill-formed: {}", name);
  if (services.contains(name.substr(0, dot))) return Failf("rpc: can't find method {}", name);
  return Failf("rpc: can't find service {}", name);
}

ParentRPCServer::Impl::ReplyParts ParentRPCServer::Impl::answerParts(const WireRequest& req, const Method& fn) const {
  Result<std::string> result = [&]() -> Result<std::string> {
    try {
      return fn(root, Call{req.method, req.params});
    } catch (const std::exception& e) {
      return Fail(fmt::format("{}: {}", req.method, e.what()));
    } catch (...) {
      return Fail(fmt::format("{}: unknown failure", req.method));
    }
  }();
  if (!result) return ReplyParts{EncodeReply(req.id, std::nullopt, result.error().Text()), {}, {}};
  // The bytes of EncodeReply(req.id, *result, std::nullopt), the result not copied into them.
  std::string head;
  const std::string_view id = req.id.empty() ? std::string_view("null") : std::string_view(req.id);
  head.reserve(id.size() + 16);
  head.append("{\"id\":").append(id).append(",\"result\":");
  return ReplyParts{std::move(head), std::move(*result), ",\"error\":null}\n"};
}

std::string ParentRPCServer::Impl::answer(const WireRequest& req, const Method& fn) const {
  ReplyParts parts = answerParts(req, fn);
  if (parts.result.empty() && parts.tail.empty()) return std::move(parts.head);
  std::string out;
  out.reserve(parts.head.size() + parts.result.size() + parts.tail.size());
  out.append(parts.head).append(parts.result).append(parts.tail);
  return out;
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
  const ReplyParts reply = answerParts(*req, entry->fn);
  (void)conn.WriteParts(reply.Views());
}

void ParentRPCServer::Impl::teardown() {
  if (cancel_root) cancel_root();
  std::vector<std::shared_ptr<Conn>> all;
  {
    pelora::MutexLock lk(conns_mu);
    tearing_down = true;
    all.assign(conns.begin(), conns.end());
  }
  for (auto& conn : all) {
    {
      MutexLock lk(conn->mu);
      conn->stopping = true;
      conn->cv.notify_all();
    }
    conn->Shutdown();
  }
  {
    // Every connection ends after its requests; the watchdog keeps handing on readings meanwhile.
    MutexLock lk(conns_mu);
    while (!std::all_of(conns.begin(), conns.end(), [](const std::shared_ptr<Conn>& c) { return c->done.load(); })) {
      conn_ended.wait(lk.native());
    }
    conns.clear();
  }
  {
    pelora::MutexLock lk(watch_mu);
    watch_stop = true;
    watch_cv.notify_all();
  }
  if (watch_thread.joinable()) watch_thread.join();
  if (readers) readers->Stop();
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
  raw->readers = std::make_unique<ReaderThreads>([raw](const std::shared_ptr<Conn>& c) { raw->readConnection(c); },
                                                 raw->logger());
  raw->watch_thread = std::thread([raw] { raw->watchLoop(); });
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
  pelora::WriterLock lk(impl_->methods_mu);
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
  pelora::MutexLock lk(impl_->conns_mu);
  size_t n = 0;
  for (const auto& conn : impl_->conns) n += conn->done.load() ? 0 : 1;
  return n;
}

}  // namespace pelora::plugin_services
