#include "documents/extract/text_limiter.h"

#include "runtime/text.h"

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
  // The whole capacity at once: untouched pages cost nothing, and a large document is never copied
  // while it grows.
  if (buf_.capacity() < kMaxDocumentText) buf_.reserve(kMaxDocumentText);
  const size_t room = kMaxDocumentText - buf_.size();
  if (piece.size() <= room) {
    buf_.append(piece);
    return;
  }
  buf_.append(TrimTrailingPartialRune(piece.substr(0, room)));
}

std::string TextLimiter::Take() {
  std::string out = std::move(buf_);
  buf_ = std::string();
  if (out.capacity() > 2 * out.size() + 4096) out.shrink_to_fit();
  return out;
}

}  // namespace pelora::documents
