#include "documents/extract/text_limiter.h"

#include "foundation/runtime/text.h"

namespace pelora::documents {

std::string_view TrimTrailingPartialRune(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = text::DecodeLastRune(s);
    // An invalid ending decodes as U+FFFD of one byte; a real U+FFFD takes three.
    if (c != text::kReplacementChar || n >= 2) break;
    s.remove_suffix(1);
  }
  return s;
}

std::string_view TrimToByteLimit(std::string_view s, long long cap) {
  if (cap <= 0 || static_cast<size_t>(cap) >= s.size()) return s;
  return TrimTrailingPartialRune(s.substr(0, static_cast<size_t>(cap)));
}

void TextLimiter::Write(std::string_view piece) {
  if (piece.empty() || Full()) return;
  const size_t room = kMaxDocumentText - buf_.size();
  if (piece.size() <= room) {
    buf_.append(piece);
    return;
  }
  buf_.append(TrimTrailingPartialRune(piece.substr(0, room)));
}

}  // namespace pelora::documents
