// What ends the program on behalf of another service (the self-update after it started its apply
// script). The window service implements it: the quit is marked as requested, so the close hook lets
// the window close without asking, and the shell is asked to quit.
#pragma once

namespace pelora::app {

class AppQuitter {
 public:
  virtual ~AppQuitter() = default;
  // Safe to call from any thread.
  virtual void QuitApp() = 0;
};

}  // namespace pelora::app
