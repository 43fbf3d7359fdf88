#include "runtime/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/mutex.h"

namespace pelora {

// The two sentinels are never destroyed: contexts hold them by address, and a worker still ending or
// reading its context while the program exits must not find them freed by the exit handlers.
const Error& ContextCanceled() {
  static const Error* const e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& ContextDeadlineExceeded() {
  static const Error* const e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

struct Context::State {
  std::shared_ptr<State> parent;  // for values and deadlines
  std::string key;                // set on value contexts only
  std::any value;
  bool has_value = false;
  bool cancellable = false;  // value contexts and Background share their cancel state upward
  std::optional<MonoTime> deadline;

  mutable Mutex mu;
  mutable std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  // Set with done, never changed after. Always one of the two sentinels, which live as long as the
  // program: held by address, so that ending a context writes no reference count shared by the
  // contexts of every thread.
  const Error* err GUARDED_BY(mu) = nullptr;
  uint64_t next_cb GUARDED_BY(mu) = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks GUARDED_BY(mu);

  // Hooks released when this context ends, so that a finished child does not stay registered. The
  // first two are set before the context is published, then only read.
  uint64_t parent_cb = 0;
  std::weak_ptr<State> parent_cancel;
  TimerHandle timer GUARDED_BY(mu);

  // The nearest state that carries cancellation (itself, or an ancestor through value contexts).
  State* CancelState() {
    State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  // `why` is ContextCanceled() or ContextDeadlineExceeded().
  void Cancel(const Error& why);
};

void Context::State::Cancel(const Error& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  TimerHandle t;
  {
    MutexLock lk(mu);
    if (done) return;
    done = true;
    err = &why;
    cbs.swap(callbacks);
    t = timer;
  }
  cv.notify_all();
  t.Stop();
  if (auto p = parent_cancel.lock()) {
    MutexLock lk(p->mu);
    std::erase_if(p->callbacks, [&](auto& c) { return c.first == parent_cb; });
  }
  for (auto& [id, fn] : cbs) fn();
}

namespace {

const Context& BackgroundRef() {
  static const Context bg(std::make_shared<Context::State>());
  return bg;
}

// Background gives a child nothing (no value, no deadline, no cancellation), so a child does not link to
// it: otherwise every new context, on every thread, would write the one reference count they all share.
std::shared_ptr<Context::State> LinkTo(const Context& parent) {
  if (parent.state() == BackgroundRef().state()) return nullptr;
  return parent.state();
}

}  // namespace

Context Context::Background() { return BackgroundRef(); }

bool Context::Done() const {
  State* s = state_->CancelState();
  if (!s) return false;
  MutexLock lk(s->mu);
  return s->done;
}

Status Context::Err() const {
  State* s = state_->CancelState();
  if (!s) return Ok();
  MutexLock lk(s->mu);
  if (!s->done) return Ok();
  return Fail(*s->err);
}

std::optional<MonoTime> Context::Deadline() const {
  std::optional<MonoTime> best;
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  State* s = state_->CancelState();
  if (!s) return 0;  // never ends
  {
    MutexLock lk(s->mu);
    if (!s->done) {
      uint64_t id = ++s->next_cb;
      s->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  State* s = state_->CancelState();
  if (!s) return;
  MutexLock lk(s->mu);
  std::erase_if(s->callbacks, [&](auto& c) { return c.first == id; });
}

void Context::Wait() const {
  State* s = state_->CancelState();
  if (!s) {
    // Background never ends; waiting on it is a programming error, but do not spin.
    std::mutex m;
    std::unique_lock lk(m);
    std::condition_variable().wait(lk, [] { return false; });
    return;
  }
  MutexLock lk(s->mu);
  while (!s->done) s->cv.wait(lk.native());
}

const std::any* Context::Value(const std::string& key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->parent = LinkTo(parent);
  st->cancellable = true;
  Context::State* pc = parent.state()->CancelState();
  if (pc) {
    std::weak_ptr<Context::State> weak = st;
    // Find the owning shared_ptr of the cancel state to keep a weak link for clean-up.
    std::shared_ptr<Context::State> owner = parent.state();
    while (owner && !owner->cancellable) owner = owner->parent;
    st->parent_cancel = owner;
    // Registered before the child is published, so parent_cb is set before any cancel can read it.
    st->parent_cb = parent.OnDone([weak, owner] {
      if (auto child = weak.lock()) {
        const Error* why = nullptr;
        {
          MutexLock lk(owner->mu);
          why = owner->err;
        }
        child->Cancel(*why);
      }
    });
  }
  return st;
}

CancelFunc MakeCancel(const std::shared_ptr<Context::State>& st) {
  std::weak_ptr<Context::State> weak = st;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(ContextCanceled());
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = NewChild(parent);
  return {Context(st), MakeCancel(st)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock& clock) {
  auto st = NewChild(parent);
  st->deadline = deadline;
  Context ctx(st);
  const MonoTime now = clock.Monotonic();
  if (deadline <= now) {
    st->Cancel(ContextDeadlineExceeded());
  } else if (!ctx.Done()) {
    std::weak_ptr<Context::State> weak = st;
    TimerHandle t = clock.AfterFunc(deadline - now, [weak] {
      if (auto s = weak.lock()) s->Cancel(ContextDeadlineExceeded());
    });
    MutexLock lk(st->mu);
    if (st->done) t.Stop(); else st->timer = t;
  }
  return {ctx, MakeCancel(st)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Monotonic() + timeout, clock);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto st = std::make_shared<Context::State>();
  st->parent = LinkTo(parent);
  st->key = std::move(key);
  st->value = std::move(value);
  st->has_value = true;
  return Context(st);
}

}  // namespace pelora
