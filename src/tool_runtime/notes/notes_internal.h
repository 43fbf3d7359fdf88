// Pieces shared by the notes store's source files.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace re2 {
class RE2;
}

namespace pelora::tool_runtime::notes {

// Fails ("无效的笔记 ID: ...") unless `id` is a plain file name (IsPlainFileName).
Status CheckNoteId(std::string_view id);
// "YYYY-MM-DD" naming a day that exists.
bool IsRealDate(std::string_view s);
// A title line: leading "#", blanks and tabs removed, trimmed, cut to 40 characters, trimmed.
std::string CleanTitleText(std::string_view line);
bool HasLetterRune(std::string_view s);
const re2::RE2& TodoDuePattern();
const re2::RE2& OutlineHeadingPattern();
// "YYYY-MM-DD HH:MM" with a two-digit hour, "" for blank input, or the parse error.
Result<std::string> NormalizeDue(std::string_view in);
// The part after the last "/" or "\".
std::string_view LastElement(std::string_view name);
// The extension of the last element, from its last "." ("" when none).
std::string_view ExtOf(std::string_view name);

// ---- Files (no link is followed where a name is created) ----

// Writes `data` to `dir`/`name` through `dir`/`name`.tmp (any file or link there removed first,
// then created exclusively) and a rename over `name`.
Status ReplaceFileIn(const std::string& dir, const std::string& name, std::string_view data);
// Creates `dir`/`name` exclusively (EEXIST reported as such) and writes `data`.
Status CreateFileIn(const std::string& dir, const std::string& name, std::string_view data);
// True when the error of CreateFileIn says the name was taken.
bool IsExists(const Error& err);
// Removes `dir`/`name`; a missing file is no error.
Status RemoveFileIn(const std::string& dir, const std::string& name);

}  // namespace pelora::tool_runtime::notes
