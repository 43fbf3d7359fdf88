// Excel 97-2003 text (BIFF8 ".xls", and an ".et" compound file with a "Workbook" or "Book" stream):
// the cell texts in stream order, a tab before every cell after the first of its row and a line feed
// before the first cell of a new row. Numbers are written in their shortest exact decimal form;
// formats, dates, formulas and sheet names are not interpreted.
//
// Every function holds its own state; any number of calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::documents {

class cfbReader;
class TextLimiter;

// The text of the workbook at `path`, trimmed, at most 16 MiB. Fails with errDocumentTooLarge over
// 200 MiB, the open failure, "xls container: <cfb failure>", "xls: <stream failure>",
// "xls: unsupported BIFF version 0x<XXXX>" for a BIFF5 or older workbook, or ErrNoExtractableText.
// Damaged records are not reported: a truncated record ends the walk, a short cell is passed over.
Result<std::string> extractXlsBinary(const std::string& path);

// The same over an open compound file.
Result<std::string> extractXlsFromCFB(const cfbReader& cfb);

// A number as a cell shows it here: integers below 10^15 as integers, everything else as the shortest
// decimal that reads back to the same double, never with an exponent; "NaN", "+Inf", "-Inf".
std::string formatExcelNumber(double v);

// The text of a BIFF8 string structure (16-bit count, option byte, optional run and extension sizes,
// characters); "" when the body is too short for its fields. 8-bit characters are decoded with the
// workbook's code page (decodeCodepage: 0, none declared, is GBK).
std::string decodeBiffString(std::string_view body, int codepage = 0);

// Writes one cell: NULs removed and white space trimmed, nothing for an empty text; otherwise a tab
// when `row` equals `lastRow`, a line feed when another row was written before (`lastRow` >= 0), then
// the text. Answers the new last row.
int emitXlsCell(TextLimiter& out, int row, int lastRow, std::string_view text);

}  // namespace pelora::documents
