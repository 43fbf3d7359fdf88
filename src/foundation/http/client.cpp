/*
 * Sends HTTP requests through libcurl one hop at a time and follows redirects in its own loop, so
 * a new address is checked before it is contacted. Do validates the URL, then builds a fresh easy
 * handle per hop and runs it in perform, which wakes up when the context ends. The curl callbacks
 * and the loop share one Transfer per hop: the callbacks collect the head, pass the body on and
 * record why they stopped, and the loop consults that record before curl's result code. Fetch is
 * Do with handlers that collect into memory.
 */
#include "foundation/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "runtime/mutex.h"
#include "runtime/text.h"

namespace pelora::foundation {

namespace {

// Reached from the HttpClient constructor and also from parseURL, because CheckURL and URLOrigin
// can run before a client exists.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Copies the part and frees curl's own string. A part that is absent or can't be read comes back
// as "", not as an error.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string out(v);
  curl_free(v);
  return out;
}

struct ParsedURL {
  std::string full;
  std::string scheme;
  std::string host;
  std::string port;
};

Result<ParsedURL> parseURL(std::string_view url, const std::string* base = nullptr) {
  globalInit();
  UrlPtr u(curl_url());
  if (!u) return Fail("out of memory");
  if (base != nullptr && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return Failf("invalid URL {}", *base);
  }
  std::string s(url);
  // The flag lets curl parse schemes it does not support, so that checkParsed can refuse them by
  // name instead of this call reporting a malformed URL.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Failf("invalid URL {}: {}", s, curl_url_strerror(rc));
  ParsedURL p;
  p.full = urlPart(u.get(), CURLUPART_URL);
  // Scheme and host are lowered here so that later checks can compare them with plain ==.
  p.scheme = text::ToLower(urlPart(u.get(), CURLUPART_SCHEME));
  p.host = text::ToLower(urlPart(u.get(), CURLUPART_HOST));
  p.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

// The order matters: https passes at once, schemes other than http fail whatever the flags say,
// and only then do the flags widen where plain http may go. allow_plain overrides allow_private.
Status checkParsed(const ParsedURL& p, bool allow_private = false, bool allow_plain = false) {
  if (p.scheme == "https") return Ok();
  if (p.scheme != "http") return Failf("unsupported URL scheme {}", p.scheme);
  if (allow_plain || IsLoopbackHost(p.host)) return Ok();
  if (!allow_private) return Failf("plain http is allowed only to a loopback host, not {}", p.host);
  if (!IsPrivateHost(p.host)) {
    return Failf("plain http is allowed only to a loopback or private-network host, not {}", p.host);
  }
  return Ok();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop's callbacks share.
struct Transfer {
  // Both handlers are borrowed from Do's arguments, which outlive the hop. The functions pointed
  // to may be empty, so the callbacks test them before calling.
  const HttpHeadHandler* on_head = nullptr;
  const HttpDataHandler* on_data = nullptr;
  CURL* easy = nullptr;
  HttpResponseHead head;
  bool head_done = false;       // the final header block has been seen
  bool head_delivered = false;  // on_head has been called
  bool redirect = false;        // this hop answered a redirect; its body is skipped
  bool follow = true;           // redirects are followed (else a redirect is the final answer)
  std::optional<Error> error;   // a handler's error (or StopReading)
};

// curl calls this for one header line at a time, the status line and the closing blank line
// included. A return value other than size * n would abort the transfer.
size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a 100 Continue, or the first one).
    t->head.headers.clear();
    t->head_done = false;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->head.status = static_cast<int>(code);
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      // In "HTTP/1.1 404 Not Found" the first blank is at index 8, so substr(9, 3) gives 404. The
      // code taken from curl stands when the line is too short for this.
      t->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    }
    return size * n;
  }
  std::string_view trimmed = text::TrimSpace(line);
  if (trimmed.empty()) {
    t->head_done = true;
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.push_back({std::string(text::TrimSpace(trimmed.substr(0, colon))),
                               std::string(text::TrimSpace(trimmed.substr(colon + 1)))});
  }
  return size * n;
}

// Calls on_head at most once per hop. head_delivered also tells Do whether a later failure
// happened in the body. False means the handler refused and its error is in t->error.
bool deliverHead(Transfer* t) {
  if (t->head_delivered) return true;
  t->head_delivered = true;
  if (*t->on_head) {
    Status st = (*t->on_head)(t->head);
    if (!st) {
      t->error = st.error();
      return false;
    }
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Must agree with the redirect test in Do: a 3xx without Location is a final answer whose body
  // goes to the handlers. The error returned here makes curl report a failed write, which Do
  // ignores because redirect is set.
  if (t->follow && isRedirect(t->head.status) && FindHeader(t->head.headers, "Location")) {
    t->redirect = true;
    return CURL_WRITEFUNC_ERROR;  // the body of a redirect is not wanted
  }
  if (!deliverHead(t)) return CURL_WRITEFUNC_ERROR;
  if (*t->on_data) {
    Status st = (*t->on_data)(std::string_view(data, len));
    if (!st) {
      t->error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// CURLOPT_NOPROXY replaces what curl would read from the environment, so the variable's hosts are
// appended to the loopback names. The lower-case variable is looked up first, and the first
// non-empty one wins.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

bool inList(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (text::EqualFold(n, name)) return true;
  }
  return false;
}

// Wakes a transfer's poll from the context's OnDone callback; the transfer clears `multi` (under the
// lock) before it frees the handle, so a late callback finds nothing to wake.
struct Waker {
  Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one transfer to its end, or until `ctx` ends (then *cancelled is set and the transfer is
// abandoned). The whole-request time-out stays curl's own.
CURLcode perform(const Context& ctx, CURL* easy, bool* cancelled) {
  if (ctx.Done()) {
    *cancelled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  auto waker = std::make_shared<Waker>();
  {
    MutexLock lk(waker->mu);  // not yet shared: taken so that every write of multi is under it
    waker->multi = multi.get();
  }
  // The callback holds its own reference to the Waker, so the mutex it locks still exists even if
  // it runs after perform has returned.
  const uint64_t hook = ctx.OnDone([waker] {
    MutexLock lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Tested before the context, so a transfer that has completed keeps its own result even if the
    // context ended in the meantime.
    if (finished || running == 0) break;
    if (ctx.Done()) {
      *cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Sleeps until there is socket activity, a wake-up from the hook, or one second has passed.
    // curl remembers a wake-up sent before the poll starts, so one that lands just after the Done
    // check above is not lost.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (ctx.Done()) {
      *cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  // Order of the teardown: unhook, clear the pointer under the lock, detach the easy handle, and
  // let multi be freed on return. The easy handle belongs to Do, which cleans it up later, so it
  // must have left the multi handle by then.
  ctx.RemoveOnDone(hook);
  {
    MutexLock lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

const Error& StopReading() {
  static const Error kStop = Error::New("stop reading");
  return kStop;
}

bool IsHttpBodyError(const Error& err) { return FindKind(err, kHttpBodyErrorKind).has_value(); }

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool IsLoopbackHost(std::string_view host) {
  // inet_pton takes only the bare address, while a URL host carries brackets: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (text::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<std::string> URLOrigin(std::string_view url) {
  auto p = TRY(parseURL(url));
  return fmt::format("{}://{}:{}", p.scheme, p.host, p.port);
}

bool IsPrivateHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
  }
  in6_addr v6{};
  // A /7 prefix leaves the lowest bit of the first byte free, so the mask accepts both 0xFC and
  // 0xFD.
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return (v6.s6_addr[0] & 0xFE) == 0xFC;
  return false;
}

Status CheckURL(std::string_view url) {
  auto p = TRY(parseURL(url));
  return checkParsed(p);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text. "a b/é" in
  // UTF-8 becomes "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { globalInit(); }

Result<HttpResponseHead> HttpClient::Do(const Context& ctx, const HttpRequest& request, const HttpHeadHandler& on_head,
                                        const HttpDataHandler& on_data) const {
  ParsedURL origin = TRY(parseURL(request.url));
  TRY(checkParsed(origin, options_.allow_private_http, options_.allow_plain_http));

  const auto start = std::chrono::steady_clock::now();
  std::string method = request.method.empty() ? "GET" : request.method;
  // The caller's body is handed to curl as it is: a request body may be tens of MiB (an image for OCR),
  // and curl reads it in place.
  std::string_view body = request.body;
  // A copy that redirects may trim. A header dropped on one hop stays dropped on the later ones,
  // even if they lead back to the origin.
  HttpHeaders headers = request.headers;
  ParsedURL current = origin;

  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail("curl: out of memory");
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        // On success the append returns the head of the same, extended list. Ownership is released
        // first, because reset would otherwise free the nodes just returned.
        list.release();
        list.reset(next);
      }
    };
    for (const auto& h : headers) add(h.name + ": " + h.value);
    add("Expect:");  // no 100-continue round trip before a body

    curl_easy_setopt(c, CURLOPT_URL, current.full.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to the loop below, which applies the scheme, header and method rules that
    // curl would not know.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
      // Clears the default CA directory; otherwise its certificates could be accepted next to
      // those in ca_file.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    const std::string no_proxy = noProxyList();
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!body.empty() || method == "POST" || method == "PUT") {
      // The explicit size lets a body contain zero bytes. curl does not copy POSTFIELDS, so the
      // data must stay alive during the transfer; it points into request.body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      // POSTFIELDS turns the request into a POST, so the real method name is put back for the
      // others.
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (options_.timeout > Duration::zero()) {
      // The budget is shared by the hops: with a 30 s timeout and 12 s already spent, this hop
      // gets 18 s. A remainder below 1 ms is cut to 0 and must fail here, because curl takes 0 as
      // no time-out.
      auto left = std::chrono::duration_cast<milliseconds>(options_.timeout -
                                                           (std::chrono::steady_clock::now() - start));
      if (left <= milliseconds(0)) return Failf("{} {}: request timed out", method, current.full);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    Transfer t;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.easy = c;
    t.follow = options_.follow_redirects;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    bool cancelled = false;
    CURLcode rc = perform(ctx, c, &cancelled);
    // A handler's own error takes precedence over the cancellation. Once the head has been
    // delivered, the failure is tagged as a body error, here and for transport errors below.
    if (cancelled && !t.error) {
      Error err = Wrap(ctx.Err().error(), fmt::format("{} {}", method, current.full));
      if (t.head_delivered) return Fail(Error::Tagged(kHttpBodyErrorKind, 0, err));
      return Fail(err);
    }
    if (t.error) {
      if (t.error->SameAs(StopReading())) {
        t.head.url = current.full;
        return t.head;
      }
      return Fail(*t.error);
    }
    // A skipped redirect body also ends with a curl error, so redirect is what separates it from a
    // real failure.
    if (rc != CURLE_OK && !t.redirect) {
      std::string reason = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') reason += std::string(" (") + errbuf + ")";
      Error err = Errorf("{} {}: {}", method, current.full, reason);
      if (t.head_delivered) return Fail(Error::Tagged(kHttpBodyErrorKind, 0, err));
      return Fail(err);
    }
    auto location = FindHeader(t.head.headers, "Location");
    if (isRedirect(t.head.status) && location && options_.follow_redirects) {
      // With max_redirects at 5, hops 0 to 4 may each redirect once and a redirect on hop 5 fails.
      // At 0 the first redirect fails.
      if (hop + 1 > options_.max_redirects) return Failf("stopped after {} redirects", options_.max_redirects);
      auto next = parseURL(*location, &current.full);
      if (!next) return Failf("refused redirect to {}: {}", *location, next.error().Text());
      if (next->scheme != "https" && !(options_.allow_plain_http && next->scheme == "http")) {
        return Failf("refused redirect to {}: only https is followed", next->full);
      }
      // Compared with the first URL, not with the previous hop, because the listed headers were
      // meant for that endpoint.
      if (next->host != origin.host || next->port != origin.port) {
        std::erase_if(headers, [&](const HttpHeader& h) { return inList(request.origin_only_headers, h.name); });
      }
      // The other cases, such as 307, 308 or a 301 after PUT, repeat the same method and body.
      // When the body is dropped, the headers that describe it must go too.
      if (t.head.status == 303 || ((t.head.status == 301 || t.head.status == 302) && method == "POST")) {
        method = "GET";
        body = {};
        std::erase_if(headers, [](const HttpHeader& h) {
          return text::EqualFold(h.name, "Content-Type") || text::EqualFold(h.name, "Content-Length");
        });
      }
      current = std::move(*next);
      continue;
    }
    t.head.url = current.full;
    // A response without a body never reaches onBody, so its head is handed over here. After a
    // body this call does nothing.
    if (!deliverHead(&t)) return Fail(*t.error);
    return t.head;
  }
}

Result<HttpResponse> HttpClient::Fetch(const Context& ctx, const HttpRequest& request, size_t limit) const {
  HttpResponse out;
  auto head = Do(
      ctx, request,
      [&](const HttpResponseHead& h) {
        out.status = h.status;
        out.headers = h.headers;
        return Ok();
      },
      [&](std::string_view piece) -> Status {
        // Can't underflow, since the body never grows past limit. With limit 10 and two pieces of
        // 6 bytes, the second finds room for 4, appends those and sets truncated; a body of
        // exactly 10 bytes is not marked.
        size_t room = limit - out.body.size();
        if (piece.size() > room) {
          out.body.append(piece.substr(0, room));
          out.truncated = true;
          return Fail(StopReading());
        }
        out.body.append(piece);
        return Ok();
      });
  // A failure midway discards the part of the body collected so far.
  if (!head) return Fail(head.error());
  return out;
}

}  // namespace pelora::foundation
