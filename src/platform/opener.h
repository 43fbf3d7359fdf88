// Opening what a user picked from the results: a local file with the program the desktop associates
// with it, the folder of a file in the file manager with the file selected, and a web address in the
// default browser. Nothing here runs a shell or passes the target through one.
//
// On Linux: files and web addresses go through GIO's default handler for the URI
// (g_app_info_launch_default_for_uri); the folder view asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems) and falls back to opening the folder itself.
//
// Thread safety: an Opener is safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "runtime/error.h"

namespace pelora::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the file (or folder) at the absolute `path` with its associated program. Fails when no
  // handler takes it or the launch fails.
  virtual Status OpenPath(const std::string& path) = 0;
  // Shows the folder of the absolute `path` with the item selected; when the file manager cannot
  // select it, opens the folder. Fails when neither works.
  virtual Status ShowInFolder(const std::string& path) = 0;
  // Opens `url` (a complete URI) with the desktop's handler for its scheme. Callers decide which
  // schemes may be opened.
  virtual Status OpenURL(const std::string& url) = 0;
};

// The desktop's opener. Never null; making one costs nothing (the session bus is reached on use,
// and never started).
std::shared_ptr<Opener> NewDesktopOpener();

}  // namespace pelora::platform
