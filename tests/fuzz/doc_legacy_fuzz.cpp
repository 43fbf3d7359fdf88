// The compound-file reader and the Word, Excel and PowerPoint 97-2003 readers over it, from memory:
// the first streams of distinct names are read, then the reader the dispatch would choose by the
// streams present. (A directory may list one stream thousands of times, and a chain may revisit its
// sectors up to the 128 MiB cap: reading every entry would time the fuzzer, not the readers.)
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "documents/extract/cfb_reader.h"
#include "documents/extract/doc_reader.h"
#include "documents/extract/legacy_decode.h"
#include "documents/extract/ppt_reader.h"
#include "documents/extract/xls_reader.h"
#include "runtime/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::documents;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)decodeGBK(input);
  (void)decodeUTF16LE(input);
  MemoryReaderAt r(input);
  auto cfb = openCFB(r, static_cast<int64_t>(input.size()));
  if (!cfb) return 0;
  std::set<std::string> seen;
  for (const auto& e : cfb->entries()) {
    if (seen.size() == 8) break;
    if (seen.insert(pelora::text::ToLower(e.name)).second) (void)cfb->stream(e.name);
  }
  if (cfb->hasStream("WordDocument")) {
    (void)extractDocFromCFB(*cfb, "fuzz.doc");
  } else if (cfb->hasStream("Workbook") || cfb->hasStream("Book")) {
    (void)extractXlsFromCFB(*cfb);
  } else {
    (void)extractPptFromCFB(*cfb);
  }
  return 0;
}
