// fake_provider: a small OpenAI-compatible chat provider for tests and benchmarks.
//
//   fake_provider [--log <requests.jsonl>] [--mode echo|fixed] [--content <text>] [--status <n>]
//                 [--error <message>] [--delay-ms <n>] [--answer-max <n>] [--fence] [--script <file>]
//                 [--body <text>] [--pad-to <n>] [--redirect <url>] [--hang] [--rows <n>] [--dims <n>]
//                 [--replies <replies.jsonl>] [--files <dir>]
//
// Listens on 127.0.0.1 on a free port, prints "PORT <n>" on its first line of standard output and
// serves until its standard input closes. Every POST is appended to the log as one JSON line when it
// arrives: path, authorization (the header's value), content_type and body.
//
// Answers, after --delay-ms: with --status other than 200, {"error":{"message":<--error>}} with that
// status. Otherwise {"choices":[{"message":{"content":<content>}}]}, where the content is --content
// (mode fixed) or, in mode echo, a JSON array [{"i":n,"c":<last field>}] with one element per
// numbered line "n. a | b | c" of the last message (at most --answer-max of them), wrapped in a
// "```json" fence with a sentence before and after when --fence is given.
//
// With --script it answers as a semantic plugin's "/chat/tools" does, from a file
// {"rules": [{"match": "<text>", "replies": [<reply>, …]}, …]}: the first rule whose "match" occurs in
// the first "user" message of the request's "messages" (an empty match fits any) gives the reply
// numbered by the count of "assistant" messages in the request (the last one repeats), sent as it
// is, e.g. {"finish_reason": "stop", "reply": "…"} or {"finish_reason": "tool_calls", "tool_calls":
// […]}. No rule fits: {"error": "no scripted reply"}.
//
// Paths ending in "/embeddings" answer {"data":[{"embedding":[…]}…]} (--rows rows, default 1, of
// --dims numbers, default 4); paths ending in "/rerank" answer {"results":[{"index","relevance_score"}…]}
// with one result per document (at most "top_n" when given). --body answers exactly that text (with
// --status, default 200) on every path; --redirect answers 302 to that URL; --hang answers nothing
// until the fake stops; --pad-to pads a 200 answer with trailing blanks to that many bytes.
//
// --replies scripts the POSTs one by one, before any of the above: line n of the file (one JSON
// object each) answers the n-th POST, and POSTs beyond the last line are answered as above. Keys of a
// line, all optional: "status" (200), "body" (the reply as sent, else the chat answer), "content" (the
// answer's content), "delay_ms", "hang" (true: never answer), "size" (the body padded with blanks, or
// made of "x", to exactly this many bytes).
//
// --files serves GET "/files/<relative path>" from the folder (404 when missing), the mirror of the
// OCR model downloads; GET "/redirect?to=<url>" answers 302 to that address. Every request is logged
// with its method (and User-Agent), GETs too.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

struct Options {
  std::string log, mode = "echo", content, error, body, redirect;
  int status = 200, delay_ms = 0, answer_max = 1 << 30, rows = 1, dims = 4;
  long long pad_to = 0;
  bool fence = false, hang = false, has_body = false;
  json script;
} g;
std::mutex g_log_mu;
std::ofstream g_log;

// Waits end early when the fake stops, so a held answer never delays its exit.
std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_stopping = false;
void waitFor(std::chrono::milliseconds d, bool forever) {
  std::unique_lock lk(g_stop_mu);
  if (forever) {
    g_stop_cv.wait(lk, [] { return g_stopping; });
  } else {
    g_stop_cv.wait_for(lk, d, [] { return g_stopping; });
  }
}

std::vector<json> g_replies;
size_t g_next_post = 0;  // guarded by g_log_mu
std::string g_files;

void logEntry(const httplib::Request& req) {
  std::lock_guard lock(g_log_mu);
  if (!g_log.is_open()) return;
  json entry = {{"method", req.method},
                {"path", req.path},
                {"authorization", req.get_header_value("Authorization")},
                {"content_type", req.get_header_value("Content-Type")},
                {"user_agent", req.get_header_value("User-Agent")},
                {"body", req.body}};
  g_log << entry.dump() << "\n" << std::flush;
}

void serveFile(const httplib::Request& req, httplib::Response& res) {
  logEntry(req);
  const std::filesystem::path rel = std::filesystem::path(req.matches[1].str()).lexically_normal();
  if (g_files.empty() || rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
    res.status = 404;
    return;
  }
  std::ifstream in(std::filesystem::path(g_files) / rel, std::ios::binary);
  if (!in) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  res.set_content(body, "application/octet-stream");
}

void redirectTo(const httplib::Request& req, httplib::Response& res) {
  logEntry(req);
  res.status = 302;
  res.set_header("Location", req.get_param_value("to"));
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void answer(httplib::Response& res, std::string body) {
  if (g.pad_to > 0 && static_cast<long long>(body.size()) < g.pad_to) body.append(g.pad_to - body.size(), ' ');
  res.set_content(body, "application/json");
}

std::string echo(const std::string& user) {
  json arr = json::array();
  std::istringstream in(user);
  std::string line;
  while (std::getline(in, line)) {
    const size_t dot = line.find(". ");
    if (dot == std::string::npos) continue;
    const int n = std::atoi(line.substr(0, dot).c_str());
    if (n <= 0 || n > g.answer_max) continue;
    std::string last = line.substr(line.rfind('|') + 1);
    while (!last.empty() && last.front() == ' ') last.erase(0, 1);
    arr.push_back({{"i", n}, {"c", last}});
  }
  return arr.dump();
}

json scripted(const std::string& request) {
  const json body = json::parse(request, nullptr, false);
  std::string question;
  size_t round = 0;
  if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (!m.is_object()) continue;
      const std::string role = m.value("role", "");
      if (role == "assistant") ++round;
      if (role == "user" && question.empty() && m.contains("content") && m["content"].is_string()) {
        question = m["content"].get<std::string>();
      }
    }
  }
  for (const auto& rule : g.script.value("rules", json::array())) {
    const std::string match = rule.value("match", "");
    const json replies = rule.value("replies", json::array());
    if (replies.empty() || question.find(match) == std::string::npos) continue;
    return replies[std::min(round, replies.size() - 1)];
  }
  return json{{"error", "no scripted reply"}};
}

// Answers a POST from its line of --replies; false when there is no line for it.
bool fromReplies(httplib::Response& res) {
  json line;
  {
    std::lock_guard lock(g_log_mu);
    if (g_next_post >= g_replies.size()) return false;
    line = g_replies[g_next_post++];
  }
  if (line.value("hang", false)) {
    waitFor(std::chrono::milliseconds(0), true);
    return true;
  }
  if (int d = line.value("delay_ms", 0); d > 0) waitFor(std::chrono::milliseconds(d), false);
  res.status = line.value("status", 200);
  std::string body;
  if (line.contains("body")) {
    body = line["body"].get<std::string>();
  } else {
    const std::string content = line.value("content", g.content);
    body = json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump();
  }
  if (line.contains("size")) {
    const size_t size = line["size"].get<size_t>();
    if (body.empty()) body.assign(size, 'x');
    else body.resize(size, ' ');
  }
  res.set_content(body, "application/json");
  return true;
}

void handle(const httplib::Request& req, httplib::Response& res) {
  logEntry(req);
  if (fromReplies(res)) return;
  if (g.hang || g.delay_ms > 0) waitFor(std::chrono::milliseconds(g.delay_ms), g.hang);
  if (g.hang) return;
  if (!g.redirect.empty()) {
    res.status = 302;
    res.set_header("Location", g.redirect);
    res.set_content("{}", "application/json");
    return;
  }
  if (g.has_body) {
    res.status = g.status;
    res.set_content(g.body, "application/json");
    return;
  }
  if (g.script.is_object()) {
    res.set_content(scripted(req.body).dump(), "application/json");
    return;
  }
  if (g.status != 200) {
    res.status = g.status;
    res.set_content(json{{"error", {{"message", g.error}}}}.dump(), "application/json");
    return;
  }
  if (endsWith(req.path, "/embeddings")) {
    json data = json::array();
    for (int r = 0; r < g.rows; ++r) {
      json v = json::array();
      for (int d = 0; d < g.dims; ++d) v.push_back(0.25 * (d + 1));
      data.push_back({{"embedding", v}, {"index", r}});
    }
    answer(res, json{{"data", data}}.dump());
    return;
  }
  if (endsWith(req.path, "/rerank")) {
    auto body = json::parse(req.body, nullptr, false);
    size_t n = 0;
    if (body.is_object() && body.contains("documents") && body["documents"].is_array()) n = body["documents"].size();
    if (body.is_object() && body.contains("top_n") && body["top_n"].is_number_integer()) {
      n = std::min<size_t>(n, body["top_n"].get<size_t>());
    }
    json results = json::array();
    for (size_t i = 0; i < n; ++i) results.push_back({{"index", i}, {"relevance_score", 0.9 / (i + 1)}});
    answer(res, json{{"results", results}}.dump());
    return;
  }
  std::string content = g.content;
  if (g.mode == "echo") {
    auto body = json::parse(req.body, nullptr, false);
    std::string user;
    if (body.is_object() && body.contains("messages") && !body["messages"].empty()) {
      user = body["messages"].back().value("content", "");
    }
    content = echo(user);
  }
  if (g.fence) content = "好的，分类如下：\n```json\n" + content + "\n```\n以上。";
  answer(res, json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--log") g.log = next();
    else if (a == "--mode") g.mode = next();
    else if (a == "--content") g.content = next();
    else if (a == "--status") g.status = std::atoi(next().c_str());
    else if (a == "--error") g.error = next();
    else if (a == "--delay-ms") g.delay_ms = std::atoi(next().c_str());
    else if (a == "--answer-max") g.answer_max = std::atoi(next().c_str());
    else if (a == "--fence") g.fence = true;
    else if (a == "--script") {
      std::ifstream in(next());
      g.script = json::parse(in, nullptr, false);
      if (!g.script.is_object()) {
        std::cerr << "fake_provider: unreadable --script\n";
        return 2;
      }
    }
    else if (a == "--body") g.body = next(), g.has_body = true;
    else if (a == "--pad-to") g.pad_to = std::atoll(next().c_str());
    else if (a == "--redirect") g.redirect = next();
    else if (a == "--hang") g.hang = true;
    else if (a == "--rows") g.rows = std::atoi(next().c_str());
    else if (a == "--dims") g.dims = std::atoi(next().c_str());
    else if (a == "--files") g_files = next();
    else if (a == "--replies") {
      std::ifstream in(next());
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty()) continue;
        g_replies.push_back(json::parse(line, nullptr, false));
        if (g_replies.back().is_discarded()) g_replies.back() = json::object();
      }
    }
  }
  if (!g.log.empty()) g_log.open(g.log, std::ios::app);
  httplib::Server svr;
  svr.Post(".*", handle);
  svr.Get("/files/(.+)", serveFile);
  svr.Get("/redirect", redirectTo);
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "fake_provider: cannot bind\n";
    return 2;
  }
  std::thread server([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << "PORT " << port << std::endl;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  {
    std::lock_guard lk(g_stop_mu);
    g_stopping = true;
  }
  g_stop_cv.notify_all();
  svr.stop();
  server.join();
  return 0;
}
