/*
 * Turns secrets into the text forms kept in files and opens them again. Writing seals through the
 * platform's secret store, then adds base64 and a prefix; reading picks its path by that prefix. A
 * current value that cannot be opened reads as empty, while a legacy one comes back as it was
 * stored. The legacy path falls back to a key derived from user and host name, which is wiped
 * after use.
 */
#include "foundation/secrets/secrets.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "foundation/log/logger.h"
#include "platform/secret_store.h"

namespace pelora::foundation {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value, or -1 for a foreign character. '=' counts as foreign, which is how
// misplaced padding gets refused.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string EnvUser() {
  for (const char* name : {"USER", "LOGNAME", "USERNAME"}) {
    // A variable that is set but empty is passed over like an unset one.
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name ends in a zero byte even when it
  // was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Wipes a string that held a secret before it is released.
void Wipe(std::string& s) {
  // A plain memset on memory about to be released may be optimized away; OPENSSL_cleanse is made
  // not to be.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Line breaks are dropped first, so the length test and the byte positions in errors refer to
    // the text without them.
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return Fail("illegal base64 data: length");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding is recognized only at the end of the last group. "TQ==" gives pad 2: T is 19 and Q
    // is 16, v becomes 0x4D0000, and only the byte 0x4D is written.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = DecodeChar(clean[i + k]);
        if (d < 0) return Failf("illegal base64 data at input byte {}", i + k);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Returns 32 raw bytes, not hex, or "" when hashing fails; callers must check the size. The hashed
// text has to stay the same byte for byte, or values sealed under this key no longer open.
std::string LegacyKey() {
  std::string text = EnvUser() + "|" + HostName() + "|linux";
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Result<std::string> Protect(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto sealed = platform::SecretStore::Default().Protect(plain);
  if (!sealed) return Fail(Wrap(sealed.error(), "protect secret"));
  return std::string(kProtectedPrefix) + EncodeBase64(*sealed);
}

std::string Encrypt(std::string_view plain) {
  auto r = Protect(plain);
  // A failure looks like an empty input here; callers that must tell them apart use Protect.
  return r ? *r : std::string();
}

std::string Decrypt(std::string_view stored, Logger* logger) {
  if (stored.empty()) return "";
  if (stored.starts_with(kProtectedPrefix)) {
    auto raw = DecodeBase64(stored.substr(kProtectedPrefix.size()));
    // Broken base64 and a failed unseal end in the same Result, so both are handled once below.
    Result<std::string> plain = raw ? platform::SecretStore::Default().Unprotect(*raw) : Fail(raw.error());
    if (!plain) {
      if (logger) {
        logger->Warnf("[Secrets] A stored key cannot be opened with this user's key and is treated as missing: {}",
                      plain.error().Text());
      }
      return "";
    }
    return std::move(*plain);
  }
  if (stored.starts_with(kLegacyPrefix)) {
    std::string_view rest = stored.substr(kLegacyPrefix.size());
    if (rest.empty()) return std::string(stored);
    auto data = DecodeBase64(rest);
    if (!data) return std::string(stored);
    // The user's key file is asked first, then the legacy key of this user on this machine.
    if (auto plain = platform::SecretStore::Default().OpenLegacy(*data)) return std::move(*plain);
    std::string key = LegacyKey();
    // The length test must come first: the nonce takes 12 bytes, and substr(12) throws on anything
    // shorter.
    if (key.size() != 32 || data->size() < 12) {
      Wipe(key);
      return std::string(stored);
    }
    auto plain = platform::OpenGcm(key, std::string_view(*data).substr(0, 12), std::string_view(*data).substr(12), {});
    // Wiped before the result is looked at, so success and failure both leave no key behind.
    Wipe(key);
    if (!plain) return std::string(stored);
    return std::move(*plain);
  }
  return std::string(stored);
}

bool IsEncrypted(std::string_view value) {
  // Looks at the prefix alone and does not check that the rest can be opened.
  return value.starts_with(kLegacyPrefix) || value.starts_with(kProtectedPrefix);
}

}  // namespace pelora::foundation
