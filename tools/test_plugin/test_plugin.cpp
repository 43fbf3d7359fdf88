// test_plugin: a process plugin for tests and benchmarks. It speaks the host's JSON-lines protocol on
// standard input and output and does what a script tells it, so that tests can drive a real child
// process through answers, delays, silence, garbage, crashes and exits.
//
// Tests copy (never link) this program into a plugin folder as "<id>-plugin", next to a
// `test_plugin.json` script; the script is read from the program's own folder, so copies run side by
// side, each scripted before it starts. Arguments "--plugin-id=" and "--plugins-dir=" are honoured
// as the host passes them.
//
// Script format (every key optional):
//   {
//     "record": "<path>",          append JSON lines of what happened (flushed at once):
//                                  {"argv":[…],"token":<KRV_PARENT_SESSION_TOKEN or null>,"pid":n,"pgid":n},
//                                  {"request":"<line as received>"} per request line,
//                                  {"grandchild_pid":n} when "spawn_child" is set
//     "exit_after_ms": n, "exit_code": c,   exit on its own after n ms with code c (default 0)
//     "ignore_stdin_eof": true,    keep running after standard input ends
//     "spawn_child": true,         start a grandchild ("sleep 1000") in the same process group
//     "spawn_session_child": true, start a grandchild ("sleep 1000") in a session of its own
//                                  (setsid), then leave it: {"session_child_pid":n} is recorded
//     "hooks": ["<event>", …],     the default answer of "list_hooks" (with "<id>.health" when
//                                  "health_hook" is set; null when neither is)
//     "health_hook": [ step, … ]   steps of "trigger_hook:<id>.health" (a method entry overrides them)
//     "health": {                  a loopback HTTP port, answered to "get_health_port" as
//                                  {"port": n, "token": t}:
//       "token": "t",              the token reported (requests record their "X-Auth-Token")
//       "refused": true,           report a port on which nothing listens
//       "not_ready_ms": n,         "/ready" answers 503 for the first n ms after the program starts
//       "routes": {"<path>": [ route step, … ]}   per path, used in turn, the last repeats; a route
//                                  step: {"status": 200, "body": text or JSON, "delay_ms": n,
//                                  "hang": true (never answer)}. Defaults: "/live" and "/ready" 200
//                                  "ok", "/health" {"healthy":true,"busy":false}, "/chat"
//                                  {"code":0,"reply":"ok","error":"","status":"ok"}, "/chat/tools"
//                                  {"ok":true}. Each request is recorded as {"http": path,
//                                  "token": header or null, "body": text}.
//       "forward": {"<path>": port}  POST requests of that path go on, body unchanged, to the
//                                  same path on 127.0.0.1:port (a stand-in provider such as
//                                  tools/fake_provider); its status and body are the answer
//     }
//     "kb": {"kbs": [{"id","name"}]}  an in-memory knowledge base behind the hooks "rag.list_kb",
//                                  "rag.create_kb" ({"name"}), "rag.create_document" ({"kb_id",
//                                  "title","content","doc_id"?}), "rag.get_document_content"
//                                  ({"kb_id","doc_id"}) and "rag.search_all" ({"query","top_k",
//                                  "min_score"}; the score is the Dice coefficient of the byte pairs
//                                  of the query and "<title>\n<content>"); the five hooks join the
//                                  "list_hooks" answer; a method entry overrides any of them
//     "methods": {                 per method, or "trigger_hook:<event>", a list of steps used in
//       "<key>": [ step, … ]       turn; the last one repeats
//     }
//   }
// A step (every key optional):
//   "result": any JSON             the reply's result. Defaults: init → {"id": <plugin id>, "name":
//                                  "test"}; trigger_hook → the hook's payload text echoed; others null
//   "error": "text"                the reply's "error"
//   "hook_error": "text"           the result is the JSON text {"error": "<text>"}, as a plugin
//                                  reports "plugin not running" or "panic: …" to a hook call
//   "delay_ms": n                  reply after n ms, off the reading thread (later lines overtake it)
//   "no_reply": true               send nothing
//   "raw": "line"                  send this line as it is ("{id}" replaced by the request id) instead
//   "stdout": ["line", …]          lines printed to standard output before the reply
//   "stderr": ["line", …]          lines printed to standard error before the reply
//   "huge_line": n                 n bytes of "x" and a line feed on standard output before the reply
//   "huge_stderr_line": n          n bytes of "e" and a line feed on standard error before the reply
//   "exit": code                   exit with this code after the reply
//   "signal": n                    raise this signal after the reply
//   "parent_rpc": {"method": "ParentRPC.…", "params": {…}}
//                                  call the host back first, through the plugin RPC client dialled to
//                                  "--parent-rpc=" with the token of KRV_PARENT_SESSION_TOKEN (filled
//                                  into params as "Token", or under the name the step gives in
//                                  "token_key": the AI methods read "token"); the reply's result is
//                                  {"result": <the call's result or null>, "error": <its error text
//                                  or null>}, also recorded
//                                  as {"parent_rpc": …}
// A "cancel" request is recorded and never answered.
//
// With "--app-launch" it is a window plugin instead: no stdin protocol; it serves the management
// HTTP routes on 127.0.0.1:0 with a new 32-hex token (compared in constant time; 401 without it) and
// writes "runtime_cache/mgmt.port" ({"port":n,"token":"…"}, 0600) in its plugin folder
// ("--plugins-dir=" joined with "--plugin-id="). It records its argv line as above and every request
// as {"http": path, "method": m, "token": header or null, "body": text}. Script key "app":
//   "ready_delay_ms": n            listen, but write the endpoint file only after n ms
//   "no_port_file": true           never write it
//   "ignore_quit": true            answer "/app/quit" and keep running
//   "search": {"items": [...], "delay_ms": n, "status": n}   "/app/search" answers (status 404: no
//                                  provider); at most `limit` of the items
//   "notes": {"<id>": {"id","title","content","updated_at"}}  "/app/note" answers
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "plugin_services/rpc/parent_rpc_client.h"

extern char** environ;

namespace {

using nlohmann::json;

std::mutex out_mu;
std::mutex record_mu;
std::string record_path;
std::string plugin_id;
std::string parent_rpc_addr;

void Record(const json& j) {
  if (record_path.empty()) return;
  std::lock_guard lk(record_mu);
  std::ofstream out(record_path, std::ios::app);
  out << j.dump() << "\n";
  out.flush();
}

void WriteOut(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Arg(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

void Reply(const json& step, const json& req) {
  const std::string id = req.value("id", "");
  const std::string method = req.value("method", "");
  if (step.value("no_reply", false)) return;
  if (step.contains("raw")) {
    std::string raw = step["raw"].get<std::string>();
    for (size_t at = raw.find("{id}"); at != std::string::npos; at = raw.find("{id}")) raw.replace(at, 4, id);
    WriteOut(raw);
    return;
  }
  json r = {{"id", id}, {"proto", 1}};
  if (step.contains("hook_error")) {
    r["result"] = json({{"error", step["hook_error"]}}).dump();
  } else if (step.contains("result")) {
    r["result"] = step["result"];
  } else if (method == "init") {
    r["result"] = {{"id", plugin_id}, {"name", "test"}};
  } else if (method == "trigger_hook" && req.contains("params")) {
    r["result"] = req["params"].value("params", "");
  } else {
    r["result"] = nullptr;
  }
  if (step.contains("error")) r["error"] = step["error"];
  WriteOut(r.dump());
}

void Finish(const json& step) {
  if (step.contains("exit")) {
    std::fflush(stdout);
    std::_Exit(step["exit"].get<int>());
  }
  if (step.contains("signal")) {
    std::fflush(stdout);
    ::signal(step["signal"].get<int>(), SIG_DFL);
    ::raise(step["signal"].get<int>());
  }
}

// One call back into the host; a new connection per call, as a short-lived helper would make.
json CallParent(const json& spec) {
  const char* token = std::getenv("KRV_PARENT_SESSION_TOKEN");
  auto client = pelora::plugin_services::ParentRPCClient::NewParentRPCClient(parent_rpc_addr, token ? token : "");
  if (!client) return {{"result", nullptr}, {"error", client.error().Text()}};
  json params = spec.value("params", json::object());
  params[spec.value("token_key", "Token")] = token ? token : "";
  auto r = (*client)->Call(spec.value("method", ""), params.dump(), std::chrono::seconds(30), spec.value("method", ""));
  if (!r) return {{"result", nullptr}, {"error", r.error().Text()}};
  return {{"result", json::parse(*r, nullptr, false)}, {"error", nullptr}};
}

// ---- the in-memory knowledge base ----

struct KBDoc {
  std::string id, kb_id, title, content;
};
std::mutex kb_mu;
json kb_bases = json::array();  // [{"id","name"}]
std::vector<KBDoc> kb_docs;
int kb_next = 0;

bool KBKnown(const std::string& id) {
  for (const auto& b : kb_bases) {
    if (b.value("id", "") == id) return true;
  }
  return false;
}

double PairDice(const std::string& a, const std::string& b) {
  if (a.size() < 2 || b.size() < 2) return a == b ? 1.0 : 0.0;
  std::map<std::string, int> pairs;
  for (size_t i = 0; i + 1 < a.size(); ++i) ++pairs[a.substr(i, 2)];
  int common = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    auto it = pairs.find(b.substr(i, 2));
    if (it != pairs.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  }
  return 2.0 * common / static_cast<double>(a.size() - 1 + b.size() - 1);
}

// The reply of one knowledge-base hook; nullopt for an event it does not serve.
std::optional<json> KBHook(const std::string& event, const std::string& payload) {
  const json body = json::parse(payload.empty() ? "{}" : payload, nullptr, false);
  auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  std::lock_guard lk(kb_mu);
  if (event == "rag.list_kb") return json{{"kbs", kb_bases}};
  if (event == "rag.create_kb") {
    std::string name = text("name");
    name.erase(0, name.find_first_not_of(" \t\r\n"));
    name.erase(name.find_last_not_of(" \t\r\n") + 1);
    if (name.empty()) return json{{"error", "知识库名称不能为空"}};
    for (const auto& b : kb_bases) {
      if (b.value("name", "") == name) return json{{"error", "知识库已存在: " + name}};
    }
    json kb = {{"id", "kb-" + std::to_string(++kb_next)}, {"name", name}};
    kb_bases.push_back(kb);
    return json{{"kb", kb}};
  }
  if (event == "rag.create_document") {
    const std::string kb_id = text("kb_id");
    if (!KBKnown(kb_id)) return json{{"error", "知识库不存在: " + kb_id}};
    const std::string doc_id = text("doc_id");
    if (!doc_id.empty()) {
      for (auto& d : kb_docs) {
        if (d.id == doc_id && d.kb_id == kb_id) {
          d.title = text("title");
          d.content = text("content");
          return json{{"status", "ok"}, {"doc", {{"id", d.id}}}};
        }
      }
      return json{{"error", "文档不存在: " + doc_id}};
    }
    KBDoc d{"doc-" + std::to_string(++kb_next), kb_id, text("title"), text("content")};
    kb_docs.push_back(d);
    return json{{"status", "ok"}, {"doc", {{"id", d.id}}}};
  }
  if (event == "rag.get_document_content") {
    for (const auto& d : kb_docs) {
      if (d.id == text("doc_id") && d.kb_id == text("kb_id")) return json{{"content", d.content}, {"title", d.title}};
    }
    return json{{"error", "文档不存在: " + text("doc_id")}};
  }
  if (event == "rag.search_all") {
    const std::string query = text("query");
    const double min_score = body.is_object() ? body.value("min_score", 0.0) : 0.0;
    const int top_k = body.is_object() ? body.value("top_k", 5) : 5;
    std::vector<std::pair<double, const KBDoc*>> hits;
    for (const auto& d : kb_docs) {
      const double score = PairDice(query, d.title + "\n" + d.content);
      if (score >= min_score) hits.push_back({score, &d});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json chunks = json::array();
    json refs = json::array();
    for (const auto& [score, d] : hits) {
      if (static_cast<int>(chunks.size()) >= top_k) break;
      const std::string chunk_id = "chunk-" + d->id;
      chunks.push_back({{"id", chunk_id},
                        {"doc_id", d->id},
                        {"kb_id", d->kb_id},
                        {"content", d->content},
                        {"position", 0},
                        {"tokens", 0},
                        {"metadata", {{"doc_title", d->title}}}});
      refs.push_back({{"chunk_id", chunk_id}, {"score", score}, {"content", d->content}});
    }
    return json{{"chunks", chunks}, {"references", refs}};
  }
  return std::nullopt;
}

const char* const kKBHooks[] = {"rag.list_kb", "rag.search_all", "rag.get_document_content", "rag.create_document",
                                "rag.create_kb"};

// ---- the health port ----

std::mutex http_mu;
std::map<std::string, size_t> http_used;
int health_port = 0;
std::string health_token;
std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
json forwards = json::object();  // path -> port, set before the port serves

json DefaultRoute(const std::string& path, long not_ready_ms) {
  if (path == "/ready" && std::chrono::steady_clock::now() - started < std::chrono::milliseconds(not_ready_ms)) {
    return {{"status", 503}, {"body", "starting"}};
  }
  if (path == "/health") return {{"status", 200}, {"body", {{"healthy", true}, {"busy", false}}}};
  if (path == "/chat") return {{"status", 200}, {"body", {{"code", 0}, {"reply", "ok"}, {"error", ""}, {"status", "ok"}}}};
  if (path == "/chat/tools") return {{"status", 200}, {"body", {{"ok", true}}}};
  return {{"status", 200}, {"body", "ok"}};
}

// A port nobody listens on: bound, read, closed.
int RefusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpRequest {
  std::string method, path, token, body;
  bool has_token = false;
};

// Reads one request (head and a Content-Length body); false when the peer sent none. The port is
// only for tests, so a plain reader is enough: no keep-alive, no chunked bodies.
bool ReadRequest(int fd, HttpRequest* req) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req->method >> req->path;
  size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") length = std::stoul(value);
    if (name == "x-auth-token") {
      req->token = value;
      req->has_token = true;
    }
  }
  req->body = data.substr(head_end + 4);
  while (req->body.size() < length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req->body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Sends the request on to 127.0.0.1:port and answers with the peer's whole reply; a 502 when the
// peer cannot be reached.
void Forward(int fd, const HttpRequest& req, int port) {
  auto fail = [&](const std::string& why) {
    const std::string out = "HTTP/1.1 502 X\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(why.size()) +
                            "\r\nConnection: close\r\n\r\n" + why;
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
  };
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (up >= 0) ::close(up);
    return fail("forward: cannot connect");
  }
  const std::string out = req.method + " " + req.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(req.body.size()) + "\r\nConnection: close\r\n\r\n" + req.body;
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(up, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(up, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(up);
  if (reply.empty()) return fail("forward: empty reply");
  for (size_t at = 0; at < reply.size();) {
    ssize_t n = ::write(fd, reply.data() + at, reply.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

void Serve(int fd, const json& routes, long not_ready_ms) {
  HttpRequest req;
  if (!ReadRequest(fd, &req)) {
    ::close(fd);
    return;
  }
  Record({{"http", req.path}, {"token", req.has_token ? json(req.token) : json(nullptr)}, {"body", req.body}});
  if (forwards.contains(req.path) && req.method == "POST") return Forward(fd, req, forwards[req.path].get<int>());
  json step;
  {
    std::lock_guard lk(http_mu);
    auto it = routes.find(req.path);
    if (it != routes.end() && it->is_array() && !it->empty()) {
      size_t& n = http_used[req.path];
      step = (*it)[std::min(n, it->size() - 1)];
      ++n;
    } else {
      step = DefaultRoute(req.path, not_ready_ms);
    }
  }
  if (step.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (step.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<int>()));
  const json body_value = step.value("body", json(""));
  const std::string body = body_value.is_string() ? body_value.get<std::string>() : body_value.dump();
  const std::string out = "HTTP/1.1 " + std::to_string(step.value("status", 200)) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(fd, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

void StartHealthPort(const json& spec) {
  health_token = spec.value("token", "");
  if (spec.value("refused", false)) {
    health_port = RefusedPort();
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0) return;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  health_port = ntohs(a.sin_port);
  const json routes = spec.value("routes", json::object());
  forwards = spec.value("forward", json::object());
  const long not_ready_ms = spec.value("not_ready_ms", 0L);
  std::thread([fd, routes, not_ready_ms] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::thread(Serve, conn, routes, not_ready_ms).detach();
    }
  }).detach();
}


// ---- the window-plugin mode ----

bool HasFlag(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i]) return true;
  }
  return false;
}

std::string NewToken() {
  unsigned char raw[16];
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  rnd.read(reinterpret_cast<char*>(raw), sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in the query of `target`; nullopt when absent.
std::optional<std::string> QueryValue(const std::string& target, const std::string& key) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::istringstream in(target.substr(q + 1));
  std::string pair;
  while (std::getline(in, pair, '&')) {
    const size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) == key) return eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void Answer(int fd, int status, const std::string& body, bool json_body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (json_body) out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(fd, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

void ServeApp(int fd, const json& app, const std::string& token) {
  HttpRequest req;
  if (!ReadRequest(fd, &req)) {
    ::close(fd);
    return;
  }
  Record({{"http", req.path},
          {"method", req.method},
          {"token", req.has_token ? json(req.token) : json(nullptr)},
          {"body", req.body}});
  if (!token.empty() && (!req.has_token || !SameToken(req.token, token))) return Answer(fd, 401, "", false);
  const std::string route = req.path.substr(0, req.path.find('?'));
  if (route == "/health" || route == "/live" || route == "/ready" || route == "/app/show" || route == "/app/hide") {
    return Answer(fd, 200, "", false);
  }
  if (route == "/app/quit") {
    Answer(fd, 200, "", false);
    if (!app.value("ignore_quit", false)) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::_Exit(0);
      }).detach();
    }
    return;
  }
  if (route == "/app/search") {
    if (req.method != "GET") return Answer(fd, 405, "", false);
    const std::string q = Trim(QueryValue(req.path, "q").value_or(""));
    if (q.empty()) return Answer(fd, 400, "", false);
    const json search = app.value("search", json::object());
    if (search.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(search["delay_ms"].get<int>()));
    const int status = search.value("status", 200);
    if (status != 200) return Answer(fd, status, "", false);
    long limit = 0;
    try {
      limit = std::stol(Trim(QueryValue(req.path, "limit").value_or("")));
    } catch (...) {
      limit = 0;
    }
    if (limit <= 0) limit = 8;
    if (limit > 20) limit = 20;
    json items = json::array();
    for (const auto& it : search.value("items", json::array())) {
      if (static_cast<long>(items.size()) >= limit) break;
      items.push_back(it);
    }
    return Answer(fd, 200, json({{"items", items}}).dump(), true);
  }
  if (route == "/app/note") {
    if (req.method != "GET") return Answer(fd, 405, "", false);
    const std::string id = Trim(QueryValue(req.path, "id").value_or(""));
    if (id.empty()) return Answer(fd, 400, "", false);
    const json notes = app.value("notes", json::object());
    if (!notes.contains(id)) return Answer(fd, 404, "", false);
    return Answer(fd, 200, notes[id].dump(), true);
  }
  if (route == "/app/open-item") {
    if (req.method != "POST") return Answer(fd, 405, "", false);
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("payload") || !body["payload"].is_string() ||
        Trim(body["payload"].get<std::string>()).empty()) {
      return Answer(fd, 400, "", false);
    }
    return Answer(fd, 200, "", false);
  }
  Answer(fd, 404, "", false);
}

int RunApp(const json& app, const std::string& plugins_dir) {
  namespace fs = std::filesystem;
  const std::string token = NewToken();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0) return 3;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::thread([fd, app, token] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::thread(ServeApp, conn, app, token).detach();
    }
  }).detach();
  if (!app.value("no_port_file", false)) {
    if (app.contains("ready_delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(app["ready_delay_ms"].get<int>()));
    const fs::path dir = fs::path(plugins_dir) / plugin_id / "runtime_cache";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path tmp = dir / "mgmt.port.tmp";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      const std::string body = "{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\"}";
      (void)!::write(out, body.data(), body.size());
      ::close(out);
      fs::rename(tmp, dir / "mgmt.port", ec);
    }
    std::printf("mgmt endpoint on port %d\n", port);
    std::fflush(stdout);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  plugin_id = Arg(argc, argv, "plugin-id");
  parent_rpc_addr = Arg(argc, argv, "parent-rpc");
  const std::filesystem::path self_dir = std::filesystem::absolute(argv[0]).parent_path();
  json script = json::object();
  {
    std::ifstream in(self_dir / "test_plugin.json");
    if (in) script = json::parse(in, nullptr, false);
    if (script.is_discarded()) script = json::object();
  }
  record_path = script.value("record", "");
  {
    json args = json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    const char* token = std::getenv("KRV_PARENT_SESSION_TOKEN");
    Record({{"argv", args}, {"token", token ? json(token) : json(nullptr)}, {"pid", ::getpid()}, {"pgid", ::getpgrp()}});
  }
  if (script.value("spawn_child", false)) {
    pid_t child = 0;
    char* child_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, child_argv, environ) == 0) Record({{"grandchild_pid", child}});
  }
  if (script.value("spawn_session_child", false)) {
    pid_t child = 0;
    char* child_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawnp(&child, "sleep", nullptr, &attr, child_argv, environ) == 0) Record({{"session_child_pid", child}});
    posix_spawnattr_destroy(&attr);
  }
  if (script.contains("exit_after_ms")) {
    const int ms = script["exit_after_ms"].get<int>();
    const int code = script.value("exit_code", 0);
    std::thread([ms, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::fflush(stdout);
      std::_Exit(code);
    }).detach();
  }

  if (HasFlag(argc, argv, "--app-launch")) return RunApp(script.value("app", json::object()), Arg(argc, argv, "plugins-dir"));
  if (script.contains("health")) StartHealthPort(script["health"]);
  json methods = script.value("methods", json::object());
  if (script.contains("health_hook") && !methods.contains("trigger_hook:" + plugin_id + ".health")) {
    methods["trigger_hook:" + plugin_id + ".health"] = script["health_hook"];
  }
  const bool kb = script.contains("kb");
  if (kb) kb_bases = script["kb"].value("kbs", json::array());
  if (!methods.contains("list_hooks") && (script.contains("hooks") || script.contains("health_hook") || kb)) {
    json hooks = json::array();
    for (const auto& h : script.value("hooks", json::array())) hooks.push_back({{"event", h}, {"priority", 0}});
    if (kb) {
      for (const char* h : kKBHooks) hooks.push_back({{"event", h}, {"priority", 0}});
    }
    if (script.contains("health_hook")) hooks.push_back({{"event", plugin_id + ".health"}, {"priority", 0}});
    methods["list_hooks"] = json::array({{{"result", hooks}}});
  }
  if (script.contains("health") && !methods.contains("get_health_port")) {
    methods["get_health_port"] = json::array({{{"result", {{"port", health_port}, {"token", health_token}}}}});
  }
  std::map<std::string, size_t> used;
  std::string line;
  while (std::getline(std::cin, line)) {
    Record({{"request", line}});
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) continue;
    const std::string method = req.value("method", "");
    if (method == "cancel") continue;
    std::string key = method;
    if (method == "trigger_hook" && req.contains("params") && req["params"].is_object()) {
      key += ":" + req["params"].value("event", "");
    }
    json step = json::object();
    auto it = methods.find(key);
    if (kb && it == methods.end() && method == "trigger_hook" && req.contains("params") && req["params"].is_object()) {
      const json& p = req["params"];
      if (auto reply = KBHook(p.value("event", ""), p.contains("params") && p["params"].is_string() ? p["params"].get<std::string>() : "")) {
        WriteOut(json({{"id", req.value("id", "")}, {"proto", 1}, {"result", reply->dump()}}).dump());
        continue;
      }
    }
    if (it == methods.end()) it = methods.find(method);
    if (it != methods.end() && it->is_array() && !it->empty()) {
      size_t& n = used[it.key()];
      step = (*it)[std::min(n, it->size() - 1)];
      ++n;
    }
    for (const auto& l : step.value("stdout", json::array())) WriteOut(l.get<std::string>());
    for (const auto& l : step.value("stderr", json::array())) {
      std::string s = l.get<std::string>() + "\n";
      std::fwrite(s.data(), 1, s.size(), stderr);
      std::fflush(stderr);
    }
    if (step.contains("parent_rpc")) {
      json outcome = CallParent(step["parent_rpc"]);
      Record({{"parent_rpc", outcome}});
      step["result"] = outcome;
    }
    if (step.contains("huge_line")) WriteOut(std::string(step["huge_line"].get<size_t>(), 'x'));
    if (step.contains("huge_stderr_line")) {
      const std::string s = std::string(step["huge_stderr_line"].get<size_t>(), 'e') + "\n";
      std::fwrite(s.data(), 1, s.size(), stderr);
      std::fflush(stderr);
    }
    if (step.contains("delay_ms")) {
      const int ms = step["delay_ms"].get<int>();
      std::thread([step, req, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        Reply(step, req);
        Finish(step);
      }).detach();
      continue;
    }
    Reply(step, req);
    Finish(step);
  }
  if (script.value("ignore_stdin_eof", false)) {
    for (;;) ::pause();
  }
  return 0;
}
