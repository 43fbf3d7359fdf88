// The tool's window as the runtime reaches it: the desktop shell's window context, handed over by
// the window's start hook (Runtime::SetShellCtx). The program adapts its shell's context to this;
// tests hand a recording one.
//
// Thread safety: every operation may be called from any thread; the implementation marshals to the
// window's own loop and keeps the order of events emitted from one thread.
#pragma once

#include <string_view>

namespace pelora::tool_runtime {

class WindowContext {
 public:
  virtual ~WindowContext() = default;
  // Shows the window (when hidden) and brings it to the front.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Asks the shell to close the window and end its loop; the before-close hook still decides.
  virtual void Quit() = 0;
  // Sends the front-end event `event`. `arg_json` is its one argument as JSON text ("null" for a null
  // value); "" means the event carries no value at all (a shell that cannot tell the two apart
  // sends null).
  virtual void Emit(std::string_view event, std::string_view arg_json) = 0;
};

}  // namespace pelora::tool_runtime
