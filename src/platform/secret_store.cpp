/*
 * Seals and opens small byte strings with AES-256-GCM through OpenSSL, under a key read from a
 * file of hex digits. Protect and Unprotect get the key from key(), which under its lock answers
 * the cached copy, reads the file or, for Protect alone, creates it; SealGcm and OpenGcm then do
 * the cipher work and keep no state. Protect joins version, nonce, ciphertext and tag into one
 * string, and Unprotect cuts it at the same offsets. OpenLegacy uses the same key but expects
 * neither a version byte nor additional data.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace pelora::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kBlobVersion = 1;
// Binds a sealed blob to its purpose, so that a blob cannot be replayed as another kind of message.
constexpr std::string_view kBlobAad = "tolvane-pelora secret v1";

std::string ErrnoText(int err) { return std::strerror(err); }

// Frees the context on every return path of the cipher functions. `ctx` is null when the
// allocation failed, so it is tested before use; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the whole (small) file; errno-style failure as an Error.
Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The errno travels as the error's code, because key() must tell a file that does not exist
    // yet from one that cannot be read.
    return Fail(Error::Tagged("errno", err, Errorf("open {}: {}", path, ErrnoText(err))));
  }
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      return Failf("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Ends the read without an error; judging the text is left to the parse step in key().
    if (out.size() > 4096) break;  // a key file is 65 bytes; anything this long is not one
  }
  // The buffer may still hold key digits. OPENSSL_cleanse is used because a compiler may drop a
  // plain memset on memory that is not read again.
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  // A write may take fewer bytes than offered, so the view shrinks by the count taken until
  // nothing is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("secure random source failed");
  }
  return out;
}

Result<std::string> SealGcm(std::string_view key, std::string_view nonce, std::string_view plain,
                            std::string_view aad) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return Fail("aes-gcm: bad key or nonce size");
  CipherCtx c;
  if (!c.ctx) return Fail("aes-gcm: out of memory");
  int len = 0;
  // GCM keeps the length of the text, so 5 bytes of plaintext need 5 + 16 = 21 bytes here.
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The first init only picks the cipher; key and nonce follow in a second one, because the nonce
  // length has to be set before the nonce is given.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Fail("aes-gcm: init failed");
  }
  // A null output pointer makes OpenSSL take the input as additional data, which the tag covers
  // but the output does not contain. It has to go in before the text.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail("aes-gcm: seal failed");
  }
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(c.ctx, o, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
      return Fail("aes-gcm: seal failed");
    }
    written = len;
  }
  // Completes the tag, which can be read only after this call.
  if (EVP_EncryptFinal_ex(c.ctx, o + written, &len) != 1) return Fail("aes-gcm: seal failed");
  written += len;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + written) != 1) {
    return Fail("aes-gcm: seal failed");
  }
  out.resize(static_cast<size_t>(written) + kTagSize);
  return out;
}

Result<std::string> OpenGcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                            std::string_view aad) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return Fail("aes-gcm: bad key or nonce size");
  if (sealed.size() < kTagSize) return Fail("aes-gcm: ciphertext too short");
  // The tag is the last 16 bytes: 21 sealed bytes split into 5 of ciphertext and 16 of tag.
  // Exactly 16 bytes are a sealed empty text.
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx c;
  if (!c.ctx) return Fail("aes-gcm: out of memory");
  int len = 0;
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Fail("aes-gcm: init failed");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail("message authentication failed");
  }
  int written = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(c.ctx, o, &len, Bytes(body), static_cast<int>(body.size())) != 1) {
      return Fail("message authentication failed");
    }
    written = len;
  }
  // The expected tag must be set before the final call, which does the comparison. By then the
  // update has already written unverified plaintext into `out`, so it is wiped on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, o + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail("message authentication failed");
  }
  out.resize(static_cast<size_t>(written + len));
  return out;
}

SecretStore::SecretStore(std::string key_file) : key_file_(std::move(key_file)) {}

SecretStore::~SecretStore() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::string SecretStore::DefaultKeyFile() {
  if (const char* v = std::getenv("PELORA_SECRET_KEY_FILE"); v && *v) return v;
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried instead.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".config";
  } else {
    return "";
  }
  return (base / "tolvane-pelora" / "secret.key").string();
}

SecretStore& SecretStore::Default() {
  static std::mutex mu;  // guards `stores`: one store per key file for the process
  static auto* stores = new std::map<std::string, std::unique_ptr<SecretStore>>();  // lives for the process
  std::string path = DefaultKeyFile();
  std::lock_guard lk(mu);
  // Slots are never removed or replaced, so the returned reference stays valid as the map grows.
  // An empty path gets a store as well, whose key() then reports the missing location.
  auto& slot = (*stores)[path];
  if (!slot) slot = std::make_unique<SecretStore>(path);
  return *slot;
}

// Tries the cached key, then the file, then creation. Only a key parsed from the file is cached,
// so after a failure the next call starts again at the file.
Result<SecretStore::Key> SecretStore::key(bool create) {
  MutexLock lk(mu_);
  if (key_) return *key_;
  if (key_file_.empty()) return Fail("secret key file: no location (HOME is not set)");

  // Surrounding white space is trimmed, so the newline written at creation is accepted. Each digit
  // pair makes one byte: "1f" gives 1 * 16 + 15 = 31. `hex` points into `text`, so the wipe has to
  // wait until the loop is done.
  auto parse = [this](std::string text) -> Result<Key> {
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    std::string_view hex = b == std::string::npos ? std::string_view() : std::string_view(text).substr(b, e - b + 1);
    Key k{};
    bool ok = hex.size() == kKeySize * 2;
    for (size_t i = 0; ok && i < kKeySize; ++i) {
      int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) ok = false;
      else k[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok) {
      OPENSSL_cleanse(k.data(), k.size());
      return Failf("secret key file {}: damaged (expected 64 hex digits)", key_file_);
    }
    return k;
  };

  auto existing = ReadSmallFile(key_file_);
  if (existing) {
    auto k = TRY(parse(std::move(*existing)));
    key_ = k;
    return k;
  }
  // Only ENOENT may lead to creation. Any other failure, such as a denied permission, can mean
  // that a key exists, and a new one could not open what was sealed under it.
  if (existing.error().Code() != ENOENT) return Fail(Wrap(existing.error(), "secret key file"));
  if (!create) return Failf("secret key file {}: does not exist", key_file_);

  // Create the key: write a private temporary file, then link it into place, which fails when another
  // process made the key first; in that case its key is the one to use.
  std::filesystem::path path(key_file_);
  std::error_code ec;
  // Only a folder made here gets its mode set; one that already exists keeps its own.
  if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Failf("secret key file: create folder {}: {}", path.parent_path().string(), ec.message());
    ::chmod(path.parent_path().c_str(), 0700);
  }
  auto raw = TRY(SecureRandomBytes(kKeySize));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : raw) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  text += '\n';
  auto suffix = TRY(SecureRandomBytes(6));
  std::string tmp = key_file_ + ".tmp-" + std::to_string(::getpid()) + "-";
  for (unsigned char c : suffix) tmp += kHex[c & 15];
  // O_EXCL refuses a name already in use, and the mode is given at creation so that the file is
  // not readable by others even before the key is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("secret key file: create {}: {}", tmp, ErrnoText(errno));
  Status w = WriteAll(fd, text);
  // The key's bytes are flushed to disk before the link gives them their final name.
  if (w && ::fsync(fd) != 0) w = Fail(ErrnoText(errno));
  ::close(fd);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!w) {
    ::unlink(tmp.c_str());
    return Fail(Wrap(w.error(), "secret key file: write " + tmp));
  }
  int linked = ::link(tmp.c_str(), key_file_.c_str());
  // Saved before unlink, which may overwrite errno. Removing the temporary name leaves a linked
  // key in place under its final name.
  int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_err != EEXIST) {
    return Failf("secret key file: install {}: {}", key_file_, ErrnoText(link_err));
  }
  // Read back instead of using `raw`, so that a process that lost the race to another takes the
  // winner's key.
  auto now = ReadSmallFile(key_file_);
  if (!now) return Fail(Wrap(now.error(), "secret key file"));
  auto k = TRY(parse(std::move(*now)));
  key_ = k;
  return k;
}

Result<std::string> SecretStore::Protect(std::string_view plain) {
  Key k = TRY(key(/*create=*/true));
  std::string_view kv(reinterpret_cast<const char*>(k.data()), k.size());
  // `k` is a copy of the cached key and is wiped once the cipher has run, whatever the outcome.
  // The nonce is checked by hand because an early return through TRY would skip that wipe.
  auto nonce = SecureRandomBytes(kNonceSize);
  if (!nonce) {
    OPENSSL_cleanse(k.data(), k.size());
    return Fail(nonce.error());
  }
  auto sealed = SealGcm(kv, *nonce, plain, kBlobAad);
  OPENSSL_cleanse(k.data(), k.size());
  if (!sealed) return Fail(sealed.error());
  std::string out;
  // A 5-byte secret becomes 1 + 12 + 5 + 16 = 34 bytes.
  out.reserve(1 + kNonceSize + sealed->size());
  out += static_cast<char>(kBlobVersion);
  out += *nonce;
  out += *sealed;
  return out;
}

Result<std::string> SecretStore::Unprotect(std::string_view sealed) {
  // The shortest valid blob, a sealed empty secret, has 29 bytes. Length and version are checked
  // before the key is fetched, so a malformed blob is refused without reading the key file.
  if (sealed.size() < 1 + kNonceSize + kTagSize) return Fail("sealed secret too short");
  if (static_cast<unsigned char>(sealed[0]) != kBlobVersion) return Fail("sealed secret of unknown version");
  // A newly made key could not open a blob sealed earlier, so a missing file is an error here.
  Key k = TRY(key(/*create=*/false));
  std::string_view kv(reinterpret_cast<const char*>(k.data()), k.size());
  auto out = OpenGcm(kv, sealed.substr(1, kNonceSize), sealed.substr(1 + kNonceSize), kBlobAad);
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

Result<std::string> SecretStore::OpenLegacy(std::string_view data) {
  // Checks only what the nonce cut needs; 12 to 27 bytes pass here and OpenGcm then refuses the
  // rest as shorter than a tag.
  if (data.size() < kNonceSize) return Fail("ciphertext too short");
  Key k = TRY(key(/*create=*/false));
  std::string_view kv(reinterpret_cast<const char*>(k.data()), k.size());
  auto out = OpenGcm(kv, data.substr(0, kNonceSize), data.substr(kNonceSize), {});
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

}  // namespace pelora::platform
