// Health verdicts: the session peer's counters, as the engine's get reply
// gives them, turned into a state, a confidence, where the fault lies and
// the sentences that explain it; the bookkeeping that tells whether a
// liveness probe was answered; and the hysteresis that decides what is
// shown. Everything here is a pure function of its inputs, so the rules can
// be driven pass by pass without an engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv-proto/reason_code.hpp"
#include "quorvane-quantum/device/status.hpp"

namespace qorv::service::session {

// The health states are the first eight reason codes, net.working to
// net.underlay_down; "bad" is net.degraded and above.
using HealthState = proto::ReasonCode;
bool health_is_bad(HealthState state);

enum class Confidence : std::uint8_t { Local = 0, Corroborated = 1, Confirmed = 2 };
enum class ProbeOutcome : std::uint8_t { Answered = 0, NoAnswer = 1 };

// Where the fault lies: 0 local network, 1 uplink, 2 first leg, 3 between
// entry and exit, 4 exit, 5 unknown.
using Locus = std::uint8_t;

struct Verdict {
  HealthState state = HealthState::NetWorking;
  Confidence confidence = Confidence::Local;
  Locus locus = 5;
  bool wants_probe = false;
  bool mtu_suspect = false;
  std::vector<std::string> reasons;  // the verdict's sentence first, notes after it
};

// The engine's MTU ladder as the get reply states it.
struct LadderReading {
  enum class Kind : std::uint8_t { Unknown, NoLimit, Limited } kind = Kind::Unknown;
  std::uint16_t mtu = 0;  // Limited
};
// "nolimit", "limited:N" (N fits 16 bits; one leading '+'), anything else
// unknown.
LadderReading read_ladder(const std::optional<std::string>& text);

// What the verdict reads of one pass.
struct HealthInputs {
  std::optional<std::uint64_t> rx_idle, tx_idle;
  std::uint32_t inits = 0;
  std::optional<std::uint32_t> peer_inits;
  bool hs_known = false;
  std::uint64_t hs_age_ms = 0;
  std::uint64_t tx = 0, tx_at_ledger = 0;
  std::optional<std::uint64_t> peer_rx, exit_rx;
  std::uint64_t tx_data_at_ledger = 0, tx_data_at_exit = 0;
  // What the far end says it sent us against what had arrived here by its
  // ledger; weigh_over_windows puts the counts over its last few ledgers
  // here.
  std::uint64_t expected = 0, received = 0;
  // Over the far end's last few ledgers too (weigh_over_windows): what we
  // had sent by each direct ledger and what it says it received of it; our
  // data sent by each exit ledger and what the exit says it received.
  std::uint64_t sent_in_window = 0, peer_rx_in_window = 0;
  std::uint64_t exit_sent_in_window = 0, exit_rx_in_window = 0;
  std::uint64_t rx_data = 0;
  std::optional<std::uint32_t> mean_rx;
  std::optional<bool> peer_egress_ok, exit_egress_ok;
  LadderReading ladder;
  bool parked = false;
  std::uint64_t rescues = 0;
  std::optional<std::uint64_t> device_mtu;
  bool underlay_up = true;
  std::optional<ProbeOutcome> probe;
};

// Something arrived from the far end within the last 5 s.
bool receiving_lately(const HealthInputs& in);

// The inputs of the session peer's status at wall-clock `now_unix`.
HealthInputs health_inputs(const quantum::device::PeerStatus& peer, std::optional<std::uint64_t> device_mtu,
                           bool underlay_up, std::optional<ProbeOutcome> probe, std::int64_t now_unix);

// The first rule that matches, with its notes.
Verdict health_verdict(const HealthInputs& in);

// Whether the last liveness probe came back, followed through the engine's
// probe counters (sent T, answered R).
struct ProbeBook {
  bool baseline_set = false;
  std::uint64_t tx_base = 0, rx_base = 0, rx_at_send = 0;
  bool outstanding = false;
  std::uint8_t waits = 0;
};
std::optional<ProbeOutcome> probe_outcome(ProbeBook& book, std::uint64_t sent, std::uint64_t answered);

// The far end's ledgers weighed over its last few rather than since the
// tunnel began, so that loss long past ages out instead of weighing on every
// later verdict. Each ledger gives two pairs counted at one instant, its
// arrival: the packets it says it sent us against those that had arrived
// here by then, and the packets we had sent by then against those it says
// it received from us. A count read at a later pass would set a pair
// askew by whatever moved meanwhile, and on a clean link the skew alone
// passes the loss rules' lines.
//
// A pass in which nothing arrived lately starts the window again at the far
// end's next ledger: what went missing during a silence is for the rules of
// a path that carries nothing, not a loss to weigh once it carries again.
class LossWindow {
 public:
  struct Counts {
    std::uint64_t expected = 0, received = 0;    // its sent to us; ours received
    std::uint64_t sent = 0, peer_received = 0;   // ours sent to it; its received from us
    bool operator==(const Counts&) const = default;
  };
  // The counts as of the far end's latest ledger, totals since the tunnel
  // began, read at this pass; gives how much each grew over the window,
  // nothing until the window holds two ledgers.
  Counts over_window(Counts at_latest_ledger, bool receiving);

 private:
  static constexpr std::size_t kLedgers = 4;
  std::vector<Counts> at_ledger_;  // oldest first
  // The last ledger before a silence: the window starts again only at a
  // newer one.
  std::optional<Counts> before_silence_;
};

// The shown verdict: a state turns bad after three bad passes in a row and
// good again after five good ones; and the loss window the verdict reads.
struct HealthTrack {
  bool bad = false;
  std::uint8_t count = 0;
  std::optional<HealthState> last_bad;
  HealthState published = HealthState::NetWorking;
  LossWindow loss;       // the far end's direct ledgers
  LossWindow exit_loss;  // the exit's ledgers
};
// Puts the counts over the windows of the direct and the exit ledgers into
// `in` (expected, received and the *_in_window counts).
void weigh_over_windows(HealthTrack& track, HealthInputs& in);
// The candidate to show after this pass's state.
HealthState hysteresis_candidate(HealthTrack& track, HealthState state);

// The phase a shown verdict moves a Connected, Degraded or Blocked session
// to: Blocked for the blocked states and the MTU blackhole, Degraded for
// degraded and exit unreachable, Connected for working and idle; none for
// net.underlay_down, which leaves the phase.
struct PhaseFromVerdict {
  enum class Kind : std::uint8_t { Connected, Degraded, Blocked } kind;
  HealthState code;
};
std::optional<PhaseFromVerdict> phase_for_verdict(HealthState candidate);

}  // namespace qorv::service::session
