// Protection of small secrets for the current user, the platform's counterpart of the Windows data
// protection call: bytes go in, an opaque sealed blob comes out that only the same user (holding the
// same key) can open again.
//
// On Linux the blob is sealed with AES-256-GCM under a random 32-byte key kept in a per-user key file
// (`$XDG_CONFIG_HOME/tolvane-pelora/secret.key`, else `~/.config/tolvane-pelora/secret.key`; the
// environment variable PELORA_SECRET_KEY_FILE names another file). The key file holds the key as 64
// hex digits, is created on first protection with mode 0600 in a folder of mode 0700, and is never
// overwritten: a damaged key file is an error, not a reason to make a new key (that would orphan every
// secret sealed so far).
//
// Sealed layout: one version byte (1), a 12-byte random nonce, the ciphertext, the 16-byte tag.
//
// Error texts never contain the secret or the key.
//
// A SecretStore is safe for concurrent use; the key is read once and kept in memory.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::platform {

class SecretStore {
 public:
  // A store over the key file at `key_file` (nothing is read or created yet).
  explicit SecretStore(std::string key_file);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The key file path this process uses by default: PELORA_SECRET_KEY_FILE when set and not empty,
  // else $XDG_CONFIG_HOME (when absolute) or $HOME/.config, joined with "tolvane-pelora/secret.key".
  // "" when no home folder is known.
  static std::string DefaultKeyFile();

  // The store of the default key file. The instance is made on first use for each distinct path and
  // lives for the process; a later change of PELORA_SECRET_KEY_FILE selects another instance.
  static SecretStore& Default();

  // Seals `plain`; creates the key file when it does not exist yet.
  // Error: the key file cannot be read, created or parsed, or the cipher fails.
  Result<std::string> Protect(std::string_view plain);

  // Opens a blob made by Protect with this store's key. Never creates the key file.
  // Error: no key file, a blob of the wrong shape or version, or a blob sealed under another key
  // (authentication fails).
  Result<std::string> Unprotect(std::string_view sealed);

  // Opens `nonce || ciphertext || tag` (12-byte nonce, 16-byte tag, no additional data) with this
  // store's key: the shape of the older "enc:" values. Never creates the key file.
  Result<std::string> OpenLegacy(std::string_view data);

  const std::string& key_file() const { return key_file_; }

 private:
  using Key = std::array<unsigned char, 32>;
  // The key, loading it (and creating the file when `create`) on first need.
  Result<Key> key(bool create);

  std::string key_file_;
  Mutex mu_;  // held through the first load, so that two first callers do not both create the file
  std::optional<Key> key_ GUARDED_BY(mu_);
};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. `SealGcm` answers ciphertext || tag;
// `OpenGcm` takes ciphertext || tag and fails with "message authentication failed" when the tag does
// not match. Used by the store and by the reading of older stored forms.
// `key` must hold 32 bytes and `nonce` 12.
Result<std::string> SealGcm(std::string_view key, std::string_view nonce, std::string_view plain,
                            std::string_view aad);
Result<std::string> OpenGcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                            std::string_view aad);

// `n` bytes from the system's secure random source.
Result<std::string> SecureRandomBytes(size_t n);

}  // namespace pelora::platform
