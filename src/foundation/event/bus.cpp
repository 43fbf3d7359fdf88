/*
 * Keeps one immutable, priority-sorted handler list per topic and calls its handlers on publish.
 * Subscribing and unsubscribing build a replacement list under the exclusive lock and swap the
 * pointer, while Publish only copies the pointer under the shared lock and runs the handlers after
 * releasing it. The state sits behind a shared_ptr that subscriptions hold weakly, so a
 * subscription may outlive its bus.
 */
#include "foundation/event/bus.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/log/logger.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
namespace {

struct Entry {
  int64_t id;
  std::shared_ptr<const Handler> handler;
  int64_t priority;
};

// Lists are never modified once stored: Subscribe and Unsubscribe store a new list, so a publish
// holding the old one runs exactly the handlers present when it started.
using EntryList = std::shared_ptr<const std::vector<Entry>>;

}  // namespace

struct detail::BusState {
  mutable SharedMutex mu;
  std::map<std::string, EntryList, std::less<>> topics GUARDED_BY(mu);  // only topics with subscribers
  int64_t next_id GUARDED_BY(mu) = 0;
  std::shared_ptr<Logger> logger GUARDED_BY(mu);

  // Finds the entry by id within the topic and returns quietly when either is gone. Ids only count
  // up, so a stale copy of a subscription cannot hit a later entry.
  void Remove(const std::string& topic, int64_t id) {
    WriterLock lock(mu);
    auto it = topics.find(topic);
    if (it == topics.end()) return;
    const auto& old = *it->second;
    auto pos = std::find_if(old.begin(), old.end(), [id](const Entry& e) { return e.id == id; });
    if (pos == old.end()) return;
    // An empty list is never stored, so a topic found in the map has at least one handler.
    if (old.size() == 1) {
      topics.erase(it);
      return;
    }
    auto next = std::make_shared<std::vector<Entry>>();
    next->reserve(old.size() - 1);
    next->insert(next->end(), old.begin(), pos);
    next->insert(next->end(), std::next(pos), old.end());
    // This may free the old list, so `old` and `pos` must not be used after it.
    it->second = std::move(next);
  }
};

void Subscription::Unsubscribe() {
  if (auto bus = bus_.lock()) bus->Remove(topic_, id_);
  bus_.reset();
}

Bus::Bus() : state_(std::make_shared<detail::BusState>()) {}
Bus::~Bus() = default;

Subscription Bus::Subscribe(std::string_view topic, Handler handler, int64_t priority) {
  // Wrapped once, so each rebuilt list shares the same function object instead of copying the
  // handler and whatever it captured.
  auto fn = std::make_shared<const Handler>(std::move(handler));
  WriterLock lock(state_->mu);
  const int64_t id = ++state_->next_id;
  auto it = state_->topics.find(topic);
  auto next = std::make_shared<std::vector<Entry>>();
  if (it != state_->topics.end()) {
    const auto& old = *it->second;
    // The strict comparison puts a new entry behind its equals: adding priority 0 to 0, 0, 5
    // places it third, before the 5.
    auto place = std::find_if(old.begin(), old.end(),
                              [priority](const Entry& e) { return e.priority > priority; });
    next->reserve(old.size() + 1);
    next->insert(next->end(), old.begin(), place);
    next->push_back(Entry{id, std::move(fn), priority});
    next->insert(next->end(), place, old.end());
    it->second = std::move(next);
  } else {
    next->push_back(Entry{id, std::move(fn), priority});
    state_->topics.emplace(std::string(topic), std::move(next));
  }
  return Subscription(id, std::string(topic), state_);
}

void Bus::Publish(std::string_view topic, const std::any& payload) const {
  EntryList entries;
  std::shared_ptr<Logger> logger;
  {
    // The copied pointer keeps the list and its handlers alive even if they are unsubscribed while
    // the publish runs.
    ReaderLock lock(state_->mu);
    auto it = state_->topics.find(topic);
    if (it == state_->topics.end()) return;
    entries = it->second;
    logger = state_->logger;
  }
  const std::string topic_text(topic);
  for (const Entry& entry : *entries) {
    try {
      (*entry.handler)(topic_text, payload);
    } catch (const std::exception& e) {
      // A failing handler must not stop the others or reach the publisher.
      if (logger) logger->Errorf("[EventBus] handler of {} failed: {}", topic_text, e.what());
    } catch (...) {
      if (logger) logger->Errorf("[EventBus] handler of {} failed: unknown exception", topic_text);
    }
  }
}

void Bus::SetLogger(std::shared_ptr<Logger> logger) {
  WriterLock lock(state_->mu);
  state_->logger = std::move(logger);
}

size_t Bus::SubscriberCount(std::string_view topic) const {
  ReaderLock lock(state_->mu);
  auto it = state_->topics.find(topic);
  return it == state_->topics.end() ? 0 : it->second->size();
}

std::shared_ptr<Bus> NewBus() { return std::make_shared<Bus>(); }

}  // namespace pelora::foundation
