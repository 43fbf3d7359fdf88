// The desktop shell's window as the kernel and its components reach it: the window context that the
// window's start hook hands to the kernel. The shell (WebKitGTK window or browser bridge) implements
// it; everything below the shell holds it only through this interface, and holds nothing at all
// before the start hook ran (then events are dropped and dialogs answer as cancelled).
//
// Thread safety: every operation may be called from any thread; the implementation marshals to the
// window's own loop and keeps the order of events emitted from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "kernel/notification/shell_bridge.h"

namespace pelora::kernel {

// One entry of a file dialog's filter list: "Images" with "*.png;*.jpg".
struct DialogFilter {
  std::string DisplayName;
  std::string Pattern;
};

class ShellContext : public kernel::ShellWindow {
 public:
  // Emit (inherited): sends the front-end event `event` with one argument given as JSON text
  // ("null" for none). Events reach the page in the order they were emitted.
  // IsMinimised (inherited): whether the window is minimised.

  // Shows the window (when hidden) and brings it to the front.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Restores the window from the minimised state.
  virtual void Unminimise() = 0;
  // Minimises the window (to the task bar).
  virtual void Minimise() = 0;
  // Asks the shell to close the window and end its loop; the before-close hook still decides.
  virtual void Quit() = 0;

  // Dialogs: the chosen path, "" when the user cancels; an error when no dialog can be shown.
  virtual Result<std::string> OpenDirectoryDialog(std::string_view title) = 0;
  virtual Result<std::string> OpenFileDialog(std::string_view title, const std::vector<DialogFilter>& filters) = 0;
  // Several files at once: the chosen paths, none when the user cancels. Shells without such a
  // dialog answer an error.
  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(std::string_view title,
                                                                   const std::vector<DialogFilter>& filters) {
    (void)title;
    (void)filters;
    return Fail("multiple-file dialogs are not available");
  }
  // A message dialog of `kind` ("info", "warning", "error" or "question"): the label of the button
  // the user chose. A non-empty `button` is the dialog's one button in place of the kind's own; its
  // label is the answer however the dialog was dismissed.
  virtual Result<std::string> MessageDialog(std::string_view kind, std::string_view title, std::string_view message,
                                            std::string_view button) = 0;
  // The kind's own buttons.
  Result<std::string> MessageDialog(std::string_view kind, std::string_view title, std::string_view message) {
    return MessageDialog(kind, title, message, {});
  }
  // Opens an address in the user's browser.
  virtual Status OpenURL(std::string_view url) = 0;
};

}  // namespace pelora::kernel
