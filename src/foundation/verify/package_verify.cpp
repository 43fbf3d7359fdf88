#include "foundation/verify/package_verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

#include "foundation/runtime/text.h"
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

Result<MappedFile> MapFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Failf("open {}: {}", path, std::strerror(e));
  }
  MappedFile f;
  if (st.st_size > 0) {
    // Populated at once: one pass over the page cache instead of a fault per page, which is most of
    // the time a signature check of a large package would otherwise take.
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return Failf("mmap {}: {}", path, std::strerror(e));
    }
    ::madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    f.data_ = static_cast<const uint8_t*>(p);
    f.size_ = static_cast<size_t>(st.st_size);
    f.mapped_ = f.size_;
  }
  ::close(fd);
  return f;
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

}  // namespace pelora::foundation
