// Waiting in real time for something another thread or process does: Eventually(cond) asks `cond`
// every 2 ms until it holds or `limit` has passed, and answers whether it held. The limit only bounds
// a failing test; a passing one waits no longer than the work takes.
//
// To show that something did NOT happen, do not wait a fixed time: make something that must happen
// after it (a sentinel event) and wait for that instead.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pelora::testing {

inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace pelora::testing
