// The session's event fan-out: every subscribed control-socket connection
// gets its own channel of events, and a replay ring keeps the last 8 stored
// events so a new subscriber first learns the current state.
//
//   auto hub = std::make_shared<EventHub>();
//   EventSink sink(hub);                       // handed to whoever publishes
//   sink(ServiceEvent(service_event::CatalogChanged{}));
//   auto sub = hub->subscribe_with_replay();   // ring copy + live channel
//
// Each subscriber's queue is bounded: a subscriber that stops reading is
// dropped when its queue is full (its channel closes after what was queued),
// so a stalled client never grows the daemon's memory nor blocks a publisher.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qorv-core/channel.hpp"
#include "qorv-proto/event.hpp"

namespace qorv::service::events {

using proto::ServiceEvent;

inline constexpr std::size_t kReplayRingSize = 8;
inline constexpr std::size_t kSubscriberQueueCap = 1024;

class EventHub {
 public:
  explicit EventHub(std::size_t subscriber_queue_cap = kSubscriberQueueCap);
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Sends a copy to every subscriber (dropping the gone and the stalled
  // ones), then stores the event in the replay ring unless it is live-only
  // (mesh view and invite) or equal to the newest stored event.
  void publish(ServiceEvent event);

  // A new subscriber's channel, without the ring.
  core::Receiver<ServiceEvent> subscribe();

  // Copies of the stored events, oldest first.
  std::vector<ServiceEvent> replay_snapshot() const;

  struct Subscription {
    std::vector<ServiceEvent> replay;  // oldest first
    core::Receiver<ServiceEvent> events;
  };
  // The ring copy and the new channel taken under the subscriber lock, so
  // every event lands in exactly one of them.
  Subscription subscribe_with_replay();

  std::size_t subscriber_count() const;

 private:
  const std::size_t queue_cap_;
  mutable std::mutex subscribers_mu_;  // always taken before ring_mu_
  std::vector<core::Sender<ServiceEvent>> subscribers_;
  mutable std::mutex ring_mu_;
  std::deque<ServiceEvent> ring_;
};

inline void publish_event(EventHub& hub, ServiceEvent event) { hub.publish(std::move(event)); }

// What publishers hold: a callable with a shared reference to the hub.
class EventSink {
 public:
  EventSink() = default;
  explicit EventSink(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  void operator()(ServiceEvent event) const {
    if (hub_) hub_->publish(std::move(event));
  }
  const std::shared_ptr<EventHub>& hub() const { return hub_; }

 private:
  std::shared_ptr<EventHub> hub_;
};

}  // namespace qorv::service::events
