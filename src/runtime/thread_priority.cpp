#include "runtime/thread_priority.h"

#include <cerrno>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pelora {

namespace {
// Half-way down the range of nice values: the thread still gets a share of a loaded machine, so a
// load that must finish never starves.
constexpr int kBackgroundNice = 10;
}  // namespace

void LowerThisThreadPriority() {
#if defined(__linux__)
  // On Linux a nice value belongs to one thread, named by its thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || now >= kBackgroundNice) return;
  (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
#endif
}

}  // namespace pelora
