// The table of session tokens the plugin RPC server honours. A token is 32 lower-case hex digits made
// from 16 bytes of the system's secure random source, held in memory only, and optionally bound to
// the plugin identity it was minted for.
//
// A look-up compares the given text with every live token in full, in constant time per token, so its
// duration does not tell how much of a guess was right. Tokens never appear in a log line or an error
// text.
//
// Safe for concurrent use: look-ups share a readers-writer lock that minting and revoking take alone,
// and it is held only for the table access.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::plugin_services {

class SessionTokens {
 public:
  // The answer of a look-up of a valid token.
  struct Entry {
    std::string plugin;  // the bound plugin identity; "" for an unbound token
  };

  // Mints a token bound to `plugin_id` (unbound when empty). Fails only when the random source does.
  Result<std::string> Mint(std::string_view plugin_id);
  // Forgets `token` and its binding; an unknown token is ignored.
  void Revoke(std::string_view token);
  // The entry of a valid token; nullopt for an empty, never issued or revoked one.
  std::optional<Entry> Lookup(std::string_view token) const;
  // Number of live tokens.
  size_t Size() const;

 private:
  struct Row {
    std::string token;
    std::string plugin;
  };
  mutable pelora::SharedMutex mu_;
  std::vector<Row> rows_ GUARDED_BY(mu_);
};

}  // namespace pelora::plugin_services
