// The multipath link of a peer: up to eight paths to one server, each over
// one road (plain UDP, a stream road the road layer keeps, ...), at most one
// of them current. The link is a pure state machine: it does no I/O and
// reads no clock. The device feeds it the link time, what arrived on which
// path, road confirmations and failures and what it sent; the link answers
// with path choices for sending and a first-in first-out queue of actions
// that the device carries out (qlink_device.hpp).
//
// Times are durations since the link's epoch (the monotonic reading taken at
// attach); an absent time is an empty optional, distinct from time zero.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "quorvane-quantum/device/qlink_parts.hpp"
#include "quorvane-quantum/device/qlink_types.hpp"

namespace qorv::quantum::device {

class Qlink {
 public:
  static constexpr std::size_t kMaxPaths = 8;

  // Paths start idle in road order; the standby search starts at time 0.
  Qlink(const std::vector<QlinkRoadSpec>& roads, const QlinkOptions& options);

  // Every operation except tick ends by running the tick at the same time.
  void tick(LinkTime now);
  void on_receive(LinkTime now, std::size_t path, QlinkReceive kind, LinkWhen rtt_sample = std::nullopt);
  void on_path_confirm(LinkTime now, std::size_t path);
  void record_path_event(LinkTime now, std::size_t path);
  // The road of a path came back up (the road layer renewed its leg).
  void road_up(LinkTime now, std::size_t path);
  void on_session_activity(LinkTime now);
  void update_link_flags(bool session_valid, bool handshake_outstanding);
  void set_challenges_enabled(LinkTime now, bool enabled);
  // Class 3 is a data batch; 0 to 2 single messages (0: an initiation).
  QlinkSendChoice choose_send_paths(LinkTime now, std::uint8_t send_class, bool counts_as_activity = false);
  // The same choice without its effects (for reading where data goes).
  QlinkSendChoice peek_send_paths(LinkTime now) const;
  void record_sent(LinkTime now, const QlinkSendChoice& choice, std::uint32_t packets);
  void on_ledger(LinkTime now, const QlinkLedger& ledger);
  void restart(LinkTime now, const QlinkRestart& options);
  // The host's network went down: nothing can answer on any path, so the
  // link holds still (no time-outs, failures, policed verdicts, exhaustion
  // or new opens, and no deadlines) instead of judging its roads by the
  // outage. A restart meanwhile waits too. `link_up` ends the hold and
  // starts the link over, its udp policed hold and window kept.
  void link_down(LinkTime now);
  void link_up(LinkTime now);
  bool down() const { return down_; }

  // A challenge id sent on a path (the executor draws it); its answer is
  // looked up here, the entry removed.
  void note_challenge(std::uint32_t id, std::uint8_t path) { challenges_.note(id, path); }
  std::optional<std::uint8_t> take_challenge(std::uint32_t id) { return challenges_.take(id); }

  // The earliest time at which the tick has work to do.
  LinkWhen next_deadline(LinkTime now) const;

  std::optional<QlinkAction> next_action() { return actions_.next(); }

  QlinkSnapshot snapshot(LinkTime now) const;
  std::optional<std::uint8_t> path_of_id(std::uint64_t id) const;

  const std::vector<QlinkPath>& paths() const { return paths_; }
  std::vector<QlinkPath>& paths() { return paths_; }
  std::optional<std::uint8_t> current() const { return current_; }
  bool exhausted() const { return exhaustion_.on; }
  bool session_valid() const { return session_.valid(); }
  bool udp_policed(LinkTime now) const { return udp_.policed(now); }
  QlinkCounters& counters() { return counters_; }
  std::uint64_t draw64();  // the link's SplitMix64 stream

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
  struct Search {
    std::vector<std::uint8_t> paths;
    LinkTime started{}, last_opened{};
    LinkWhen budget_started;
    bool after_promotion = false;
    std::optional<std::pair<std::uint8_t, LinkTime>> watch;  // first-answer watch of a tried path
    std::optional<std::pair<std::uint8_t, LinkTime>> duplicate;  // path, until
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
  // Work the next tick owes.
  struct Pending {
    bool repair = false, standby_restart = false, repair_on_session_loss = false;
  };

  // The link's random stream (SplitMix64), seeded at attach.
  struct SplitMix64 {
    std::uint64_t state = 0;
    std::uint64_t next();
    double unit();  // in [0, 1)
  };

  LinkTime upgrade_interval();

  bool better(const QlinkPath& a, const QlinkPath& b) const;
  bool eligible(LinkTime now, std::size_t i, Mode mode, RoadKind bound) const;
  std::optional<std::uint8_t> find_candidate(LinkTime now, Mode mode, RoadKind bound = RoadKind::None) const;

  void challenge(LinkTime now, std::uint8_t path, ChallengeKind kind);

  void open_path(LinkTime now, std::uint8_t path);
  void close_path(LinkTime now, std::uint8_t path);
  void fail_path(LinkTime now, std::uint8_t path);
  void forget_path(std::uint8_t path);
  void demote(LinkTime now, std::uint8_t path);
  void promote(LinkTime now, std::uint8_t path);

  void start_search(LinkTime now);
  bool given_up(LinkTime now, const QlinkPath& p) const;
  std::optional<std::uint8_t> best_search_path() const;
  bool waiting_on(LinkTime now, const QlinkPath& p) const;
  void choose_duplicate(LinkTime now);
  bool open_next(LinkTime now, bool force);
  void search_upkeep(LinkTime now);

  bool pick_candidate(LinkTime now);
  void switch_confirmed(LinkTime now);
  void enter_validating(LinkTime now);
  void abort_switch(LinkTime now);
  void switch_upkeep(LinkTime now);

  void start_repair(LinkTime now, bool force);
  void end_repair() { repair_.reset(); }
  void repair_upkeep(LinkTime now);
  bool revert_applies(LinkTime now) const;
  void do_revert(LinkTime now);

  void exhaust(LinkTime now, ExhaustReason reason);
  void current_failed(LinkTime now);
  void upgrade_upkeep(LinkTime now);
  void search_receive(LinkTime now, std::uint8_t path, QlinkReceive kind);

  std::vector<QlinkPath> paths_;
  QlinkActionQueue actions_;
  std::optional<Search> search_;
  std::optional<Switch> switch_;
  std::optional<Repair> repair_;
  std::optional<Revert> revert_;
  QlinkLossMeter loss_;

  LinkTime next_upgrade_{};
  LinkWhen last_tick_;
  std::optional<std::uint8_t> current_;
  bool had_current_ = false;
  bool down_ = false;
  QlinkChallenges challenges_;
  QlinkUdpPolicy udp_;
  QlinkKeepalive keepalive_;
  QlinkSession session_;
  Exhaustion exhaustion_;
  Pending pending_;
  SplitMix64 rng_;
  QlinkCounters counters_;
};

}  // namespace qorv::quantum::device
