// The end every 97-2003 office and RTF reader shares: its text trimmed of white space, or
// ErrNoExtractableText when nothing is left.
#pragma once

#include <string>

#include "documents/extract/text_limiter.h"
#include "runtime/error.h"

namespace pelora::documents {

Result<std::string> trimmedLegacyText(TextLimiter& out);

}  // namespace pelora::documents
