// Hands the heap's free pages back to the system once the program has been quiet for a while after
// a burst of work. The C library gives each thread that allocates at once with another a heap arena
// of its own and keeps in it what the thread frees, ready for its next use: a burst of searches on
// several threads, each with working arrays sized by the number of files, leaves tens of megabytes
// so held by a program that then sits idle. Trimming after each piece of work instead would give
// every next one page faults to pay; trimming once a burst has ended costs the next burst that once.
//
// Work marks itself with a Burst for as long as it runs; a trim runs on the trimmer's own thread once
// no Burst is open and `quiet` has passed since the last one closed. Safe for concurrent use.
//
// Each thread's arena keeps, free but resident, the room of the largest piece of work it ran: while
// several threads work at once the program holds the sum of their largest, well above what they use
// at any moment. With `busy_every` the heap alone (not what AlsoRun added: the work reuses it) is
// also trimmed that often for as long as bursts follow one another without a quiet pause; the few
// pages the next pieces of work fault in again cost far less than the room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/mutex.h"

namespace pelora {

class HeapTrimmer {
 public:
  // `trim` defaults to malloc_trim(0); `busy_every` zero: never during a burst.
  explicit HeapTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim = {},
                       std::chrono::milliseconds busy_every = std::chrono::milliseconds(0));
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // The program's trimmer (a second of quiet; during a long burst, the heap each second), made on
  // first use, which first fixes the heap's thresholds (FixHeapThresholds).
  static HeapTrimmer& Program();
  // Fixes the sizes from which the C library maps a block on its own and gives an arena's free top
  // back, instead of letting them grow with the blocks freed.
  static void FixHeapThresholds();

  // Also runs `fn` at each trim, before the heap's own: for caches of working memory kept between
  // pieces of work, which a burst's end should empty as well. `fn` must stay callable for as long
  // as the trimmer lives.
  void AlsoRun(std::function<void()> fn);

  class Burst {
   public:
    explicit Burst(HeapTrimmer& t) : t_(t) { t_.begin(); }
    ~Burst() { t_.end(); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

   private:
    HeapTrimmer& t_;
  };

 private:
  void begin();
  void end();
  void run();

  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds busy_every_;
  std::function<void()> trim_;
  Mutex mu_;
  std::vector<std::function<void()>> also_ GUARDED_BY(mu_);
  std::condition_variable cv_;
  int open_ GUARDED_BY(mu_) = 0;
  bool due_ GUARDED_BY(mu_) = false;  // some burst ended since the last trim
  bool stop_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_end_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point busy_trimmed_ GUARDED_BY(mu_);  // the last trim of this burst, or its start
  // Started by the first burst under mu_; joined by the destructor once stop_ keeps it from starting.
  std::thread thread_;
};

}  // namespace pelora
