// The four readers of zip packages: a word-processing document, a spreadsheet, a presentation and
// an OpenDocument file of any kind. Each reads its XML entries under the package's caps and writes
// into one TextLimiter; each answers the text untrimmed, `ErrNoExtractableText` when it is blank,
// or its failure ("parse document.xml: ...", "no worksheet found in xlsx", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/extract/zip_package.h"
#include "runtime/error.h"

namespace pelora::documents {

class TextLimiter;

// "word/document.xml": a line feed before every paragraph and line break, a tab for every tab, the
// text runs unchanged; of alternative markups of one content only the first is read.
Result<std::string> extractDocxTextFromZip(ZipPackage& pkg);
// Sheets in rank order, each read as it inflates: a tab after every non-empty cell (numbers as their
// number format shows them), a line feed per row and per sheet. A sheet over the entry cap is given
// up (what it wrote stays) and the next one read.
Result<std::string> extractXlsxText(ZipPackage& pkg);
// Slides in rank order: a line feed per paragraph, line break and slide; a slide declared over the
// entry cap becomes one empty line.
Result<std::string> extractPptxText(ZipPackage& pkg);
// "content.xml": a line feed after each paragraph or heading (also one inside a frame of another);
// text:s a blank, tab a tab, line-break a line feed; repeated cells and rows that hold text are
// written as often as they repeat, empty ones never expanded; comments and tracked deletions left out.
Result<std::string> extractOdfText(ZipPackage& pkg);

// The shared strings of "xl/sharedStrings.xml" (none without that entry); empty items keep their
// place so that indexes stay those of the file.
Result<std::vector<std::string>> readXlsxSharedStrings(ZipPackage& pkg);
// Writes the text of one sheet entry.
Status collectXlsxSheet(ZipPackage& pkg, const std::string& entry, const std::vector<std::string>& shared,
                        TextLimiter& out);
// The text of one cell as the sheet shows it, from its type, value, inline text and number format:
// booleans as TRUE and FALSE, numbers through the format ("" is General).
std::string xlsxCellText(std::string_view type, std::string_view value, std::string_view inline_text,
                         const std::vector<std::string>& shared, std::string_view number_format = {},
                         bool date1904 = false);

}  // namespace pelora::documents
