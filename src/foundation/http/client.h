// The program's HTTP client (libcurl) for remote services and loopback peers.
//
// Rules every request follows, whatever the caller asks:
//   - TLS always verifies the peer's certificate and host name (nothing turns it off); the system's
//     CAs are trusted, or only the file `ca_file` when one is given;
//   - plain http is allowed only to a loopback host (localhost, 127.0.0.0/8, ::1): anything that
//     sends a password or a token must not travel in clear across a network. Another host over http
//     is refused before any connection (`allow_private_http` also lets literal private-network
//     addresses through: a self-hosted model server on the user's own network; `allow_plain_http`
//     lets it through to any host, for requests that carry nothing secret: a bookmark's link check);
//   - redirects are followed by the client itself (unless `follow_redirects` is off: the 3xx answer
//     is then the final response): to https only (also from a loopback http start; to http as well
//     under `allow_plain_http`), at most
//     `max_redirects`, and the request's `origin_only_headers` (credentials, device ids)
//     are dropped as soon as a redirect leads to another host or port; 303, and 301/302 after a
//     POST, continue as a GET without body;
//   - one whole-request time-out covers every hop, headers and body included, and the caller's
//     Context ends the request at once when it ends (the error then wraps its Err());
//   - the body arrives exactly as sent (no content decoding), so sizes and hashes are the server's.
//
// An HttpClient is immutable after construction and safe for concurrent use; each call uses its own
// connection.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::foundation {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (letter case ignored); nullopt when absent.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

struct HttpClientOptions {
  Duration timeout = minutes(30);  // whole request, every hop; zero means none
  std::string ca_file;             // PEM file of the only CAs to trust; "" trusts the system's
  int max_redirects = 5;
  bool follow_redirects = true;     // false: a redirect is answered as it is, never followed
  bool allow_private_http = false;  // plain http also to IsPrivateHost addresses
  // Plain http to any host, and redirects to http: only for requests without credentials, tokens or
  // user data (testing whether a bookmarked address still answers).
  bool allow_plain_http = false;
  std::string user_agent = "tolvane-pelora";
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is when not empty (or when the method is POST or PUT)
  // Names of headers that go to the URL's own host and port only.
  std::vector<std::string> origin_only_headers;
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::string url;  // the URL that answered (after redirects)
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool truncated = false;  // more bytes followed `limit` and were left unread
};

// Called once with the final response's status and headers, before any byte of its body. An error
// ends the call with that error.
using HttpHeadHandler = std::function<Status(const HttpResponseHead&)>;
// Called with each piece of the body in order. StopReading() ends the transfer early as a success;
// any other error ends the call with that error.
using HttpDataHandler = std::function<Status(std::string_view)>;

// The sentinel an HttpDataHandler returns to stop reading without failing.
const Error& StopReading();

// The kind tag (Error::Tagged) of a failure that happened after the final head was delivered, while
// the body was being read (a cut body, a dropped connection, a time-out mid-body); IsHttpBodyError finds
// it in a chain.
inline constexpr std::string_view kHttpBodyErrorKind = "http_body";
bool IsHttpBodyError(const Error& err);

// Ok when `url` is an absolute http(s) URL this client may contact (https anywhere, http on a
// loopback host). Errors: "invalid URL <url>: <reason>", "unsupported URL scheme <scheme>",
// "plain http is allowed only to a loopback host, not <host>".
Status CheckURL(std::string_view url);

// "<scheme>://<host>:<port>" of an absolute URL, scheme and host in lower case and the port always
// written (the scheme's default when the URL has none), so two URLs reach the same endpoint exactly
// when their origins are equal. Error: "invalid URL <url>: <reason>".
Result<std::string> URLOrigin(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// True for a literal private-network address: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and
// fc00::/7 (with or without brackets). Host names are never private: they may resolve anywhere.
bool IsPrivateHost(std::string_view host);

// The text escaped for a query value: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and streams the final response to the handlers. Answers the final head.
  // Errors: CheckURL's texts; "<METHOD> <url>: <transport reason>" for a connection, TLS, time-out or
  // broken-body failure (a body shorter than its Content-Length or a cut chunked body is a failure);
  // "stopped after <n> redirects"; "refused redirect to <url>: <reason>"; or a handler's error.
  // A request that `ctx` ends fails with "<METHOD> <url>: " and the context's error (Is() finds
  // ContextCanceled or ContextDeadlineExceeded), without waiting for the peer.
  Result<HttpResponseHead> Do(const Context& ctx, const HttpRequest& request, const HttpHeadHandler& on_head,
                              const HttpDataHandler& on_data) const;
  Result<HttpResponseHead> Do(const HttpRequest& request, const HttpHeadHandler& on_head,
                              const HttpDataHandler& on_data) const {
    return Do(Context::Background(), request, on_head, on_data);
  }

  // Sends the request and collects at most `limit` bytes of the body (the rest is left unread and
  // `truncated` set). Errors as Do.
  Result<HttpResponse> Fetch(const Context& ctx, const HttpRequest& request, size_t limit) const;
  Result<HttpResponse> Fetch(const HttpRequest& request, size_t limit) const {
    return Fetch(Context::Background(), request, limit);
  }

 private:
  HttpClientOptions options_;
};

}  // namespace pelora::foundation
