// Whether a query asks for pictures, video or audio, and the word lists the media search routes by.
// The media search skips its search when the query is no media query; the assistant's media tool
// asks the same question.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string_view>
#include <vector>

namespace pelora::search {

// The 12 image words, 6 video words, 6 audio words and 25 media words, each tested as a substring
// of the trimmed, lower-cased query.
const std::vector<std::string_view>& mediaImageWords();
const std::vector<std::string_view>& mediaVideoWords();
const std::vector<std::string_view>& mediaAudioWords();
const std::vector<std::string_view>& mediaWords();

// False for a blank text or one holding a carriage return, line feed, tab or "```"; true when the
// lower-cased text holds a media word; false when it holds a general-question word (怎么, 如何, 为什么,
// ...) or both an ASCII identifier-like token and a Han character; otherwise true for a trimmed
// text of at most 30 characters.
bool isMediaQuery(std::string_view query);

}  // namespace pelora::search
