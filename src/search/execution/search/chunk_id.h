// Media chunk ids: the semantic-search plugin names a stretch of an audio or video file as
// "<file id>#av#<a|v>#<index>#<start ms>-<end ms>", with "#" and "%" inside the file id written as
// "%23" and "%25". The semantic searcher and the assistant decode them back into the file path and
// the time range.
//
// Pure function; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelora::search {

struct DecodedChunkID {
  std::string file_id;  // the path, "%23" read back as "#" and "%25" as "%"
  std::string kind;     // "a" or "v"
  int64_t index = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool ok = false;
};

// The parts of a media chunk id. ok is true only for the exact form above with a non-negative
// integer index and 0 <= start <= end (plain digits, no sign); for any other text ok is false and
// every other member is empty or 0.
DecodedChunkID DecodeChunkID(std::string_view text);

// A millisecond offset into a media file as clock text "HH:MM:SS": hours are not wrapped (100 h is
// "100:00:00"), fractions of a second are dropped, and a negative offset reads as 0.
std::string FormatClock(int64_t ms);

}  // namespace pelora::search
