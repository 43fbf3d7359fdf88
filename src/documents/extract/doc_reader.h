// Word 97-2003 text (".doc", and a ".wps" compound file with a "WordDocument" stream): the main text
// of the document and then the text of its text boxes, read through the piece table, with Word's
// control characters mapped to tabs and line feeds and the instructions of fields ("DATE \@ ...",
// "SHAPE") left out, their results kept. Headers, footers, footnotes and comments are not read.
// One-byte pieces are decoded with the code page of the document's language: GBK for Chinese (and
// for a document that names no language), the Far East code pages for theirs, Windows-1252 else.
//
// Every function holds its own state; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::documents {

class cfbReader;

// The text of the Word file at `path`, trimmed of white space, at most 16 MiB. Fails with
// errDocumentTooLarge ("document exceeds size cap: <n> bytes") over 200 MiB, the open failure,
// "doc container: <cfb failure>", "doc: <stream failure>", "doc: WordDocument stream too short (<n>)",
// "doc: bad FIB magic 0x<XXXX>", errDocumentEncrypted ("document is encrypted: <base name>"), or
// ErrNoExtractableText.
Result<std::string> extractDocBinary(const std::string& path);

// The same over an open compound file; `baseName` names the file in the encryption message.
Result<std::string> extractDocFromCFB(const cfbReader& cfb, std::string_view baseName);

struct docPiece {
  uint32_t cpStart = 0;
  uint32_t cpEnd = 0;
  uint32_t fc = 0;  // byte offset of the text in the "WordDocument" stream
  bool compressed = false;
};

// The piece table of the complex part at `fcClx` (`lcbClx` bytes) of the table stream. Fails with
// "doc: clx out of range", "doc: truncated prc", "doc: missing pcdt" or "doc: plc too short".
Result<std::vector<docPiece>> parseDocPieces(std::string_view table, uint32_t fcClx, uint32_t lcbClx);

// Decoded text with cell and row ends and tabs as tabs, line, page, section, paragraph and column
// marks as line feeds, field instructions (from a field's begin mark to its separator or end) left
// out, and the other control characters dropped. Fields nest and run across pieces: one cleaner
// cleans one story piece by piece.
class WordTextCleaner {
 public:
  std::string Clean(std::string_view text);

 private:
  std::vector<bool> fields_;  // per open field: still in its instruction
  size_t in_instruction_ = 0;
};
// One piece cleaned on its own.
std::string cleanWordText(std::string_view text);

// The code page of a document's one-byte pieces from the language its file information names.
int wordCodepage(uint16_t lid);

}  // namespace pelora::documents
