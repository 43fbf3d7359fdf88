// A market package of 1 GiB from tools/fake_market on loopback: DownloadPlugin's throughput and the
// growth of the resident set while it streams to disk, then VerifySignature plus the hash check of
// the stored file in one pass (the signature's SHA-512 over a mapping while a second thread hashes
// the same file), beside the two run one after the other. Floors of the same run: curl of the same
// URL into /dev/null, sha256sum and `openssl pkeyutl -verify -rawin` of the file, a plain read of
// it. Last, the size limit: a package of exactly 2 GiB is stored and verifies, one of 2 GiB + 1
// byte is refused and leaves no file (both sparse on the server's side).
//
//   market_download_bench [work folder]   (default: a fresh folder under the temporary folder)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fake_market.h"
#include "rand.h"
#include "foundation/secrets/secrets.h"
#include "foundation/verify/package_verify.h"
#include "market/marketplace_client.h"
#include "platform/process_metrics.h"
#include "platform/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

// Processor time of this thread: the figure that other work on a loaded machine does not blur.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}


// `size` bytes of deterministic noise (does not compress, as a zip would not).
void WriteNoise(const fs::path& p, uint64_t size) {
  bench::Rand r{42};
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = r.next();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  ::close(fd);
}

void WriteSparse(const fs::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) std::perror("ftruncate");
  ::close(fd);
}


std::string Script(const bench::MarketKey& key, const std::string& id, const fs::path& file, bool sign) {
  std::string detail = fmt::format(R"({{"path":"/api/plugins/{}","body_json":{{"success":true,"data":{{"id":1,"name":"{}","version":"1.0.0"}}}}}})", id, id);
  std::string pem;
  for (char c : key.public_pem) pem += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::string pub = fmt::format(R"({{"path":"/api/plugins/public-key","body_json":{{"success":true,"data":{{"algorithm":"Ed25519","publicKey":"{}","fingerprint":"fp"}}}}}})", pem);
  std::string sig = sign ? "true" : "\"c2ln\"";
  return fmt::format(R"({{"routes":[{},{}],"packages":[{{"id":"{}","version":"1.0.0","file":"{}","private_key":"{}","signature":{}}}]}})",
                     detail, pub, id, file.string(), key.private_path, sig);
}

int Run(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  auto child = platform::Spawn(o);
  if (!child) return -1;
  auto rc = child->Wait();
  return rc ? *rc : -1;
}

uint64_t ResidentNow() { return platform::ReadProcessMemory() ? platform::ReadProcessMemory()->resident_bytes : 0; }
uint64_t PeakNow() { return platform::ReadProcessMemory() ? platform::ReadProcessMemory()->peak_resident_bytes : 0; }
void ResetPeak() { WriteText("/proc/self/clear_refs", "5"); }

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("market-bench-{}", ::getpid());
  fs::create_directories(dir);
  const uint64_t kGiB = 1024ull * 1024 * 1024;
  const bench::MarketKey key = bench::MakeMarketKey(dir);
  market::MarketplaceClientOptions opts;
  opts.key_fingerprint = key.fingerprint;

  // ---- 1 GiB ----
  fs::path pkg = dir / "big.zip";
  WriteNoise(pkg, kGiB);
  {
    bench::FakeMarket fake(dir, Script(key, "big", pkg, true));
    market::MarketplaceClient client(fake.url(), nullptr, (dir / "cache").string(), opts);
    const std::string url = fake.url() + "/api/plugins/big/download";

    auto t = Steady::now();
    int rc = Run({"curl", "-s", "-o", "/dev/null", url});
    double curl_s = Seconds(t);

    ResetPeak();
    const uint64_t before = ResidentNow();
    t = Steady::now();
    auto r = client.DownloadPlugin("", "big", "full", (dir / "downloads").string());
    double dl_s = Seconds(t);
    const uint64_t growth = PeakNow() > before ? PeakNow() - before : 0;
    if (!r) {
      fmt::print(stderr, "download failed: {}\n", r.error().Text());
      return 0;
    }

    // The install path's check: signature and the download's hash over the stored file together.
    t = Steady::now();
    double cpu = ThreadCpu();
    auto st = client.VerifySignature(r->ZipPath, r->Signature, r->FileHash);
    double together_s = Seconds(t);
    double together_cpu = ThreadCpu() - cpu;

    // The same two checks one after the other, each over its own populated mapping, as they ran
    // before they were joined: the peer the joined figure is judged against.
    auto pem = client.GetPublicKey();
    auto market_key = foundation::ParseEd25519PublicKeyPEM(*pem);
    t = Steady::now();
    bool st_alone = false;
    {
      auto m = foundation::MapFile(r->ZipPath);
      st_alone = foundation::VerifyEd25519(*market_key, m->bytes(), *foundation::DecodeBase64(r->Signature));
    }
    double verify_s = Seconds(t);
    t = Steady::now();
    auto mapped = foundation::MapFile(r->ZipPath);
    foundation::Sha256 h;
    auto b = mapped->bytes();
    h.Update(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    bool hash_ok = h.FinishHex() == r->FileHash;
    double hash_s = Seconds(t);
    mapped = foundation::MappedFile();

    // Floor of reading alone: the file through read(2) into one reused buffer.
    t = Steady::now();
    {
      int fd = ::open(r->ZipPath.c_str(), O_RDONLY);
      std::vector<char> block(1 << 20);
      while (::read(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    double read_s = Seconds(t);

    fs::path sig = dir / "sig.bin";
    WriteText(sig, *foundation::DecodeBase64(r->Signature));
    t = Steady::now();
    int sha_rc = Run({"sh", "-c", "sha256sum '" + r->ZipPath + "' >/dev/null"});
    double sha_s = Seconds(t);
    t = Steady::now();
    int ossl_rc = Run({"sh", "-c", "openssl pkeyutl -verify -pubin -inkey '" + key.public_path + "' -rawin -in '" +
                                       r->ZipPath + "' -sigfile '" + sig.string() + "' >/dev/null"});
    double ossl_s = Seconds(t);

    const double mb = static_cast<double>(kGiB) / 1e6;
    fmt::print("market_download_1gib: {:.0f} MB/s\n", mb / dl_s);
    fmt::print("market_download_rss_growth: {:.1f} MiB\n", static_cast<double>(growth) / (1024.0 * 1024.0));
    fmt::print("market_verify_plus_hash_1gib: {:.2f} s\n", together_s);
    fmt::print("market_verify_plus_hash_1gib_thread_cpu: {:.2f} s\n", together_cpu);
    fmt::print("market_verify_ok: {} bool\n", st.has_value() && st_alone && hash_ok ? 1 : 0);
    fmt::print("peer_verify_signature_mapped_1gib: {:.2f} s\n", verify_s);
    fmt::print("peer_hash_over_mapping_1gib: {:.2f} s\n", hash_s);
    fmt::print("peer_verify_then_hash_1gib: {:.2f} s\n", verify_s + hash_s);
    fmt::print("floor_plain_read_1gib: {:.2f} s\n", read_s);
    fmt::print("floor_curl_devnull_1gib: {:.0f} MB/s (rc {})\n", mb / curl_s, rc);
    fmt::print("floor_sha256sum_1gib: {:.2f} s (rc {})\n", sha_s, sha_rc);
    fmt::print("floor_openssl_pkeyutl_verify_1gib: {:.2f} s (rc {})\n", ossl_s, ossl_rc);
    client.CleanupDownload(r->ZipPath);
  }
  fs::remove(pkg);

  // ---- the 2 GiB limit: exactly 2 GiB is stored and verifies, one byte more is refused ----
  for (uint64_t size : {2 * kGiB, 2 * kGiB + 1}) {
    fs::path p = dir / "limit.zip";
    WriteSparse(p, size);
    const bool exact = size == 2 * kGiB;
    bench::FakeMarket fake(dir, Script(key, "limit", p, exact));
    market::MarketplaceClient client(fake.url(), nullptr, (dir / "cache").string(), opts);
    auto t = Steady::now();
    auto r = client.DownloadPlugin("", "limit", "full", (dir / "downloads").string());
    double s = Seconds(t);
    if (exact) {
      bool ok = r && client.VerifySignature(r->ZipPath, r->Signature).has_value();
      fmt::print("market_2gib_exact_stored_and_verified: {} bool\n", ok ? 1 : 0);
      fmt::print("market_download_2gib: {:.0f} MB/s\n", static_cast<double>(size) / 1e6 / s);
      if (r) client.CleanupDownload(r->ZipPath);
    } else {
      bool refused = !r && r.error().Text() == "插件包超过大小上限 2147483648 字节，拒绝保存" &&
                     fs::is_empty(dir / "downloads");
      fmt::print("market_2gib_plus_1_refused_no_file: {} bool\n", refused ? 1 : 0);
    }
    fs::remove(p);
  }
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
