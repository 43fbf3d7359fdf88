// The WebKitGTK backend of the desktop window: a GTK 3 window holding one WebKitGTK web view that
// shows the embedded front end from the "app" scheme, routes the page's calls to the bound services
// and pushes events to it. GTK and WebKit headers stay inside this folder's .cpp files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/binding.h"
#include "runtime/error.h"
#include "kernel/shell_context.h"
#include "shell/shell.h"

namespace pelora::shell {

// Runs the window on the calling thread (which becomes the GTK thread) until it has closed and
// OnShutdown has returned. OnStartup gets the window context on the window's loop once the window
// is realised; OnBeforeClose decides every close request (true keeps the window). Calls from the
// page run on a bounded worker pool, never on the GTK thread; a slow call holds only its worker.
// Errors: "no display: ..." when GTK cannot open a display; nothing has run then, so the caller
// may choose the browser bridge instead. Windows run one after another, never two at once.
Status RunWebKit(WindowOptions options);

// Whether GTK can open the display the environment names. Call from the thread that will run the
// window.
bool DisplayOpens();

// The same window starting at `start_url` (an app:// address) instead of the front end's index
// page: for tests and the benchmark.
Status RunWebKitAt(WindowOptions options, std::string start_url);

// Helpers over a window context that RunWebKit handed to OnStartup, for tests and the benchmark.
// Each must be called from a thread other than the GTK thread; each waits for the page to have
// loaded, then for its answer, at most `timeout`. Errors: "not a WebKit window", "window closed",
// "timed out", or the page's own error text.

// Runs `body` as the body of an async function in the page and answers the JSON of its result
// ("null" for undefined).
Result<std::string> EvaluateInPage(kernel::ShellContext& ctx, std::string_view body,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Writes what the web view shows now as a PNG file at `path`.
Status SaveSnapshotPNG(kernel::ShellContext& ctx, const std::string& path,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The round trip of an empty bound call made from the page: the page makes `calls` calls one after
// another, each awaiting the previous answer, and the probe's service notes when each arrives; the
// time between two arrivals is one whole round trip (answer to the page, next call back). Bind
// Service() with the window's other services, then call Measure from a thread other than the GTK
// thread once the window runs. Thread safety: Measure runs one measurement at a time.
struct RoundTripFigures {
  int Calls = 0;
  double P50Ms = 0;
  double P95Ms = 0;
  double MaxMs = 0;
  double MeanMs = 0;  // the page's own clock over all calls (it counts whole milliseconds only)
};

class RoundTripProbe {
 public:
  static constexpr std::string_view kService = "PeloraProbe";
  static constexpr std::string_view kMethod = "Empty";

  RoundTripProbe();
  // The bound service "PeloraProbe" with the method "Empty" (no arguments, answers null).
  app::BoundService Service() const;
  // Errors: calls below 2, or those of EvaluateInPage.
  Result<RoundTripFigures> Measure(kernel::ShellContext& ctx, int calls);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelora::shell
