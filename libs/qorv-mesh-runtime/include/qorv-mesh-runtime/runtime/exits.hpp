// The runtime's two sides of mesh exits. ExitChoice: which own member's
// exit carries this device's traffic (a share's exit is the grant book's),
// whether the engine routes everything through the mesh, the selections
// made before the first map, and the failover record that watches the
// chosen exit. OwnExit: this device as an exit, as the sync server hears of
// it (the live reports and heartbeats).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "qorv-mesh-runtime/runtime/exit_failover.hpp"

namespace qorv::mesh {

class ExitChoice {
 public:
  const std::optional<MemberId>& active() const { return active_; }
  // False when `id` is already the active exit.
  bool set_active(const std::optional<MemberId>& id) {
    if (active_ == id) return false;
    active_ = id;
    return true;
  }

  bool default_route() const { return default_route_; }
  // Whether the engine must be told: the first time, then on every change.
  bool set_default_route(bool on) {
    if (default_route_announced_ && default_route_ == on) return false;
    default_route_announced_ = true;
    default_route_ = on;
    return true;
  }

  // A selection that came before the first map, replayed in order once it
  // arrived: an own member's exit, a share, or no mesh exit (the traffic
  // back to the VPN session), which undoes what came before it.
  struct NoExit {};
  using Held = std::variant<MemberId, GrantId, NoExit>;
  void hold(Held selection) { held_.push_back(std::move(selection)); }
  void drop_held_shares() {
    std::erase_if(held_, [](const Held& s) { return std::holds_alternative<GrantId>(s); });
  }
  std::vector<Held> take_held() { return std::exchange(held_, {}); }

  ExitFailover& failover() { return failover_; }
  const ExitFailover& failover() const { return failover_; }

 private:
  std::optional<MemberId> active_;
  bool default_route_announced_ = false;
  bool default_route_ = false;
  std::vector<Held> held_;
  ExitFailover failover_;
};

class OwnExit {
 public:
  static constexpr std::int64_t kReportGapMs = 10000;
  static constexpr std::int64_t kBeatGapMs = 5000;

  struct Report {
    bool on = false;
    bool paused = false;
    std::uint16_t users = 0;
    bool operator==(const Report&) const = default;
  };

  // The exit state: whether this device should serve and whether its
  // uplink pauses it. True when this made it paused.
  bool set_state(bool on, bool paused) {
    const bool newly_paused = paused && !paused_;
    wanted_ = on;
    paused_ = paused;
    return newly_paused;
  }
  // The user's own switch, as this device last sent it to the server.
  void set_user_off(bool off) { user_off_ = off; }
  bool paused() const { return paused_; }

  // Reports: one goes out when it differs from the last or is owed, at
  // most every 10 s.
  Report current(std::uint16_t users) const { return {wanted_ && !paused_, paused_, users}; }
  const std::optional<Report>& last() const { return last_; }
  void mark() { dirty_ = true; }
  void settle() { dirty_ = false; }
  bool dirty() const { return dirty_; }
  bool owed(const Report& r) const { return dirty_ || !last_ || !(*last_ == r); }
  bool report_waits(std::int64_t now_ms) const { return sent_at_ && now_ms - *sent_at_ < kReportGapMs; }
  void reported(const Report& r, std::int64_t now_ms) {
    last_ = r;
    sent_at_ = now_ms;
    dirty_ = false;
  }
  const std::optional<std::int64_t>& reported_at() const { return sent_at_; }

  // Heartbeats, every 5 s while the exit serves (or before its first
  // report) and the user did not switch it off.
  bool beats(bool sync_up, bool stopped) const {
    return sync_up && !stopped && !user_off_ && (!last_ || (last_->on && !last_->paused));
  }
  bool beat_due(std::int64_t now_ms) const { return !beat_at_ || now_ms - *beat_at_ >= kBeatGapMs; }
  void beat_sent(std::int64_t now_ms) { beat_at_ = now_ms; }
  const std::optional<std::int64_t>& beat_sent_at() const { return beat_at_; }

 private:
  bool user_off_ = false;
  bool wanted_ = false;
  bool paused_ = false;
  std::optional<Report> last_;
  bool dirty_ = false;
  std::optional<std::int64_t> sent_at_;
  std::optional<std::int64_t> beat_at_;
};

}  // namespace qorv::mesh
