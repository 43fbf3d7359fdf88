#include "shell/browser/browser_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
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
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/json_accept.h"
#include "runtime/mutex.h"
#include "runtime/text.h"
#include "platform/opener.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/browser/loopback_http.h"
#include "shell/dispatcher.h"

namespace pelora::shell {
namespace {

using namespace std::chrono_literals;

// What a call may carry: the front end sends queries, settings, paths and chat messages, never file
// contents, so a few MiB is far more than any call needs; a larger body is refused before it is read.
constexpr size_t kMaxCallBody = 8u << 20;

// ---- Events ----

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
  pelora::Mutex mu;
  std::condition_variable cv;
  bool requested GUARDED_BY(mu) = false;

  void Request() {
    {
      pelora::MutexLock lock(mu);
      requested = true;
    }
    cv.notify_all();
  }
};

std::atomic<int> g_signals{0};

extern "C" void OnTerminationSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// ---- The window context ----

// Where the context's events go: the server once it runs, nowhere before and after.
class EventSink {
 public:
  void Attach(http::Server* server) {
    pelora::MutexLock lock(mu_);
    server_ = server;
  }
  void Publish(std::string frame) {
    pelora::MutexLock lock(mu_);  // one lock orders every Emit, so every stream sees the same order
    if (server_ != nullptr) server_->Publish(std::move(frame));
  }

 private:
  pelora::Mutex mu_;
  http::Server* server_ GUARDED_BY(mu_) = nullptr;
};

class BridgeContext final : public kernel::ShellContext {
 public:
  BridgeContext(std::shared_ptr<EventSink> hub, std::shared_ptr<QuitSignal> quit)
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

  std::shared_ptr<EventSink> hub_;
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

WebRequest ToWebRequest(const http::Request& req) {
  WebRequest out;
  out.Method = req.method;
  out.Path = req.path;
  out.Headers = req.headers;
  return out;
}

// The fallback's answer as the server sends it. The fallback has already answered any Range itself.
http::Response ToResponse(WebResponse w, bool head) {
  http::Response res;
  res.status = w.Status;
  std::optional<uint64_t> declared_length;
  bool typed = false;
  for (auto& [k, v] : w.Headers) {
    // The server writes the length itself, from the body or the file part.
    if (text::EqualFold(k, "Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size()) declared_length = n;
      continue;
    }
    if (text::EqualFold(k, "Content-Type")) typed = true;
    res.SetHeader(std::move(k), std::move(v));
  }
  const uint64_t length = w.File ? w.File->Length : declared_length.value_or(w.Body.size());
  if (!typed && (length > 0 || head)) res.SetHeader("Content-Type", "application/octet-stream");
  if (head) {
    // No body goes out for HEAD, but its length is the one a GET would send.
    res.head_length = length;
    return res;
  }
  if (!w.File) {
    if (!w.Body.empty()) res.body.push_back(std::move(w.Body));
    return res;
  }
  FileBody part = std::move(*w.File);
  if (part.Length == 0) return res;
  std::shared_ptr<FileHandle> file = part.Handle;
  if (!file) {
    const int fd = ::open(part.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ToResponse(WebResponse::NotFound(), false);  // gone between the handler's look and now
    file = std::make_shared<FileHandle>(fd);
  }
  res.file = std::move(file);
  res.file_offset = part.Offset;
  res.file_length = part.Length;
  return res;
}

http::Response JsonAnswer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.SetHeader("Cache-Control", "no-store");
  r.SetHeader("Content-Type", "application/json");
  r.body.push_back(std::move(body));
  return r;
}

http::Response CallError(int status, std::string_view error) {
  std::string body = "{\"ok\":false,\"error\":";
  json::AppendString(body, error);
  body += "}";
  return JsonAnswer(status, std::move(body));
}

// The request path with %XX read as bytes, for the lookup of the embedded assets.
std::string PercentDecodePath(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Skips the JSON value at s[i] (white space before it allowed) without reading it into anything;
// the index after it, or npos when the text is not well formed there. Only the structure is checked
// here: the text as a whole is checked by json::AcceptKeepingBytes.
size_t SkipValue(std::string_view s, size_t i, int depth = 0) {
  auto ws = [&](size_t k) {
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
    return k;
  };
  i = ws(i);
  if (i >= s.size() || depth > 10000) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') {
    for (size_t k = i + 1; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    size_t k = ws(i + 1);
    if (k < s.size() && s[k] == close) return k + 1;
    for (;;) {
      if (c == '{') {
        k = SkipValue(s, k, depth + 1);  // the key
        if (k == std::string_view::npos) return k;
        k = ws(k);
        if (k >= s.size() || s[k] != ':') return std::string_view::npos;
        ++k;
      }
      k = SkipValue(s, k, depth + 1);
      if (k == std::string_view::npos) return k;
      k = ws(k);
      if (k >= s.size()) return std::string_view::npos;
      if (s[k] == close) return k + 1;
      if (s[k] != ',') return std::string_view::npos;
      ++k;
    }
  }
  size_t k = i;
  while (k < s.size() && s[k] != ',' && s[k] != '}' && s[k] != ']' && s[k] != ' ' && s[k] != '\t' && s[k] != '\n' &&
         s[k] != '\r') {
    ++k;
  }
  return k == i ? std::string_view::npos : k;
}

// The call {"service": "...", "method": "...", "args": [...]} read in place: the two names as text and
// the arguments as the span of the body they occupy. False when the body is not certainly such an
// object (the caller then reads it the slow way, for the exact error).
bool ScanCall(std::string_view body, std::string& service, std::string& method, std::string_view& args) {
  if (!json::AcceptKeepingBytes(body)) return false;
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i >= body.size() || body[i] != '{') return false;
  bool have_service = false, have_method = false;
  args = {};
  ++i;
  for (;;) {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    if (i < body.size() && body[i] == '}') break;
    const size_t key_end = SkipValue(body, i);
    if (key_end == std::string_view::npos) return false;
    auto key = json::Parse(body.substr(i, key_end - i));
    if (!key || !key->is_string()) return false;
    size_t k = key_end;
    while (k < body.size() && body[k] != ':') ++k;
    const size_t value_at = k + 1;
    const size_t value_end = SkipValue(body, value_at);
    if (value_end == std::string_view::npos) return false;
    const std::string name = key->get<std::string>();
    std::string_view value = text::TrimSpace(body.substr(value_at, value_end - value_at));
    if (name == "service" || name == "method") {
      if (value.empty() || value.front() != '"') return false;  // not a string: the slow way says so
      auto v = json::Parse(value);
      if (!v || !v->is_string()) return false;
      (name == "service" ? service : method) = v->get<std::string>();
      (name == "service" ? have_service : have_method) = true;
    } else if (name == "args") {
      args = value;
    }
    i = value_end;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    if (i < body.size() && body[i] == ',') {
      ++i;
      continue;
    }
    if (i < body.size() && body[i] == '}') break;
    return false;
  }
  return have_service && have_method;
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
        hub(std::make_shared<EventSink>()),
        quit(std::make_shared<QuitSignal>()),
        context(std::make_shared<BridgeContext>(hub, quit)) {}

  WindowOptions options;
  BindingDispatcher dispatcher;
  std::shared_ptr<EventSink> hub;
  std::shared_ptr<QuitSignal> quit;
  std::shared_ptr<BridgeContext> context;

  std::string token;
  int port = 0;
  std::unique_ptr<http::Server> server;
  bool started = false;
  bool stopped = false;

  bool HostAllowed(const http::Request& req) const {
    const std::string_view host = req.Header("Host").value_or("");
    return host == fmt::format("127.0.0.1:{}", port) || text::EqualFold(host, fmt::format("localhost:{}", port));
  }

  // Whether the request carries the token, and whether it came in the query.
  bool Authorised(const http::Request& req, bool& from_query) const {
    from_query = false;
    if (auto q = req.Param(kTokenQuery); q && SameToken(*q, token)) {
      from_query = true;
      return true;
    }
    if (auto h = req.Header(kTokenHeader); h && SameToken(*h, token)) return true;
    for (std::string_view cookie : req.Headers("Cookie")) {
      if (SameToken(CookieValue(cookie, kTokenCookie), token)) return true;
    }
    return false;
  }

  // Runs on a worker. The call is read where it lies in the body: only the arguments' span goes to
  // the method, which parses it once; nothing of the body is copied whole.
  http::Response HandleCall(http::Request& req) {
    std::string_view args;
    std::string service, method;
    if (!ScanCall(req.body, service, method, args)) {
      auto parsed = json::ParseKeepingBytes(req.body);
      if (!parsed) return CallError(400, "invalid call: " + parsed.error().Text());
      if (!parsed->is_object()) return CallError(400, "invalid call: not a JSON object");
      auto s = parsed->find("service");
      auto m = parsed->find("method");
      if (s == parsed->end() || !s->is_string() || m == parsed->end() || !m->is_string()) {
        return CallError(400, "invalid call: service and method must be strings");
      }
      std::string args_text = "[]";
      if (auto a = parsed->find("args"); a != parsed->end() && !a->is_null()) args_text = json::DumpKeepingBytes(*a);
      return Answer(dispatcher.Call(s->get<std::string>(), m->get<std::string>(), args_text));
    }
    if (args.empty() || args == "null") args = "[]";
    Result<std::string> result = std::string();
    {
      // The method may take the body's buffer for its one long argument rather than copy it.
      app::CallTextLoan loan(req.body);
      result = dispatcher.Call(service, method, args);
    }
    req.body.clear();
    req.body.shrink_to_fit();  // the call's text is not held while its answer is written
    return Answer(std::move(result));
  }

  static http::Response Answer(Result<std::string> result) {
    if (!result) return CallError(200, result.error().Text());
    std::string& body = *result;
    if (text::TrimSpace(body).empty()) body = "null";
    // The answer is wrapped where it lies: a preview's result runs to tens of MiB.
    http::Response r = JsonAnswer(200, "{\"ok\":true,\"result\":");
    r.body.push_back(std::move(body));
    r.body.emplace_back("}");
    return r;
  }

  http::Decision HandleGet(http::Request& req) {
    const bool head = req.method == "HEAD";
    const std::string path = PercentDecodePath(req.path);
    auto inline_asset = [&](const Asset& a) {
      http::Response r;
      r.SetHeader("Cache-Control", "no-cache");
      r.SetHeader("Content-Type", std::string(a.ContentType));
      r.body.emplace_back(a.Data.data(), a.Data.size());
      return http::Decision::Answer(std::move(r));
    };
    if (path == kServicesPath) return http::Decision::Answer(JsonAnswer(200, dispatcher.DescribeJSON()));
    if (path == kEventsPath) {
      http::Response r;
      r.SetHeader("Content-Type", "text/event-stream");
      r.SetHeader("Cache-Control", "no-store");
      r.body.emplace_back("retry: 1000\n: connected\n\n");
      return http::Decision::Stream(std::move(r));
    }
    if (path == kBridgeScriptPath) return inline_asset(BrowserBridgeScript());
    if (const Asset* a = FindAssetIn(options.Assets, path)) return inline_asset(*a);
    if (!options.Fallback) return http::Decision::Answer(ToResponse(WebResponse::NotFound(), head));
    // The fallback reads the disk: it runs on a worker, and the file it opened is sent by the loop.
    return http::Decision::Work(
        [this, head](http::Request& r) { return ToResponse(options.Fallback(ToWebRequest(r)), head); }, 0);
  }

  // On the server's loop, with the head alone: a request without the token or with a foreign Host
  // is refused here, before it can hold a worker or send a body.
  http::Decision Route(http::Request& req) {
    bool from_query = false;
    if (!HostAllowed(req) || !Authorised(req, from_query)) {
      http::Response r;
      r.status = 403;
      r.close = true;
      return http::Decision::Answer(std::move(r));
    }
    http::Decision d;
    if (req.method == "POST" && req.path == kCallPath) {
      d = http::Decision::Work([this](http::Request& r) { return HandleCall(r); }, kMaxCallBody);
    } else if (req.method == "GET" || req.method == "HEAD") {
      d = HandleGet(req);
    } else {
      d = http::Decision::Answer(ToResponse(WebResponse::NotFound(), false));
    }
    if (from_query) {
      std::string cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, token);
      if (d.kind == http::Decision::Kind::kWork) {
        d.work = [inner = std::move(d.work), cookie](http::Request& r) {
          http::Response res = inner(r);
          res.SetHeader("Set-Cookie", cookie);
          return res;
        };
      } else {
        d.response.SetHeader("Set-Cookie", std::move(cookie));
      }
    }
    return d;
  }

  Status Start(int want_port) {
    if (started) return Fail("browser bridge: already started");
    token = TRY(NewToken());
    if (want_port < 0) want_port = TRY(PortFromEnvironment());
    server = std::make_unique<http::Server>();
    if (Status st = server->Listen(want_port); !st) return std::unexpected(Wrap(st.error(), "browser bridge"));
    port = server->Port();
    server->Start([this](http::Request& req) { return Route(req); });
    hub->Attach(server.get());
    started = true;
    return Ok();
  }

  // Ends the event streams and stops accepting; calls still running finish and are answered.
  void StopServing() {
    hub->Attach(nullptr);
    if (server) server->Stop();
  }

  void JoinServer() {
    if (server) server->Join();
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

  for (;;) {
    bool by_signal = false;
    {
      pelora::MutexLock lock(impl_->quit->mu);
      // Signals cannot wake a condition variable; they are looked at every 100 ms.
      while (!impl_->quit->requested && g_signals.load() == signals_before) {
        impl_->quit->cv.wait_for(lock.native(), 100ms);
      }
      by_signal = g_signals.load() != signals_before;
      impl_->quit->requested = false;
    }
    // SIGTERM (a session ending, a service manager stopping the program) and SIGINT end the program
    // whatever the close setting: there is no window to keep, and asking could keep it running until
    // it is killed with its stores open.
    if (by_signal) break;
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
