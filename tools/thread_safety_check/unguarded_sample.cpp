// A member read without the lock that guards it: the lock analysis must refuse this file (CTest's
// thread_safety_check_bites expects the check to fail on it).
#include "runtime/mutex.h"

namespace {

class Counter {
 public:
  void Bump() {
    pelora::MutexLock lk(mu_);
    ++n_;
  }
  int Peek() const { return n_; }  // unguarded

 private:
  mutable pelora::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int UnguardedSample() {
  Counter c;
  c.Bump();
  return c.Peek();
}
