// A file imported into the notes tool: the page's base64, the encoding guess and decode, every named
// decoder over the same bytes, and the mojibake repair of the text that comes out.
#include <cstdint>
#include <string_view>

#include "foundation/secrets/secrets.h"
#include "tool_runtime/textdecode/text_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::tool_runtime::textdecode;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pelora::foundation::DecodeBase64(bytes);
  const DecodedText guessed = DecodeTextFileEx(bytes);
  (void)DemojibakeText(guessed.text);
  (void)TextPlausibility(guessed.text);
  for (std::string_view name : {"UTF-8", "UTF-16LE", "UTF-16BE", "GBK", "GB18030", "BIG5", "SHIFT_JIS", "EUC-KR"}) {
    (void)DecodeBytesWith(bytes, name);
  }
  return 0;
}
