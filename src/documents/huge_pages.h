// A large buffer the extractors and previews fill at once is faulted in 2 MiB pages where the system
// allows it: faulting tens of MiB of small pages costs about as much as inflating or encoding into
// them. Buffers under 4 MiB are left alone.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace pelora::documents {

inline void AdviseHugePages(char* p, size_t n) {
  constexpr uintptr_t kHuge = 2 << 20;
  if (n < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace pelora::documents
