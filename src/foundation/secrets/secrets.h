// Secrets at rest: API keys and the market token are kept in files only in a protected form.
//
// Stored forms:
//   "dpapi:" + standard base64 (with padding) of the sealed bytes of the platform's secret store
//            (platform/secret_store.h: AES-256-GCM under the user's key file) — written and read;
//   "enc:"   + standard base64 of a 12-byte nonce, AES-256-GCM ciphertext and 16-byte tag — the form
//            of older versions, read only;
//   anything else is the secret itself in plain text (a hand-written key), read unchanged.
//
// Nothing here logs or returns a secret in an error text. Stateless apart from the platform store's
// cached key; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::foundation {

class Logger;

inline constexpr std::string_view kProtectedPrefix = "dpapi:";
inline constexpr std::string_view kLegacyPrefix = "enc:";

// The protected form of `plain` ("dpapi:" + base64). "" for an empty input and on any failure.
std::string Encrypt(std::string_view plain);

// As Encrypt, but a failure comes back as an error (which never contains the secret). An empty input
// gives "".
Result<std::string> Protect(std::string_view plain);

// The secret behind a stored value:
//   - "" for an empty input;
//   - "dpapi:…": the opened secret, or "" when it cannot be opened (broken base64, no key file, or a
//     value sealed under another user's key); that case is logged as a warning through `logger` when
//     one is given, without the value;
//   - "enc:…": the legacy steps (the user's key file first, then the legacy key); the input unchanged
//     when it cannot be opened;
//   - anything else unchanged.
std::string Decrypt(std::string_view stored, Logger* logger = nullptr);

// True when `value` begins with "enc:" or "dpapi:" (a value already in a stored form).
bool IsEncrypted(std::string_view value);

// The 32-byte key of the older "enc:" form: the SHA-256 of "<user>|<host>|linux", where <user> is the
// environment's USER (else LOGNAME, else USERNAME) and <host> the machine's host name.
std::string LegacyKey();

// Standard base64 with padding, as the stored forms use it. DecodeBase64 refuses text outside the
// alphabet, a wrong length or misplaced padding (line feeds and carriage returns are skipped).
std::string EncodeBase64(std::string_view data);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace pelora::foundation
