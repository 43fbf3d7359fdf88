/*
 * Case-blind header lookup by linear scan, descriptor closing and the stock 404 answer for asset
 * requests.
 */
#include "shell/web_request.h"

#include <unistd.h>

#include "runtime/text.h"

namespace pelora::shell {

std::optional<std::string> WebRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

FileHandle::~FileHandle() {
  // A negative descriptor means nothing is held, so close is skipped.
  if (fd_ >= 0) ::close(fd_);
}

WebResponse WebResponse::NotFound() {
  WebResponse r;
  r.Status = 404;
  r.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.Body = "404 page not found\n";
  return r;
}

}  // namespace pelora::shell
