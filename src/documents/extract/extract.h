// Document text extraction: the plain UTF-8 text of an office, RTF or PDF file, read by the reader
// that its extension (and, for the zip-or-compound formats, its first bytes) selects, at most
// 16 MiB and ending on a whole character.
//
// The extractor keeps no state between calls and closes every file on every way out; any number of
// threads may extract at once.
#pragma once

#include <string>
#include <string_view>

#include "documents/extract/extract_errors.h"
#include "documents/extract/reader_table.h"
#include "documents/extract/text_limiter.h"
#include "documents/extract/zip_package.h"  // IsOfficeMediaEntry
#include "runtime/error.h"

namespace pelora::documents {

// The full text of the document at `path`. A missing path gives the stat failure; a folder, an
// empty file or a blank text `ErrNoExtractableText`; an extension outside IsOfficeDocExt's list
// "unsupported doc format: <ext>"; otherwise the reader's failure.
Result<std::string> ExtractDocumentText(const std::string& path);

// True when `ext` (with its dot, any case; an extension, not a path) is one of the 14 that
// ExtractDocumentText reads.
bool IsOfficeDocExt(std::string_view ext);

// The guarded entry (stat, folder and empty-file checks, blank result) over the dispatch, with an
// optional recogniser (`nullptr`: none).
Result<std::string> extractDocTextFileWithOCR(const std::string& path, const ImageRecognizer& ocr);
// The dispatch by extension without the entry's guards.
Result<std::string> extractDocTextWithOCR(const std::string& path, const ImageRecognizer& ocr);

// The extension of `path` from its last ".", lower-cased; "" when a "/" or "\" follows that dot or
// there is none.
std::string docExtension(std::string_view path);
// The last element of `path`.
std::string baseName(std::string_view path);
// Legacy documents and RTF files over 200 MiB are refused: "%w: %d bytes" with errDocumentTooLarge.
inline constexpr long long kMaxOfficeRawBytes = 209715200;
Status checkOfficeRawSize(const std::string& path);

}  // namespace pelora::documents
