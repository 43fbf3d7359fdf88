// The fallback handler of the shell's asset server that serves the user's own media files (images,
// audio, video) to the front end by address: "/localmedia/" followed by the file's absolute path in
// base64url (RFC 4648 section 5) without "=" padding.
//
// Stateless; safe to call from several threads at once (`known` must be too).
#pragma once

#include <functional>
#include <string>

#include "shell/web_request.h"

namespace pelora::shell {

// Whether the front end may show the file at the absolute path `path`: the index holds it, or the
// current preview's document lies beside it.
using MediaKnown = std::function<bool(const std::string& path)>;

// Answers a GET or HEAD of "/localmedia/<base64url path>" for an existing regular file with a media
// extension (image, video or audio) with a standard file response. Symbolic links are followed: both
// the name asked for and the resolved target's own name must have a media extension, and the target
// must be a regular file; the FileBody names the resolved path. Content-Type from the extension,
// Content-Length, Last-Modified and Accept-Ranges; If-Modified-Since gives 304 and If-Unmodified-Since
// 412; one byte range ("bytes=a-b", "bytes=a-", "bytes=-n") gives 206 with Content-Range, an
// unsatisfiable or malformed one 416, several ranges the whole file. The body is a FileBody (path,
// offset, length) that the backend streams; HEAD has no body. Every refusal (other method or
// prefix, "/" or "\" or padding in the encoded part, bad encoding, relative path, other extension,
// missing file, folder or other non-regular file, a link whose target is not a media file) answers
// WebResponse::NotFound(); nothing is logged.
//
// Only what the front end may show is served: the path asked for and the file it leads to must both
// be `known`; the file is opened once and judged by what was opened (a regular file, a hard link of
// another user's file refused, its first bytes those of an image, audio or video format), and the
// answer sends that open file. Every answer carries "X-Content-Type-Options: nosniff" and a
// Content-Security-Policy that sandboxes it with no script, so an SVG opened as a page cannot act
// on the program's origin; an SVG is also marked as an attachment.
WebResponse LocalMediaHandler(const WebRequest& request, const MediaKnown& known);

}  // namespace pelora::shell
