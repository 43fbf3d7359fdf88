// Files of a tool plugin belong to the user alone: folders are made with mode 0700 and files with
// mode 0600, whatever the process's umask, as the data root's files are.
//
// Pure helpers over the file system; safe for concurrent use on different paths.
#pragma once

#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::tool_runtime {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` and any missing parents with mode 0700 (existing folders keep their mode).
// Errors: "create folder <path>: <reason>".
Status EnsurePrivateDir(const std::string& dir);

// Creates `path` empty with mode 0600 when it is missing (an existing file is left as it is).
// Errors: "create <path>: <reason>".
Status EnsurePrivateFile(const std::string& path);

// Lower-case hex of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace pelora::tool_runtime
