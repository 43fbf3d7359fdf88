// The media kinds of file extensions, as the plugin host and the media search share them: image,
// video and audio, each a fixed set of lower-case extensions with their dot.
//
// Pure functions over tables built once; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelora::foundation {

// The sorted extensions of one kind: "image" (18), "video" (17), "audio" (13); any other text
// (such as "all") gives all 48, sorted.
std::vector<std::string> MediaExts(std::string_view kind);

// "image", "video", "audio" or "" for an extension given with or without its dot, in any case and
// with surrounding blanks.
std::string MediaKindOf(std::string_view ext);

}  // namespace pelora::foundation
