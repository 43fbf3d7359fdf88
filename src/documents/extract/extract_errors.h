// The document extractor's error values. Callers compare them with Is() through any wrapping:
// `ErrNoExtractableText` is public (the assistant and the skills test for it); the others appear
// wrapped in the readers' messages ("document exceeds size cap: 209715201 bytes").
#pragma once

#include "runtime/error.h"

namespace pelora::documents {

inline const Error ErrNoExtractableText = Error::New("no extractable text");
inline const Error errDocumentEncrypted = Error::New("document is encrypted");
inline const Error errDocumentTooLarge = Error::New("document exceeds size cap");
inline const Error errLegacyBinaryOffice = Error::New("legacy binary office document (filename-only)");
inline const Error errZipEntryTooLarge = Error::New("zip entry exceeds size cap");
// A zip entry whose bytes do not match its own headers (size or CRC-32).
inline const Error errZipEntryCorrupt = Error::New("zip entry is corrupt");
// The PDF page stream's markers.
inline const Error errNotPDF = Error::New("not a pdf document");
inline const Error errPDFToolUnavailable = Error::New("pdftotext unavailable");
inline const Error errInvalidPageRange = Error::New("invalid pdf page range");

}  // namespace pelora::documents
