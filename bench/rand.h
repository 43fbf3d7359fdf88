// A small deterministic generator (SplitMix64) for the benchmarks: the same seed gives the same
// data in every run and every phase, at almost no cost per number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelora::bench {

struct Rand {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ull << 53); }
};

}  // namespace pelora::bench
