// What the 97-2003 office and RTF readers share: the bounded text buffer their text goes through,
// the raw size check of a legacy file, and the end of every reader (trim, or "no extractable text").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/runtime/error.h"

namespace pelora::documents {

inline constexpr size_t kLegacyTextCap = 16777216;     // bytes of text of one document
inline constexpr size_t kLegacyTextStop = 16777213;    // fewer than 4 bytes of room: writes stop
inline constexpr int64_t kLegacyRawMax = 209715200;    // raw legacy office or RTF file: 200 MiB

// A growing UTF-8 buffer that never holds more than 16 MiB: a piece that does not fit is cut to the
// room left and back to a whole character; once fewer than 4 bytes of room are left nothing more is
// taken. Readers stop their loops once full() answers true. Not safe for concurrent use.
class legacyTextBuffer {
 public:
  void write(std::string_view piece);
  bool full() const { return buf_.size() >= kLegacyTextStop; }
  // True once the buffer holds a character other than white space.
  bool hasText() const { return has_text_; }
  const std::string& text() const { return buf_; }
  // The text trimmed of white space, or ErrNoExtractableText when nothing is left.
  Result<std::string> finish() &&;

 private:
  void noteText(std::string_view appended);
  std::string buf_;
  bool has_text_ = false;
};

// Fails with errDocumentTooLarge wrapped as "...: <size> bytes" when the file at `path` is larger
// than 200 MiB, with the stat failure when it cannot be read; answers the size otherwise.
Result<int64_t> checkLegacyRawSize(const std::string& path);

// `err` wrapped as "<err>: <detail>" keeping `err` as the cause (the "%w: %s" shape).
Error wrapSentinel(const Error& err, std::string_view detail);

// The base name of a path (after the last "/" or "\").
std::string_view legacyBaseName(std::string_view path);

}  // namespace pelora::documents
