#include "plugin/rpc_client.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"
#include "runtime/mutex.h"

namespace pelora::plugin {
namespace {

// One counter for every client and every cancel line of the process.
std::atomic<int64_t> request_counter{0};

std::string NextID() { return fmt::format("rpc_{}", request_counter.fetch_add(1) + 1); }

std::string BuildRequest(const std::string& id, std::string_view method, const std::optional<std::string>& params) {
  std::string out;
  out.reserve(48 + method.size() + (params ? params->size() : 0));
  out += "{\"id\":";
  json::AppendString(out, id);
  out += ",\"method\":";
  json::AppendString(out, method);
  if (params) {
    out += ",\"params\":";
    out += *params;
  }
  out += ",\"proto\":1}\n";
  return out;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// How long a write blocked on a full pipe waits between looks at its caller's context.
constexpr auto kWriteSlice = std::chrono::milliseconds(50);

// What became of one write.
struct Written {
  Status status = Ok();
  size_t bytes = 0;  // of the line; 0 < bytes < size means the line was cut
};

// Writes all of `data` to the non-blocking `fd`, waiting for room until `deadline` (none when unset)
// or until `given_up` answers true. A broken pipe comes back as EPIPE: SIGPIPE is blocked on this thread for the
// write and a signal it raised is consumed before the mask is restored.
Written WriteAll(int fd, std::string_view data, std::optional<std::chrono::steady_clock::time_point> deadline,
                 const std::function<bool()>& given_up) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  Written w;
  while (w.bytes < data.size()) {
    const ssize_t n = ::write(fd, data.data() + w.bytes, data.size() - w.bytes);
    if (n >= 0) {
      w.bytes += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
    // The plugin is not reading its input: wait for room, but not past the call's own limits.
    if (given_up()) {
      w.status = Fail("canceled while the plugin was not reading its input");
      break;
    }
    auto slice = kWriteSlice;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        w.status = Fail("plugin is not reading its input");
        break;
      }
      slice = std::min(slice, left + std::chrono::milliseconds(1));
    }
    pollfd pfd{fd, POLLOUT, 0};
    (void)::poll(&pfd, 1, static_cast<int>(slice.count()));
  }
  if (err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) w.status = Failf("write |1: {}", ErrnoText(err));
  return w;
}

}  // namespace

std::string FormatBudget(Duration d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns < 1000000000 && ns % 1000000 == 0 && ns > 0) return fmt::format("{}ms", ns / 1000000);
  const auto total_s = duration_cast<seconds>(d).count();
  const auto frac_ns = ns % 1000000000;
  std::string sec = frac_ns == 0 ? fmt::format("{}", total_s % 60) : fmt::format("{:g}", (ns % 60000000000) / 1e9);
  if (total_s < 60) return sec + "s";
  const auto m = total_s / 60;
  if (m < 60) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}h{}m{}s", m / 60, m % 60, sec);
}

Result<RPCResponse> DecodeRPCResponse(std::string_view line) {
  auto j = TRY(json::Parse(line));
  if (!j.is_object()) return Fail(json::MismatchError("rpcResponse", "", "an object", j));
  RPCResponse r;
  json::FieldReader f(j, "rpcResponse");
  f.Read("id", r.ID);
  nlohmann::ordered_json result;
  f.ReadValue("result", result);
  f.Read("error", r.Error);
  f.Read("code", r.Code);
  f.Read("message", r.Message);
  f.Read("proto", r.Proto);
  TRY(f.Finish());
  if (j.contains("result")) r.Result = json::Dump(result);
  return r;
}

struct RPCClient::Slot {
  pelora::Mutex mu;
  std::condition_variable cv;
  std::optional<Result<RPCResponse>> result GUARDED_BY(mu);
  bool expired GUARDED_BY(mu) = false;
};

std::shared_ptr<RPCClient> RPCClient::NewRPCClient(int stdin_fd, int stdout_fd, Options options) {
  return std::make_shared<RPCClient>(stdin_fd, stdout_fd, std::move(options));
}

RPCClient::RPCClient(int stdin_fd, int stdout_fd, Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Writes wait for room in the pipe themselves, bounded by each call's limits (writeLine).
  if (stdin_fd_ >= 0) {
    if (const int fl = ::fcntl(stdin_fd_, F_GETFL); fl >= 0) (void)::fcntl(stdin_fd_, F_SETFL, fl | O_NONBLOCK);
  }
  reader_ = std::thread([this] { readLoop(); });
}

RPCClient::~RPCClient() {
  // Nobody is left to hear of a failing close; the descriptors go either way.
  (void)Close();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool RPCClient::Closed() const {
  pelora::MutexLock lk(pending_mu_);
  return closed_;
}

void RPCClient::markClosed(const Error& why) {
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> waiting;
  {
    pelora::MutexLock lk(pending_mu_);
    if (closed_) return;
    closed_ = true;
    close_error_ = why;
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) {
    pelora::MutexLock lk(slot->mu);
    slot->result = Fail(why);
    slot->cv.notify_all();
  }
}

Status RPCClient::Close() {
  markClosed(Error::New("rpc client closed"));
  std::lock_guard lk(write_mu_);
  if (stdin_fd_ < 0) return Ok();
  const int rc = ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (rc != 0) return Failf("close |1: {}", ErrnoText(errno));
  return Ok();
}

Status RPCClient::writeLine(const std::string& line, Duration budget, const Context& ctx) {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> deadline;
  if (budget > Duration::zero()) deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(budget);
  // Another caller's write may be the one waiting for room: wait for it within the same limits.
  std::unique_lock lk(write_mu_, std::defer_lock);
  const auto given_up = [&] { return ctx.Done() || Closed(); };
  while (!lk.try_lock_for(kWriteSlice)) {
    if (given_up()) return Fail("canceled while the plugin was not reading its input");
    if (deadline && Steady::now() >= *deadline) return Fail("plugin is not reading its input");
  }
  if (stdin_fd_ < 0) return Fail("write |1: file already closed");
  Written w = WriteAll(stdin_fd_, line, deadline, given_up);
  if (!w.status && w.bytes > 0 && w.bytes < line.size()) {
    // Half a line would run into the next one: the channel cannot be used again. Closing the
    // plugin's input is its signal to end, and the host restarts it as after any exit.
    if (options_.logger) {
      options_.logger->Warnf("[RPC] Plugin stopped reading its input mid-line; closing its input: {}", w.status.error());
    }
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  return w.status;
}

void RPCClient::sendCancel(const std::string& id) {
  if (Closed()) return;
  const std::string params = "{\"id\":" + [&] {
    std::string s;
    json::AppendString(s, id);
    return s;
  }() + "}";
  // A cancel that cannot be written finds the pipe gone: the plugin has no call left to cancel.
  (void)writeLine(BuildRequest(NextID(), "cancel", params), seconds(1), Context::Background());
}

Result<RPCResponse> RPCClient::CallContext(const Context& ctx, std::string_view method,
                                           const std::optional<std::string>& params_json, Duration budget) {
  if (Closed()) return Failf("plugin connection closed (method: {})", method);
  if (auto st = ctx.Err(); !st) {
    return Fail(Error::WithCause(fmt::format("rpc call canceled before send (method: {}): {}", method, st.error()),
                                 st.error()));
  }
  const std::string id = NextID();
  const std::string line = BuildRequest(id, method, params_json);
  auto slot = std::make_shared<Slot>();
  {
    pelora::MutexLock lk(pending_mu_);
    if (closed_) return Failf("plugin connection closed (method: {})", method);
    pending_.emplace(id, slot);
  }
  auto forget = [&] {
    pelora::MutexLock lk(pending_mu_);
    pending_.erase(id);
  };
  if (auto st = writeLine(line, budget, ctx); !st) {
    forget();
    return Fail(Wrap(st.error(), "write request"));
  }

  TimerHandle timer;
  if (budget > Duration::zero()) {
    timer = clock_.AfterFunc(budget, [slot] {
      pelora::MutexLock lk(slot->mu);
      slot->expired = true;
      slot->cv.notify_all();
    });
  }
  const uint64_t waker = ctx.OnDone([slot] {
    pelora::MutexLock lk(slot->mu);
    slot->cv.notify_all();
  });
  pelora::MutexLock lk(slot->mu);
  while (!slot->result.has_value() && !slot->expired && !ctx.Done()) slot->cv.wait(lk.native());
  std::optional<Result<RPCResponse>> result = std::move(slot->result);
  const bool expired = slot->expired;
  lk.Unlock();
  timer.Stop();
  ctx.RemoveOnDone(waker);

  if (result) {
    if (!*result) return Fail(result->error());
    if (!(*result)->Error.empty()) return Failf("rpc error: {}", (*result)->Error);
    return std::move(**result);
  }
  forget();
  // A reply may have been delivered between the wake-up and forget().
  {
    pelora::MutexLock l(slot->mu);
    if (slot->result && *slot->result && (*slot->result)->Error.empty()) return std::move(**slot->result);
  }
  if (ctx.Done() && !expired) {
    sendCancel(id);
    const Error cause = ctx.Err().error();
    return Fail(Error::WithCause(fmt::format("rpc call canceled (method: {}): {}", method, cause), cause));
  }
  sendCancel(id);
  return Failf("rpc call timeout after {} (method: {})", FormatBudget(budget), method);
}

void RPCClient::deliver(std::string_view line) {
  auto reply = DecodeRPCResponse(line);
  if (!reply) return;
  std::shared_ptr<Slot> slot;
  {
    pelora::MutexLock lk(pending_mu_);
    auto it = pending_.find(reply->ID);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  pelora::MutexLock lk(slot->mu);
  slot->result = std::move(*reply);
  slot->cv.notify_all();
}

void RPCClient::readLoop() {
  std::string line;
  bool skipping = false;  // inside a line over the cap
  char buf[4096];
  Error why = Error::New("EOF");
  for (;;) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = Errorf("read |0: {}", ErrnoText(errno));
      break;
    }
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) {
      why = Error::New("read |0: file already closed");
      break;
    }
    const ssize_t got = ::read(stdout_fd_, buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      why = Errorf("read |0: {}", ErrnoText(errno));
      break;
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (!skipping) {
        if (line.size() + part.size() > options_.max_line) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
          if (options_.logger) {
            options_.logger->Warnf("[RPCClient] Dropped a reply line longer than {} bytes", options_.max_line);
          }
        } else {
          line.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      if (!skipping) deliver(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  markClosed(Error::WithCause(fmt::format("plugin connection closed: {}", why), why));
}

}  // namespace pelora::plugin
