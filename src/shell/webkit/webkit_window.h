// The WebKitGTK backend of the desktop window: a GTK 3 window holding one WebKitGTK web view that
// shows the embedded front end from the "app" scheme, routes the page's calls to the bound services
// and pushes events to it. GTK and WebKit headers stay inside this folder's .cpp files.
#pragma once

#include "foundation/runtime/error.h"
#include "shell/shell.h"

namespace pelora::shell {

// Runs the window on the calling thread (which becomes the GTK thread) until it has closed and
// OnShutdown has returned. OnStartup gets the window context once the window is realised;
// OnBeforeClose decides every close request (true keeps the window). Calls from the page run on a
// bounded worker pool, never on the GTK thread.
// Errors: "no display" (with the reason) when GTK cannot open a display; nothing else runs then,
// so the caller may choose the browser bridge instead. Call at most once per process.
Status RunWebKit(WindowOptions options);

}  // namespace pelora::shell
