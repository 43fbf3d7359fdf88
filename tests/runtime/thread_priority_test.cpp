#include "runtime/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pelora {
namespace {

int ThisThreadNice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(ThreadPriorityTest, OnlyTheCallingThreadAndTheThreadsItStartsRunLower) {
  const int before = ThisThreadNice();
  int lowered = 0, inherited = 0, again = 0;
  std::thread t([&] {
    LowerThisThreadPriority();
    lowered = ThisThreadNice();
    std::thread child([&] { inherited = ThisThreadNice(); });
    child.join();
    // A second call keeps the thread where it is.
    LowerThisThreadPriority();
    again = ThisThreadNice();
  });
  t.join();
  EXPECT_EQ(lowered, std::max(before, 10));
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(again, lowered);
  EXPECT_EQ(ThisThreadNice(), before);
  // A thread started afterwards by this one is not lowered.
  int fresh = -100;
  std::thread([&] { fresh = ThisThreadNice(); }).join();
  EXPECT_EQ(fresh, before);
}

}  // namespace
}  // namespace pelora
