/*
 * Fans each published event out to bounded per-subscriber channels, then keeps stored events in a
 * replay ring of at most kReplayRingSize. publish holds subscribers_mu_ while it takes ring_mu_,
 * and subscribe_with_replay takes them in the same order. Because of this, no publish can run
 * between copying the ring and adding the new channel.
 */
#include "events/event_hub.hpp"

#include "quorvane-log/log.hpp"

namespace qorv::service::events {

// A capacity of 0 is raised to 1.
EventHub::EventHub(std::size_t subscriber_queue_cap) : queue_cap_(subscriber_queue_cap == 0 ? 1 : subscriber_queue_cap) {}

void EventHub::publish(ServiceEvent event) {
  std::lock_guard subs(subscribers_mu_);
  std::erase_if(subscribers_, [&](core::Sender<ServiceEvent>& tx) {
    auto sent = tx.try_send(event);
    if (sent) return false;
    // Only a full queue is closed explicitly. Any other send error also removes the sender, but
    // without calling close.
    if (sent.error() == core::SendError::full) {
      // It stopped reading: close its channel; it drains what is queued,
      // then ends and may subscribe again.
      QORV_DEBUG("qorv_service::events", "dropping an event subscriber that stopped reading");
      tx.close();
    }
    return true;
  });
  // Live-only events reach the current subscribers but never the ring.
  if (proto::is_live_only(event)) return;
  std::lock_guard ring(ring_mu_);
  // Only a repeat of the newest stored event is skipped, so A, B, A still stores three entries.
  if (!ring_.empty() && ring_.back() == event) return;
  while (ring_.size() > kReplayRingSize - 1) ring_.pop_front();
  // The loop above trims the ring to 7, so it never holds more than 8 events.
  ring_.push_back(std::move(event));
}

core::Receiver<ServiceEvent> EventHub::subscribe() {
  auto [tx, rx] = core::bounded_channel<ServiceEvent>(queue_cap_);
  std::lock_guard subs(subscribers_mu_);
  subscribers_.push_back(std::move(tx));
  return std::move(rx);
}

std::vector<ServiceEvent> EventHub::replay_snapshot() const {
  std::lock_guard ring(ring_mu_);
  return {ring_.begin(), ring_.end()};
}

EventHub::Subscription EventHub::subscribe_with_replay() {
  auto [tx, rx] = core::bounded_channel<ServiceEvent>(queue_cap_);
  Subscription out;
  std::lock_guard subs(subscribers_mu_);
  {
    // Taken while subscribers_mu_ is already held, keeping the lock order publish uses.
    std::lock_guard ring(ring_mu_);
    out.replay.assign(ring_.begin(), ring_.end());
  }
  subscribers_.push_back(std::move(tx));
  out.events = std::move(rx);
  return out;
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard subs(subscribers_mu_);
  return subscribers_.size();
}

}  // namespace qorv::service::events
