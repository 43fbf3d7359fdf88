// RTF text: the visible text of an RTF file, read in one pass over its bytes with a stack of groups,
// a fixed set of destinations whose content is left out, hexadecimal and Unicode escapes, and the
// structural control words and the symbols (quotes, dashes, bullets, non-breaking spaces) mapped to
// their characters. 8-bit text is decoded with the code page of its font's charset, else the
// document's \ansicpg, else (nothing declared) GBK. Malformed RTF is never reported: unbalanced closing braces stop at the outermost
// group, a truncated escape is read as text, text in unclosed groups stays.
//
// Every function holds its own state; any number of calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::documents {

// The text of the RTF file at `path`, trimmed, at most 16 MiB. The file is read whole: one over
// 200 MiB is refused unread with errDocumentTooLarge ("document exceeds size cap: <n> bytes"); a stat
// or read failure comes back unchanged; an empty file or one without text gives ErrNoExtractableText.
Result<std::string> extractRtfText(const std::string& path);

// The same over the bytes of a whole file.
Result<std::string> extractRtfFromBytes(std::string_view data);

}  // namespace pelora::documents
