// Runs the desktop window: the embedded front end, the bound services and the three hooks. Two
// backends share this entry: the WebKitGTK window, and the browser bridge (the same assets, calls
// and events on 127.0.0.1 behind a per-run token, for machines without a display and for tests in
// a browser). PELORA_SHELL=webkit|browser chooses; without it the window is used when a display
// exists ($DISPLAY or $WAYLAND_DISPLAY), else the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/binding.h"
#include "shell/assets.h"
#include "runtime/error.h"
#include "kernel/shell_context.h"
#include "shell/web_request.h"

namespace pelora::shell {

struct Colour {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};

struct WindowOptions {
  std::string Title;
  int Width = 1024;
  int Height = 768;
  Colour Background;
  // The pages to serve, sorted by path (AssetTable); empty: the program's own front end. The table
  // must outlive Run.
  std::span<const Asset> Assets;
  // Requests the embedded assets do not answer (the local media handler).
  FallbackHandler Fallback;
  // Called once on the window's loop when the window exists, with its context.
  std::function<void(std::shared_ptr<kernel::ShellContext>)> OnStartup;
  // Called when the user or Quit asks to close: true keeps the window open.
  std::function<bool()> OnBeforeClose;
  // Called after the window has closed, before Run returns.
  std::function<void()> OnShutdown;
  // The bound services, in binding order.
  std::vector<app::BoundService> Bind;
  // The browser bridge hands its address ("http://127.0.0.1:<port>/?token=…") here instead of
  // printing it on standard output, once it serves and before OnStartup.
  std::function<void(const std::string&)> OnBridgeAddress;
};

enum class Backend { kWebKit, kBrowser };

// The backend PELORA_SHELL and the display choose.
Backend ChooseBackend();

// Runs the window until it has closed and OnShutdown has returned. The WebKit window falls back to
// the browser bridge when its display cannot be opened, unless PELORA_SHELL asks for "webkit". An
// error when the window cannot run at all (no display for a WebKit window asked for by name, the
// bridge cannot listen).
Status Run(WindowOptions options, Backend backend = ChooseBackend());

}  // namespace pelora::shell
