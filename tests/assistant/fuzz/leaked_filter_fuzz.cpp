// libFuzzer target of the leaked tool-call scan (built with clang by the assistant_leaked_filter_fuzz
// target; its corpus runs in the GCC build as LeakedFilterCorpus). Aborts on the first broken property.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/leaked_filter_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace pelora::assistant;
  for (CandidateTest test : {fuzzcheck::DropAll, fuzzcheck::DropNamed}) {
    const std::string broken = fuzzcheck::CheckSpans(in, test);
    if (!broken.empty()) {
      std::fprintf(stderr, "%s\n", broken.c_str());
      std::abort();
    }
  }
  return 0;
}
