/*
 * Sorts incoming datagrams either into an inbox of answers from the configured echo servers or
 * into the discovery engine, and holds the engine's resulting events until the owner takes them.
 * One mutex guards the engine, both bounded queues and the echo server list; the wake callback
 * runs after that lock is released, so it can call take_events or take_echo without blocking on
 * it.
 */
#include "quorvane-disco/hook.hpp"

#include <algorithm>

#include "quorvane-meet/session.hpp"

namespace qorv::disco {

void DiscoHook::on_datagram(const SocketAddress& raw, std::span<const std::uint8_t> datagram) {
  const SocketAddress source = normalized(raw);
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    if (std::find(echo_servers_.begin(), echo_servers_.end(), source) != echo_servers_.end()) {
      // Both queues drop their oldest entry when full: in the tests twenty echo answers leave the
      // newest sixteen, the oldest kept being the fifth.
      if (echo_.size() >= kMaxEchoInbox) echo_.pop_front();
      echo_.emplace_back(source, Bytes(datagram.begin(), datagram.end()));
      woke = true;
    } else {
      // The day comes from the same clock reading as the time, so tags are checked against the day
      // of arrival.
      const std::int64_t now = this->now();
      auto events = engine_.handle_datagram(source, datagram, now, meet::day_of(now));
      for (auto& e : events) {
        if (events_.size() >= kMaxEvents) events_.pop_front();
        events_.push_back(std::move(e));
      }
      // Only datagrams that produced events wake the owner, while every echo answer does.
      woke = !events.empty();
    }
  }
  if (woke && wake_) wake_();
}

void DiscoHook::set_echo_servers(std::vector<SocketAddress> servers) {
  // Normalized before locking so they compare equal to the normalized sources in on_datagram.
  for (auto& s : servers) s = normalized(s);
  std::lock_guard lock(mu_);
  echo_servers_ = std::move(servers);
}

std::vector<Event> DiscoHook::take_events() {
  std::lock_guard lock(mu_);
  std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void DiscoHook::post(std::vector<Event> events) {
  std::lock_guard lock(mu_);
  for (auto& e : events) {
    if (events_.size() >= kMaxEvents) events_.pop_front();
    events_.push_back(std::move(e));
  }
}

std::vector<std::pair<SocketAddress, Bytes>> DiscoHook::take_echo() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<SocketAddress, Bytes>> out(echo_.begin(), echo_.end());
  echo_.clear();
  return out;
}

}  // namespace qorv::disco
