// Makes folder permissions bind the superuser too, so that a test of a refused folder runs as root as
// well as as an ordinary user.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelora::testing {

// Takes the power to override file and folder permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH)
// out of this thread's effective capabilities for its scope; threads started meanwhile inherit the
// cut, threads started earlier keep theirs. The capabilities stay permitted and come back at the end.
// For an ordinary user, who has neither, it changes nothing.
class PermissionsBindThisThread {
 public:
  PermissionsBindThisThread() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct cut[2] = {saved_[0], saved_[1]};
    cut[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    cut_ = ::syscall(SYS_capset, &header_, cut) == 0;
  }
  ~PermissionsBindThisThread() {
    if (cut_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  PermissionsBindThisThread(const PermissionsBindThisThread&) = delete;
  PermissionsBindThisThread& operator=(const PermissionsBindThisThread&) = delete;

  // Whether permissions now bind this thread: always for an ordinary user; for root when the cut took.
  bool Binding() const { return cut_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool cut_ = false;
};

}  // namespace pelora::testing
