// The process entry of the tool program (tolvane-pelora-tool): one of the clipboard, notes,
// navigation and screenshot tools, launched by the plugin host as a window plugin or started by itself.
//
// In order: takes the host's session token out of the environment (KRV_PARENT_SESSION_TOKEN) before
// anything else runs; fills the tool runtime from the command line ("--app-launch", "--plugin-id=",
// "--internal-id=", "--plugins-dir=", "--resident=", "--parent-rpc="; without "--app-launch" the tool
// is standalone in its program's folder); a launched tool whose earlier instance still answers wakes
// that one and ends; starts the runtime (a standalone second instance ends here, the first one brought
// to the front), whose management endpoint the host waits for; opens the window's libraries; a tool
// the host launched starts the sync loop of its store with the host's plugin data service; runs the
// window (the WebKitGTK window, or the browser bridge under PELORA_SHELL=browser or without a
// display) with the tool's pages and bound services until it closes; then stops the sync loop and
// closes the runtime.
//
// In browser-bridge mode the page's address goes to "runtime_cache/bridge.url" of the plugin folder
// (mode 0600), never to standard output, which the host appends to a launch log: the address
// carries the bridge's token.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace pelora::platform {
class GlobalHotkeys;
class ScreenCapture;
}  // namespace pelora::platform

namespace pelora::shell {

// The file, in the plugin folder's "runtime_cache", that holds the browser bridge's address.
inline constexpr std::string_view kToolBridgeURLFile = "bridge.url";
// The page route of the notes tool's pictures: "/notes-media/<name>".
inline constexpr std::string_view kNotesMediaRoute = "/notes-media/";

namespace detail {
// The tool pages (frontend/tool/), embedded in the tool program only.
std::span<const EmbeddedFile> ToolPageFiles();
}  // namespace detail

// The tool pages as served: `pages` plus the shared "/bridge.js" of the desktop front end.
std::vector<Asset> ToolAssetTable(std::span<const detail::EmbeddedFile> pages);

// The desktop's global shortcuts and screen capture, made only by a tool that uses them (the
// screenshot tool); the library behind them is linked by the tool program alone. Either may be
// empty: the screenshot page then reports the part as unavailable.
struct ToolDesktop {
  std::function<std::shared_ptr<platform::GlobalHotkeys>()> hotkeys;
  std::function<std::shared_ptr<platform::ScreenCapture>()> capture;
  // The libraries of the window (sonames) that the program was built not to load at its start: they
  // are opened for the whole process (RTLD_GLOBAL) once the runtime has written its management
  // endpoint, before anything of GTK runs. One that does not open ends the tool with exit code 1.
  std::vector<std::string> window_libraries;
};

// Runs the tool program with its pages; answers the exit code: 0 after a normal end and when an
// earlier instance was woken instead, 1 when the window could not run. Everything the tool creates
// is for the user alone (umask 077). Call once, from the main thread.
int RunToolProcess(int argc, char** argv, std::span<const detail::EmbeddedFile> pages, ToolDesktop desktop = {});

}  // namespace pelora::shell
