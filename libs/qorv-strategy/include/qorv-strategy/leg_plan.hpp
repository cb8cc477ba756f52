// The leg plan of a carrier shim: at each step it reads one view per row of
// the shim's leg table and its own state, and answers the actions the shim
// carries out in order: which leg is active, when the active leg is suspect
// (probe it), unhealthy (hold sending and dial a standby) or gone (switch to
// the standby or dial again), how fast to dial while no leg is up (at most
// three in flight, 1 s apart; after 30 s a jittered back-off of 2, 4, 8, 16,
// then 30 s), and when to give up. It performs no I/O and reads no clock:
// every time is the shim's u32 millisecond clock, passed in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qorv::strategy {

enum class SlotClass : std::uint8_t { dialing = 0, live = 1, dead = 2 };

// One leg table row as the plan sees it.
struct SlotView {
  std::optional<std::uint32_t> live_since;  // live rows: when the leg connected
  std::optional<std::uint32_t> last_rx;     // live rows: last receive
  std::optional<std::uint32_t> unanswered;  // live rows: first datagram over 32 bytes sent since that
  std::optional<std::uint32_t> remembered;  // live rows: index of the remote in the remembered addresses
  std::uint32_t id = 0;
  std::uint32_t started = 0;  // the dial's start
  SlotClass cls = SlotClass::dialing;
};

enum class LegActionKind : std::uint32_t {
  dial = 0,             // extra: the new slot id
  dial_remembered = 1,  // arg: remembered index, extra: the new slot id
  promote = 2,          // arg: slot (sending goes to it, and resumes if held)
  close = 3,            // arg: slot, extra: 1 abortive, 0 plain
  connected = 4,        // arg: slot
  hold = 5,             // hold sending on the active leg
  probe = 6,            // arg: slot (send a ping)
};

struct LegAction {
  LegActionKind kind = LegActionKind::dial;
  std::uint32_t arg = 0;
  std::uint32_t extra = 0;

  bool operator==(const LegAction&) const = default;
};

enum class PlanEvent : std::uint8_t { tick = 0, path_change = 1, redial = 2, stop = 3, demand = 4 };

class LegPlan {
 public:
  explicit LegPlan(std::optional<std::uint32_t> max_idle_ms) : max_idle_(max_idle_ms) {}

  std::vector<LegAction> step(PlanEvent event, std::uint32_t now, std::span<const SlotView> views);

  std::optional<std::uint32_t> active() const { return active_; }
  std::optional<std::uint32_t> standby() const { return standby_; }
  bool wanted() const { return wanted_; }
  bool failed() const { return failed_; }
  bool unhealthy() const { return unhealthy_; }
  bool dialing() const { return dialing_; }
  bool watch_active() const { return watch_active_; }
  std::uint32_t leg_timeout() const { return leg_timeout_; }
  std::optional<std::uint32_t> active_rx() const { return active_rx_; }
  // When the active leg's health must be looked at again.
  std::optional<std::uint32_t> check() const { return check_; }

 private:
  struct Pending {
    std::uint32_t id;
    std::uint32_t at;
  };
  using Actions = std::vector<LegAction>;

  void health(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void replace_active(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void standby_check(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void standby_dial(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void rules(std::uint32_t now, std::span<const SlotView> views, std::vector<std::uint32_t>& busy, Actions& out);
  void dial(std::uint32_t now, bool backoff, Actions& out);
  void start_trying(std::uint32_t now);

  std::optional<std::uint32_t> max_idle_;
  std::optional<std::uint32_t> active_;
  std::optional<std::uint32_t> standby_;
  std::optional<std::uint32_t> unhealthy_since_;
  std::optional<std::uint32_t> last_standby_dial_;
  std::optional<std::uint32_t> suspect_since_;
  std::vector<Pending> pending_tx_;  // at most 4
  std::optional<std::uint32_t> trying_since_;
  std::optional<std::uint32_t> last_dial_;
  std::optional<std::uint32_t> active_rx_;
  std::optional<std::uint32_t> check_;
  std::uint32_t next_id_ = 0;
  std::array<std::uint32_t, 16> rtt_{};
  std::uint32_t rtt_next_ = 0;
  std::uint32_t rtt_count_ = 0;
  std::uint32_t leg_timeout_ = 0;
  std::uint32_t backoff_count_ = 0;
  std::uint32_t dial_count_ = 0;
  std::uint32_t dead_count_ = 0;
  bool unhealthy_ = false;
  bool wanted_ = false;
  bool failed_ = false;
  bool dialing_ = false;
  bool watch_active_ = false;
};

}  // namespace qorv::strategy
