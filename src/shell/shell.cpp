#include "shell/shell.h"

#include <cstdlib>
#include <utility>

#include "foundation/runtime/text.h"
#include "shell/browser/browser_bridge.h"
#include "shell/webkit/webkit_window.h"

namespace pelora::shell {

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
      return browser::RunBrowserBridge(std::move(options));
    case Backend::kWebKit:
      return RunWebKit(std::move(options));
  }
  return Fail("unknown shell backend");
}

}  // namespace pelora::shell
