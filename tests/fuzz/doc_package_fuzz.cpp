// The zip reader and the Office Open XML and OpenDocument readers, through the extractor's own entry:
// the first byte picks the extension, the rest is the file.
#include <array>
#include <cstdint>
#include <string_view>

#include "documents/extract/extract.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 6> kExts = {".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp"};
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto path = pelora::fuzz::FuzzDir() / ("input" + std::string(kExts[data[0] % kExts.size()]));
  pelora::fuzz::WriteWholeFile(path, bytes);
  (void)pelora::documents::ExtractDocumentText(path.string());
  return 0;
}
