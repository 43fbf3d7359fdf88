// The one check of code that arrives from outside (market plugin packages, runtime library updates):
// a streaming SHA-256, the Ed25519 public key in PEM form (SubjectPublicKeyInfo, RFC 8410) with its
// pin, and the Ed25519 signature over a whole file read through a read-only mapping, so a package of
// gigabytes is checked without being copied into memory.
//
// A key is used only when its fingerprint (lower-case hex SHA-256 of its 44-byte DER) equals the
// pinned one; an empty pin accepts no key at all (fail closed).
//
// Everything here is safe for concurrent use on different objects; a Sha256 or MappedFile belongs to
// one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::foundation {

// ---- SHA-256 ----

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();
  // The same as 64 lower-case hex digits.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lower-case hex digits of SHA-256(data).
std::string Sha256Hex(std::string_view data);
// Lower-case hex of any bytes.
std::string HexLower(std::span<const uint8_t> bytes);

// ---- keys ----

// The 12 leading bytes of the DER of every Ed25519 SubjectPublicKeyInfo (RFC 8410).
inline constexpr std::string_view kEd25519SPKIPrefixHex = "302a300506032b6570032100";
inline constexpr size_t kEd25519SPKISize = 44;

struct Ed25519PublicKey {
  std::array<uint8_t, 32> raw{};  // the key itself: the last 32 bytes of the DER
  std::string der;                // the whole 44-byte SubjectPublicKeyInfo
};

// The key of a PEM text: the text is trimmed and cut at "\n", every line trimmed (so CRLF line ends
// pass), lines beginning with "-----" dropped, the rest joined and decoded as standard base64.
// Errors: "解码 PEM 数据失败: <cause>"; "无效的 Ed25519 SPKI 公钥长度: <n> (期望 44)"; a 44-byte DER
// that is not an Ed25519 key: "公钥不是 Ed25519 算法的 SPKI 结构".
Result<Ed25519PublicKey> ParseEd25519PublicKeyPEM(std::string_view pem);

// Lower-case hex SHA-256 of the key's DER.
std::string KeyFingerprint(const Ed25519PublicKey& key);

// Ok when the key's fingerprint equals `pinned` (compared without regard to letter case, blanks
// around `pinned` ignored). Errors: empty pin "未配置公钥指纹，拒绝使用任何公钥"; another key
// "公钥指纹不符，拒绝使用该公钥: <fingerprint of the key>".
Status CheckKeyPin(const Ed25519PublicKey& key, std::string_view pinned);

// ---- files and signatures ----

// A whole regular file mapped read-only (an empty file maps to no bytes). The mapping is released
// when the object goes away. Move-only.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  friend Result<MappedFile> MapFile(const std::string& path);
  friend Result<MappedFile> mapOpenFile(int fd, const std::string& path, size_t size, bool populate);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// The size of the file at `path`. Error: "stat <path>: <reason>"; not a regular file:
// "<path>: not a regular file".
Result<uint64_t> FileSize(const std::string& path);

// Maps the file at `path`. Errors: "open <path>: <reason>", "mmap <path>: <reason>".
Result<MappedFile> MapFile(const std::string& path);

// True when `signature` (raw bytes) is a valid pure Ed25519 signature (RFC 8032: no pre-hash, no
// context) of `message` by `key`. A signature that is not 64 bytes long is simply not valid.
bool VerifyEd25519(const Ed25519PublicKey& key, std::span<const uint8_t> message, std::string_view signature);

// What CheckSignedFile found out about one file.
struct SignedFileCheck {
  uint64_t size = 0;             // the file's size when it was opened
  bool signature_valid = false;  // as VerifyEd25519 over the whole content; false when size > max_size
  std::string sha256_hex;        // 64 lower-case hex digits; empty unless asked for and size <= max_size
};

// Checks the regular file at `path` in one pass of wall time: the pure Ed25519 signature over its
// whole content (through a read-only mapping, as VerifyEd25519) and, when `with_sha256`, on a
// second thread at the same time, the SHA-256 of the same open file read in blocks with pread(2)
// (the kernel's copy is cheaper than a second first-touch walk over the mapping). Up to three
// threads of the machine are busy for the duration. A file larger than `max_size` is neither verified
// nor hashed (only `size` is set). Errors: "open <path>: <reason>", "<path>: not a regular file",
// "mmap <path>: <reason>", "read <path>: <reason>". Blocks the calling thread until both are done.
Result<SignedFileCheck> CheckSignedFile(const Ed25519PublicKey& key, const std::string& path,
                                        std::string_view signature, uint64_t max_size, bool with_sha256);

}  // namespace pelora::foundation
