/*
 * Sorts file extensions into image, video and audio from three fixed tables. MediaExts lists a
 * kind's extensions and MediaKindOf goes the other way, so a new extension in a table reaches
 * both.
 */
#include "foundation/utils/media_kinds.h"

#include <algorithm>
#include <array>

#include "runtime/text.h"

namespace pelora::foundation {
namespace {

// Each table must stay in ascending byte order, because contains searches it by halves; ".jpeg"
// stands before ".jpg" since 'e' is less than 'g'. An entry out of place could be missed.
constexpr std::array<std::string_view, 18> kImageExts = {
    ".arw", ".avif", ".bmp", ".cr2", ".dng", ".gif",  ".heic", ".heif", ".ico",
    ".jfif", ".jpeg", ".jpg", ".nef", ".png", ".svg", ".tif",  ".tiff", ".webp"};
constexpr std::array<std::string_view, 17> kVideoExts = {
    ".3gp", ".avi", ".flv", ".m2ts", ".m4v", ".mkv", ".mov", ".mp4", ".mpeg",
    ".mpg", ".mts", ".rm",  ".rmvb", ".ts",  ".vob", ".webm", ".wmv"};
constexpr std::array<std::string_view, 13> kAudioExts = {".aac", ".aiff", ".amr",  ".ape", ".flac", ".m4a", ".mid",
                                                         ".midi", ".mp3", ".ogg", ".opus", ".wav", ".wma"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::binary_search(set.begin(), set.end(), ext);
}

template <size_t N>
void append(std::vector<std::string>& out, const std::array<std::string_view, N>& set) {
  for (auto e : set) out.emplace_back(e);
}

}  // namespace

std::vector<std::string> MediaExts(std::string_view kind) {
  std::vector<std::string> out;
  if (kind == "image") {
    append(out, kImageExts);
  } else if (kind == "video") {
    append(out, kVideoExts);
  } else if (kind == "audio") {
    append(out, kAudioExts);
  } else {
    // Any other kind, the empty one included, gets all three tables, sorted again because joining
    // them breaks the order.
    append(out, kImageExts);
    append(out, kVideoExts);
    append(out, kAudioExts);
    std::sort(out.begin(), out.end());
  }
  return out;
}

std::string MediaKindOf(std::string_view ext) {
  // Brings the input to the tables' form: " JPG" becomes "jpg", then ".jpg", and is found as
  // "image".
  std::string e = text::ToLower(text::TrimSpace(ext));
  if (e.empty()) return "";
  if (e.front() != '.') e.insert(e.begin(), '.');
  if (contains(kImageExts, e)) return "image";
  if (contains(kVideoExts, e)) return "video";
  if (contains(kAudioExts, e)) return "audio";
  return "";
}

}  // namespace pelora::foundation
