// The sanitizers' defaults for the whole test program: one definition per program, since every
// suite of the library links into it.

// GLib, GIO and gdk-pixbuf keep caches for the life of the process (the portal suite).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libgdk_pixbuf\n";
}
