// The in-process publish and subscribe channel between components.
//
// Publishing is synchronous: every handler of the topic runs on the publisher's own thread, in
// ascending priority (equal priorities in subscription order), before Publish returns. A handler
// that throws is shielded: the exception is logged (once a logger is set) and the next handler runs;
// nothing reaches the publisher. Events meant for the front end do not go through this bus.
//
// Thread safety: any thread may Publish, Subscribe or Unsubscribe at any time. No lock is held while
// handlers run, so a handler may itself publish, subscribe or unsubscribe, and publishes on several
// threads run their handlers at the same time; handlers guard their own state. A slow handler
// delays its publisher.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::foundation {

// Receives the topic and the payload, which the bus passes through untouched (an empty std::any for
// topics without a payload).
using Handler = std::function<void(const std::string& topic, const std::any& payload)>;

// Returned by a publishing sink that has no bus to publish on.
inline const Error ErrBusUnavailable = Error::New("event bus unavailable");

class Bus;
class Logger;
namespace detail {
struct BusState;
}

// One subscription, as returned by Bus::Subscribe. Dropping it does not unsubscribe; copies refer
// to the same entry. Not safe for concurrent use of one Subscription object.
class Subscription {
 public:
  Subscription() = default;

  // Removes the entry from its bus. Later publishes no longer reach it; a publish already running
  // may still call it once. Calling it again, on a copy, or after the bus is gone does nothing.
  void Unsubscribe();

  int64_t ID() const { return id_; }
  const std::string& Topic() const { return topic_; }

 private:
  friend class Bus;
  Subscription(int64_t id, std::string topic, std::weak_ptr<detail::BusState> bus)
      : id_(id), topic_(std::move(topic)), bus_(std::move(bus)) {}

  int64_t id_ = 0;
  std::string topic_;
  std::weak_ptr<detail::BusState> bus_;  // cleared by Unsubscribe
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Adds `handler` to `topic` with `priority` (lower runs first; equal priorities run in the order
  // they subscribed). Ids are unique within the bus and start at 1.
  Subscription Subscribe(std::string_view topic, Handler handler, int64_t priority = 0);

  // Runs every handler subscribed to `topic` when the publish starts, in order, on this thread.
  // Subscriptions made or removed during the publish do not change which handlers it runs. A topic
  // without subscribers does nothing.
  void Publish(std::string_view topic, const std::any& payload = {}) const;

  // Number of subscribers of `topic`; 0 for a topic nobody subscribed to.
  size_t SubscriberCount(std::string_view topic) const;

  // Where an exception from a handler is logged ("[EventBus] handler of <topic> failed: <what>");
  // null, the start, logs nothing.
  void SetLogger(std::shared_ptr<Logger> logger);

 private:
  std::shared_ptr<detail::BusState> state_;
};

// An empty bus, shared by the components the kernel hands it to.
std::shared_ptr<Bus> NewBus();

}  // namespace pelora::foundation
