// Starts as a standalone tool of the plugin folder argv[1] would: prints "ready" when it may run and
// then waits (at most 30 s) to be asked to show its window, printing "activated"; prints "second"
// and exits 3 when an earlier instance holds the folder.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tool_runtime/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::atomic<bool> activated{false};
  pelora::tool_runtime::SingleInstance instance;
  if (!instance.Acquire(argv[1], "Probe", [&] { activated = true; })) {
    std::printf("second\n");
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0; i < 3000 && !activated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!activated) return 1;
  std::printf("activated\n");
  std::fflush(stdout);
  return 0;
}
