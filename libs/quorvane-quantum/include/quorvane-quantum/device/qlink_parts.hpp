// The parts of the multipath link (qlink.hpp), one concern each: the paths
// with the current one and the actions queued for the device, what udp
// showed, the challenges sent, the loss the peer's ledgers show, and the
// session with the current path's keepalive. Each part owns its state and
// answers narrow questions; the link and its ladder (qlink_ladder.hpp)
// decide what happens.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane-quantum/device/qlink_types.hpp"

namespace qorv::quantum::device {

// The first-in first-out queue of actions the device carries out.
class QlinkActionQueue {
 public:
  void push(QlinkActionKind kind, std::uint8_t path, std::uint8_t a0 = 0, std::uint8_t a1 = 0, std::uint8_t a2 = 0,
            LinkTime time = {}) {
    actions_.push_back({kind, path, a0, a1, a2, time});
  }
  std::optional<QlinkAction> next();

 private:
  std::deque<QlinkAction> actions_;
};

// The paths in road order and which one is current.
class QlinkPathTable {
 public:
  explicit QlinkPathTable(const std::vector<QlinkRoadSpec>& roads, std::size_t max_paths);

  std::size_t size() const { return paths_.size(); }
  QlinkPath& operator[](std::size_t i) { return paths_[i]; }
  const QlinkPath& operator[](std::size_t i) const { return paths_[i]; }
  std::vector<QlinkPath>& all() { return paths_; }
  const std::vector<QlinkPath>& all() const { return paths_; }

  std::optional<std::uint8_t> current() const { return current_; }
  bool is_current(std::size_t i) const { return current_ == i; }
  void make_current(std::uint8_t i) { current_ = i; }
  // A path stops being current (closed, failed or demoted).
  void leave_current(std::size_t i) {
    if (current_ == i) current_.reset();
  }
  // Whether the link ever had a current path: a search after one repairs.
  bool had_current() const { return had_current_; }
  void note_had_current() { had_current_ = true; }

  std::optional<std::uint8_t> path_of_id(std::uint64_t id) const;
  void leave_search();
  // A path opens afresh: its timing and road confirmation start over.
  void open(LinkTime now, std::uint8_t i, QlinkActionQueue& actions);
  // Every path back to idle with only its road kept, the live ones closed.
  void reset_all(QlinkActionQueue& actions);

 private:
  std::vector<QlinkPath> paths_;
  std::optional<std::uint8_t> current_;
  bool had_current_ = false;
};

// What udp showed: the policed verdict and its hold, the rest of the 24-hour
// window, a loss since the last verdict, the addresses tried, and whether
// IPv6 carried.
class QlinkUdpPolicy {
 public:
  explicit QlinkUdpPolicy(const QlinkOptions& options);

  bool policed(LinkTime now) const { return policed_ && policed_until_ && now < *policed_until_; }
  // The hold ran out.
  void expire(LinkTime now) {
    if (policed_ && policed_until_ && now >= *policed_until_) policed_ = false;
  }
  // A udp path lost what it was sent; the next verdict judges it.
  void note_lost() { lost_ = true; }
  // On a move to a non-udp road after a loss: policed, held an hour in a
  // fresh 24-hour window, a day after that.
  void verdict(LinkTime now, QlinkActionQueue& actions);
  // What a udp path of one family showed: reported, and an IPv6 result kept
  // for ordering the two families.
  void family_result(std::uint8_t path, const QlinkPath& p, bool carried, QlinkActionQueue& actions);
  // Of two udp paths of different families without round trips, whether
  // `a` is of the family that carried best (false while it is unknown).
  bool family_first(const QlinkPath& a) const;

  // An address tried before (a udp path of one family and address).
  bool tried(const QlinkPath& p) const;
  void memorise(const QlinkPath& p);

  void restart(const QlinkRestart& options);

 private:
  bool policed_ = false;
  LinkWhen policed_until_, window_end_;
  bool lost_ = false;
  std::vector<std::pair<std::uint8_t, std::array<std::uint8_t, 16>>> memo_;
  std::optional<bool> v6_carried_;
};

// The challenges sent: their times for the rate budget, and the recent ids
// whose answers are matched to a path.
class QlinkChallenges {
 public:
  explicit QlinkChallenges(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  // False when nothing changed.
  bool set_enabled(bool enabled);
  bool budget() const { return times_.size() < kBudget; }
  void send(LinkTime now, std::uint8_t path, QlinkPath& p, ChallengeKind kind, QlinkActionQueue& actions);
  void note(std::uint32_t id, std::uint8_t path);
  std::optional<std::uint8_t> take(std::uint32_t id);
  void expire(LinkTime now);
  // When the spent budget frees up again.
  LinkWhen deadline() const;

 private:
  static constexpr std::size_t kBudget = 6;
  std::deque<LinkTime> times_;
  std::deque<std::pair<std::uint32_t, std::uint8_t>> recent_;
  bool enabled_ = true;
};

// The loss the peer's ledgers show on the one path that carried everything
// since the last ledger, discounting what is still in flight.
class QlinkLossMeter {
 public:
  void record_sent(LinkTime now, const QlinkSendChoice& choice, std::uint32_t packets);
  // Traffic since the last ledger no longer went over one unchanged road.
  void mix() { mixed_ = true; }
  void road_renewed(std::size_t path) {
    if (primary_ == path) mixed_ = true;
  }
  // Whether the ledger is new and, when enough went over one path, that
  // path, its loss and lossy flag updated. The ledger becomes the baseline.
  struct Reading {
    bool fresh = false;
    std::optional<std::uint8_t> judged;
  };
  Reading read(LinkTime now, const QlinkLedger& ledger, std::vector<QlinkPath>& paths);

 private:
  std::optional<QlinkLedger> baseline_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> buckets_;  // bucket number, packets
  std::optional<std::uint8_t> primary_;
  bool mixed_ = false;
};

// The session as the device reports it: its activity, validity and an
// outstanding rekey.
class QlinkSession {
 public:
  bool alive(LinkTime now) const;
  bool idle(LinkTime now) const;
  bool valid() const { return valid_; }
  LinkWhen last_activity() const { return last_activity_; }
  void data_received(LinkTime now) { last_activity_ = now; }
  void activity(LinkTime now) {
    last_activity_ = now;
    last_idle_activity_ = now;
  }
  // True when a valid session with a rekey outstanding was lost.
  bool update(bool valid, bool handshake_outstanding);
  // Tracks since when a rekey is outstanding.
  void track_rekey(LinkTime now);
  // The outstanding rekey's mark, once it waited long enough for a resend.
  LinkWhen rekey_due(LinkTime now) const;
  LinkWhen deadline() const;

 private:
  LinkWhen last_activity_, last_idle_activity_;
  bool valid_ = false, handshake_outstanding_ = false;
  LinkWhen rekey_since_;
};

// The current path's keepalive: when it is due and what it sends; a quiet
// path owes a confirmation since `needs_confirm_at_`.
class QlinkKeepalive {
 public:
  LinkWhen deadline() const { return deadline_; }
  bool pending() const { return deadline_.has_value(); }
  void reset() { deadline_.reset(); }
  void promoted() {
    deadline_.reset();
    needs_confirm_ = false;
  }
  void data_received() { needs_confirm_ = false; }
  // The current path answered: the keepalive is off and the next one a data challenge.
  void answered() {
    if (!deadline_) return;
    deadline_.reset();
    kind_ = ChallengeKind::Data;
  }
  // True when an unanswered keepalive ran out; a path without data since
  // then owes a confirmation.
  bool expire(LinkTime now, const QlinkPath* current);
  void upkeep(LinkTime now, std::uint8_t path, QlinkPath& cur, bool alive, QlinkChallenges& challenges,
              QlinkActionQueue& actions);

 private:
  LinkWhen deadline_;
  ChallengeKind kind_ = ChallengeKind::Confirm;
  bool needs_confirm_ = false;
  LinkWhen needs_confirm_at_;
};

// What a path's own moves touch: the table, the actions they queue for the
// device, and what udp learns from a path that closes.
struct QlinkRoadParts {
  QlinkPathTable& paths;
  QlinkActionQueue& actions;
  QlinkUdpPolicy& udp;
};

// What probing a candidate touches: the table, the actions queued, the
// challenges sent and whether the session is valid.
struct QlinkProbeParts {
  QlinkPathTable& paths;
  QlinkActionQueue& actions;
  QlinkChallenges& challenges;
  const QlinkSession& session;
};

// The parts the ladder's steps work on; a step that needs only some of them
// gets those.
struct QlinkParts {
  QlinkPathTable paths;
  QlinkActionQueue actions;
  QlinkUdpPolicy udp;
  QlinkChallenges challenges;
  QlinkSession session;
  QlinkKeepalive keepalive;

  QlinkRoadParts roads() { return {paths, actions, udp}; }
  QlinkProbeParts probing() { return {paths, actions, challenges, session}; }
};

}  // namespace qorv::quantum::device
