#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/text.h"
#include "shell/browser/browser_bridge.h"
#include "shell/webkit/webkit_window.h"

namespace pelora::shell {

namespace {

bool WebKitAskedFor() {
  const char* choice = std::getenv("PELORA_SHELL");
  return choice != nullptr && text::EqualFold(choice, "webkit");
}

}  // namespace

Backend ChooseBackend() {
  const char* choice = std::getenv("PELORA_SHELL");
  if (choice != nullptr) {
    if (text::EqualFold(choice, "browser")) return Backend::kBrowser;
    if (text::EqualFold(choice, "webkit")) return Backend::kWebKit;
  }
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") ? Backend::kWebKit : Backend::kBrowser;
}

Status Run(WindowOptions options, Backend backend) {
  switch (backend) {
    case Backend::kBrowser:
      return shell::RunBrowserBridge(std::move(options));
    case Backend::kWebKit:
      // A display named but not reachable (a stale DISPLAY over ssh, say) is no display: unless
      // the window was asked for by name, the front end is served to a browser instead.
      if (!WebKitAskedFor() && !DisplayOpens()) {
        std::fputs("No display could be opened; serving the window to a browser instead.\n", stderr);
        return shell::RunBrowserBridge(std::move(options));
      }
      return RunWebKit(std::move(options));
  }
  return Fail("unknown shell backend");
}

}  // namespace pelora::shell
