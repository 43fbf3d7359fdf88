// A request to the shell's asset server and its answer, the same for both backends (the app://
// scheme of the WebKitGTK window and the browser bridge's loopback HTTP server), so the local media
// handler and the embedded assets are written once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::shell {

struct WebRequest {
  std::string Method;  // "GET", "HEAD", ...
  std::string Path;    // the URL path, percent-decoding not applied, without query
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first header named `name` (compared without regard to case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// A part of a file sent as the body, streamed by the backend rather than read into memory.
struct FileBody {
  std::string Path;
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

struct WebResponse {
  int Status = 404;
  std::vector<std::pair<std::string, std::string>> Headers;  // includes Content-Type when there is a body
  std::string Body;               // used when File is empty
  std::optional<FileBody> File;   // the body comes from a file; no body at all for HEAD

  static WebResponse NotFound();
};

// Answers a request the embedded assets did not answer.
using FallbackHandler = std::function<WebResponse(const WebRequest&)>;

}  // namespace pelora::shell
