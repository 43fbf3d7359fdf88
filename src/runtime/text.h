// UTF-8 text helpers used across the program. Text is UTF-8 in std::string everywhere; these
// functions decode it leniently: a byte that does not start a valid UTF-8 sequence counts as
// one character, U+FFFD, and decoding resumes at the next byte (surrogates, overlong forms and
// values above U+10FFFF are invalid).
//
// Character classes and case mappings come from ICU (simple, one-to-one mappings per character).
// Every function is pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the first character of `s`: the character and the number of bytes it takes.
// Empty input gives {U+FFFD, 0}; an invalid byte gives {U+FFFD, 1}.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Decodes the last character of `s`, as DecodeRune does from the end ({U+FFFD, 0} when empty,
// {U+FFFD, 1} when the last byte does not end a valid character).
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s);

// Lower case: each character through its simple lower-case mapping (ASCII text takes a fast path).
// Invalid bytes come back as U+FFFD.
std::string ToLower(std::string_view s);

// Number of characters; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// True for characters of the Han script (CJK ideographs).
bool IsHan(char32_t c);
// True for characters of the Unicode letter categories (Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t c);
// True for decimal digits (category Nd), in any script.
bool IsDigit(char32_t c);
// True for Unicode white space (the characters with the White_Space property).
bool IsSpace(char32_t c);

// The characters of `s`; each invalid byte becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view s);

// UTF-8 bytes of a character, or of a sequence of characters. A value that is not a valid
// character (a surrogate, or above U+10FFFF) is written as U+FFFD.
std::string EncodeUtf8(char32_t c);
std::string EncodeUtf8(std::u32string_view s);

// True when `s` is entirely valid UTF-8.
bool IsValidUtf8(std::string_view s);

// `s` with each invalid byte replaced by U+FFFD (valid text comes back unchanged).
std::string ToValidUtf8(std::string_view s);

// `s` with each run of consecutive invalid bytes replaced by one U+FFFD.
std::string ToValidUtf8Runs(std::string_view s);

// `s` without leading and trailing Unicode white space. The view points into `s`.
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between occurrences of `sep`: an empty `s` gives one
// empty piece; an empty `sep` splits into single characters (an invalid byte is a piece of its own).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The pieces joined with `sep` between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// True when `a` and `b` are equal under simple Unicode case folding ("Straße" vs "STRAßE",
// "K" vs the Kelvin sign).
bool EqualFold(std::string_view a, std::string_view b);

// True when `needle` occurs in `haystack` under simple Unicode case folding. An empty needle is
// always found.
bool ContainsFold(std::string_view haystack, std::string_view needle);

// `s` when it holds at most `max_bytes` bytes; otherwise its head, cut back to a whole character,
// followed by "…(N bytes)" with the full length, so that a message quoting text from outside (a
// file's content, a peer's reply) stays short however long that text is.
std::string Excerpt(std::string_view s, size_t max_bytes);

}  // namespace pelora::text
