// How much memory the XML trees of a reading hold at their peak: pugixml's allocations are counted
// while a scope lives. Under the sanitizers a process's resident size says little (freed memory is
// held back in quarantine), while what the parser allocates is exact in every build.
#pragma once

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace pelora::testing {

class XmlTreeMemory {
 public:
  XmlTreeMemory() : old_alloc_(pugi::get_memory_allocation_function()), old_free_(pugi::get_memory_deallocation_function()) {
    held() = 0;
    peak() = 0;
    pugi::set_memory_management_functions(Allocate, Deallocate);
  }
  // Every tree made inside the scope must be gone before it ends.
  ~XmlTreeMemory() { pugi::set_memory_management_functions(old_alloc_, old_free_); }
  XmlTreeMemory(const XmlTreeMemory&) = delete;
  XmlTreeMemory& operator=(const XmlTreeMemory&) = delete;

  int64_t PeakBytes() const { return peak().load(); }
  int64_t HeldBytes() const { return held().load(); }

 private:
  static constexpr size_t kHeader = 16;  // keeps the parser's alignment
  static std::atomic<int64_t>& held() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<int64_t>& peak() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static void* Allocate(size_t n) {
    auto* p = static_cast<char*>(std::malloc(n + kHeader));
    if (!p) return nullptr;
    *reinterpret_cast<size_t*>(p) = n;
    const int64_t now = held() += static_cast<int64_t>(n);
    int64_t seen = peak().load();
    while (now > seen && !peak().compare_exchange_weak(seen, now)) {
    }
    return p + kHeader;
  }
  static void Deallocate(void* q) {
    if (!q) return;
    char* p = static_cast<char*>(q) - kHeader;
    held() -= static_cast<int64_t>(*reinterpret_cast<size_t*>(p));
    std::free(p);
  }
  pugi::allocation_function old_alloc_;
  pugi::deallocation_function old_free_;
};

}  // namespace pelora::testing
