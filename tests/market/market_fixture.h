// What the market suites share: a signing key made with OpenSSL, a TLS certificate for 127.0.0.1,
// tools/fake_market started as a real process with a script, and the log lines of a run.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "foundation/verify/package_verify.h"
#include "platform/spawn.h"
#include "support/temp_dir.h"

namespace pelora::market::testing {

using nlohmann::json;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

struct SigningKey {
  std::string private_pem_path;
  std::string public_pem;  // SubjectPublicKeyInfo PEM, "\n" line ends
  std::string fingerprint;  // lower-case hex SHA-256 of the DER
};

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A fresh Ed25519 key pair; the private key is written to `dir`/`name`.
inline SigningKey MakeSigningKey(const std::filesystem::path& dir, const std::string& name = "signing.pem") {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw std::runtime_error("keygen");
  SigningKey out;
  out.private_pem_path = (dir / name).string();
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  WriteFile(out.private_pem_path, bioText(priv));
  BIO_free(priv);
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  out.public_pem = bioText(pub);
  BIO_free(pub);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  out.fingerprint = foundation::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// The envelope the public-key route answers for `key`.
inline json PublicKeyRoute(const std::string& pem, const std::string& fingerprint = "market-fp") {
  return {{"path", "/api/plugins/public-key"},
          {"body_json",
           {{"success", true}, {"data", {{"algorithm", "Ed25519"}, {"publicKey", pem}, {"fingerprint", fingerprint}}}}}};
}

inline json Envelope(json data, bool success = true, const std::string& message = "") {
  json e = {{"success", success}, {"data", std::move(data)}};
  if (!message.empty()) e["message"] = message;
  return e;
}

inline int RunProgram(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  auto child = platform::Spawn(o);
  if (!child) throw std::runtime_error(child.error().Text());
  auto rc = child->Wait();
  return rc ? *rc : -1;
}

// A self-signed certificate (its own CA) for 127.0.0.1 and localhost, and its key, in `dir`.
struct TLSFiles {
  std::string cert;
  std::string key;
};
inline TLSFiles MakeTLSCert(const std::filesystem::path& dir) {
  TLSFiles f{(dir / "cert.pem").string(), (dir / "cert-key.pem").string()};
  int rc = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-keyout", f.key, "-out", f.cert, "-days", "2", "-nodes", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  if (rc != 0) throw std::runtime_error("openssl req failed");
  return f;
}

// tools/fake_market running with `script`; stopped (its standard input closed) on destruction.
class FakeMarket {
 public:
  // `extra` is appended to the command line (such as {"--uploads", folder}).
  FakeMarket(const std::filesystem::path& dir, const json& script, const TLSFiles* tls = nullptr,
             const std::vector<std::string>& extra = {}) {
    static int counter = 0;
    const std::string tag = std::to_string(++counter);
    script_ = (dir / ("script-" + tag + ".json")).string();
    log_ = (dir / ("requests-" + tag + ".jsonl")).string();
    WriteFile(script_, script.dump());
    platform::SpawnOptions o;
    o.argv = {FAKE_MARKET_PATH, "--script", script_, "--log", log_};
    if (tls != nullptr) {
      o.argv.insert(o.argv.end(), {"--cert", tls->cert, "--key", tls->key});
    }
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto child = platform::Spawn(o);
    if (!child) throw std::runtime_error(child.error().Text());
    child_ = std::move(*child);
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(child_.stdout_fd(), &c, 1) != 1) {
        throw std::runtime_error("fake_market did not start");
      }
      line += c;
    }
    port_ = std::stoi(line.substr(line.find(' ') + 1));
    scheme_ = tls != nullptr ? "https" : "http";
  }
  ~FakeMarket() {
    child_.CloseStdin();
    (void)child_.Wait();
  }
  FakeMarket(const FakeMarket&) = delete;
  FakeMarket& operator=(const FakeMarket&) = delete;

  int port() const { return port_; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  // Every request received so far, in order.
  std::vector<json> Requests() const {
    std::vector<json> out;
    std::istringstream in(ReadFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  platform::ChildProcess child_;
  std::string script_;
  std::string log_;
  std::string scheme_;
  int port_ = 0;
};

// The files of `dir` (a package download folder), by name.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Everything written to the log files of `dir`.
inline std::string LogText(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".log") all += ReadFile(e.path());
  }
  return all;
}

}  // namespace pelora::market::testing
