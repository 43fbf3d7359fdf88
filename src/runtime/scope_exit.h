// Runs a function when the scope ends, on every way out (return, TRY, exception):
//
//   auto [ctx, cancel] = WithTimeout(parent, budget);
//   ScopeExit release(cancel);
//
// Release() gives the duty up (nothing runs). Not copyable or movable: it belongs to its scope.
#pragma once

#include <functional>
#include <utility>

namespace pelora {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (fn_) fn_();
  }
  void Release() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace pelora
