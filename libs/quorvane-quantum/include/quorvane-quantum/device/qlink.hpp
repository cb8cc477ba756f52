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
#include <optional>
#include <vector>

#include "quorvane-quantum/device/qlink_ladder.hpp"
#include "quorvane-quantum/device/qlink_parts.hpp"
#include "quorvane-quantum/device/qlink_types.hpp"

namespace qorv::quantum::device {

// The link coordinates its parts: each operation updates the paths and the
// parts it concerns, then hands the ladder its step.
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
  void note_challenge(std::uint32_t id, std::uint8_t path) { parts_.challenges.note(id, path); }
  std::optional<std::uint8_t> take_challenge(std::uint32_t id) { return parts_.challenges.take(id); }

  // The earliest time at which the tick has work to do.
  LinkWhen next_deadline(LinkTime now) const;

  std::optional<QlinkAction> next_action() { return parts_.actions.next(); }

  QlinkSnapshot snapshot(LinkTime now) const;
  std::optional<std::uint8_t> path_of_id(std::uint64_t id) const { return parts_.paths.path_of_id(id); }

  const std::vector<QlinkPath>& paths() const { return parts_.paths.all(); }
  std::vector<QlinkPath>& paths() { return parts_.paths.all(); }
  std::optional<std::uint8_t> current() const { return parts_.paths.current(); }
  bool exhausted() const { return ladder_.exhausted(); }
  bool udp_policed(LinkTime now) const { return parts_.udp.policed(now); }
  QlinkCounters& counters() { return counters_; }

 private:
  QlinkParts parts_;
  QlinkLadder ladder_;
  QlinkLossMeter loss_;
  QlinkCounters counters_;
  LinkWhen last_tick_;
  bool down_ = false;
};

}  // namespace qorv::quantum::device
