// The tool plugins' program: the clipboard, notes, navigation and screenshot tools (see
// shell/tool_process.h). It alone links the X11 backends of the global shortcut and the screen capture.
// It starts without its window libraries and opens them itself (see src/CMakeLists.txt).
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/desktop_backends.h"
#include "shell/tool_process.h"

// GTK (the clipboard, the window) keeps caches for the life of the process that a leak checker would
// report at exit; leaks through our own code are still reported. Only a sanitizer build reads this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\n"
         "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\n"
         "leak:libcairo\nleak:libharfbuzz\nleak:libX11\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libdrm\n"
         "leak:libatk\nleak:libatspi\nleak:libdbus\nleak:libsoup-3.0\nleak:libepoxy\nleak:libxkbcommon\n"
         "leak:libgdk_pixbuf\n";
}

int main(int argc, char** argv) {
  // The build lists them (comma-separated) and keeps them out of the program's start.
  std::vector<std::string> window_libraries;
  std::string_view libs = PELORA_TOOL_WINDOW_LIBS;
  while (!libs.empty()) {
    const size_t comma = libs.find(',');
    window_libraries.emplace_back(libs.substr(0, comma));
    libs = comma == std::string_view::npos ? std::string_view() : libs.substr(comma + 1);
  }
  return pelora::shell::RunToolProcess(argc, argv, pelora::shell::detail::ToolPageFiles(),
                                       {.hotkeys = pelora::platform::x11::NewDesktopGlobalHotkeys,
                                        .capture = pelora::platform::x11::NewDesktopScreenCapture,
                                        .window_libraries = std::move(window_libraries)});
}
