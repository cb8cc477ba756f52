// The link's ladder (qlink.hpp): the standby search that finds a first path,
// the switch that probes, confirms and validates a candidate, the repair of
// a current path that stopped answering, the revert to the path before, the
// exhaustion when nothing is left, and the periodic try of a better road.
// Its steps work on the link's parts (qlink_parts.hpp): each gets the ones
// it reads or changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "qorv-core/splitmix64.hpp"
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
  core::SplitMix64 rng_;
  LinkTime next_{};
};

// A move of the current path to a candidate: the candidate is probed until
// its road confirms, confirmed by a challenge answered, then validated while
// traffic goes to both. The switch says what its path earned; the ladder
// promotes, fails or drops it.
class QlinkSwitch {
 public:
  enum class Verdict : std::uint8_t { Wait, Promote, Fail, Abort };

  bool active() const { return state_.has_value(); }
  bool on(std::size_t i) const { return state_ && state_->path == i; }
  std::uint8_t path() const { return state_->path; }
  bool validating() const { return state_ && state_->stage == Stage::Validating; }
  // An upgrade tries a better road while the current one still works.
  void begin(LinkTime now, std::uint8_t path, bool upgrade) {
    state_ = State{path, now, Stage::Probing, now, upgrade, std::nullopt};
  }
  void clear() { state_.reset(); }

  // The candidate's road confirmed: a challenge confirms the path, or
  // without challenges it validates at once; without a session it resends
  // the initiation.
  void confirmed(QlinkProbeParts k, LinkTime now);
  // `repair_started`: when the repair this switch serves began, if any.
  Verdict upkeep(QlinkProbeParts k, QlinkUdpPolicy& udp, LinkTime now, LinkWhen repair_started);
  Verdict receive(QlinkPathTable& paths, QlinkActionQueue& actions, LinkTime now, QlinkReceive kind, bool exhausted);
  // While validating, traffic goes to the candidate too.
  std::optional<std::uint8_t> duplicate(LinkTime now, std::uint8_t current) const;
  LinkWhen deadline() const { return state_ ? LinkWhen(state_->deadline) : std::nullopt; }

 private:
  enum class Stage : std::uint8_t { Probing, Confirming, Validating };
  struct State {
    std::uint8_t path = 0;
    LinkTime started{};
    Stage stage = Stage::Probing;
    LinkTime deadline{};
    bool upgrade = false;
    LinkWhen watch;
  };
  void enter_validating(QlinkPathTable& paths, QlinkActionQueue& actions, LinkTime now);
  std::optional<State> state_;
};

// The path that was current before the last promotion, to go back to when
// the new one stops answering within the revert window.
class QlinkRevert {
 public:
  void note(std::uint8_t previous, LinkTime now) { state_ = State{previous, now}; }
  void clear() { state_.reset(); }
  std::uint8_t previous() const { return state_->previous; }
  // The window ran out or the previous path no longer drains.
  bool expired(LinkTime now, const QlinkPathTable& paths) const;
  bool applies(LinkTime now, const QlinkPathTable& paths) const;
  LinkWhen deadline() const;

 private:
  struct State {
    std::uint8_t previous = 0;
    LinkTime at{};
  };
  std::optional<State> state_;
};

// Which path opens, becomes current, drains or fails: the ladder owns the
// search, the switch, the repair, the revert, the exhaustion and the upgrade
// clock, and moves the paths between them.
class QlinkLadder {
 public:
  explicit QlinkLadder(std::uint64_t seed) : upgrade_(seed) {}

  // Starts the standby search and opens its first path.
  void start(QlinkParts& k, LinkTime now);
  // Time-outs of paths, the search, switch, repair and revert, keepalives,
  // rekey resends and upgrades, as of `now`.
  void tick(QlinkParts& k, LinkTime now);
  // What arrived on path `i`, its timing already updated.
  void receive(QlinkParts& k, LinkTime now, std::uint8_t i, QlinkReceive kind);
  // The road of opening path `i` confirmed it.
  void confirmed(QlinkProbeParts k, LinkTime now, std::uint8_t i);
  void fail_path(QlinkParts& k, LinkTime now, std::uint8_t i);
  void session_activity(QlinkParts& k, LinkTime now);
  void session_lost() { pending_.repair_on_session_loss = true; }
  void data_sent(LinkTime now) {
    if (search_.active() && !exhaustion_.on) search_.start_budget(now);
  }
  // A ledger judged path `i` (lossy or not).
  void judged(QlinkParts& k, LinkTime now, std::uint8_t i);
  // The paths were reset: the search starts over now, or once the session
  // is alive again.
  void restart(QlinkParts& k, LinkTime now, bool down);
  QlinkSendChoice send_choice(const QlinkPathTable& paths, const QlinkUdpPolicy& udp, LinkTime now) const;
  void deadlines(QlinkEarliest& e) const;
  bool exhausted() const { return exhaustion_.on; }
  bool repairing() const { return !exhaustion_.on && (repair_.has_value() || search_.after_promotion()); }

 private:
  enum class Mode : std::uint8_t { Search = 0, Repair = 1, Upgrade = 2 };
  struct Repair {
    LinkTime started{};
    LinkWhen current_deadline;
    LinkWhen watch;
    bool was_exhausted = false;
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

  bool eligible(const QlinkPathTable& paths, const QlinkUdpPolicy& udp, LinkTime now, std::size_t i, Mode mode,
                RoadKind bound) const;
  std::optional<std::uint8_t> find_candidate(const QlinkPathTable& paths, const QlinkUdpPolicy& udp, LinkTime now,
                                             Mode mode, RoadKind bound = RoadKind::None) const;

  void close_path(QlinkRoadParts k, LinkTime now, std::uint8_t i);
  void demote(QlinkRoadParts k, LinkTime now, std::uint8_t i);
  void promote(QlinkParts& k, LinkTime now, std::uint8_t i);
  void paths_upkeep(QlinkParts& k, LinkTime now);

  bool open_next(QlinkParts& k, LinkTime now, bool force);
  void search_upkeep(QlinkParts& k, LinkTime now);
  void search_receive(QlinkParts& k, LinkTime now, std::uint8_t i, QlinkReceive kind);

  bool pick_candidate(QlinkParts& k, LinkTime now);
  void abort_switch(QlinkRoadParts k, LinkTime now);
  void switch_upkeep(QlinkParts& k, LinkTime now);

  void start_repair(QlinkParts& k, LinkTime now, bool force);
  void repair_upkeep(QlinkParts& k, LinkTime now);
  void do_revert(QlinkRoadParts k, LinkTime now);

  void exhaust(QlinkRoadParts k, QlinkKeepalive& keepalive, LinkTime now, ExhaustReason reason);
  void current_failed(QlinkParts& k, LinkTime now);
  void upgrade_upkeep(QlinkParts& k, LinkTime now);

  QlinkSearch search_;
  QlinkSwitch switch_;
  std::optional<Repair> repair_;
  QlinkRevert revert_;
  Exhaustion exhaustion_;
  Pending pending_;
  QlinkUpgradeClock upgrade_;
};

}  // namespace qorv::quantum::device
