// Facts about this process and the machine that sizing and monitoring code reads: the process's
// memory, its live thread count, the machine's memory and its logical processors. On Linux they come
// from /proc and sysconf.
//
// Every function reads afresh on each call and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>

namespace pelora::platform {

struct ProcessMemory {
  uint64_t resident_bytes = 0;       // resident set size now
  uint64_t peak_resident_bytes = 0;  // the highest resident set size so far
  uint64_t swap_bytes = 0;           // pages of the process swapped out now
  uint64_t virtual_bytes = 0;        // address space mapped
};

struct SystemMemory {
  uint64_t total_bytes = 0;      // physical memory
  uint64_t available_bytes = 0;  // memory that can be given to new work without swapping
};

// The process's memory figures from /proc/self/status; nullopt when they cannot be read.
std::optional<ProcessMemory> ReadProcessMemory();

// The number of threads of this process (at least 1: the caller's own thread).
int64_t LiveThreadCount();

// The machine's memory from /proc/meminfo (MemTotal, MemAvailable); nullopt when it cannot be read.
std::optional<SystemMemory> ReadSystemMemory();

// The logical processors this process may run on (its affinity mask), else the online processors;
// at least 1.
int64_t LogicalProcessorCount();

}  // namespace pelora::platform
