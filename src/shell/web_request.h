// A request to the shell's asset server and its answer, the same for both backends (the app://
// scheme of the WebKitGTK window and the browser bridge's loopback HTTP server), so the local media
// handler and the embedded assets are written once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// An open file descriptor, closed with its last owner.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A part of a file sent as the body, streamed by the backend rather than read into memory. When
// Handle is set the backend sends from that open file (the one the handler checked), never from a
// file opened anew by Path.
struct FileBody {
  std::string Path;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  std::shared_ptr<FileHandle> Handle;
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
