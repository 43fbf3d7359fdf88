#include "documents/extract/legacy_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "documents/extract/extract_errors.h"
#include "foundation/runtime/text.h"

namespace pelora::documents {

void legacyTextBuffer::write(std::string_view piece) {
  if (piece.empty() || full()) return;
  const size_t room = kLegacyTextCap - buf_.size();
  if (piece.size() <= room) {
    buf_.append(piece);
    noteText(piece);
    return;
  }
  std::string_view head = piece.substr(0, room);
  // Cut back to a whole character: drop trailing bytes that do not end a valid one.
  while (!head.empty()) {
    auto [c, n] = text::DecodeLastRune(head);
    if (n > 1 || c != text::kReplacementChar) break;
    head.remove_suffix(1);
  }
  buf_.append(head);
  noteText(head);
}

void legacyTextBuffer::noteText(std::string_view appended) {
  if (has_text_) return;
  while (!appended.empty()) {
    auto [c, n] = text::DecodeRune(appended);
    if (!text::IsSpace(c)) {
      has_text_ = true;
      return;
    }
    appended.remove_prefix(n);
  }
}

Result<std::string> legacyTextBuffer::finish() && {
  std::string_view t = text::TrimSpace(buf_);
  if (t.empty()) return Fail(ErrNoExtractableText);
  if (t.size() == buf_.size()) return std::move(buf_);
  return std::string(t);
}

Error wrapSentinel(const Error& err, std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", err.Text(), detail), err);
}

Result<int64_t> checkLegacyRawSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Failf("stat {}: {}", path, std::strerror(errno));
  }
  const int64_t size = st.st_size;
  if (size > kLegacyRawMax) return Fail(wrapSentinel(errDocumentTooLarge, fmt::format("{} bytes", size)));
  return size;
}

std::string_view legacyBaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace pelora::documents
