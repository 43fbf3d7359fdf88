// Errors after which an operation must not be retried or failed over (the provider refused the
// account or the key). The two process-wide values are compared by identity, so they are found
// anywhere in a chain of wrapped errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::foundation {

// The kind tag of a permanent error link (see Error::Tagged).
inline constexpr std::string_view kPermanentErrorKind = "permanent";

// A new permanent error whose text is only `message`.
Error PermanentError(std::string message);

inline const Error ErrInsufficientBalance = PermanentError("API 账户余额不足，请充值后重试");
inline const Error ErrAuthenticationFailed = PermanentError("API 认证失败，请检查 API Key 是否正确");

// True when `err` itself is a permanent error, or when its chain holds ErrInsufficientBalance or
// ErrAuthenticationFailed (so "%w: detail" wrappings of those two stay permanent). Another
// permanent error wrapped inside an ordinary one is not recognised, and an ordinary error whose
// text equals one of the messages is not either. False for no error.
bool IsPermanentError(const Error& err);
bool IsPermanentError(const std::optional<Error>& err);

}  // namespace pelora::foundation
