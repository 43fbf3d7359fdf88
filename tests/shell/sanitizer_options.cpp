// The sanitizers' defaults for the whole test program: one definition per program, since every
// suite of the library links into it.

// GTK, fontconfig, WebKit, the indicator and D-Bus libraries keep caches for the life of the process
// that the leak checker would report at exit; leaks through our own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\n"
         "leak:libX11\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libdrm\nleak:libatk\n"
         "leak:libatspi\nleak:libdbus\nleak:libsoup-3.0\nleak:libepoxy\nleak:libxkbcommon\nleak:libayatana\n"
         "leak:libdbusmenu\nleak:libgdk_pixbuf\n";
}
