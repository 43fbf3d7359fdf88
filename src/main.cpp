#include "shell/entry.h"

// GTK, WebKit, fontconfig and the D-Bus libraries keep caches for the life of the process that a leak
// checker would report at exit (and a sanitizer build would then end with code 1 after a clean
// stop); leaks through our own code are still reported. Only a sanitizer build reads this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\n"
         "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\n"
         "leak:libcairo\nleak:libharfbuzz\nleak:libX11\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libdrm\n"
         "leak:libatk\nleak:libatspi\nleak:libdbus\nleak:libsoup-3.0\nleak:libepoxy\nleak:libxkbcommon\n"
         "leak:libayatana\nleak:libdbusmenu\nleak:libgdk_pixbuf\n";
}

int main(int argc, char** argv) { return pelora::shell::RunProcess(argc, argv); }
