// The text side of the full-text index: the one segmentation of names, chunk text, plugin item titles
// and queries, and the building of FTS5 MATCH expressions from a user's query.
//
// Every function here is pure and safe for concurrent use (the stop-token set is built once, on first
// use, and only read afterwards).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::storage {

// Segments `text` without a word dictionary: the text is lower-cased (Unicode), then each maximal run
// of ASCII letters and digits is one token and every other character a token of its own; tokens made
// only of punctuation, symbols or white space are dropped. Answers the tokens joined by single blanks
// ("Hello世界2024年" -> "hello 世 界 2024 年"), "" for an empty text.
std::string TokenizeChinese(std::string_view text);

// The tokens of TokenizeChinese as a list (none for an empty result).
std::vector<std::string> TokenizeToSlice(std::string_view text);

// True for a character of the Han script, by the fixed table of ranges the index uses.
bool IsHanChar(char32_t c);
// True when `s` holds at least one Han character.
bool ContainsHan(std::string_view s);

// The pieces of `query` between runs of Unicode white space (the ideographic space included).
std::vector<std::string> QueryFields(std::string_view query);

// The most work one query may cause: a query is read up to the end of its kMaxFTSQueryFields-th
// field and at most kMaxFTSQueryBytes bytes (cut back to a whole character); a Han field gives at
// most kMaxFTSFieldTokens tokens to its term, and a query at most kMaxFTSQueryFields ranking tokens.
// Without them a pasted page of text becomes an expression of thousands of prefix terms whose
// doclists FTS5 merges in memory, and as many coverage counts per candidate.
inline constexpr size_t kMaxFTSQueryFields = 32;
inline constexpr size_t kMaxFTSQueryBytes = 2048;
inline constexpr size_t kMaxFTSFieldTokens = 32;

// `query` cut to the bounds above (unchanged when within them).
std::string_view BoundFTSQuery(std::string_view query);

// True for one of the fixed stop tokens (36 single characters and 22 words).
bool IsFTSStopToken(std::string_view token);

// Makes a term safe for an expression: double quotes are doubled, and the result is wrapped in double
// quotes when it then holds a double quote or one of "-+:^*()".
std::string escapeFTS(std::string_view term);

// Drops stop tokens, single characters when a longer token exists, and repeats; a list of fewer than 2
// tokens, or one where nothing would be kept, comes back unchanged.
std::vector<std::string> dropFTSStopTokens(const std::vector<std::string>& tokens);

// The MATCH expression of a user's query ("" when the query has no field), built from
// BoundFTSQuery(query). A query with a double quote is taken as FTS5 syntax and returned unchanged
// (within the byte bound).
std::string buildFTSQuery(std::string_view query);

// The ranking tokens of BoundFTSQuery(query), at most kMaxFTSQueryFields (none without a Han field,
// with a double quote, or with fewer than 2).
std::vector<std::string> ftsQueryTokens(std::string_view query);

// The fallback units: Han characters (U+4E00..U+9FFF) one by one and runs of letters and digits, at
// most 32, first appearance order, from BoundFTSQuery(query); none when fewer than 2 or when the
// query has a double quote.
std::vector<std::string> charFallbackUnits(std::string_view query);

// The units as prefix terms joined by " OR ".
std::string buildORPrefixQuery(const std::vector<std::string>& units);

// A Latin unit: at least 2 bytes, all ASCII letters, digits, "-" or "_".
bool IsLatinUnit(std::string_view u);

// True when `lower_path` holds every Latin unit (at least 2 bytes of ASCII letters, digits, "-", "_"),
// compared in lower case.
bool containsAllLatin(std::string_view path, const std::vector<std::string>& units);

// ceil(2n/5), the share of tokens a hit must cover.
inline size_t CoverageThreshold(size_t n) { return (2 * n + 4) / 5; }

}  // namespace pelora::storage
