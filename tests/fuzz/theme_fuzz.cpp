// A theme file in the themes folder, loaded by the theme manager as at start, then listed and applied.
#include <cstdint>
#include <string_view>

#include "fuzz_files.h"
#include "kernel/theme/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::kernel::theme;
  const auto dir = pelora::fuzz::FuzzDir() / "themes";
  pelora::fuzz::WriteWholeFile(dir / "fuzz" / "theme.json", std::string_view(reinterpret_cast<const char*>(data), size));
  Manager manager(dir.string(), nullptr);
  if (!manager.LoadThemes()) return 0;
  for (const ThemeConfig& t : manager.ListThemes()) (void)manager.ApplyTheme(t.ID);
  (void)manager.GetCurrentVariables();
  return 0;
}
