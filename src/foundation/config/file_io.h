// Small whole-file reads and writes for the JSON stores of the data folder. Error texts read like
// "open <path>: no such file or directory" and carry the errno as the code of an "errno" link, so
// that a caller can tell a missing file (ENOENT) from a damaged one.
//
// Safe for concurrent use on different paths; writers of one path must serialise themselves.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "runtime/error.h"

namespace pelora::foundation {

// The whole content of the file at `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// True when the error of ReadWholeFile says the file does not exist.
bool IsNotExist(const Error& err);

// Writes `data` to `path` + ".tmp" (created or truncated with `mode`; flushed to disk first when
// `sync`) and renames it over `path`, so that readers see the old or the new file whole. On failure the
// temporary file is removed. Errors: "write tmp: <cause>", "rename: <cause>".
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync = true);

// Writes `data` to `path` in place (created or truncated with `mode`).
Status WriteFilePlain(const std::string& path, std::string_view data, mode_t mode);

}  // namespace pelora::foundation
