// A plugin package as the install pipeline first reads it: the zip's central directory and the
// "plugin.json" found in it.
#include <cstdint>
#include <string_view>

#include "fuzz_files.h"
#include "market/local_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = pelora::fuzz::FuzzDir() / "package.zip";
  pelora::fuzz::WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)pelora::market::readLocalZipManifest(path.string());
  return 0;
}
