// The bounded text buffer every document reader writes through, and the cut of bytes back to a
// whole UTF-8 character that every cut of document text uses.
//
// A TextLimiter belongs to one extraction on one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelora::documents {

// The text of one document is at most 16 MiB.
inline constexpr size_t kMaxDocumentText = 16777216;
// A buffer holding this much or more has less room than the longest UTF-8 character: readers stop.
inline constexpr size_t kTextFullAt = kMaxDocumentText - 3;

// `s` without the trailing bytes that do not complete a valid UTF-8 character. A valid text, also
// one that ends in a real U+FFFD, comes back unchanged.
std::string_view TrimTrailingPartialRune(std::string_view s);

// `s` cut to at most `cap` bytes on a whole character; a cap of 0 or below, or one not below the
// length, leaves `s` unchanged.
std::string_view TrimToByteLimit(std::string_view s, long long cap);

class TextLimiter {
 public:
  // Appends `piece`: ignored when empty or when the buffer is full (kTextFullAt or more);
  // otherwise appended whole when it fits, else its head up to the room, cut on a whole character.
  void Write(std::string_view piece);
  void WriteByte(char c) { Write(std::string_view(&c, 1)); }
  // True once the buffer holds kTextFullAt bytes or more: a reader's loop ends here.
  bool Full() const { return buf_.size() >= kTextFullAt; }
  size_t size() const { return buf_.size(); }
  const std::string& str() const { return buf_; }
  // Hands the text over, without spare capacity; the buffer is empty afterwards.
  std::string Take();

 private:
  std::string buf_;
};

}  // namespace pelora::documents
