// Numbers of a spreadsheet cell as the sheet shows them: the cell's number format (a built-in one by
// its id, or a format code of the workbook) applied to the stored value, so that a date reads as a
// date rather than as its serial number, a currency as its amount and a binary float as the decimal
// that was typed (4.4, not 4.4000000000000004).
//
// Colours, conditions, column widths and fill characters are left out: the text is for searching and
// reading, not for layout. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace pelora::documents {

// The format code of a built-in number format id (0 "General", 14 a short date, ...); "" for an id
// that has no built-in code, which then shows as General.
std::string_view builtinNumberFormat(int id);

// `value` under `format_code` ("" or "General": the General form). `date1904`: the workbook counts
// its dates from 1904 rather than 1900.
std::string formatCellNumber(double value, std::string_view format_code, bool date1904 = false);

// The General form: integers whole, other numbers with at most 15 significant digits and no
// trailing zeros, in scientific form only when very large or small (1E+20, 1.5E-07).
std::string formatGeneralNumber(double value);

}  // namespace pelora::documents
