#include "tool_runtime/mgmt/mgmt_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "runtime/json.h"
#include "runtime/text.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime::mgmt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTokenHeader = "X-Auth-Token";

// The library listens with a queue of five pending connections; a burst of host requests (a search
// per keystroke beside health checks) beyond that would wait a second each for the client's retry.
class ListeningServer final : public httplib::Server {
 public:
  void WidenAcceptQueue() { ::listen(svr_sock_, SOMAXCONN); }
};

void ReplyJSON(httplib::Response& res, const nlohmann::ordered_json& v) {
  std::string body = json::Dump(v);
  body.push_back('\n');
  res.status = 200;
  res.set_content(body, std::string(kJSONType));
}

// The first value of a query key, trimmed.
std::string Param(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return "";
  return std::string(text::TrimSpace(req.get_param_value(key, 0)));
}

constexpr std::string_view kRoutes[] = {"/health",   "/live",       "/ready",    "/app/show",     "/app/hide",
                                        "/app/quit", "/app/search", "/app/note", "/app/open-item"};

bool IsRoute(std::string_view path) {
  for (std::string_view r : kRoutes) {
    if (path == r) return true;
  }
  return false;
}

bool HasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// The declared length of the body; nullopt when none is declared or it does not read as a number.
std::optional<uint64_t> DeclaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string v = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Shuts down every socket of this process whose local end is 127.0.0.1:`port`: the connections the
// server accepted. Their threads then see the end of the stream at once instead of waiting out a
// keep-alive pause. The descriptors stay open; their threads close them.
void DropConnections(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = 0;
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
    if (ec != std::errc() || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port || addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(d);
}

}  // namespace

// ---- "mgmt.port" ----

std::string EncodeMgmtPort(int port, std::string_view token) {
  std::string out = "{\"port\":";
  json::AppendInt(out, port);
  out += ",\"token\":";
  json::AppendString(out, token);
  out.push_back('}');
  return out;
}

Result<MgmtEndpoint> DecodeMgmtPort(std::string_view bytes) {
  auto v = TRY(json::Parse(bytes));
  if (!v.is_object()) return Fail("mgmt.port: not a JSON object");
  MgmtEndpoint ep;
  if (auto it = v.find("port"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("mgmt.port: port is not a whole number");
    const int64_t p = it->get<int64_t>();
    if (p < 0 || p > 65535) return Fail("mgmt.port: port out of range");
    ep.port = static_cast<int>(p);
  }
  if (auto it = v.find("token"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("mgmt.port: token is not a text");
    ep.token = it->get<std::string>();
  }
  return ep;
}

Status WriteMgmtPortFile(const std::string& path, int port, std::string_view token) {
  const std::string bytes = EncodeMgmtPort(port, token);
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failf("create {}: {}", tmp, std::strerror(errno));
  ::fchmod(fd, 0600);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Failf("write {}: {}", tmp, std::strerror(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Failf("close {}: {}", tmp, std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", path, std::strerror(err));
  }
  return Ok();
}

bool TokenMatches(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

int AppSearchLimit(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n <= 0) return kDefaultSearchLimit;
  return n > kMaxSearchLimit ? kMaxSearchLimit : static_cast<int>(n);
}

// ---- The server ----

struct MgmtServer::Impl {
  Runtime& rt;
  std::string token;
  ListeningServer server;
  std::jthread listener;
  int port = 0;
  std::once_flag close_once;

  Impl(Runtime& r, std::string t) : rt(r), token(std::move(t)) {}

  bool authorised(const httplib::Request& req) const {
    return token.empty() || TokenMatches(req.get_header_value(std::string(kTokenHeader)), token);
  }

  // 0 when the request may go on; else the status it is refused with before its body is read. Only
  // the routes want the token: any other path is simply not found.
  int refusal(const httplib::Request& req) const {
    if (!IsRoute(req.path)) return 0;
    if (!authorised(req)) return 401;
    if (req.path == "/app/open-item" && req.method == "POST") {
      if (auto n = DeclaredLength(req); n && *n > kMaxOpenItemBody) return 400;
    }
    return 0;
  }

  void search(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    const std::string q = Param(req, "q");
    if (q.empty()) {
      res.status = 400;
      return;
    }
    const AppSearchProvider provider = AppSearchProviderFor(rt.InternalID);
    if (provider == nullptr) {
      res.status = 404;
      return;
    }
    const int limit = AppSearchLimit(Param(req, "limit"));
    auto items = provider(rt, q, limit);
    if (!items) {
      std::string quoted;
      json::AppendString(quoted, q, false);
      rt.logger().Warnf("[Dovrin] app search failed: plugin={} query={} err={}", rt.InternalID, quoted, items.error());
      res.status = 500;
      return;
    }
    foundation::PluginSearchResponse reply;
    reply.Items = std::move(*items);
    ReplyJSON(res, foundation::ToJson(reply));
  }

  void note(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    const std::string id = Param(req, "id");
    if (id.empty()) {
      res.status = 400;
      return;
    }
    auto store = rt.Notes();
    if (!store) {
      res.status = 404;
      return;
    }
    auto n = store->Get(id);
    if (!n) {
      res.status = 404;
      return;
    }
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    json::Put(v, "id", n->id);
    json::Put(v, "title", n->title);
    json::Put(v, "content", n->content);
    json::Put(v, "updated_at", n->updated_at);
    ReplyJSON(res, v);
  }

  void openItem(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
      res.status = 405;
      return;
    }
    auto body = json::Parse(req.body);
    if (!body || !body->is_object()) {
      res.status = 400;
      return;
    }
    std::string type, payload;
    for (auto [key, to] : {std::pair{"type", &type}, std::pair{"payload", &payload}}) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) continue;
      if (!it->is_string()) {
        res.status = 400;
        return;
      }
      *to = it->get<std::string>();
    }
    if (text::TrimSpace(payload).empty()) {
      res.status = 400;
      return;
    }
    rt.Spawn([&rt = rt] { rt.ShowWindow(); });
    rt.SetPendingOpenItem({{"type", type}, {"payload", payload}});
    res.status = 200;
  }

  void route(const std::string& path, httplib::Server::Handler handler) {
    server.Get(path, handler);
    server.Post(path, handler);
    server.Put(path, handler);
    server.Patch(path, handler);
    server.Delete(path, handler);
    server.Options(path, handler);
  }

  void install() {
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_payload_max_length(kMaxOpenItemBody);
    // A client that announces its body waits for this answer: a refused request is answered before
    // the body is sent.
    server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (const int status = refusal(req); status != 0) {
        res.status = status;
        res.set_header("Connection", "close");
        return status;
      }
      return 100;
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Loopback answers are small; compressing them would cost more than it saves.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      if (const int status = refusal(req); status != 0) {
        res.status = status;
        // The body stays unread, so the connection cannot carry another request.
        if (HasBody(req)) res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // A body longer than allowed without a declared length is refused like a declared one.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 413) res.status = 400;
      res.body.clear();
    });

    auto ok = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
    for (const char* p : {"/health", "/live", "/ready"}) route(p, ok);  // kRoutes[0..2]
    route("/app/show", [this](const httplib::Request&, httplib::Response& res) {
      rt.Spawn([&rt = rt] { rt.ShowWindow(); });
      res.status = 200;
    });
    route("/app/hide", [this](const httplib::Request&, httplib::Response& res) {
      rt.Spawn([&rt = rt] { rt.HideWindow(); });
      res.status = 200;
    });
    // The quit closes this server, and a close drops every connection: it starts only once the answer
    // has been written (the server calls its logger after the write), so the caller always gets it.
    route("/app/quit", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (res.status == 200 && req.path == "/app/quit") rt.Spawn([&rt = rt] { rt.ForceQuit(); });
    });
    route("/app/search", [this](const httplib::Request& req, httplib::Response& res) { search(req, res); });
    route("/app/note", [this](const httplib::Request& req, httplib::Response& res) { note(req, res); });
    route("/app/open-item", [this](const httplib::Request& req, httplib::Response& res) { openItem(req, res); });
  }

  void close() {
    std::call_once(close_once, [this] {
      server.stop();
      DropConnections(port);
      if (listener.joinable()) listener.join();
    });
  }
};

MgmtServer::MgmtServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MgmtServer::~MgmtServer() { Close(); }

Result<std::unique_ptr<MgmtServer>> MgmtServer::Start(Runtime& rt, std::string token) {
  auto impl = std::make_unique<Impl>(rt, std::move(token));
  impl->install();
  const int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Failf("listen tcp 127.0.0.1:0: {}", std::strerror(errno));
  impl->port = port;
  impl->server.WidenAcceptQueue();
  impl->listener = std::jthread([srv = &impl->server] { srv->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so a quick Close would otherwise never end it.
  // The socket already listens; this only waits for the loop's thread to begin.
  for (int i = 0; i < 5000 && !impl->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<MgmtServer>(new MgmtServer(std::move(impl)));
}

int MgmtServer::Port() const { return impl_->port; }

void MgmtServer::Close() { impl_->close(); }

}  // namespace pelora::tool_runtime::mgmt
