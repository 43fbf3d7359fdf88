#include "shell/browser/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "runtime/mutex.h"
#include "runtime/text.h"

namespace pelora::shell::http {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first match wins. The view points into this Request, so it holds only while the headers stay
// unchanged.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Keeps repeats, which Header hides; HandleHead needs them to refuse a request with two
// Content-Length lines.
std::vector<std::string_view> Request::Headers(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding: "a%20b+c" becomes "a b c". A percent sign without two hex digits after it,
// as in "%zz" or a trailing "%4", is copied as it stands instead of failing.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Names are compared after decoding, and the first match wins. For the query "a=1&b&a=2", asking
// for "a" gives "1", "b" gives an empty string because it has no equals sign, and "c" gives
// nullopt.
std::optional<std::string> Request::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// A file takes precedence over the pieces, as it does in Answer; the two must agree or
// Content-Length would not match what is sent.
uint64_t Response::BodyLength() const {
  if (file) return file_length;
  uint64_t n = 0;
  for (const auto& piece : body) n += piece.size();
  return n;
}

namespace {

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// ---- Workers ----

// Threads made as work arrives, up to a bound; they stay until Stop. Only requests the router
// accepted come here.
class WorkerPool {
 public:
  // At least one thread is allowed, since with a bound of zero Submit would queue tasks that
  // nothing ever runs.
  explicit WorkerPool(size_t max) : max_(std::max<size_t>(1, max)) {}
  ~WorkerPool() { StopAndJoin(); }

  void Submit(std::function<void()> task) {
    pelora::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
    // A woken thread counts as idle until it has the lock again, so the queue length is compared
    // with idle_ instead of testing idle_ for zero. With one idle thread and two quick submits,
    // the first finds 1 > 1 false and notifies, the second finds 2 > 1 and makes a thread. At the
    // bound the task just waits until a running thread comes back to the queue.
    if (tasks_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs the tasks already queued, then ends every thread.
  void StopAndJoin() {
    {
      pelora::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::list<std::thread> threads;
    {
      // The threads are moved out so that they are joined without the lock, which Loop needs in
      // order to finish. A second call finds an empty list and does nothing, so Join and the
      // destructor may both come here.
      pelora::MutexLock lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  size_t Threads() {
    pelora::MutexLock lock(mu_);
    return threads_.size();
  }

 private:
  void Loop() {
    pelora::MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      while (!stopping_ && tasks_.empty()) cv_.wait(lock.native());
      --idle_;
      // Testing the queue instead of stopping_ is what lets tasks already queued run before the
      // threads end.
      if (tasks_.empty()) return;  // stopping, nothing left
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock must be free while the task runs: other workers need it, and the task from
      // StartWork calls Threads, which takes it again.
      lock.Unlock();
      task();
      lock.Lock();
    }
  }

  const size_t max_;
  pelora::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// ---- Connections ----

enum class Phase { kHead, kBody, kWorking, kWrite, kStream };

// One client socket and its progress through a request. Only the loop thread touches it; a worker
// gets the request and the id, never the Conn, because the connection may close while the work
// runs.
struct Conn {
  // Never reused, unlike descriptors, so a late event or a finished answer for a closed connection
  // finds nothing instead of hitting a newer one.
  uint64_t id = 0;
  int fd = -1;
  uint32_t peer = 0;
  // Goes kHead, kBody, kWorking, kWrite and back to kHead on a kept-alive connection. An answer
  // given straight from the head skips kBody and kWorking, and kStream lasts until the connection
  // closes.
  Phase phase = Phase::kHead;
  SteadyClock::time_point opened;
  SteadyClock::time_point phase_since;    // when the current phase began
  SteadyClock::time_point last_progress;  // last byte read or written
  bool served_any = false;                // a whole head has been read on this connection
  bool keep_alive = true;
  bool head_only = false;

  // May hold the start of the next request when the peer sends several without waiting; Flush
  // looks at it again once the current answer is out.
  std::string in;           // bytes read and not yet consumed
  size_t head_scan = 0;     // where the search for the head's end resumes
  Request request;
  // The Content-Length of the request being read. ReadSome never reads past it, so bytes of a
  // following request stay in the socket.
  size_t body_want = 0;
  std::function<Response(Request&)> work;

  // Output: pieces, then a file part.
  std::deque<std::string> out;
  size_t out_offset = 0;    // into out.front()
  std::shared_ptr<FileHandle> file;
  uint64_t file_pos = 0;
  uint64_t file_left = 0;
  // For kWrite, close once the output is written; for a stream, set when Flush has taken the last
  // chunk out of frames.
  bool close_after = false;

  // Event streams: frames waiting, shared by every stream.
  std::deque<std::shared_ptr<const std::string>> frames;
  size_t frames_offset = 0;
  // Counted per stream although the strings are shared; TakeShared closes a stream that exceeds
  // max_stream_backlog, which bounds what a page that does not read can hold.
  size_t frames_bytes = 0;
  SteadyClock::time_point last_sent;
  bool ending = false;      // the terminating chunk is queued; close once written

  // The mask epoll currently has for this socket, kept so that SetInterest can skip a system call
  // when nothing changes.
  uint32_t epoll_events = 0;
  bool peer_closed = false;  // the peer has shut its sending side

  bool OutputPending() const { return !out.empty() || file_left > 0 || !frames.empty(); }
};

}  // namespace

// Held by shared_ptr from the Server, the loop thread and each queued work item, so it outlives
// whichever of them ends last.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : options(o), workers(o.max_workers) {}

  // Listen may lower the connection limits here before the loop starts; afterwards the loop reads
  // them without a lock.
  Options options;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  int port = 0;
  Router router;
  std::thread loop;
  WorkerPool workers;

  // Shared with other threads.
  mutable pelora::Mutex mu;
  std::deque<std::shared_ptr<const std::string>> published GUARDED_BY(mu);
  std::deque<std::pair<uint64_t, Response>> finished GUARDED_BY(mu);
  bool stop_requested GUARDED_BY(mu) = false;
  // Work submitted whose response is not yet in finished. The loop does not end on a stop while
  // this is above zero.
  size_t running_work GUARDED_BY(mu) = 0;
  Stats stats GUARDED_BY(mu);

  // Loop-only state.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  // Open connections by address. CloseConn erases an entry that reaches zero, so the map does not
  // grow with addresses that have gone.
  std::unordered_map<uint32_t, size_t> per_peer;
  std::list<uint64_t> stream_order;  // oldest first
  uint64_t next_id = 2;  // 0 and 1 name the listening socket and the wake-up
  bool stopping = false;
  bool listening = true;
  SteadyClock::time_point last_sweep;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Callable from any thread. Several wakes before the loop runs add up in the eventfd's counter
  // and arrive as one event, which is enough because TakeShared empties the queues whole.
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // ---- Loop ----

  void Run() {
    // sendfile cannot be told MSG_NOSIGNAL: a peer gone mid-file must fail the write, not end the
    // program, so this thread never takes SIGPIPE (one left pending is cleared below).
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::vector<epoll_event> events(256);
    last_sweep = SteadyClock::now();
    for (;;) {
      // The 200 ms limit keeps Sweep running when no socket has anything to report. An EINTR gives
      // n = -1, so the event loop below is skipped and the round goes on.
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 200);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == 0) {
          AcceptAll();
        } else if (key == 1) {
          // Reading resets the counter; left unread, the eventfd would stay readable and
          // epoll_wait would return at once every round.
          uint64_t v = 0;
          (void)!::read(wake_fd, &v, sizeof v);
        } else {
          OnEvent(key, events[i].events);
        }
      }
      TakeShared();
      // With a zero timeout sigtimedwait returns at once, so this takes whatever SIGPIPE is
      // pending and never blocks the loop.
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &no_wait) > 0) {
      }
      const auto now = SteadyClock::now();
      if (now - last_sweep >= 100ms) {
        last_sweep = now;
        Sweep(now);
      }
      if (stopping && conns.empty()) {
        // A worker may still be running for a connection that has already closed, so an empty
        // conns is not enough to end on.
        pelora::MutexLock lock(mu);
        if (running_work == 0 && finished.empty()) break;
      }
    }
    for (auto& [id, c] : conns) ::close(c->fd);
    conns.clear();
  }

  void TakeShared() {
    std::deque<std::shared_ptr<const std::string>> frames;
    std::deque<std::pair<uint64_t, Response>> done;
    bool stop = false;
    {
      // Only the swaps happen under the lock; the socket writes come after it, so Publish and the
      // workers do not wait for them.
      pelora::MutexLock lock(mu);
      frames.swap(published);
      done.swap(finished);
      stop = stop_requested;
    }
    if (!frames.empty()) {
      for (uint64_t id : stream_order) {
        Conn* c = Find(id);
        if (c == nullptr || c->ending) continue;
        // Each stream queues a pointer to the same string, so one large event for many pages is
        // held once.
        for (const auto& f : frames) {
          c->frames.push_back(f);
          c->frames_bytes += f->size();
        }
        if (c->frames_bytes > options.max_stream_backlog) {
          CloseConn(id);
          continue;
        }
        Flush(*c);
      }
    }
    for (auto& [id, res] : done) {
      Conn* c = Find(id);
      // The connection closed while the work ran; its response is dropped.
      if (c == nullptr) continue;
      Answer(*c, std::move(res));
    }
    if (stop && !stopping) BeginStop();
  }

  void BeginStop() {
    stopping = true;
    if (listen_fd >= 0) {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
      ::close(listen_fd);
      listen_fd = -1;
    }
    // The ids are copied first because CloseConn and EndStream can erase from conns, which would
    // break an iteration over it.
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns) ids.push_back(id);
    for (uint64_t id : ids) {
      Conn* c = Find(id);
      if (c == nullptr) continue;
      if (c->phase == Phase::kStream) {
        EndStream(*c);
      } else if (c->phase == Phase::kHead || c->phase == Phase::kBody) {
        CloseConn(id);
      } else {
        c->close_after = true;  // answered, then closed
      }
    }
  }

  Conn* Find(uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
  }

  void AcceptAll() {
    for (;;) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: make room from the idle before the next try.
          if (!Evict(0, true)) return;
          continue;
        }
        return;
      }
      const uint32_t peer = ntohl(addr.sin_addr.s_addr);
      if (conns.size() >= options.max_connections && !Evict(0, false)) {
        ::close(fd);
        continue;
      }
      if (per_peer[peer] >= options.max_per_peer && !Evict(peer, false)) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      // Without it the connection still works; small answers only leave a little later.
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->id = next_id++;
      c->fd = fd;
      c->peer = peer;
      c->opened = c->phase_since = c->last_progress = SteadyClock::now();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = c->id;
      c->epoll_events = ev.events;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      per_peer[peer]++;
      const uint64_t id = c->id;
      conns.emplace(id, std::move(c));
      {
        pelora::MutexLock lock(mu);
        stats.connections = conns.size();
      }
    }
  }

  // Closes the oldest connection (of `peer`, or of anyone when 0) that has not yet sent a whole
  // head, else the oldest idle kept-alive one. False when there is none.
  bool Evict(uint32_t peer, bool any_peer) {
    Conn* oldest_new = nullptr;
    Conn* oldest_idle = nullptr;
    for (auto& [id, c] : conns) {
      if (!any_peer && peer != 0 && c->peer != peer) continue;
      // Connections past the head phase are never chosen, so a body being sent, a running call and
      // an open stream survive a rush of new connections.
      if (c->phase != Phase::kHead) continue;
      if (!c->served_any) {
        if (oldest_new == nullptr || c->opened < oldest_new->opened) oldest_new = c.get();
      } else if (c->in.empty()) {
        if (oldest_idle == nullptr || c->phase_since < oldest_idle->phase_since) oldest_idle = c.get();
      }
    }
    Conn* victim = oldest_new != nullptr ? oldest_new : oldest_idle;
    if (victim == nullptr) return false;
    {
      pelora::MutexLock lock(mu);
      stats.evicted++;
    }
    CloseConn(victim->id);
    return true;
  }

  void CloseConn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    // The count drops exactly once per connection, because a second call for the same id has
    // already returned above.
    if (auto p = per_peer.find(c.peer); p != per_peer.end() && --p->second == 0) per_peer.erase(p);
    // BeginStream sets the phase to kWrite before closing a stream it has already taken off the
    // list, which skips this search.
    if (c.phase == Phase::kStream) stream_order.remove(id);
    conns.erase(it);
    pelora::MutexLock lock(mu);
    stats.connections = conns.size();
    stats.streams = stream_order.size();
  }

  void SetInterest(Conn& c, uint32_t events) {
    // A peer that has closed its side keeps reporting it; it is asked about once.
    if (!c.peer_closed) events |= EPOLLRDHUP;
    // epoll reports EPOLLERR and EPOLLHUP whatever the mask holds, so even a mask of 0 still
    // notices a broken connection.
    if (c.epoll_events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.epoll_events = events;
  }

  void OnEvent(uint64_t id, uint32_t events) {
    // An earlier event of the same batch may have closed this connection, for example through
    // Evict.
    Conn* c = Find(id);
    if (c == nullptr) return;
    if (events & (EPOLLERR | EPOLLHUP)) {
      CloseConn(id);
      return;
    }
    if (events & EPOLLOUT) {
      Flush(*c);
      c = Find(id);
      if (c == nullptr) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP)) ReadSome(*c);
  }

  void ReadSome(Conn& c) {
    const uint64_t id = c.id;
    if (c.phase == Phase::kWorking || c.phase == Phase::kWrite || c.phase == Phase::kStream) {
      // Nothing more is read now; a peer that went away is noticed.
      char probe[512];
      // MSG_PEEK leaves the bytes in the socket: they may be the next request, to be read after
      // the current answer. A result of 0 means the peer has shut its sending side.
      const ssize_t n = ::recv(c.fd, probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0) {
        if (c.phase == Phase::kStream) {
          CloseConn(id);
        } else {
          // The peer may still read the answer it asked for; the connection ends after it.
          c.peer_closed = true;
          c.keep_alive = false;
          c.close_after = true;
          SetInterest(c, c.phase == Phase::kWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        }
      } else if (n > 0 && c.phase == Phase::kStream) {
        // A stream's peer has nothing to say; what it sends is dropped.
        char sink[4096];
        (void)!::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
      } else if (n > 0) {
        // The waiting bytes stay unread, and level-triggered epoll would report them again every
        // round. Flush asks for EPOLLIN again when the connection returns to reading.
        SetInterest(c, c.epoll_events & ~EPOLLIN);
      }
      return;
    }
    for (;;) {
      char buf[64 << 10];
      size_t want = sizeof buf;
      if (c.phase == Phase::kBody) {
        // With 100000 bytes wanted and 65536 already read, this asks for 34464, so the read cannot
        // run into the next request.
        want = std::min(want, c.body_want - c.request.body.size());
        if (want == 0) break;
      }
      ssize_t got;
      if (c.phase == Phase::kBody) {
        const size_t have = c.request.body.size();
        // The body is received straight into place, with no copy through buf. The second resize
        // cuts it back to what arrived, and to the old length when recv failed.
        c.request.body.resize(have + want);  // within the capacity reserved for the body
        got = ::recv(c.fd, c.request.body.data() + have, want, MSG_DONTWAIT);
        c.request.body.resize(have + std::max<ssize_t>(got, 0));
      } else {
        got = ::recv(c.fd, buf, want, MSG_DONTWAIT);
        if (got > 0) c.in.append(buf, static_cast<size_t>(got));
      }
      if (got == 0) {
        CloseConn(id);
        return;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        CloseConn(id);
        return;
      }
      c.last_progress = SteadyClock::now();
      if (c.phase == Phase::kHead) {
        // True here means that the head is still incomplete, so reading goes on. After false, c
        // may no longer exist.
        if (!TryHead(c)) return;  // closed or moved on
        if (Find(id) == nullptr) return;
        if (c.phase != Phase::kHead && c.phase != Phase::kBody) return;
      } else if (c.phase == Phase::kBody && c.request.body.size() >= c.body_want) {
        StartWork(c);
        return;
      }
    }
  }

  // Looks for a whole head in c.in; handles it when there is one. False when the connection was
  // closed or left the head phase.
  bool TryHead(Conn& c) {
    // Backs up three bytes for a terminator split between two reads. If 100 bytes ended in
    // "\r\n\r", head_scan is 100, the next search starts at 97 and finds the terminator there once
    // "\n" arrives. Bytes before that are not searched again.
    const size_t from = c.head_scan > 3 ? c.head_scan - 3 : 0;
    const size_t end = c.in.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      c.head_scan = c.in.size();
      if (c.in.size() > options.max_head) {
        Refuse(c, 431);
        return false;
      }
      return true;
    }
    // One read can bring up to 64 KiB, so a complete head may already be over the limit without
    // having passed the check above.
    if (end > options.max_head) {
      Refuse(c, 431);
      return false;
    }
    // A copy, because the views HandleHead takes into it must outlive the erase from c.in. The
    // last header line comes without its line break, which the parsing there allows for.
    std::string head = c.in.substr(0, end);
    c.in.erase(0, end + 4);
    c.head_scan = 0;
    c.served_any = true;
    HandleHead(c, head);
    return false;
  }

  // Answers with an empty body and closes, since after a malformed head it is not known where
  // another request would begin.
  void Refuse(Conn& c, int status) {
    Response r;
    r.status = status;
    r.close = true;
    c.keep_alive = false;
    Answer(c, std::move(r));
  }

  void HandleHead(Conn& c, std::string_view head) {
    Request req;
    req.peer = c.peer;
    const size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // For "GET /events?x=1 HTTP/1.1" the spaces are at 3 and 15, so the target is the 11
    // characters from 4; its question mark at 7 splits it into the path "/events" and the query
    // "x=1". The path is kept as sent, without percent-decoding.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? std::string_view::npos : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return Refuse(c, 400);
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(c, version.starts_with("HTTP/") ? 505 : 400);
    if (req.target.empty() || req.target[0] != '/') return Refuse(c, 400);
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);

    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      const size_t colon = h.find(':');
      // A line that starts with a blank would be a continuation of the previous header; such
      // folding is refused, not joined.
      if (colon == std::string_view::npos || colon == 0 || h[0] == ' ' || h[0] == '\t') return Refuse(c, 400);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(text::TrimSpace(h.substr(colon + 1))));
      if (req.headers.size() > 200) return Refuse(c, 431);
    }

    // HTTP/1.1 stays open unless told otherwise and HTTP/1.0 closes. A Connection header changes
    // that only when its whole value is the one word; a list such as "keep-alive, Upgrade" matches
    // neither test.
    c.keep_alive = version == "HTTP/1.1";
    if (auto conn = req.Header("Connection")) {
      if (text::EqualFold(text::TrimSpace(*conn), "close")) c.keep_alive = false;
      if (text::EqualFold(text::TrimSpace(*conn), "keep-alive")) c.keep_alive = true;
    }
    c.head_only = req.method == "HEAD";

    size_t length = 0;
    // Only Content-Length bodies are read; there is no chunked decoder here, so the end of such a
    // body could not be found.
    if (req.Header("Transfer-Encoding")) return Refuse(c, 411);
    const auto lengths = req.Headers("Content-Length");
    // Even two equal lengths are refused, so there is never a choice about where the body ends.
    if (lengths.size() > 1) return Refuse(c, 400);
    if (lengths.size() == 1) {
      const std::string_view v = lengths[0];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      // The whole value must be digits that fit in size_t: an empty value, "-1", "12abc" and an
      // overflowing number all get 400.
      if (ec != std::errc() || p != v.data() + v.size()) return Refuse(c, 400);
    }

    Decision d;
    try {
      // Runs on the loop thread before any body is read, so the router must decide from the head
      // alone and must not block; while it runs, no other connection is served.
      d = router(req);
    } catch (...) {
      return Refuse(c, 500);
    }
    switch (d.kind) {
      case Decision::Kind::kAnswer:
        // If the connection stayed open, the unread body would be parsed as the head of the next
        // request.
        if (length > 0) {
          // The body was not wanted; rather than read it, end the connection after the answer.
          d.response.close = true;
        }
        Answer(c, std::move(d.response));
        return;
      case Decision::Kind::kStream:
        if (length > 0) return Refuse(c, 400);
        BeginStream(c, std::move(d.response));
        return;
      case Decision::Kind::kWork:
        break;
    }
    // Checked against the announced length, before space is reserved or more is read. With a
    // max_body of 8388608, that length is accepted and 8388609 gets 413.
    if (length > d.max_body) {
      Response r;
      r.status = 413;
      r.SetHeader("Content-Type", "application/json");
      r.body.push_back(fmt::format(R"j({{"ok":false,"error":"request body too large: {} bytes (at most {})"}})j", length,
                                   d.max_body));
      r.close = true;
      Answer(c, std::move(r));
      return;
    }
    // Such a client holds its body back until told to go on, so this comes only after the router
    // and the size check have accepted it. It bypasses c.out, which is empty here because a head
    // is handled only once the previous answer is out.
    if (auto expect = req.Header("Expect"); expect && text::EqualFold(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    c.request = std::move(req);
    c.work = std::move(d.work);
    c.body_want = length;
    // Exactly the body's size, once: a growing buffer would copy it again at every doubling.
    c.request.body.reserve(length);
    // Part of the body often arrives with the head. With a length of 10 and 14 bytes in c.in, 10
    // go to the body and 4 stay as the start of the next request; when fewer than length are
    // there, c.in ends up empty and the rest comes from the socket.
    const size_t from_head = std::min(length, c.in.size());
    c.request.body.append(c.in, 0, from_head);
    c.in.erase(0, from_head);
    c.phase = Phase::kBody;
    c.phase_since = SteadyClock::now();
    // Also true for a length of 0, so a request without a body goes straight to a worker.
    if (c.request.body.size() >= c.body_want) {
      StartWork(c);
    } else {
      SetInterest(c, EPOLLIN);
    }
  }

  void StartWork(Conn& c) {
    c.phase = Phase::kWorking;
    c.phase_since = SteadyClock::now();
    SetInterest(c, EPOLLIN);  // to notice a peer that leaves
    {
      pelora::MutexLock lock(mu);
      // Counted before Submit, so the loop cannot end between handing over the work and its start.
      running_work++;
    }
    auto self = shared_from_this();
    auto work = std::move(c.work);
    // In a shared_ptr because std::function needs a copyable callable, and so that the request
    // does not depend on the Conn still being there.
    auto req = std::make_shared<Request>(std::move(c.request));
    c.request = Request{};
    const uint64_t id = c.id;
    workers.Submit([self, work = std::move(work), req, id] {
      Response r;
      // An exception leaving a worker thread would end the program; it becomes a 500 instead.
      try {
        r = work(*req);
      } catch (...) {
        r = Response{};
        r.status = 500;
      }
      req->body.clear();
      req->body.shrink_to_fit();  // the body is not held while the answer waits to be written
      {
        // The response is queued and the count lowered under one lock, so Run never sees both
        // empty while an answer is still on its way. Threads takes the pool's lock inside this
        // one, so nothing may take mu while holding the pool's.
        pelora::MutexLock lock(self->mu);
        self->finished.emplace_back(id, std::move(r));
        self->running_work--;
        self->stats.workers = self->workers.Threads();
      }
      self->Wake();
    });
  }

  // Queues the head and the body and starts writing. Content-Length and Connection are written
  // here, so a response must not carry its own. c may be gone on return.
  void Answer(Conn& c, Response r) {
    // For HEAD, head_length lets the router state the size of a body it did not load; without it
    // the size of the body given is used, though that body is not sent.
    const uint64_t length = r.head_length.has_value() && c.head_only ? *r.head_length : r.BodyLength();
    // Once stopping is set, work that finishes late is still answered, but its connection closes
    // instead of waiting for another request.
    if (r.close || stopping) c.keep_alive = false;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
    for (const auto& [k, v] : r.headers) {
      // A header value with a line break would start a header of the peer's choosing.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    // HTTP gives these statuses no body, so neither a length nor any pieces are sent, even if the
    // response has some.
    const bool no_body_status = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!no_body_status) head += fmt::format("Content-Length: {}\r\n", length);
    head += c.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    c.out.push_back(std::move(head));
    if (!c.head_only && !no_body_status) {
      if (r.file) {
        c.file = std::move(r.file);
        c.file_pos = r.file_offset;
        c.file_left = r.file_length;
      } else {
        for (auto& piece : r.body) {
          if (!piece.empty()) c.out.push_back(std::move(piece));
        }
      }
    }
    c.close_after = !c.keep_alive;
    c.phase = Phase::kWrite;
    // The stall clock restarts here; otherwise a long call would count as time in which the peer
    // failed to read.
    c.phase_since = c.last_progress = SteadyClock::now();
    Flush(c);
  }

  // The length of a stream is unknown, so it goes out in chunks. The page gets the frames that
  // TakeShared picks up from now on, after the pieces in r.body, which go out first.
  void BeginStream(Conn& c, Response r) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
    for (const auto& [k, v] : r.headers) {
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      head += k + ": " + v + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    c.out.push_back(std::move(head));
    for (auto& piece : r.body) {
      // The size is in hex: a piece of 26 bytes goes out as "1a", a line break, the bytes and a
      // line break. Empty pieces are skipped because a chunk of size 0 would end the stream.
      if (!piece.empty()) c.out.push_back(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    }
    c.phase = Phase::kStream;
    c.phase_since = c.last_progress = c.last_sent = SteadyClock::now();
    c.keep_alive = false;
    stream_order.push_back(c.id);
    while (stream_order.size() > options.max_streams) {
      // The new stream is already at the back of the list, so it is the longest-open one that
      // makes room.
      const uint64_t oldest = stream_order.front();
      stream_order.pop_front();
      if (Conn* o = Find(oldest)) {
        o->phase = Phase::kWrite;  // no longer counted as a stream
        CloseConn(oldest);
      }
    }
    {
      pelora::MutexLock lock(mu);
      stats.streams = stream_order.size();
    }
    Flush(c);
  }

  void EndStream(Conn& c) {
    if (c.ending) return;
    // From here TakeShared adds nothing more, so the last chunk stays last; frames queued before
    // it are still sent.
    c.ending = true;
    c.frames.push_back(std::make_shared<const std::string>());  // an empty frame: the last chunk
    Flush(c);
  }

  // Writes what can be written now; closes or goes back to reading when everything is out.
  void Flush(Conn& c) {
    // Kept apart because CloseConn destroys c.
    const uint64_t id = c.id;
    for (;;) {
      if (c.phase == Phase::kStream && c.out.empty()) {
        // Frames become chunks here, a few at a time, so a frame shared by every stream is not
        // copied once per stream ahead of time.
        size_t batched = 0;
        std::string chunk;
        // The limit is tested before a frame is added, so frames are never split and a batch may
        // run over by one. Frames of 200, 200 and 10 KiB give a first batch of two and leave the
        // third for the next round.
        while (!c.frames.empty() && batched < (256u << 10)) {
          const auto& f = c.frames.front();
          if (f->empty()) {
            chunk += "0\r\n\r\n";
            c.frames.pop_front();
            c.close_after = true;
            break;
          }
          chunk += fmt::format("{:x}\r\n", f->size());
          chunk += *f;
          chunk += "\r\n";
          batched += f->size();
          // f refers into the deque, so its size has to be used before pop_front.
          c.frames_bytes -= f->size();
          c.frames.pop_front();
        }
        if (!chunk.empty()) c.out.push_back(std::move(chunk));
      }
      if (!c.out.empty()) {
        iovec iov[16];
        int count = 0;
        // Only the first piece can be partly sent; the offset goes back to 0 after it.
        size_t offset = c.out_offset;
        for (auto it = c.out.begin(); it != c.out.end() && count < 16; ++it) {
          iov[count].iov_base = const_cast<char*>(it->data()) + offset;
          iov[count].iov_len = it->size() - offset;
          offset = 0;
          ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitWritable(c);
          CloseConn(id);
          return;
        }
        c.last_progress = c.last_sent = SteadyClock::now();
        size_t sent = static_cast<size_t>(n);
        // Drops what the kernel took. For pieces of 100 and 50 bytes and n = 120, the first is
        // removed and out_offset becomes 20, where the next sendmsg starts.
        while (sent > 0 && !c.out.empty()) {
          const size_t left = c.out.front().size() - c.out_offset;
          if (sent >= left) {
            sent -= left;
            c.out.pop_front();
            c.out_offset = 0;
          } else {
            c.out_offset += sent;
            sent = 0;
          }
        }
        continue;
      }
      // Reached only once out is empty, so the head precedes the file. The position is passed by
      // pointer, so the descriptor's own offset is neither used nor moved; file_pos is advanced by
      // hand.
      if (c.file_left > 0) {
        off_t pos = static_cast<off_t>(c.file_pos);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(c.file_left, 1u << 20));
        const ssize_t n = ::sendfile(c.fd, c.file->Fd(), &pos, want);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitWritable(c);
          CloseConn(id);
          return;
        }
        if (n == 0) {
          // The file shrank: end the connection rather than send a short body as if whole.
          CloseConn(id);
          return;
        }
        c.file_pos += static_cast<uint64_t>(n);
        c.file_left -= static_cast<uint64_t>(n);
        c.last_progress = SteadyClock::now();
        if (c.file_left == 0) c.file.reset();
        continue;
      }
      if (c.phase == Phase::kStream && !c.frames.empty()) continue;
      break;
    }
    // Everything is out.
    if (c.phase == Phase::kStream) {
      if (c.close_after) {
        CloseConn(id);
        return;
      }
      // Drops EPOLLOUT, because an idle socket is nearly always writable and would wake the loop
      // without pause.
      SetInterest(c, EPOLLIN);
      return;
    }
    if (c.phase != Phase::kWrite) return;
    if (c.close_after) {
      // Half-close first so the peer reads the whole answer before the connection goes.
      ::shutdown(c.fd, SHUT_WR);
      CloseConn(id);
      return;
    }
    c.phase = Phase::kHead;
    c.phase_since = SteadyClock::now();
    c.head_only = false;
    SetInterest(c, EPOLLIN);
    // A pipelined request may already be waiting.
    if (!c.in.empty()) {
      // These bytes have already left the socket, so epoll would not report them; without this
      // call the request would wait until the peer sent more.
      if (!TryHead(c)) return;
    }
  }

  void WaitWritable(Conn& c) {
    // A stream keeps EPOLLIN so that a page that leaves is noticed even while its output is
    // blocked; a plain answer waits only for room to write.
    SetInterest(c, c.phase == Phase::kStream ? static_cast<uint32_t>(EPOLLIN | EPOLLOUT) : static_cast<uint32_t>(EPOLLOUT));
  }

  // Deadlines and stream pings.
  void Sweep(SteadyClock::time_point now) {
    // Collected first and acted on after the loop, since closing or flushing can erase from conns.
    std::vector<uint64_t> expired;
    std::vector<uint64_t> ping;
    // While stopping, a peer that does not read holds up the program's end only briefly.
    const auto stall = stopping ? std::min(options.write_stall_timeout, std::chrono::milliseconds(2000))
                                : options.write_stall_timeout;
    for (auto& [id, c] : conns) {
      switch (c->phase) {
        case Phase::kHead: {
          const bool started = !c->in.empty();
          const auto limit = started ? options.head_timeout : options.idle_timeout;
          // phase_since does not move when bytes arrive, so a head sent one byte at a time still
          // runs out of time.
          if (now - c->phase_since > limit) expired.push_back(id);
          break;
        }
        case Phase::kBody: {
          // The time allowed grows with the announced size, min_body_rate being in bytes per
          // second. At a rate of 1048576, a body of 8388608 bytes gets 8000 ms on top of
          // idle_timeout.
          const auto allowed = options.idle_timeout +
                               std::chrono::milliseconds(c->body_want * 1000 / std::max<size_t>(1, options.min_body_rate));
          if (now - c->phase_since > allowed) expired.push_back(id);
          break;
        }
        // Work has no time limit here; the connection waits for as long as its call runs.
        case Phase::kWorking:
          break;
        case Phase::kWrite:
          if (now - c->last_progress > stall) expired.push_back(id);
          break;
        case Phase::kStream:
          // last_progress moves with every successful write, so a slow reader that keeps taking
          // bytes is not cut off. A stream with output waiting gets no ping.
          if (c->OutputPending() && now - c->last_progress > stall) {
            expired.push_back(id);
          } else if (!c->OutputPending() && now - c->last_sent >= options.stream_ping) {
            ping.push_back(id);
          }
          break;
      }
    }
    if (!expired.empty()) {
      pelora::MutexLock lock(mu);
      stats.timed_out += expired.size();
    }
    for (uint64_t id : expired) CloseConn(id);
    // A line that starts with a colon is a comment in server-sent events, so pages ignore it; it
    // only makes traffic, and lets a dead connection show itself.
    static const auto kPing = std::make_shared<const std::string>(": ping\n\n");
    for (uint64_t id : ping) {
      if (Conn* c = Find(id)) {
        c->frames.push_back(kPing);
        c->frames_bytes += kPing->size();
        c->last_sent = now;
        Flush(*c);
      }
    }
  }
};

Server::Server(Options options) : impl_(std::make_shared<Impl>(options)) {}

Server::~Server() {
  Stop();
  Join();
}

Status Server::Listen(int port) {
  Impl& s = *impl_;
  // Each open connection is a descriptor; the soft limit is raised to what the system lets this
  // process have, and the bound on connections kept well inside it.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    const rlim_t want = std::min<rlim_t>(lim.rlim_max, 65536);
    if (lim.rlim_cur < want) {
      lim.rlim_cur = want;
      // A refused raise keeps the old limit, which the read below brings back into lim.
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
      (void)::getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur != RLIM_INFINITY) {
      // A limit left at 1024 gives 768 of room and at most 576 connections; at 512 or below, half
      // is kept back, so 512 gives 256 and 192. The rest is left for files and the program's other
      // descriptors. The configured bound is only ever lowered.
      const size_t room = lim.rlim_cur > 512 ? static_cast<size_t>(lim.rlim_cur) - 256 : static_cast<size_t>(lim.rlim_cur) / 2;
      s.options.max_connections = std::min(s.options.max_connections, room * 3 / 4);
    }
  }
  s.options.max_per_peer = std::min(s.options.max_per_peer, s.options.max_connections);

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) return Failf("cannot make a socket: {}", std::strerror(errno));
  const int one = 1;
  // Without it a bind to a port still in TIME_WAIT fails, and the bind below says so.
  (void)::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Failf("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno));
  }
  if (::listen(s.listen_fd, SOMAXCONN) != 0) return Failf("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);

  s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // On failure the descriptors already made stay in Impl, whose destructor closes them.
  if (s.epoll_fd < 0 || s.wake_fd < 0) return Failf("cannot make the event loop: {}", std::strerror(errno));
  epoll_event ev{};
  // Level-triggered, as EPOLLET is not set: whatever is left unread is reported again, which
  // ReadSome relies on when it returns before the socket is empty.
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev);
  ev.data.u64 = 1;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
  return Ok();
}

// Read without a lock, because Listen sets it before the loop starts; 0 until a port is bound.
int Server::Port() const { return impl_->port; }

void Server::Start(Router router) {
  // Set before the thread exists, so the loop reads it without a lock. Listen must have succeeded,
  // since Run uses its descriptors.
  impl_->router = std::move(router);
  impl_->loop = std::thread([impl = impl_] { impl->Run(); });
}

// The frame is sent as it is, wrapped only in a chunk, so it must be complete event text with its
// closing blank line. It must not be empty, because Flush takes an empty frame as the end of the
// stream.
void Server::Publish(std::string frame) {
  auto shared = std::make_shared<const std::string>(std::move(frame));
  {
    pelora::MutexLock lock(impl_->mu);
    // Nothing is queued after a stop, when the loop may already have ended.
    if (impl_->stop_requested) return;
    impl_->published.push_back(std::move(shared));
  }
  impl_->Wake();
}

void Server::Stop() {
  {
    pelora::MutexLock lock(impl_->mu);
    if (impl_->stop_requested) return;
    impl_->stop_requested = true;
  }
  // The descriptor is still -1 when Listen failed or was never called, and then there is no loop
  // to wake.
  if (impl_->wake_fd >= 0) impl_->Wake();
}

void Server::Join() {
  // The loop goes first because it is what submits work; after it ends, no task can reach the pool
  // while its threads are being joined.
  if (impl_->loop.joinable()) impl_->loop.join();
  impl_->workers.StopAndJoin();
}

Stats Server::GetStats() const {
  // Returns a copy taken under the lock; the loop and the workers update the fields at different
  // moments.
  pelora::MutexLock lock(impl_->mu);
  return impl_->stats;
}

}  // namespace pelora::shell::http
