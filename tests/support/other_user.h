// Running a piece of a test as another user, so that checks of a peer's user id are exercised where
// the suites run as root (CI): the child process drops to the user nobody before it runs `body`.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace pelora::testing {

inline constexpr uid_t kNobodyUid = 65534;

// Forks a child that becomes nobody and exits with what `body` returns (0..125). Nullopt when no
// other user can be made here (the suite does not run as root, or dropping failed): the caller skips.
// `body` runs in the forked child only: it must not touch the test framework.
inline std::optional<int> RunAsNobody(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  constexpr int kCouldNotSwitch = 126;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyUid, kNobodyUid, kNobodyUid) != 0 ||
        ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0) {
      ::_exit(kCouldNotSwitch);
    }
    ::_exit(body());
  }
  int st = 0;
  if (::waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) == kCouldNotSwitch) return std::nullopt;
  return WEXITSTATUS(st);
}

}  // namespace pelora::testing
