// JSON between the program and its page, for texts whose bytes are not all UTF-8.
//
// A file name on Linux may hold any bytes. For such a name to reach the page and come back to the
// disk unchanged, it travels in a reversible form: every byte that is not part of valid UTF-8 is
// written as the escape \udcXX, XX being the byte (80..ff) — a lone low surrogate, the mapping
// Python calls "surrogateescape". A page shows it as U+FFFD, and JSON.stringify writes it back as the
// same escape, so the page passes such a path back without knowing. Reading turns the escape back
// into the byte. A text that is valid UTF-8 is written exactly as json::Dump writes it, so a page
// that only ever sees valid text sees no difference.
//
// The reader is also the one calls from the page go through: strings are read straight into values
// of their exact size, so a call carrying many MiB costs its text plus its value, nothing more.
//
// Safe for concurrent use (no shared state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::json {

// As Dump, with bytes that are not UTF-8 written as \udcXX.
std::string DumpKeepingBytes(const nlohmann::json& v);
std::string DumpKeepingBytes(const nlohmann::ordered_json& v);
// As AppendString (HTML escaped), with bytes that are not UTF-8 written as \udcXX.
void AppendStringKeepingBytes(std::string& out, std::string_view s);

// The value of a JSON text, with \udc80..\udcff read back as the bytes 80..ff. Other lone surrogate
// escapes read as U+FFFD; bytes in the text that are not UTF-8 are kept as they are. Errors as
// json::Parse ("invalid JSON: ...", nesting deeper than 10000 refused).
Result<nlohmann::json> ParseKeepingBytes(std::string_view text);

// As ParseKeepingBytes(text), for a text that lies in `buffer`, whose owner gives the buffer up: when
// the value is an array of `items` values and one of them is a string taking more than half of a
// text of at least kTakeFrom bytes, that string is decoded within the buffer and the buffer becomes
// its value (`buffer` is left empty), so the call costs its text once rather than twice. Otherwise
// `buffer` is left as it is.
inline constexpr size_t kTakeFrom = 64u << 10;
Result<nlohmann::json> ParseKeepingBytesTaking(std::string& buffer, std::string_view text, size_t items);

// Exactly json::Parse (the same value or the same error), with every string read into a value of its
// own size and no copy of it on the way: for records of many MiB from outside.
Result<nlohmann::json> ParseSized(std::string_view text);

// Whether ParseKeepingBytes accepts `text`, found without building the value.
bool AcceptKeepingBytes(std::string_view text);

}  // namespace pelora::json
