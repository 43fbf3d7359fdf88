// The management HTTP server of a tool process: the server side of the window-plugin protocol that
// the plugin host speaks as a client. It listens on 127.0.0.1 at a port the system assigns; the port
// and a token go to "runtime_cache/mgmt.port", and every request must carry the token in
// "X-Auth-Token" (else 401 with an empty body, whatever the route).
//
// Routes (exact paths, a query string allowed; any other path 404):
//   "/health", "/live", "/ready"            any method: 200, empty body
//   "/app/show", "/app/hide", "/app/quit"   any method: the window work starts in the background; 200 at once
//   "/app/search?q=&limit="                 GET: {"items":[...]} of the tool's provider (nav, notes)
//   "/app/note?id="                         GET: {"id","title","content","updated_at"} of one note
//   "/app/open-item"                        POST {"type","payload"}: shows the window and hands it the item
// JSON bodies are one value and a line end, with <, > and & escaped, sent as
// "application/json; charset=utf-8"; every error reply (400, 401, 404, 405, 500) has an empty body.
// An open-item body above 1 MiB is refused with 400 before it is read.
//
// Thread safety: each request runs on a connection thread of the server; Close may be called from
// any thread (not from a request), once or more.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/error.h"

namespace pelora::tool_runtime {
class Runtime;
}  // namespace pelora::tool_runtime

namespace pelora::tool_runtime::mgmt {

inline constexpr size_t kMaxOpenItemBody = 1u << 20;
inline constexpr int kDefaultSearchLimit = 8;
inline constexpr int kMaxSearchLimit = 20;

// ---- "mgmt.port" ----

struct MgmtEndpoint {
  int port = 0;
  std::string token;
};

// {"port":<n>,"token":"<token>"}: compact, in that order, no line end.
std::string EncodeMgmtPort(int port, std::string_view token);
// Reads the file's bytes. Errors: not JSON, not an object, "port" not a whole number or "token" not
// a text.
Result<MgmtEndpoint> DecodeMgmtPort(std::string_view bytes);
// Writes the file with mode 0600 (it holds the token) through "<path>.tmp", renamed over `path`.
Status WriteMgmtPortFile(const std::string& path, int port, std::string_view token);

// ---- Search of the tool's data ----

// The "limit" query value: missing, not a whole number or ≤ 0 → 8; above 20 → 20.
int AppSearchLimit(std::string_view raw);

// The navigation tool's sites for `q`, best first, skipping sites the link check marked invalid:
// {"url", "nav", title (or the URL), URL, favicon, "open_url", URL, score/100}. No store: none.
Result<std::vector<foundation::SearchItem>> NavAppSearch(Runtime& rt, const std::string& q, int limit);
// The notes tool's active notes in a knowledge base containing `q`, pinned first, newest first:
// {"note", "notes", title (or "未命名笔记"), excerpt, "open_note", id}. No store: none.
Result<std::vector<foundation::SearchItem>> NotesAppSearch(Runtime& rt, const std::string& q, int limit);

using AppSearchProvider = Result<std::vector<foundation::SearchItem>> (*)(Runtime&, const std::string&, int);
// The provider of a tool kind: "nav" and "notes"; null for every other kind.
AppSearchProvider AppSearchProviderFor(std::string_view internal_id);

// True when `got` equals `want` byte for byte, in a time that does not depend on where they differ.
bool TokenMatches(std::string_view got, std::string_view want);

// ---- The server ----

class MgmtServer {
 public:
  // Listens on 127.0.0.1:0 and serves the routes for `rt` (which must outlive the server) with
  // `token` ("" lets every request through). Errors: "listen tcp 127.0.0.1:0: …".
  static Result<std::unique_ptr<MgmtServer>> Start(Runtime& rt, std::string token);
  // Closes.
  ~MgmtServer();
  MgmtServer(const MgmtServer&) = delete;
  MgmtServer& operator=(const MgmtServer&) = delete;

  int Port() const;
  // Stops listening and drops every open connection at once; a request already running finishes
  // on its thread, which Close waits for.
  void Close();

 private:
  struct Impl;
  explicit MgmtServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::tool_runtime::mgmt
