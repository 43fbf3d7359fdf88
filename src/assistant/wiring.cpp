/*
 * Guards the shared collaborators with a mutex and counts running tasks through tokens.
 */
#include "assistant/wiring.h"

#include <utility>

#include "assistant/ports/plugin_host.h"

namespace pelora::assistant {

Collaborators Wiring::Snapshot() const {
  MutexLock lk(mu_);
  return set_;
}

void Wiring::Update(const std::function<void(Collaborators&)>& change) {
  MutexLock lk(mu_);
  change(set_);
}

TaskCounter::Token TaskCounter::Begin() {
  {
    MutexLock lk(mu_);
    ++running_;
  }
  // The pointer owns nothing; its deleter calls end() once the last copy of the token is gone.
  return Token(static_cast<void*>(this), [](void* p) { static_cast<TaskCounter*>(p)->end(); });
}

void TaskCounter::end() {
  MutexLock lk(mu_);
  --running_;
  // Notifying under the lock keeps a waiting owner from destroying the counter before this call is
  // done with idle_.
  idle_.notify_all();
}

void TaskCounter::WaitIdle() {
  MutexLock lk(mu_);
  while (running_ != 0) idle_.wait(lk.native());
}

}  // namespace pelora::assistant
