// The carrier ladder: when a session cannot get through (its first
// handshake never came, or no carrier road carried it for two minutes), the
// carrier strategy picks the next step from this network's carrier memory
// and the session's ladder record, and the session carries it out: retry
// the location with a carrier required or through a transit hop, go back
// home, switch location, or tell the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "qorv-core/random.hpp"
#include "qorv-qlink/driver.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// Why the ladder runs: a connect failed, or no road carried for two minutes.
enum class LadderReason : std::uint8_t { ConnectFailed = 2, NoRoad = 3 };

// What the carrier road driver says of the session's roads: no road
// carries now, the stopwatch must hold, a current road carries.
using RoadState = qlink::RoadDriverStatus;

// What the session knows when it starts a ladder record, and what the
// record's settings follow from.
struct LadderGrounds {
  bool smart = false;               // the user asked for the smart choice
  bool carrier_remembered = false;  // this network's carrier memory holds, or its window runs
  bool carrier_refused = false;     // the backend refused the carrier for its allowance
  bool transit_open = false;        // one hop ran, by the service's choice, where the market has transit
  std::optional<accounts::CarrierAllowance> allowance;  // the host's carrier allowance
};

// How many steps one record may take: 2 × this + 1.
inline constexpr std::uint8_t kLadderBudget = 1;

// A record that carries nothing over: no counters, the carrier allowed
// unless the grounds' allowance at `now` is used up ("exhausted" or
// "none"), and the caller's smart flag. Its settings steer the strategy: a
// carrier is tried only while allowed and not refused, before the transit
// road on a network whose memory says a carrier carries there and after it
// elsewhere; the transit road only while it is open.
CarrierLadderRecord fresh_ladder_record(const LadderGrounds& grounds, std::int64_t now_unix);

// A record with `from`'s settings and every counter at zero.
CarrierLadderRecord restarted_ladder_record(const CarrierLadderRecord& from);

// Advances the no-road stopwatch and returns its total: counting starts it
// at zero, pause holds it, not counting clears it.
std::optional<std::chrono::nanoseconds> no_road_stopwatch(LiveSession& live, bool paused, bool counting,
                                                          core::MonoTime now);

// Runs the ladder once with `record` (kept as the carried record) and
// carries out its steps.
void run_ladder(Session& session, LinuxHost& host, CarrierLadderRecord record, LadderReason reason,
                std::int64_t now_unix, core::Random& random = core::Random::system());

// The step that retries the session's location at once with a ready
// carrier required, spending none of the vouchers already shown there.
// With `follow_alt` the live answer's alternative carrier (else the one
// followed before) is kept for the next connect; without it none is.
void retry_requiring_carrier(Session& session, LinuxHost& host, bool follow_alt, std::int64_t now_unix);

// A retry that required a carrier found no location offering one: the
// ladder picks another location, the transit road, or tells the user. The
// step it takes becomes the retry target (due at once) or drops it; false
// when none of those steps came up. The record goes on to the next try as
// the strategy left it, so a ladder that has run through its steps tells
// the user rather than starting over.
bool ladder_after_no_candidate(Session& session, LinuxHost& host, CarrierLadderRecord record,
                               const std::string& location, HopChoice hops, std::int64_t now_unix);

// The pass's ladder step for a connected session; `road` is none while no
// carrier roads run.
void ladder_trigger(Session& session, LinuxHost& host, std::optional<RoadState> road);

// The road state of the host's carrier roads, as their driver last read
// it; none while none run.
std::optional<RoadState> carrier_road_state(const LinuxHost& host);

}  // namespace qorv::service::session
