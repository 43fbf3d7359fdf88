/*
 * Builds permanent errors and recognises them by tag or by identity with two shared values.
 */
#include "foundation/model/permanent_error.h"

namespace pelora::foundation {

Error PermanentError(std::string message) {
  return Error::Tagged(kPermanentErrorKind, 0, Error::New(std::move(message)));
}

bool IsPermanentError(const Error& err) {
  return err.Kind() == kPermanentErrorKind || Is(err, ErrInsufficientBalance) ||
         Is(err, ErrAuthenticationFailed);
}

// The presence test must come first, before the dereference.
bool IsPermanentError(const std::optional<Error>& err) { return err && IsPermanentError(*err); }

}  // namespace pelora::foundation
