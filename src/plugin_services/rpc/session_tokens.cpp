#include "plugin_services/rpc/session_tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>

namespace pelora::plugin_services {

namespace {

constexpr size_t kTokenBytes = 16;

bool SameToken(std::string_view given, const std::string& token) {
  // Lengths are public (every token has 32 digits); the content is compared without an early exit.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

Result<std::string> SessionTokens::Mint(std::string_view plugin_id) {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("session token: no secure random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  pelora::WriterLock lk(mu_);
  rows_.push_back({token, std::string(plugin_id)});
  return token;
}

void SessionTokens::Revoke(std::string_view token) {
  pelora::WriterLock lk(mu_);
  std::erase_if(rows_, [&](const Row& r) { return SameToken(token, r.token); });
}

std::optional<SessionTokens::Entry> SessionTokens::Lookup(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  pelora::ReaderLock lk(mu_);
  const Row* found = nullptr;
  for (const Row& r : rows_) {
    // Every row is compared, also after a match, so the time spent does not depend on where it is.
    if (SameToken(token, r.token)) found = &r;
  }
  if (!found) return std::nullopt;
  return Entry{found->plugin};
}

size_t SessionTokens::Size() const {
  pelora::ReaderLock lk(mu_);
  return rows_.size();
}

}  // namespace pelora::plugin_services
