/*
 * Turns the text gathered in a limiter into a reader's result: as it is, as a trimmed copy, or as
 * ErrNoExtractableText.
 */
#include "documents/extract/legacy_text.h"

#include "documents/extract/extract_errors.h"
#include "runtime/text.h"

namespace pelora::documents {

Result<std::string> trimmedLegacyText(TextLimiter& out) {
  const std::string_view t = text::TrimSpace(out.str());
  if (t.empty()) return Fail(ErrNoExtractableText);
  if (t.size() == out.size()) return out.Take();
  return std::string(t);
}

}  // namespace pelora::documents
