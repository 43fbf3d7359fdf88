// The sanitizers' defaults for the whole test program: one definition per program, since every
// suite of the library links into it.

// GTK and its libraries keep caches for the life of the process that the leak checker would report
// at exit; leaks through our own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libX11\nleak:libdbus\nleak:libatk\nleak:libatspi\nleak:libfontconfig\nleak:libpango\n"
         "leak:libcairo\nleak:libgdk_pixbuf\n";
}
