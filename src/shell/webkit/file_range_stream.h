// A part of a file as a GInputStream for the app:// scheme: the file is opened and seeked here and
// read by WebKit as it needs the bytes, never held in memory as a whole.
#pragma once

#include <cstdint>
#include <string>

#include <gio/gio.h>

namespace pelora::shell::webkit_detail {

// A stream of the `length` bytes of the file at `path` starting at `offset` (fewer when the file
// is shorter). Null with `error` set when the file cannot be opened or seeked. The caller owns it.
GInputStream* OpenFileRange(const std::string& path, uint64_t offset, uint64_t length, GError** error);

}  // namespace pelora::shell::webkit_detail
