// The small rules that keep weak or irrelevant material away from the model, and the rules that read
// a user's query before anything is searched: the relevance gate on a stage's best score, the
// citation floor on single hits, the score cliff, the keyword test of borderline hits, the keyword
// filter of the keyword channel, the non-document filter, the short-query rewrite, the intent class
// of a chat message and the test whether a query asks for media.
//
// "Characters" below are Unicode code points of UTF-8 text. Every function is pure and safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"

namespace pelora::assistant {

inline constexpr double kDefaultRelevanceGate = 0.6;
inline constexpr double kShortQueryGateFactor = 0.78;
inline constexpr size_t kShortQueryChars = 4;
inline constexpr double kCitationFloor = 0.6;
inline constexpr double kKeepWithoutTest = 0.4;
inline constexpr double kDropWithoutTest = 0.3;
inline constexpr double kCliffRatio = 0.75;
inline constexpr size_t kFallbackMaterialFiles = 2;
inline constexpr size_t kRewriteMaxChars = 8;
inline constexpr size_t kMaterialIntentChars = 80;
inline constexpr size_t kMediaQueryMaxChars = 30;

// The gate for `query`: a gate of 0 or less counts as 0.6; a query of at most 4 characters after
// trimming gets 0.78 of it.
double effectiveRelevanceGate(std::string_view query, double gate);

// True when `top` is above 0 and below the gate (0 or less counts as 0.6). A top of 0 or less means
// "no score" and never trips the gate.
bool belowRelevanceGate(double top, double gate);

// True when `score` is above 0 and below the citation floor 0.6.
bool belowCitationFloor(double score);

// How many of a best-first list of kept scores survive the cliff: all when there are 2 or fewer or
// any score is 0 or less; otherwise the first score below 0.75 of the top cuts the list to at most
// two entries (one when it is the second).
size_t cliffKeepCount(const std::vector<double>& scores);

// Whether a hit of `score` stays: 0.4 or more always, below 0.3 never; between, a hit without source
// and title stays, and otherwise one of the query's keywords must occur in its source, title or file
// name (letter case ignored).
bool keepRelevantHit(std::string_view source_file, std::string_view title, std::string_view query, double score);

// The keywords of a query: the lower-cased fields between query separators that have 2 or more
// characters, then every two-character run of CJK ideographs, each once, in that order.
std::vector<std::string> relevanceKeywords(std::string_view query);

// One of the 25 query separators (blanks, ASCII and full-width punctuation).
bool isQuerySeparator(char32_t c);
// A character in U+4E00..U+9FFF.
bool isCJK(char32_t c);
// True when some keyword is a substring of the lower-cased text.
bool matchAnyKeyword(std::string_view text, const std::vector<std::string>& keywords);

// The keyword channel's files: a list of fewer than 2 comes back unchanged; otherwise the first file
// and then, in order, files whose "<name> <path>" holds a keyword of the query (any file when the
// query has none), 2 files at most.
std::vector<foundation::FileInfo> filterFallbackMaterialFiles(const std::vector<foundation::FileInfo>& files,
                                                              std::string_view query);

// True for paths that are not documents: build and tool folders anywhere in the path, a fixed set of
// file names (manifests, licences, ignore files) and the extensions of source code, configuration,
// binaries, archives, images, video and audio. Both "/" and "\" separate path elements.
bool isNonDocFile(std::string_view path);

// At most one shorter form of a short query (at most 8 characters): polite and question-word
// prefixes and question suffixes stripped. None when nothing changes or fewer than 2 characters stay.
std::vector<std::string> shortQueryRewrites(std::string_view query);

// True when one of `signals` is a substring of `text`.
bool containsAnySignal(std::string_view text, const std::vector<std::string_view>& signals);

// The intent class of a chat message: "project", "general", "ambiguous", "material", or "" for an
// empty one.
struct QueryIntent {
  std::string kind;
  std::vector<std::string> rewrites;
};
QueryIntent classifyQueryIntent(std::string_view query);

// Whether a query asks for images, video or audio.
bool isMediaQuery(std::string_view query);
// True when the text holds a character of the Han script.
bool hasHanChar(std::string_view text);

}  // namespace pelora::assistant
