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

// The round trips the legs showed (a leg that answered after a datagram it
// had left unanswered) and the leg timeout they give: twice the smallest of
// the last sixteen, within 350 ms and 3 s; 350 ms before the first.
class RoundTrips {
 public:
  // Takes the samples of the legs that answered since the datagrams seen
  // unanswered at the last step (for the active leg, from the probe when
  // one went out since), then notes this step's unanswered datagrams.
  void sample(std::span<const SlotView> views, std::optional<std::uint32_t> active,
              std::optional<std::uint32_t> suspect_since);
  std::uint32_t leg_timeout() const { return leg_timeout_; }

 private:
  struct Pending {
    std::uint32_t id;
    std::uint32_t at;
  };
  std::vector<Pending> pending_;  // at most 4
  std::array<std::uint32_t, 16> samples_{};
  std::uint32_t next_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t leg_timeout_ = 0;
};

class LegPlan {
 public:
  explicit LegPlan(std::optional<std::uint32_t> max_idle_ms) : max_idle_(max_idle_ms) {}

  std::vector<LegAction> step(PlanEvent event, std::uint32_t now, std::span<const SlotView> views);

  std::optional<std::uint32_t> active() const { return active_; }
  std::optional<std::uint32_t> standby() const { return standby_; }
  bool wanted() const { return wanted_; }
  bool failed() const { return pace_.failed; }
  bool unhealthy() const { return watch_.unhealthy; }
  bool dialing() const { return shown_.dialing; }
  bool watch_active() const { return shown_.watch_active; }
  std::uint32_t leg_timeout() const { return round_trips_.leg_timeout(); }
  std::optional<std::uint32_t> active_rx() const { return shown_.active_rx; }
  // When the active leg's health must be looked at again.
  std::optional<std::uint32_t> check() const { return shown_.check; }

 private:
  using Actions = std::vector<LegAction>;

  // The active leg's health: suspect once a probe went out for a datagram
  // left unanswered, unhealthy (sending held) once the probe went
  // unanswered too.
  struct ActiveWatch {
    bool unhealthy = false;
    std::optional<std::uint32_t> unhealthy_since;
    std::optional<std::uint32_t> suspect_since;
    std::optional<std::uint32_t> last_standby_dial;
    // A new or replaced active leg starts with nothing held against it.
    void calm() {
      unhealthy = false;
      unhealthy_since.reset();
      suspect_since.reset();
    }
  };

  // The dials while no leg is up and when the plan gives up on them.
  struct DialPace {
    std::optional<std::uint32_t> trying_since;
    std::optional<std::uint32_t> last_dial;
    std::uint32_t next_id = 0;
    std::uint32_t backoff_count = 0;
    std::uint32_t dial_count = 0;
    std::uint32_t dead_count = 0;
    bool failed = false;
    void start_trying(std::uint32_t now) {
      trying_since = now;
      last_dial.reset();
      backoff_count = 0;
    }
    // A dial of a new slot, now.
    LegAction dial(std::uint32_t now, bool backoff);
    // The next dial when one is due, given the dials in flight and the
    // dead ones counted; gives up past the trying phase.
    void next(std::uint32_t now, std::uint32_t in_flight, Actions& out);
  };

  // What the plan shows its shim after a step.
  struct Shown {
    bool dialing = false;
    bool watch_active = false;
    std::optional<std::uint32_t> active_rx;
    std::optional<std::uint32_t> check;
  };

  Actions stop(std::span<const SlotView> views);
  void on_event(PlanEvent event, std::uint32_t now, std::span<const SlotView> views, std::vector<std::uint32_t>& busy,
                Actions& out);
  void show(std::span<const SlotView> views, const Actions& out);
  void health(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void replace_active(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void standby_check(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void standby_dial(std::uint32_t now, std::span<const SlotView> views, Actions& out);
  void rules(std::uint32_t now, std::span<const SlotView> views, std::vector<std::uint32_t>& busy, Actions& out);
  void take_live(const SlotView& live, std::span<const SlotView> views, const std::vector<std::uint32_t>& busy,
                 const std::vector<std::uint32_t>& closed, Actions& out);

  std::optional<std::uint32_t> max_idle_;
  std::optional<std::uint32_t> active_;
  std::optional<std::uint32_t> standby_;
  bool wanted_ = false;
  RoundTrips round_trips_;
  ActiveWatch watch_;
  DialPace pace_;
  Shown shown_;
};

}  // namespace qorv::strategy
