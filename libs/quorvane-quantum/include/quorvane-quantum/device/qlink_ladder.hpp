// The link's standby search (qlink.hpp) that finds a first path, the order
// of roads it tries them in, and the clock of the periodic try of a better
// road.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane-quantum/device/qlink_parts.hpp"

namespace qorv::quantum::device {

// The earliest of the times considered, never before `now`.
struct QlinkEarliest {
  LinkTime now{};
  LinkWhen best;
  void consider(LinkWhen t) {
    if (t && (!best || *t < *best)) best = std::max(*t, now);
  }
};

// Whether path `a` is the better road: a kind earlier in the order, a udp
// family that carried, or a clearly shorter round trip.
bool better_path(const QlinkPath& a, const QlinkPath& b, const QlinkUdpPolicy& udp);

// The standby search: the paths it tried, in the order it opened them, and
// its watches and the duplicate it sends to while its best path waits.
class QlinkSearch {
 public:
  bool active() const { return state_.has_value(); }
  void start(LinkTime now, bool after_promotion);
  void stop() { state_.reset(); }
  const std::vector<std::uint8_t>& paths() const { return state_->paths; }
  bool holds(std::uint8_t i) const;
  void add(LinkTime now, std::uint8_t i);
  void forget(std::uint8_t i);
  bool after_promotion() const { return state_ && state_->after_promotion; }
  LinkTime started() const { return state_->started; }
  LinkTime last_opened() const { return state_->last_opened; }
  // Exhaustion starts the search over: what arrives counts from now.
  void start_over(LinkTime now);

  // The budget runs from the first data sent.
  void start_budget(LinkTime now) {
    if (!state_->budget_started) state_->budget_started = now;
  }
  void renew_budget(LinkTime now) { state_->budget_started = now; }
  void clear_budget() { state_->budget_started.reset(); }
  bool budget_spent(LinkTime now) const;

  // A candidate that never answered, given up on.
  bool given_up(LinkTime now, const QlinkPath& p, const QlinkPathTable& paths) const;
  std::optional<std::uint8_t> best(const QlinkPathTable& paths, const QlinkUdpPolicy& udp) const;
  void choose_duplicate(LinkTime now, const QlinkPathTable& paths, const QlinkUdpPolicy& udp);
  std::optional<std::uint8_t> duplicate(LinkTime now, std::uint8_t primary, const QlinkPathTable& paths,
                                        const QlinkUdpPolicy& udp) const;
  // A path already tried upgrades only once it kept answering a while; true
  // while the watch on `i` still runs.
  bool watching(LinkTime now, std::uint8_t i, const QlinkPath& p);
  void deadlines(QlinkEarliest& e) const;

 private:
  struct State {
    std::vector<std::uint8_t> paths;
    LinkTime started{}, last_opened{};
    LinkWhen budget_started;
    bool after_promotion = false;
    std::optional<std::pair<std::uint8_t, LinkTime>> watch;      // first-answer watch of a tried path
    std::optional<std::pair<std::uint8_t, LinkTime>> duplicate;  // path, until
  };
  std::optional<State> state_;
};

// When the link next tries a better road: every 15 minutes, give or take a
// fifth drawn from the link's SplitMix64 stream.
class QlinkUpgradeClock {
 public:
  explicit QlinkUpgradeClock(std::uint64_t seed) : rng_(seed) { next_ = interval(); }
  bool due(LinkTime now) const { return now >= next_; }
  void rearm(LinkTime now) { next_ = now + interval(); }
  LinkTime deadline() const { return next_; }

 private:
  LinkTime interval();
  std::uint64_t draw();
  std::uint64_t rng_;
  LinkTime next_{};
};

}  // namespace qorv::quantum::device
