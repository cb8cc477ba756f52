// The link's ladder (qlink.hpp): the standby search that finds a first path,
// the switch that probes, confirms and validates a candidate, the repair of
// a current path that stopped answering, the revert to the path before, the
// exhaustion when nothing is left, and the periodic try of a better road.
// Its steps work on the link's parts (qlink_parts.hpp), passed to each.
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

class QlinkLadder {
 public:
  explicit QlinkLadder(std::uint64_t seed) : upgrade_(seed) {}

  void start(QlinkParts& k, LinkTime now) { start_search(k, now); }
  // Time-outs of paths, the search, switch, repair and revert, keepalives,
  // rekey resends and upgrades, as of `now`.
  void tick(QlinkParts& k, LinkTime now);
  void receive(QlinkParts& k, LinkTime now, std::uint8_t i, QlinkReceive kind);
  void confirmed(QlinkParts& k, LinkTime now, std::uint8_t i);
  void fail_path(QlinkParts& k, LinkTime now, std::uint8_t i);
  void session_activity(QlinkParts& k, LinkTime now);
  void session_lost() { pending_.repair_on_session_loss = true; }
  void data_sent(LinkTime now) {
    if (search_.active() && !exhaustion_.on) search_.start_budget(now);
  }
  // A ledger judged path `i` (lossy or not).
  void judged(QlinkParts& k, LinkTime now, std::uint8_t i);
  void restart(QlinkParts& k, LinkTime now, bool down);
  QlinkSendChoice send_choice(const QlinkParts& k, LinkTime now) const;
  void deadlines(QlinkEarliest& e) const;
  bool exhausted() const { return exhaustion_.on; }
  bool repairing() const { return !exhaustion_.on && (repair_.has_value() || search_.after_promotion()); }

 private:
  enum class Mode : std::uint8_t { Search = 0, Repair = 1, Upgrade = 2 };
  enum class Stage : std::uint8_t { Probing, Confirming, Validating };
  struct Switch {
    std::uint8_t path = 0;
    LinkTime started{};
    Stage stage = Stage::Probing;
    LinkTime deadline{};
    bool upgrade = false;
    LinkWhen watch;
  };
  struct Repair {
    LinkTime started{};
    LinkWhen current_deadline;
    LinkWhen watch;
    bool was_exhausted = false;
  };
  struct Revert {
    std::uint8_t previous = 0;
    LinkTime at{};
  };
  // Every path failed or the search ran out of budget: since when, and the
  // last retry.
  struct Exhaustion {
    bool on = false;
    LinkWhen at, last_retry;
  };
  // Work owed once the session is alive again.
  struct Pending {
    bool repair = false, standby_restart = false, repair_on_session_loss = false;
  };

  bool eligible(const QlinkParts& k, LinkTime now, std::size_t i, Mode mode, RoadKind bound) const;
  std::optional<std::uint8_t> find_candidate(const QlinkParts& k, LinkTime now, Mode mode,
                                             RoadKind bound = RoadKind::None) const;

  void close_path(QlinkParts& k, LinkTime now, std::uint8_t i);
  void forget_path(QlinkParts& k, std::uint8_t i);
  void demote(QlinkParts& k, LinkTime now, std::uint8_t i);
  void promote(QlinkParts& k, LinkTime now, std::uint8_t i);
  void paths_upkeep(QlinkParts& k, LinkTime now);

  void start_search(QlinkParts& k, LinkTime now);
  bool open_next(QlinkParts& k, LinkTime now, bool force);
  void search_upkeep(QlinkParts& k, LinkTime now);
  void search_receive(QlinkParts& k, LinkTime now, std::uint8_t i, QlinkReceive kind);
  void switch_receive(QlinkParts& k, LinkTime now, std::uint8_t i, QlinkReceive kind);

  bool pick_candidate(QlinkParts& k, LinkTime now);
  void switch_confirmed(QlinkParts& k, LinkTime now);
  void enter_validating(QlinkParts& k, LinkTime now);
  void abort_switch(QlinkParts& k, LinkTime now);
  void switch_upkeep(QlinkParts& k, LinkTime now);

  void start_repair(QlinkParts& k, LinkTime now, bool force);
  void repair_upkeep(QlinkParts& k, LinkTime now);
  bool revert_applies(const QlinkParts& k, LinkTime now) const;
  void do_revert(QlinkParts& k, LinkTime now);

  void exhaust(QlinkParts& k, LinkTime now, ExhaustReason reason);
  void current_failed(QlinkParts& k, LinkTime now);
  void upgrade_upkeep(QlinkParts& k, LinkTime now);

  QlinkSearch search_;
  std::optional<Switch> switch_;
  std::optional<Repair> repair_;
  std::optional<Revert> revert_;
  Exhaustion exhaustion_;
  Pending pending_;
  QlinkUpgradeClock upgrade_;
};

}  // namespace qorv::quantum::device
