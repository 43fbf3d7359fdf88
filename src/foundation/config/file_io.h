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

// How CopyFile writes its copy.
struct CopyOptions {
  mode_t mode = 0644;          // of a created file
  bool sync = true;            // flushed to disk before it is closed
  bool through_temp = false;   // written as "<to>.<pid>.tmp" and renamed over `to` once whole
  bool follow_source_link = true;  // false: a source that is a symbolic link is refused
};

// Copies the file `from` to `to` (created or truncated; never written through a symbolic link).
// Written in place, a failed copy leaves what was written so far under `to`; through a temporary
// name, a failed copy never leaves a truncated file under the final name (the temporary file is
// removed). Errors: "open|read|write|sync|close <path>: <cause>", "rename <tmp> <to>: <cause>",
// the errno carried as with ReadWholeFile.
Status CopyFile(const std::string& from, const std::string& to, const CopyOptions& options = {});

}  // namespace pelora::foundation
