// The RTF reader, from memory.
#include <cstdint>
#include <string_view>

#include "documents/extract/rtf_reader.h"

// Hands the raw input to the reader in place, so no temporary file is needed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)pelora::documents::extractRtfFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  // Both accepted and refused documents end here, since the reader's result is dropped.
  return 0;
}
