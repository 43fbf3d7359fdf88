#include "shell/browser/browser_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/text.h"
#include "platform/opener.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/dispatcher.h"

namespace pelora::shell {
namespace {

using namespace std::chrono_literals;

// Every connection is served on a thread of its own, so neither event streams nor slow calls can
// take the threads that the page's calls need; this many connections at once at most.
constexpr size_t kMaxConnections = 512;
// A connection that sends nothing for this long while a request is awaited (its headers stalled, or
// an idle kept-alive connection) is closed.
constexpr time_t kReadWaitSeconds = 5;
constexpr size_t kMaxCallBody = 64u << 20;
// An idle event stream sends a comment this often, so a page that went away is noticed.
constexpr auto kEventKeepAlive = 15s;
constexpr size_t kFileChunk = 64u << 10;

// ---- Connections ----

// Runs each connection on a thread of its own, at most kMaxConnections at once (the accept loop
// waits for a free place beyond that). Shutdown waits for every connection to end.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return running_ < kMaxConnections; });
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();  // the notify happens under the lock: shutdown cannot destroy cv_ before it
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

// The library listens with a queue of five pending connections; a burst of new connections (a page
// loading its parts, many tabs) beyond that would wait a second each for the client's retry.
class BridgeServer final : public httplib::Server {
 public:
  void WidenAcceptQueue() { ::listen(svr_sock_, SOMAXCONN); }
};

// ---- Events ----

// The open event streams and the events waiting for each. One lock orders every Emit, so every
// stream sees the same order, and events emitted from one thread keep theirs.
class EventHub {
 public:
  struct Stream {
    std::deque<std::string> frames;
  };

  void Publish(std::string frame) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || streams_.empty()) return;
      for (auto& s : streams_) s->frames.push_back(frame);
    }
    cv_.notify_all();
  }

  // Null once closed.
  std::shared_ptr<Stream> Subscribe() {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    streams_.push_back(std::make_shared<Stream>());
    return streams_.back();
  }

  void Unsubscribe(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    streams_.remove(s);
  }

  // Moves the waiting frames of `s` into `out`, waiting up to `timeout` for one. False once the hub
  // is closed (frames still waiting are handed out first).
  bool Next(const std::shared_ptr<Stream>& s, std::vector<std::string>& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !s->frames.empty(); });
    while (!s->frames.empty()) {
      out.push_back(std::move(s->frames.front()));
      s->frames.pop_front();
    }
    return !closed_;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

// One server-sent event: data: {"name":...,"args":[arg]}.
std::string EventFrame(std::string_view name, std::string_view arg_json) {
  std::string out = "data: {\"name\":";
  json::AppendString(out, name);
  out += ",\"args\":[";
  const size_t arg_at = out.size();
  out += text::TrimSpace(arg_json).empty() ? std::string_view("null") : arg_json;
  // A line break inside JSON is only ever whitespace between tokens; one inside the data line would
  // end the event early.
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(arg_at), out.end(),
                  [](char c) { return c == '\n' || c == '\r'; }, ' ');
  out += "]}\n\n";
  return out;
}

// ---- Quit requests ----

struct QuitSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;

  void Request() {
    {
      std::lock_guard lock(mu);
      requested = true;
    }
    cv.notify_all();
  }
};

std::atomic<int> g_signals{0};

extern "C" void OnTerminationSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// ---- The window context ----

class BridgeContext final : public kernel::ShellContext {
 public:
  BridgeContext(std::shared_ptr<EventHub> hub, std::shared_ptr<QuitSignal> quit)
      : hub_(std::move(hub)), quit_(std::move(quit)), opener_(platform::NewDesktopOpener()) {}

  bool IsMinimised() override { return false; }
  void Emit(std::string_view event, std::string_view arg_json) override { hub_->Publish(EventFrame(event, arg_json)); }
  // A browser tab cannot be raised, hidden or restored by the program.
  void Show() override {}
  void Hide() override {}
  void Unminimise() override {}
  void Minimise() override {}
  void Quit() override { quit_->Request(); }

  Result<std::string> OpenDirectoryDialog(std::string_view) override { return NoDialogs(); }
  Result<std::string> OpenFileDialog(std::string_view, const std::vector<kernel::DialogFilter>&) override {
    return NoDialogs();
  }
  using kernel::ShellContext::MessageDialog;
  Result<std::string> MessageDialog(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return NoDialogs();
  }
  Status OpenURL(std::string_view url) override { return opener_->OpenURL(std::string(url)); }

 private:
  static std::unexpected<Error> NoDialogs() { return Fail("dialogs are not available in the browser bridge"); }

  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<QuitSignal> quit_;
  std::shared_ptr<platform::Opener> opener_;
};

// ---- Requests ----

Result<std::string> NewToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("browser bridge: no random bytes for the token");
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool SameToken(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of cookie `name` in a Cookie header, or "".
std::string CookieValue(std::string_view header, std::string_view name) {
  for (const std::string& piece : text::Split(header, ";")) {
    std::string_view part = text::TrimSpace(piece);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::TrimSpace(part.substr(0, eq)) == name) return std::string(text::TrimSpace(part.substr(eq + 1)));
  }
  return {};
}

WebRequest ToWebRequest(const httplib::Request& req) {
  WebRequest out;
  out.Method = req.method;
  out.Path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.headers) {
    // httplib adds the peer's address as a header of its own; it is not part of the request.
    if (text::EqualFold(k, "REMOTE_ADDR") || text::EqualFold(k, "REMOTE_PORT") || text::EqualFold(k, "LOCAL_ADDR") ||
        text::EqualFold(k, "LOCAL_PORT")) {
      continue;
    }
    out.Headers.emplace_back(k, v);
  }
  return out;
}

// Writes a fallback answer into `res`. The fallback has already answered any Range itself.
void WriteWebResponse(const WebResponse& w, bool head, httplib::Response& res) {
  res.status = w.Status;
  std::string content_type;
  std::optional<uint64_t> declared_length;
  for (const auto& [k, v] : w.Headers) {
    // httplib writes the length itself, from the body or the file part.
    if (text::EqualFold(k, "Content-Length")) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end != v.c_str() && *end == '\0') declared_length = n;
      continue;
    }
    if (text::EqualFold(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    res.set_header(k, v);
  }
  if (content_type.empty()) content_type = "application/octet-stream";
  if (head) {
    // No body goes out for HEAD, but its length must be the one a GET would send: httplib takes it
    // from a content provider it never calls for HEAD.
    const uint64_t length = w.File ? w.File->Length : declared_length.value_or(w.Body.size());
    if (length > 0) {
      res.set_content_provider(static_cast<size_t>(length), content_type,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    } else {
      res.set_header("Content-Type", content_type);
    }
    return;
  }
  if (!w.File) {
    if (!w.Body.empty()) res.set_content(w.Body, content_type);
    return;
  }
  const FileBody part = *w.File;
  if (part.Length == 0) {
    res.set_header("Content-Type", content_type);
    return;
  }
  const int fd = ::open(part.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Gone between the handler's look and now.
    WriteWebResponse(WebResponse::NotFound(), false, res);
    return;
  }
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.set_content_provider(
      static_cast<size_t>(part.Length), content_type,
      [file, part](size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> buf(std::min(length, kFileChunk));
        const ssize_t n = ::pread(*file, buf.data(), buf.size(), static_cast<off_t>(part.Offset + offset));
        if (n <= 0) return false;  // the file shrank: end the connection rather than send wrong bytes
        return sink.write(buf.data(), static_cast<size_t>(n));
      },
      [file](bool) {});
}

Result<int> PortFromEnvironment() {
  const char* v = std::getenv("PELORA_BRIDGE_PORT");
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return Failf("invalid PELORA_BRIDGE_PORT: {}", v);
  return static_cast<int>(port);
}

}  // namespace

// ---- The bridge ----

struct BrowserBridge::Impl {
  explicit Impl(WindowOptions o)
      : options(std::move(o)),
        dispatcher(options.Bind),
        hub(std::make_shared<EventHub>()),
        quit(std::make_shared<QuitSignal>()),
        context(std::make_shared<BridgeContext>(hub, quit)) {}

  WindowOptions options;
  BindingDispatcher dispatcher;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<QuitSignal> quit;
  std::shared_ptr<BridgeContext> context;

  std::string token;
  int port = 0;
  std::unique_ptr<BridgeServer> server;
  std::jthread listener;
  bool started = false;
  bool stopped = false;

  bool HostAllowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || text::EqualFold(host, fmt::format("localhost:{}", port));
  }

  // The token the request carries, where it came from the query.
  bool Authorised(const httplib::Request& req, bool& from_query) const {
    from_query = false;
    if (req.has_param(std::string(kTokenQuery)) && SameToken(req.get_param_value(std::string(kTokenQuery)), token)) {
      from_query = true;
      return true;
    }
    if (req.has_header(std::string(kTokenHeader)) && SameToken(req.get_header_value(std::string(kTokenHeader)), token)) {
      return true;
    }
    const size_t cookies = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < cookies; ++i) {
      if (SameToken(CookieValue(req.get_header_value("Cookie", i), kTokenCookie), token)) return true;
    }
    return false;
  }

  void HandleCall(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto answer_error = [&](int status, std::string_view error) {
      std::string body = "{\"ok\":false,\"error\":";
      json::AppendString(body, error);
      body += "}";
      res.status = status;
      res.set_content(body, "application/json");
    };
    auto parsed = json::Parse(req.body);
    if (!parsed || !parsed->is_object()) {
      answer_error(400, parsed ? "invalid call: not a JSON object" : "invalid call: " + parsed.error().Text());
      return;
    }
    const auto& call = *parsed;
    auto service = call.find("service");
    auto method = call.find("method");
    if (service == call.end() || !service->is_string() || method == call.end() || !method->is_string()) {
      answer_error(400, "invalid call: service and method must be strings");
      return;
    }
    std::string args = "[]";
    if (auto a = call.find("args"); a != call.end() && !a->is_null()) args = json::Dump(*a);
    auto result = dispatcher.Call(service->get_ref<const std::string&>(), method->get_ref<const std::string&>(), args);
    if (!result) {
      answer_error(200, result.error().Text());
      return;
    }
    // The answer is wrapped where it lies: a preview's result runs to tens of MiB, and a copy of it
    // costs more than the rest of the call.
    std::string& body = *result;
    if (text::TrimSpace(body).empty()) body = "null";
    body.insert(0, "{\"ok\":true,\"result\":");
    body += '}';
    res.body = std::move(body);
    res.set_header("Content-Type", "application/json");
  }

  void HandleEvents(httplib::Response& res) {
    // Subscribed before the answer starts, so nothing emitted after the page's request is lost.
    auto stream = hub->Subscribe();
    if (!stream) {
      res.status = 503;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    auto hub_ref = hub;
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [hub_ref, stream, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            static constexpr std::string_view kHello = "retry: 1000\n: connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          std::vector<std::string> frames;
          const bool open = hub_ref->Next(stream, frames, std::chrono::duration_cast<std::chrono::milliseconds>(kEventKeepAlive));
          if (frames.size() > 1) {
            std::string batch;
            for (const auto& f : frames) batch += f;
            if (!sink.write(batch.data(), batch.size())) return false;
          } else if (frames.size() == 1) {
            if (!sink.write(frames[0].data(), frames[0].size())) return false;
          } else if (open) {
            static constexpr std::string_view kPing = ": ping\n\n";
            if (!sink.write(kPing.data(), kPing.size())) return false;
          }
          if (!open) sink.done();
          return true;
        },
        [hub_ref, stream](bool) { hub_ref->Unsubscribe(stream); });
  }

  void HandleGet(const httplib::Request& req, httplib::Response& res) {
    if (const Asset* a = FindAssetIn(options.Assets, req.path)) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(a->Data.data(), a->Data.size(), std::string(a->ContentType));
      return;
    }
    const bool head = req.method == "HEAD";
    if (!options.Fallback) {
      WriteWebResponse(WebResponse::NotFound(), head, res);
      return;
    }
    // The fallback answers Range itself (with 206 and the part to send); httplib would otherwise
    // cut its answer a second time. The request object is the server's own, not a constant.
    const_cast<httplib::Request&>(req).ranges.clear();
    WriteWebResponse(options.Fallback(ToWebRequest(req)), head, res);
  }

  Status Start(int want_port) {
    if (started) return Fail("browser bridge: already started");
    token = TRY(NewToken());
    if (want_port < 0) want_port = TRY(PortFromEnvironment());

    server = std::make_unique<BridgeServer>();
    server->new_task_queue = [] { return new ConnectionThreads(); };
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(1000);
    server->set_read_timeout(kReadWaitSeconds, 0);
    server->set_keep_alive_timeout(kReadWaitSeconds);
    server->set_payload_max_length(kMaxCallBody);
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      bool from_query = false;
      if (!HostAllowed(req) || !Authorised(req, from_query)) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      // Compressing costs far more than it saves on loopback (brotli's setup alone takes
      // milliseconds per answer), and it would also break the fallback's byte ranges.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      if (from_query) {
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, token));
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server->Post(std::string(kCallPath), [this](const httplib::Request& req, httplib::Response& res) { HandleCall(req, res); });
    server->Get(std::string(kServicesPath), [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(dispatcher.DescribeJSON(), "application/json");
    });
    server->Get(std::string(kEventsPath), [this](const httplib::Request&, httplib::Response& res) { HandleEvents(res); });
    server->Get(std::string(kBridgeScriptPath), [](const httplib::Request&, httplib::Response& res) {
      const Asset& script = BrowserBridgeScript();
      res.set_header("Cache-Control", "no-cache");
      res.set_content(script.Data.data(), script.Data.size(), std::string(script.ContentType));
    });
    server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { HandleGet(req, res); });

    if (want_port == 0) {
      port = server->bind_to_any_port("127.0.0.1");
      if (port <= 0) return Fail("browser bridge: cannot listen on 127.0.0.1");
    } else {
      if (!server->bind_to_port("127.0.0.1", want_port)) return Failf("browser bridge: cannot listen on 127.0.0.1:{}", want_port);
      port = want_port;
    }
    server->WidenAcceptQueue();
    listener = std::jthread([srv = server.get()] { srv->listen_after_bind(); });
    started = true;
    // stop() does nothing until the accept loop runs, so a quick Quit would otherwise never end it.
    // The socket already listens; this only waits for the loop's thread to begin.
    for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(1ms);
    if (!server->is_running()) return Fail("browser bridge: the server did not start");
    return Ok();
  }

  // Ends the event streams and stops accepting; calls still running finish on their workers.
  void StopServing() {
    hub->Close();
    if (server) server->stop();
  }

  void JoinServer() {
    if (listener.joinable()) listener.join();
    stopped = true;
  }
};

BrowserBridge::BrowserBridge(WindowOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

BrowserBridge::~BrowserBridge() {
  if (impl_->started && !impl_->stopped) {
    impl_->StopServing();
    impl_->JoinServer();
  }
}

Status BrowserBridge::Start(int port) { return impl_->Start(port); }
int BrowserBridge::Port() const { return impl_->port; }
const std::string& BrowserBridge::Token() const { return impl_->token; }
std::string BrowserBridge::Address() const {
  return fmt::format("http://127.0.0.1:{}/?{}={}", impl_->port, kTokenQuery, impl_->token);
}
std::shared_ptr<kernel::ShellContext> BrowserBridge::Context() const { return impl_->context; }
void BrowserBridge::Quit() { impl_->quit->Request(); }

Status BrowserBridge::Run() {
  if (!impl_->started) TRY(Start());
  // The handlers come first: whoever reads the address may stop the program at once, and that stop
  // must still run the shutdown.
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {}, old_term {};
  const int signals_before = g_signals.load();
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);

  if (impl_->options.OnBridgeAddress) {
    impl_->options.OnBridgeAddress(Address());
  } else {
    std::fputs(fmt::format("{}{}\n", kBridgeAddressPrefix, Address()).c_str(), stdout);
    std::fflush(stdout);
  }

  if (impl_->options.OnStartup) impl_->options.OnStartup(impl_->context);

  int signals_seen = signals_before;
  for (;;) {
    bool by_signal = false;
    {
      std::unique_lock lock(impl_->quit->mu);
      // Signals cannot wake a condition variable; they are looked at every 100 ms.
      while (!impl_->quit->requested && g_signals.load() == signals_seen) {
        impl_->quit->cv.wait_for(lock, 100ms);
      }
      if (impl_->quit->requested) {
        impl_->quit->requested = false;
      } else {
        by_signal = true;
      }
    }
    if (by_signal) {
      const int now = g_signals.load();
      const bool again = now - signals_before > 1;
      signals_seen = now;
      if (again) break;  // a second signal: the user insists
    }
    const bool keep = impl_->options.OnBeforeClose ? impl_->options.OnBeforeClose() : false;
    if (!keep) break;
  }

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);

  impl_->StopServing();
  if (impl_->options.OnShutdown) impl_->options.OnShutdown();
  impl_->JoinServer();
  return Ok();
}

Status RunBrowserBridge(WindowOptions options) {
  BrowserBridge bridge(std::move(options));
  return bridge.Run();
}

}  // namespace pelora::shell
