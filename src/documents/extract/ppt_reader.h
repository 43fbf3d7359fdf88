// PowerPoint 97-2003 text (".ppt", and a ".dps" compound file with a "PowerPoint Document" stream):
// the text of every text atom of the record tree in stream order (masters, notes and older copies of
// slides included), a line feed after each atom once some text has been collected.
//
// Every function holds its own state; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::documents {

class cfbReader;
class TextLimiter;

// The text of the presentation at `path`, trimmed, at most 16 MiB. Fails with errDocumentTooLarge over
// 200 MiB, the open failure, "ppt container: <cfb failure>", "ppt: <stream failure>", or
// ErrNoExtractableText. A damaged record tree is not reported: the walk ends at the damaged level.
Result<std::string> extractPptBinary(const std::string& path);

// The same over an open compound file.
Result<std::string> extractPptFromCFB(const cfbReader& cfb);

// Writes the text atoms of the records between `start` and `end` (cut to the stream) at nesting
// `depth`: containers are entered up to depth 16, a container met at depth 16 is passed over whole;
// a record running past `end` ends this level only.
void walkPptRecords(std::string_view stream, uint64_t start, uint64_t end, TextLimiter& out, int depth);

// Decoded text with paragraph ends, line breaks and line feeds as line feeds, 7 and 9 as tabs, and the
// other control characters dropped.
std::string cleanPptText(std::string_view text);

}  // namespace pelora::documents
