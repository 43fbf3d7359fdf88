// A quicker way to the tokens of FTS5's "unicode61" for text already cut by TokenizeChinese.
//
// The chunk and name columns hold segmented text: tokens of lower-case ASCII letters and digits and
// single characters, joined by blanks. SQLite's unicode61 reads every character of it through its
// category, case and diacritic tables, which costs more than the rest of an insert together. The
// tokenizer installed here answers the same tokens, at the same positions and offsets, for every
// input: a blank-separated piece of lower-case ASCII letters and digits is its own token, and so is a
// single character of the Basic Multilingual Plane that unicode61 is known to keep unchanged (asked
// of unicode61 itself, once per character per process); every other piece goes to unicode61 as it is.
// That is exact because a blank is a separator for unicode61 and its tokens never span one.
//
// Only documents (inserts and deletes) take this way; queries, snippets and a table created with
// tokenizer options go to unicode61 unchanged.
#pragma once

#include "runtime/error.h"
#include "runtime/sqlite.h"

namespace pelora::storage {

// Registers the tokenizer as "unicode61" on `conn`, in front of SQLite's own, for every FTS5 table the
// connection opens afterwards (tables it has already opened keep the tokenizer they have). Fails when
// the connection has no FTS5 or no unicode61.
Status InstallSegmentedUnicode61(sqlite::Connection& conn);

}  // namespace pelora::storage
