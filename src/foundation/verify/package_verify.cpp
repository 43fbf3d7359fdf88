#include "foundation/verify/package_verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "runtime/text.h"
#include "foundation/secrets/secrets.h"

namespace pelora::foundation {

// ---- SHA-256 ----

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // The default provider always has SHA-256; a failure here would be an unusable OpenSSL.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
  return out;
}

std::string Sha256::FinishHex() {
  auto d = Finish();
  return HexLower(d);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// ---- keys ----

Result<Ed25519PublicKey> ParseEd25519PublicKeyPEM(std::string_view pem) {
  std::string body;
  for (const std::string& line : text::Split(text::TrimSpace(pem), "\n")) {
    std::string_view l = text::TrimSpace(line);
    if (l.starts_with("-----")) continue;
    body += l;
  }
  auto der = foundation::DecodeBase64(body);
  if (!der) return Fail(Error::WithCause("解码 PEM 数据失败: " + der.error().Text(), der.error()));
  if (der->size() != kEd25519SPKISize) {
    return Failf("无效的 Ed25519 SPKI 公钥长度: {} (期望 44)", der->size());
  }
  const auto* p = reinterpret_cast<const uint8_t*>(der->data());
  // The prefix names the algorithm: without this check a 44-byte key of another kind would be read
  // as Ed25519.
  if (HexLower({p, 12}) != kEd25519SPKIPrefixHex) return Fail("公钥不是 Ed25519 算法的 SPKI 结构");
  Ed25519PublicKey key;
  std::memcpy(key.raw.data(), p + 12, 32);
  key.der = std::move(*der);
  return key;
}

std::string KeyFingerprint(const Ed25519PublicKey& key) { return Sha256Hex(key.der); }

Status CheckKeyPin(const Ed25519PublicKey& key, std::string_view pinned) {
  pinned = text::TrimSpace(pinned);
  if (pinned.empty()) return Fail("未配置公钥指纹，拒绝使用任何公钥");
  std::string fp = KeyFingerprint(key);
  if (!text::EqualFold(fp, pinned)) return Failf("公钥指纹不符，拒绝使用该公钥: {}", fp);
  return Ok();
}

// ---- files and signatures ----

MappedFile::~MappedFile() {
  if (mapped_ != 0) munmap(const_cast<uint8_t*>(data_), mapped_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (mapped_ != 0) munmap(const_cast<uint8_t*>(data_), mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{}: not a regular file", path);
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<MappedFile> mapOpenFile(int fd, const std::string& path, size_t size, bool populate) {
  MappedFile f;
  if (size > 0) {
    // Populated at once: one pass over the page cache instead of a fault per page, which is most of
    // the time a signature check of a large package would otherwise take.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    if (p == MAP_FAILED) return Failf("mmap {}: {}", path, std::strerror(errno));
    ::madvise(p, size, MADV_SEQUENTIAL);
    f.data_ = static_cast<const uint8_t*>(p);
    f.size_ = size;
    f.mapped_ = size;
  }
  return f;
}

Result<MappedFile> MapFile(const std::string& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return Failf("open {}: {}", path, std::strerror(errno));
  return mapOpenFile(fd.fd, path, static_cast<size_t>(st.st_size), true);
}

bool VerifyEd25519(const Ed25519PublicKey& key, std::span<const uint8_t> message, std::string_view signature) {
  if (signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    static const uint8_t kEmpty = 0;
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          message.empty() ? &kEmpty : message.data(), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

Result<SignedFileCheck> CheckSignedFile(const Ed25519PublicKey& key, const std::string& path,
                                        std::string_view signature, uint64_t max_size, bool with_sha256) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return Failf("open {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{}: not a regular file", path);
  SignedFileCheck out;
  out.size = static_cast<uint64_t>(st.st_size);
  if (out.size > max_size) return out;

  // The hash reads the same open file by offset, so it sees the bytes the signature is checked over
  // (up to the size taken above) and needs no lock with the mapping's reader.
  std::string read_error;
  std::jthread hasher;
  if (with_sha256) {
    hasher = std::jthread([&, size = out.size] {
      Sha256 h;
      std::vector<char> block(1 << 20);
      uint64_t done = 0;
      while (done < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        ssize_t n = ::pread(fd.fd, block.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          read_error = fmt::format("read {}: {}", path, n < 0 ? std::strerror(errno) : "file shrank while reading");
          return;
        }
        h.Update(std::string_view(block.data(), static_cast<size_t>(n)));
        done += static_cast<uint64_t>(n);
      }
      out.sha256_hex = h.FinishHex();
    });
  }
  auto mapped = mapOpenFile(fd.fd, path, static_cast<size_t>(out.size), false);
  if (mapped) {
    // The first touch of each page of a file mapping is what costs here, far more than the SHA-512
    // inside the verification (measured: about twice the verification's time on a virtual machine,
    // MAP_POPULATE notwithstanding). A helper touching one byte per page runs ahead of the verifier
    // and takes that cost off its path; it only reads, so it needs no coordination.
    std::span<const uint8_t> bytes = mapped->bytes();
    std::jthread toucher([bytes] {
      const long page = ::sysconf(_SC_PAGESIZE);
      const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
      uint8_t sink = 0;
      for (size_t i = 0; i < bytes.size(); i += step) sink ^= *static_cast<const volatile uint8_t*>(&bytes[i]);
      (void)sink;
    });
    out.signature_valid = VerifyEd25519(key, bytes, signature);
  }
  if (hasher.joinable()) hasher.join();
  if (!mapped) return Fail(mapped.error());
  if (!read_error.empty()) return Fail(read_error);
  return out;
}

}  // namespace pelora::foundation
