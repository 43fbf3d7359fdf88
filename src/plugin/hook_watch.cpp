#include "plugin/hook_watch.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace pelora::plugin {
namespace {

std::atomic<uint64_t> next_watch{1};

// This thread's slots, one set per watch it ran under. The thread owns them; a watch holds them
// weakly, so a thread that ends takes its slots along.
struct ThreadSlots {
  uint64_t watch = 0;
  std::weak_ptr<InlineWatch> owner;
  std::shared_ptr<InlineWatch::Thread> slots;
};
thread_local std::vector<ThreadSlots> tl_slots;

}  // namespace

InlineWatch::InlineWatch(Clock& clock, Duration budget)
    : clock_(clock), budget_(budget), id_(next_watch.fetch_add(1)) {}

void InlineWatch::Stop() {
  pelora::MutexLock lk(mu_);
  stopped_ = true;
  timer_.Stop();
}

InlineWatch::Thread& InlineWatch::thisThread() {
  for (const auto& s : tl_slots) {
    if (s.watch == id_) return *s.slots;
  }
  std::erase_if(tl_slots, [](const ThreadSlots& s) { return s.owner.expired(); });
  auto slots = std::make_shared<Thread>();
  {
    pelora::MutexLock lk(mu_);
    threads_.push_back(slots);
  }
  tl_slots.push_back({id_, weak_from_this(), slots});
  return *slots;
}

std::optional<InlineWatch::Ticket> InlineWatch::Enter(MonoTime deadline, const CancelFunc& cancel) {
  Thread& th = thisThread();
  Ticket t{&th, 0};
  {
    pelora::MutexLock lk(th.mu);
    if (th.depth == kMaxDepth) return std::nullopt;
    t.slot = th.depth++;
    th.runs[t.slot] = Run{deadline, &cancel, false};
  }
  if (!armed_.load(std::memory_order_acquire)) arm();
  return t;
}

bool InlineWatch::Leave(const Ticket& t) {
  pelora::MutexLock lk(t.thread->mu);
  Run& run = t.thread->runs[t.slot];
  const bool expired = run.expired;
  run.cancel = nullptr;
  t.thread->depth = t.slot;
  return expired;
}

void InlineWatch::arm() {
  pelora::MutexLock lk(mu_);
  if (stopped_ || armed_.load(std::memory_order_relaxed)) return;
  std::weak_ptr<InlineWatch> weak = weak_from_this();
  timer_ = clock_.AfterFunc(budget_, [weak] {
    if (auto w = weak.lock()) w->tick();
  });
  armed_.store(true, std::memory_order_release);
}

void InlineWatch::tick() {
  pelora::MutexLock lk(mu_);
  if (stopped_) return;
  const MonoTime now = clock_.Monotonic();
  std::optional<MonoTime> earliest;
  std::erase_if(threads_, [](const std::weak_ptr<Thread>& w) { return w.expired(); });
  for (const auto& weak : threads_) {
    auto th = weak.lock();
    if (!th) continue;
    // The cancel runs under the thread's lock so that the run cannot leave (and its cancel go) in
    // between; a context's callbacks are short and never come back here.
    pelora::MutexLock tl(th->mu);
    for (size_t i = 0; i < th->depth; ++i) {
      Run& run = th->runs[i];
      if (run.expired) continue;
      if (run.deadline <= now) {
        run.expired = true;
        (*run.cancel)();
      } else if (!earliest || run.deadline < *earliest) {
        earliest = run.deadline;
      }
    }
  }
  std::weak_ptr<InlineWatch> self = weak_from_this();
  timer_ = clock_.AfterFunc(earliest ? *earliest - now : budget_, [self] {
    if (auto w = self.lock()) w->tick();
  });
}

}  // namespace pelora::plugin
