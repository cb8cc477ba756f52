// Port rotation of a session peer reached over plain UDP: the per-peer
// record, the decisions of the 250 ms timer pass and of received datagrams,
// and the port bands and dial memory those decisions choose ports from.
//
// Everything here is a pure state machine: it reads the facts the caller
// gathered (RotationInputs), changes the record and answers with a list of
// RotationAction values that the device carries out on the peer's flows, in
// order. Time comes in as nanoseconds on the boot-time clock, the random
// draws through a callable, so a test drives it on a fake clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane-quantum/device/values.hpp"
#include "quorvane-quantum/noise/clock.hpp"

namespace qorv::quantum::device {

// A source of uniformly random u32 values (the system random source in the
// device, a fixed sequence in tests).
using RotationRandom = std::function<std::uint32_t()>;

// --- Port bands, port choice and dial memory ---------------------------

// The bands used when neither the server nor the peer's configuration
// names any.
const PortSet& default_port_bands();

// What a port choice looks at. `port_in_use` is the current flow's remote
// port, when the peer has a current flow.
struct PortChoice {
  const PortSet* bands = nullptr;
  const DialMemory* memory = nullptr;
  std::uint32_t today = 0;
  std::uint16_t home_port = 0;
  std::optional<std::uint16_t> port_in_use;
};

enum class PortPickMode : std::uint8_t {
  Remembered = 0,      // the remembered port
  Random = 1,          // a random band port
  KnownPort = 2,       // a good port within 30 days, else home
  KnownOrRandom = 3,   // as KnownPort, falling back to a random port
};

bool port_avoided(const DialMemory& memory, std::uint16_t port, std::uint32_t today);
bool port_acceptable(const PortChoice& c, std::uint16_t port);
std::optional<std::uint16_t> pick_random_port(const PortChoice& c, const RotationRandom& random);
std::uint16_t pick_remembered_port(const PortChoice& c);
std::optional<std::uint16_t> pick_port(const PortChoice& c, PortPickMode mode, const RotationRandom& random);

void note_port_failed(DialMemory& memory, std::uint16_t port, std::uint16_t home_port, std::uint32_t today);
void note_port_used(DialMemory& memory, std::uint16_t port, std::uint32_t today);
bool dial_hold_active(const DialMemory& memory, std::uint32_t today);

// --- The rotation record -------------------------------------------------

enum class RotationOff : std::uint8_t { Policy, Veto, Relay, ExitNotReady, Plain, HomeOnly, Budget };

enum class RotationMode : std::uint8_t { Scheduled = 0, Rescue = 1, Home = 2 };

struct RotationValidation {
  Instant started{};
  std::uint32_t candidate_id = 0;
  std::uint32_t current_id = 0;
  std::uint16_t new_port = 0;
  std::uint16_t old_port = 0;
  RotationMode mode = RotationMode::Scheduled;
  bool current_answered = false;
  bool resent = false;
  bool extended = false;
};

struct RotationOffState {
  RotationOff reason = RotationOff::Policy;
};
struct RotationDialing {
  Instant started{};
  std::optional<std::uint16_t> port;  // chosen at the start of the dial
  std::uint8_t attempt = 1;
};
struct RotationSettled {
  std::optional<Instant> next;
};
struct RotationValidating {
  RotationValidation v;
};
struct RotationProvisional {
  Instant started{};
  RotationValidation v;
  bool old_port_answered = false;
  bool verdict = false;
};

using RotationState =
    std::variant<RotationOffState, RotationDialing, RotationSettled, RotationValidating, RotationProvisional>;

std::string_view rotation_state_name(const RotationState& state);

struct PortRotation {
  std::array<std::optional<Instant>, 2> recent;  // rotations counted against the budget
  std::optional<Instant> cooldown_until;
  std::optional<Instant> rescue_time;
  std::optional<Instant> home_retry_after;
  std::optional<Instant> budget_off_until;
  std::optional<Instant> next_override;  // taken once in place of a fresh draw
  std::optional<Instant> last_boot, last_mono;
  RotationState state = RotationSettled{};
  std::uint64_t rotations_ok = 0, rotations_failed = 0, rotations_inconclusive = 0, rotation_rescues = 0;
  std::optional<RotationOff> pending_home;  // the reason to enter once the home dial answers
  std::uint8_t pending_home_attempts = 0;
  std::uint16_t home_port = 0;
  bool rescue = false;
  bool home_dial_started = false;
  std::uint8_t rung = 0;  // reported as dial_rung
};

// A new record for a peer whose endpoint port is `home_port`. Records made
// when the peer gets its endpoint start with the rescue flag, so the first
// handshake initiation dials.
PortRotation make_rotation(std::uint16_t home_port, bool rescue);

// A settled state kept across a peer replacement, 16 bytes: [0] 1, [1] bit 0
// set when a next rotation time follows, [2..3] the home port, [4] the rung,
// [5..7] zero, [8..15] the next rotation time (boot-clock nanoseconds); all
// big-endian. None when the record is not settled.
std::optional<std::array<std::uint8_t, 16>> save_settled(const PortRotation& r);
// Takes a saved state into a new record of the same home port: its next
// rotation time is used once in place of a fresh draw, and the rung is kept.
// False (nothing changed) for another home port or a state that is not one.
bool restore_settled(PortRotation& r, const std::array<std::uint8_t, 16>& saved);

// Whether the rotation has work of its own under way; the MTU ladder waits
// while it does.
bool rotation_busy(const PortRotation& r);

// --- Actions ----------------------------------------------------------------

enum class RotationActionKind : std::uint16_t {
  OpenCandidate = 0,   // open a candidate flow to port; probe current (a) and candidate (b)
  ProbeAgain = 1,      // probe the candidate (b); the current too (a) when also_current is set
  DropCandidate = 2,
  Promote = 3,
  Demote = 4,
  PortFailed = 5,
  PortWorked = 6,
  Rung = 7,            // open a flow to port, make it current, send an initiation through it
  DialHome = 8,
  DropHomeDial = 9,
  BackHome = 10,
  ProbeCurrent = 11,   // a probe with id a on the current flow, after a dial ended
};

struct RotationAction {
  RotationActionKind kind = RotationActionKind::OpenCandidate;
  std::uint16_t port = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  bool also_current = false;
  bool operator==(const RotationAction&) const = default;
};

// --- Inputs of a step --------------------------------------------------------

struct RotationInputs {
  Instant now{};       // boot-time clock
  Instant mono_now{};  // monotonic clock, to see a suspend
  std::optional<std::uint64_t> interval_ms;  // the device's rotation interval
  // The peer's current flow, when it has one.
  bool has_current_flow = false;
  std::uint16_t port_in_use = 0;
  std::optional<Instant> current_answer_age;  // none: never answered
  // Age of the outstanding handshake initiation; none when none is outstanding.
  std::optional<Instant> initiation_age;
  std::optional<Instant> receive_age;     // none: nothing received yet
  std::optional<Instant> data_sent_age;   // last data sent while unanswered
  std::optional<Instant> rtt;
  std::uint32_t initiations_since_handshake = 0;
  bool allowed = false;       // rotation_ladder on and the peer's interval not "off"
  bool vetoed = false;        // the peer's own interval is "off"
  bool relay_in_use = false;  // relay path, or a multipath link current on a non-udp road
  bool session_valid = false;
  bool peer_signals = false;       // the peer sent the rotation capability
  bool inner_frames_both = false;  // inner frames on both sides
  bool obfuscation_required = false;
  PortChoice ports;  // bands, memory, today, home port and port in use
  bool hold_active = false;  // the dial memory's hold
  // Remote ports of the peer's flows that have answered (a dial's verdict
  // on the port it chose first).
  std::vector<std::uint16_t> answered_ports;
};

// The rotation part of a timer pass.
std::vector<RotationAction> rotation_step(PortRotation& r, const RotationInputs& in, const RotationRandom& random);

// Which of the peer's flows a datagram came in on.
enum class FlowSlot : std::uint8_t { None, Current, Candidate, Retiring };

// A datagram (and the probe answer id it carried, if any) on one of the
// peer's flows. `retiring_port` is the remote port of a retiring flow.
std::vector<RotationAction> rotation_on_flow_datagram(PortRotation& r, const RotationInputs& in, FlowSlot slot,
                                                      std::uint16_t retiring_port,
                                                      std::optional<std::uint32_t> answer_id,
                                                      const RotationRandom& random);

// A handshake response that came through the current or the candidate flow.
std::vector<RotationAction> rotation_on_handshake_response(PortRotation& r, const RotationInputs& in,
                                                           bool via_candidate, const RotationRandom& random);

// The next handshake initiation starts a dial: true when the rescue flag is
// set, rotation is allowed and the peer has no current flow.
bool rotation_dial_due(const PortRotation& r, const RotationInputs& in);

// Starts a dial: chooses the port and rung, enters dialing. The caller opens
// the flow and, when that fails, calls rotation_dial_failed.
struct DialChoice {
  std::uint16_t port = 0;
  std::uint8_t rung = 1;
};
DialChoice rotation_start_dial(PortRotation& r, const RotationInputs& in, const RotationRandom& random);
void rotation_dial_failed(PortRotation& r);

// Drops the flows' claims on the record (all flows of the peer dropped).
void rotation_flows_dropped(PortRotation& r);

// A failed flow open for action 0 or 8: counts as a failed dial.
void rotation_open_failed(PortRotation& r, const RotationInputs& in, const RotationRandom& random);

// The two capability bits 0x04 and 0x08 that our handshakes carry.
struct RotationFlagInputs {
  bool allowed = false;   // rotation allowed and the peer has an endpoint
  bool ready = false;     // the device's rotation_ready
  bool has_flows = false;
  std::optional<std::uint16_t> port_in_use;  // candidate during a home dial, else current
  std::uint16_t endpoint_port = 0;
};
std::uint8_t rotation_flags(const PortRotation* r, const RotationFlagInputs& in);

}  // namespace qorv::quantum::device
