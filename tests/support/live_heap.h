// Heap bytes in use by the whole process. Under the address sanitizer freed memory stays resident in
// its quarantine, so the resident size says little there; what is allocated and not yet freed is
// exact in every build, which is what a test of "held once, not once per step" needs.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's own count
#endif

namespace pelora::testing {

inline size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace pelora::testing
