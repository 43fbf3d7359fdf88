// Cancellation, deadlines and request-scoped values for one piece of work: a cheap shared handle,
// children end with their parent, and Err() answers exactly "context canceled" or
// "context deadline exceeded".
//
// Safe for concurrent use.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora {

// The two ends of a context, as sentinels for Is().
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  struct State;

  // The root: never ends, has no values.
  static Context Background();

  // True once the context has ended (cancelled or past its deadline).
  bool Done() const;
  // Ok while live; afterwards the reason (one of the two sentinels).
  Status Err() const;
  // The earliest deadline of this context and its ancestors, on the monotonic clock.
  std::optional<MonoTime> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at once, on this thread, when it
  // already has). Answers an id for RemoveOnDone. `fn` must be short.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // Blocks until the context ends.
  void Wait() const;

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;
  template <class T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Ends a context made by WithCancel/WithTimeout/WithDeadline; calling it again does nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock = RealClock());
Context WithValue(const Context& parent, std::string key, std::any value);

}  // namespace pelora
