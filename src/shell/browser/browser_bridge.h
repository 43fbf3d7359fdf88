// The browser bridge: the desktop shell served to an ordinary browser on 127.0.0.1, for machines
// without a display and for tests in headless Chromium. The same embedded front end, bound calls
// (POST) and front-end events (server-sent events) as the WebKitGTK window, behind a random per-run
// token that every request must carry and a Host check against DNS rebinding (see
// shell/bridge_protocol.h for the wire contract).
//
// Requests are read by one event loop (shell/browser/loopback_http.h); a request is checked for the
// token and Host as soon as its head is complete, and only then may it send a body (a call at most
// 8 MiB) and take a worker. Event streams, idle and half-sent connections cost no worker, so the
// page's calls are answered whatever other local programs hold open. Events go to every connected
// page in the order Emit was called; a page whose event stream is open and read loses none.
#pragma once

#include <memory>
#include <string>

#include "runtime/error.h"
#include "kernel/shell_context.h"
#include "shell/shell.h"

namespace pelora::shell {

class BrowserBridge {
 public:
  explicit BrowserBridge(WindowOptions options);
  // Stops serving (without the hooks) when Run has not already done so.
  ~BrowserBridge();
  BrowserBridge(const BrowserBridge&) = delete;
  BrowserBridge& operator=(const BrowserBridge&) = delete;

  // Makes the per-run token, binds 127.0.0.1 (`port`; -1 takes PELORA_BRIDGE_PORT, else any free
  // port) and starts serving. Errors: no random bytes, a bad PELORA_BRIDGE_PORT, the port cannot be
  // bound. Called by Run when not called before; call at most once.
  Status Start(int port = -1);

  // After Start: the bound port, the token (32 lower-case hex digits) and the address to open
  // ("http://127.0.0.1:<port>/?token=<token>").
  int Port() const;
  const std::string& Token() const;
  std::string Address() const;

  // The window context the start hook receives. Valid from construction, and after Run returned
  // (then Emit drops events and Quit does nothing).
  std::shared_ptr<kernel::ShellContext> Context() const;

  // Starts when needed, prints the address line to standard output, calls OnStartup, then blocks
  // until Quit or SIGINT/SIGTERM. Each Quit asks OnBeforeClose, and true keeps serving; a signal
  // closes without asking. Then stops serving (open event streams end), calls OnShutdown, waits for
  // calls still running and returns. Call at most once.
  Status Run();

  // Same as Context()->Quit(): asks Run to close. Safe from any thread.
  void Quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the shell as the browser bridge until it has closed (BrowserBridge::Run).
Status RunBrowserBridge(WindowOptions options);

}  // namespace pelora::shell
