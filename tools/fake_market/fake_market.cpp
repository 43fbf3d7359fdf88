// fake_market: a small stand-in for the plugin market, for tests and benchmarks.
//
//   fake_market --script <routes.json> [--log <requests.jsonl>] [--cert <cert.pem> --key <key.pem>]
//               [--uploads <dir>]
//
// Listens on 127.0.0.1 on a free port (TLS with --cert/--key), prints "PORT <n>" on its first line of
// standard output and serves until its standard input closes.
//
// The script:
//   {"routes": [{"method": "GET", "path": "/api/health", "status": 200,
//                "body": "<text>" | "body_json": <any JSON> | "body_prefix": "<text>", "body_size": <n>,
//                "headers": {"Name": "value"}, "delay_ms": <n>, "hang": true,
//                "cut_after": <n bytes, then the connection is dropped>,
//                "content_length": true (false: chunked)}],
//    "packages": [{"id": "12", "version": "1.0.0", "file": "<path>", "private_key": "<Ed25519 PEM>",
//                  "hash": true (false: no X-Plugin-Hash; a text: that value),
//                  "signature": true (false: no X-Plugin-Signature; a text: that value),
//                  "variant": "full" | "lite" (only for that variant: "?variant=lite" asks lite, else
//                  full), "uses": <n> (answers n downloads, then the next matching entry takes over)}],
//    "software": [{"id": "1", "latest_version": "v0.9.49", "release_notes": "<text>", "has_update": true,
//                  "file": "<path>", "private_key": "<Ed25519 PEM>",
//                  "signature": true (false: no X-Update-Signature; a text: that value),
//                  "hash": true (false: no X-Update-Hash; a text: that value),
//                  "content_length": true (false: chunked), "cut_after": <n>, "hang": true,
//                  "delay_ms": <n, before the headers>, "pace_ms": <n, between pieces of 1 MiB>}]}
// A route matches on method and path (without the query) and wins over a package. A package answers
// GET "/api/plugins/<id>/download" with the file, signed once at start with its private key, and the
// headers "X-Plugin-Signature" (base64), "X-Plugin-Version" and "X-Plugin-Hash" (hex SHA-256).
// The software entries stand for the maker's update service: GET "/api/software/check" answers
// {"success":true,"data":{"updates":[{"softwareId","latestVersion","releaseNotes","hasUpdate"}...]}}
// with one update per entry in script order (whatever "installed" asks), and GET
// "/api/software/<id>/download" (any query) answers the entry's file with "X-Update-Signature"
// (base64 Ed25519 over the whole file, signed once at start) and "X-Update-Hash" (hex SHA-256).
// Anything else answers 404 with an envelope that says so.
//
// Every request is appended to the log as one JSON line when it arrives (before the answer):
// method, target, path, headers (lower-case names), body_size, body (text up to 64 KiB) and, for a
// multipart body, its parts in order (name, filename and content_type when given, size, content up to
// 64 KiB; body_size is then the sum of the parts). With --uploads, every part that carries a file
// name is also saved whole into that folder as "<n>-part<i>.bin" (n counts multipart requests from
// 1, i the parts from 0) and its path logged as "saved".
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "runtime/text.h"
#include "foundation/secrets/secrets.h"
#include "foundation/verify/package_verify.h"

namespace {

using nlohmann::json;

std::atomic<bool> g_stopping{false};
std::string g_uploads_dir;
std::atomic<int> g_upload_count{0};

struct Route {
  std::string method = "GET";
  std::string path;
  int status = 200;
  std::string body;
  uint64_t fill_size = 0;  // body_size: the body is body_prefix then 'x' up to this size
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  bool hang = false;
  int64_t cut_after = -1;
  bool content_length = true;
};

struct Package {
  std::string id;
  std::string version;
  std::string file;
  uint64_t size = 0;
  std::optional<std::string> signature;
  std::optional<std::string> hash;
  std::string variant;  // "" for any
  int uses = -1;        // downloads left; -1 for any number
};

struct Software {
  std::string id;
  std::string latest_version;
  std::string release_notes;
  bool has_update = true;
  std::string file;
  uint64_t size = 0;
  std::optional<std::string> signature;
  std::optional<std::string> hash;
  bool content_length = true;
  int64_t cut_after = -1;
  bool hang = false;
  int delay_ms = 0;
  int pace_ms = 0;
};

std::vector<Route> g_routes;
std::vector<Package> g_packages;
std::mutex g_packages_mu;  // guards the packages' "uses" counts
std::vector<Software> g_software;
std::mutex g_log_mu;
std::ofstream g_log;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string shown(const std::string& content) {
  if (content.size() > 64 * 1024 || !pelora::text::IsValidUtf8(content)) return "";
  return content;
}

void record(const httplib::Request& req, const std::string& body, std::optional<json> parts) {
  json line = json::object();
  line["method"] = req.method;
  line["target"] = req.target;
  line["path"] = req.path;
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string name = lower(k);
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
    headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + v : v;
  }
  line["headers"] = std::move(headers);
  line["body_size"] = body.size();
  line["body"] = shown(body);
  if (parts) line["multipart"] = std::move(*parts);
  std::lock_guard lk(g_log_mu);
  if (g_log.is_open()) {
    g_log << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    g_log.flush();
  }
}

void sleepUnlessStopping(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Serves `total` bytes produced by `bytes_at(offset, n)`, cut after `cut_after` when that is >= 0.
void serveBody(httplib::Response& res, uint64_t total, std::function<std::string(uint64_t, size_t)> bytes_at,
               int64_t cut_after, bool content_length, const std::string& type, int pace_ms = 0) {
  constexpr size_t kChunk = 1 << 20;
  auto provider = [=](size_t offset, httplib::DataSink& sink) -> bool {
    if (cut_after >= 0 && offset >= static_cast<uint64_t>(cut_after)) return false;  // drop the connection
    if (pace_ms > 0 && offset > 0) sleepUnlessStopping(pace_ms);
    if (offset >= total) {
      if (!content_length) sink.done();
      return true;
    }
    uint64_t end = std::min<uint64_t>(total, offset + kChunk);
    if (cut_after >= 0) end = std::min<uint64_t>(end, static_cast<uint64_t>(cut_after));
    std::string piece = bytes_at(offset, end - offset);
    if (piece.empty()) return false;
    return sink.write(piece.data(), piece.size());
  };
  if (content_length) {
    res.set_content_provider(total, type, [provider](size_t offset, size_t, httplib::DataSink& sink) {
      return provider(offset, sink);
    });
  } else {
    res.set_chunked_content_provider(type, provider);
  }
}

bool answerRoute(const Route& r, httplib::Response& res) {
  if (r.delay_ms > 0) sleepUnlessStopping(r.delay_ms);
  if (r.hang) {
    while (!g_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  res.status = r.status;
  std::string type = "application/json";
  for (const auto& [k, v] : r.headers) {
    if (lower(k) == "content-type") type = v;
    else res.set_header(k, v);
  }
  const std::string prefix = r.body;
  const uint64_t total = std::max<uint64_t>(prefix.size(), r.fill_size);
  if (total == 0 && r.cut_after < 0 && r.content_length) {
    res.set_content("", type);
    return true;
  }
  serveBody(
      res, total,
      [prefix](uint64_t offset, size_t n) {
        std::string out;
        out.reserve(n);
        for (uint64_t i = offset; i < offset + n; ++i) out += i < prefix.size() ? prefix[i] : 'x';
        return out;
      },
      r.cut_after, r.content_length, type);
  return true;
}

void answerPackage(const Package& p, httplib::Response& res) {
  res.status = 200;
  if (p.signature) res.set_header("X-Plugin-Signature", *p.signature);
  res.set_header("X-Plugin-Version", p.version);
  if (p.hash) res.set_header("X-Plugin-Hash", *p.hash);
  std::shared_ptr<int> fd(new int(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC)), [](int* f) {
    if (*f >= 0) ::close(*f);
    delete f;
  });
  serveBody(
      res, p.size,
      [fd](uint64_t offset, size_t n) {
        std::string out(n, '\0');
        ssize_t got = ::pread(*fd, out.data(), n, static_cast<off_t>(offset));
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
      },
      -1, true, "application/zip");
}

// The file of an open descriptor, read at any offset.
std::function<std::string(uint64_t, size_t)> fileReader(const std::string& file) {
  std::shared_ptr<int> fd(new int(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), [](int* f) {
    if (*f >= 0) ::close(*f);
    delete f;
  });
  return [fd](uint64_t offset, size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::pread(*fd, out.data(), n, static_cast<off_t>(offset));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  };
}

void answerSoftwareCheck(httplib::Response& res) {
  json updates = json::array();
  for (const auto& s : g_software) {
    updates.push_back({{"softwareId", s.id},
                       {"latestVersion", s.latest_version},
                       {"releaseNotes", s.release_notes},
                       {"hasUpdate", s.has_update}});
  }
  json body = {{"success", true}, {"data", {{"updates", updates}}}};
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

void answerSoftware(const Software& s, httplib::Response& res) {
  if (s.delay_ms > 0) sleepUnlessStopping(s.delay_ms);
  if (s.hang) {
    while (!g_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  res.status = 200;
  if (s.signature) res.set_header("X-Update-Signature", *s.signature);
  if (s.hash) res.set_header("X-Update-Hash", *s.hash);
  serveBody(res, s.size, fileReader(s.file), s.cut_after, s.content_length, "application/zip", s.pace_ms);
}

std::string signFile(const std::string& file, const std::string& key_path) {
  FILE* f = std::fopen(key_path.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("open key " + key_path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) throw std::runtime_error("read key " + key_path);
  auto mapped = pelora::foundation::MapFile(file);
  if (!mapped) throw std::runtime_error(mapped.error().Text());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  static const unsigned char kEmpty = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_len, mapped->size() ? mapped->bytes().data() : &kEmpty, mapped->size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("sign " + file);
  return pelora::foundation::EncodeBase64(std::string_view(reinterpret_cast<const char*>(sig), sig_len));
}

std::string hashFile(const std::string& file) {
  auto mapped = pelora::foundation::MapFile(file);
  if (!mapped) throw std::runtime_error(mapped.error().Text());
  pelora::foundation::Sha256 h;
  auto b = mapped->bytes();
  h.Update(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return h.FinishHex();
}

void loadScript(const std::string& path) {
  std::ifstream in(path);
  json script = json::parse(in);
  for (const auto& r : script.value("routes", json::array())) {
    Route route;
    route.method = r.value("method", "GET");
    route.path = r.at("path").get<std::string>();
    route.status = r.value("status", 200);
    if (r.contains("body_json")) route.body = r["body_json"].dump();
    if (r.contains("body")) route.body = r["body"].get<std::string>();
    if (r.contains("body_prefix")) route.body = r["body_prefix"].get<std::string>();
    route.fill_size = r.value("body_size", uint64_t{0});
    const json headers = r.value("headers", json::object());
    for (const auto& [k, v] : headers.items()) route.headers.emplace_back(k, v.get<std::string>());
    route.delay_ms = r.value("delay_ms", 0);
    route.hang = r.value("hang", false);
    route.cut_after = r.value("cut_after", int64_t{-1});
    route.content_length = r.value("content_length", true);
    g_routes.push_back(std::move(route));
  }
  for (const auto& p : script.value("packages", json::array())) {
    Package pkg;
    pkg.id = p.at("id").get<std::string>();
    pkg.version = p.value("version", "1.0.0");
    pkg.file = p.at("file").get<std::string>();
    struct stat st{};
    if (::stat(pkg.file.c_str(), &st) != 0) throw std::runtime_error("stat " + pkg.file);
    pkg.size = static_cast<uint64_t>(st.st_size);
    json sig = p.value("signature", json(true));
    if (sig.is_string()) pkg.signature = sig.get<std::string>();
    else if (sig.get<bool>()) pkg.signature = signFile(pkg.file, p.at("private_key").get<std::string>());
    json hash = p.value("hash", json(true));
    if (hash.is_string()) pkg.hash = hash.get<std::string>();
    else if (hash.get<bool>()) pkg.hash = hashFile(pkg.file);
    pkg.variant = p.value("variant", "");
    pkg.uses = p.value("uses", -1);
    g_packages.push_back(std::move(pkg));
  }
  for (const auto& p : script.value("software", json::array())) {
    Software sw;
    sw.id = p.value("id", "1");
    sw.latest_version = p.value("latest_version", "");
    sw.release_notes = p.value("release_notes", "");
    sw.has_update = p.value("has_update", true);
    sw.file = p.value("file", "");
    if (!sw.file.empty()) {
      struct stat st{};
      if (::stat(sw.file.c_str(), &st) != 0) throw std::runtime_error("stat " + sw.file);
      sw.size = static_cast<uint64_t>(st.st_size);
      json sig = p.value("signature", json(true));
      if (sig.is_string()) sw.signature = sig.get<std::string>();
      else if (sig.get<bool>()) sw.signature = signFile(sw.file, p.at("private_key").get<std::string>());
      json hash = p.value("hash", json(true));
      if (hash.is_string()) sw.hash = hash.get<std::string>();
      else if (hash.get<bool>()) sw.hash = hashFile(sw.file);
    }
    sw.content_length = p.value("content_length", true);
    sw.cut_after = p.value("cut_after", int64_t{-1});
    sw.hang = p.value("hang", false);
    sw.delay_ms = p.value("delay_ms", 0);
    sw.pace_ms = p.value("pace_ms", 0);
    g_software.push_back(std::move(sw));
  }
}

void handle(const httplib::Request& req, httplib::Response& res, const std::string& body,
            std::optional<json> parts = std::nullopt) {
  record(req, body, std::move(parts));
  for (const auto& r : g_routes) {
    if (r.method == req.method && r.path == req.path) {
      answerRoute(r, res);
      return;
    }
  }
  if (req.method == "GET" && !g_software.empty() && req.path == "/api/software/check") {
    answerSoftwareCheck(res);
    return;
  }
  if (req.method == "GET") {
    for (const auto& sw : g_software) {
      if (!sw.file.empty() && req.path == "/api/software/" + sw.id + "/download") {
        answerSoftware(sw, res);
        return;
      }
    }
    const std::string variant = req.get_param_value("variant") == "lite" ? "lite" : "full";
    std::optional<Package> chosen;
    {
      std::lock_guard lk(g_packages_mu);
      for (auto& p : g_packages) {
        if (req.path != "/api/plugins/" + p.id + "/download") continue;
        if (!p.variant.empty() && p.variant != variant) continue;
        if (p.uses == 0) continue;
        if (p.uses > 0) --p.uses;
        chosen = p;
        break;
      }
    }
    if (chosen) {
      answerPackage(*chosen, res);
      return;
    }
  }
  res.status = 404;
  res.set_content(R"({"success":false,"message":"not found"})", "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, log, cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--script") script = argv[i + 1];
    else if (a == "--log") log = argv[i + 1];
    else if (a == "--cert") cert = argv[i + 1];
    else if (a == "--key") key = argv[i + 1];
    else if (a == "--uploads") g_uploads_dir = argv[i + 1];
  }
  try {
    if (!script.empty()) loadScript(script);
  } catch (const std::exception& e) {
    std::cerr << "fake_market: " << e.what() << "\n";
    return 2;
  }
  if (!log.empty()) g_log.open(log, std::ios::app);

  std::unique_ptr<httplib::Server> svr;
  if (!cert.empty()) svr = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  else svr = std::make_unique<httplib::Server>();
  if (!svr->is_valid()) {
    std::cerr << "fake_market: server not valid (certificate?)\n";
    return 2;
  }
  svr->set_keep_alive_max_count(1000);
  auto plain = [](const httplib::Request& req, httplib::Response& res) { handle(req, res, req.body); };
  auto with_reader = [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    if (req.is_multipart_form_data()) {
      // The parts in the order they came; the body is rebuilt only as its total size.
      json parts = json::array();
      std::vector<std::string> contents;
      reader(
          [&](const httplib::MultipartFormData& header) {
            json part = {{"name", header.name}};
            if (!header.filename.empty()) part["filename"] = header.filename;
            if (!header.content_type.empty()) part["content_type"] = header.content_type;
            parts.push_back(std::move(part));
            contents.emplace_back();
            return true;
          },
          [&](const char* data, size_t n) {
            contents.back().append(data, n);
            body.append(data, n);
            return true;
          });
      const int n = ++g_upload_count;
      for (size_t i = 0; i < parts.size(); ++i) {
        parts[i]["size"] = contents[i].size();
        parts[i]["content"] = shown(contents[i]);
        if (!g_uploads_dir.empty() && parts[i].contains("filename")) {
          const std::string saved = g_uploads_dir + "/" + std::to_string(n) + "-part" + std::to_string(i) + ".bin";
          std::ofstream(saved, std::ios::binary) << contents[i];
          parts[i]["saved"] = saved;
        }
      }
      handle(req, res, body, std::move(parts));
      return;
    }
    reader([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    handle(req, res, body);
  };
  svr->Get(".*", plain);
  svr->Post(".*", with_reader);
  svr->Put(".*", with_reader);
  svr->Delete(".*", with_reader);

  int port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "fake_market: cannot bind\n";
    return 2;
  }
  std::thread server([&] { svr->listen_after_bind(); });
  // stop() is lost on a server that has not begun to listen: wait for it before anyone may stop it.
  while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << "PORT " << port << std::endl;

  // Serve until standard input closes (the test's end of the pipe).
  char buf[256];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  g_stopping = true;
  svr->stop();
  server.join();
  return 0;
}
