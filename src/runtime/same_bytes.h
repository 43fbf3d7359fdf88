#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelora::text {

// Byte equality without a library call, for texts of a few dozen bytes (folders, names) compared
// once a file on hot paths: kept inline, since a call costs as much as the compare.
[[gnu::always_inline]] inline bool SameShortBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
#if defined(__SSE2__)
  if (n >= 16) {
    // Folders are a few dozen bytes: sixteen at a time, the last block overlapping the ones before.
    const auto same16 = [&](size_t at) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + at));
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + at));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(p, q)) == 0xFFFF;
    };
    for (size_t i = 0; i + 16 < n; i += 16) {
      if (!same16(i)) return false;
    }
    return same16(n - 16);
  }
#endif
  uint64_t u, v;
  for (size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&u, a.data() + i, 8);
    std::memcpy(&v, b.data() + i, 8);
    if (u != v) return false;
  }
  // The last eight bytes, which may overlap the words already compared: no byte loop for the rest.
  std::memcpy(&u, a.data() + n - 8, 8);
  std::memcpy(&v, b.data() + n - 8, 8);
  return u == v;
}

}  // namespace pelora::text
