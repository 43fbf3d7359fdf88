// tools/fake_market as a child process of a bench: started on a script written into `dir`, its port
// read from its first line, stopped (standard input closed) on destruction. FAKE_MARKET_PATH must
// name the program (the bench's CMake sets it). Also the market's signing key the benches sign with.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/verify/package_verify.h"
#include "platform/spawn.h"

namespace pelora::bench {

class FakeMarket {
 public:
  FakeMarket(const std::filesystem::path& dir, const std::string& script) {
    const std::string path = (dir / "script.json").string();
    std::ofstream(path, std::ios::binary) << script;
    platform::SpawnOptions o;
    o.argv = {FAKE_MARKET_PATH, "--script", path};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    child_ = std::move(*platform::Spawn(o));
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && ::read(child_.stdout_fd(), &c, 1) == 1) line += c;
    port_ = std::stoi(line.substr(line.find(' ') + 1));
  }
  ~FakeMarket() {
    child_.CloseStdin();
    (void)child_.Wait();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  platform::ChildProcess child_;
  int port_ = 0;
};

// A fresh Ed25519 key: the private PEM as "signing.pem" and the public one as "public.pem" in `dir`,
// the public PEM text and the fingerprint the market client pins (SHA-256 of the DER public key).
struct MarketKey {
  std::string private_path, public_path, public_pem, fingerprint;
};

inline MarketKey MakeMarketKey(const std::filesystem::path& dir) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  MarketKey key{(dir / "signing.pem").string(), (dir / "public.pem").string(), "", ""};
  auto pem = [](BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(b);
    return text;
  };
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::ofstream(key.private_path, std::ios::binary) << pem(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  key.public_pem = pem(b);
  std::ofstream(key.public_path, std::ios::binary) << key.public_pem;
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(k, &der);
  key.fingerprint = foundation::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return key;
}

}  // namespace pelora::bench
