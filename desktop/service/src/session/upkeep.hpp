// Session upkeep: the one-second session pass and what it runs (the wait
// for the first handshake, the health verdict and the liveness probe), the
// retry step and its schedule, the link change, and the road rotation
// notice.
//
// The pass runs under the Runner lock and waits on no network: what it
// finds due for a retry is tried by the timing thread right after it, in a
// lock scope of its own (session_timing_loop).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qorv-core/random.hpp"
#include "session/push_channel.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// The session pass of the full pass.
void session_pass(Session& session, LinuxHost& host);

// What the session does about each kind of push frame: a budget notice, a
// quota revocation (no more retries, the engine's peers cleared, Revoked
// unless already resting in Revoked or Failed), or a reconnect in place.
PushActions session_push_actions(Session& session, LinuxHost& host);

// The pass's first step: every frame the push channel received, acted on.
void take_push_frames(Session& session, LinuxHost& host);

// The wait for the first handshake after the engine was configured (by a
// connect or a link change): a handshake seen makes the session Connected;
// while the local network is down the wait starts again, for up to two
// minutes; no handshake within 15 s ends the session (net.blocked_at_handshake
// when the backend said the peer was installed, else cp.install_not_acked),
// except that a chain through a transit hop first reconnects without it.
// The first liveness probe of each wait starts the handshake. False when
// the pass ends here.
bool watch_handshake(Session& session, LinuxHost& host);

// The health verdict of a connected-family pass, with the liveness probe
// and the MTU record.
void read_health(Session& session, LinuxHost& host);

// Makes the engine roam (fresh sockets, fresh initiations); none on success
// or without a device, ne.quantum_start when the engine could not.
std::optional<ReasonCode> link_change(LinuxHost& host);

// Retry delay for attempt n: 1 to min(10 × 2^n, 120) seconds.
std::int64_t retry_delay(std::uint32_t attempt, core::Random& random = core::Random::system());
// The early check of a retry that waits for its time: after a failure
// while name resolution was blocked, `dns_clear` (the DNS probe) is asked
// every 2 s in the first minute from the first failure and every 30 s
// after; true when it says resolution works again.
bool early_retry_clear(RetryState& retry, std::int64_t now, const std::function<bool()>& dns_clear);
// Whether the retry step has work: a retry target is kept, the phase rests,
// and the try is due (or the early check may bring it forward).
bool retry_due(const Session& session, std::int64_t now);
// The codes that end the retries of a resumed target (cp.no_candidate only
// for a location the catalogue does not know; a drained one may come back).
bool is_give_up_code(ReasonCode code, bool unknown_location);
// The codes that end the retries of any other target.
bool is_final_code(ReasonCode code);
// Ends the retries of a resumed target for good.
void give_up_retries(Session& session, LinuxHost& host, ReasonCode code);
// Stops the session and keeps `location` as the retry target, due at `at`.
void schedule_retry(Session& session, LinuxHost& host, const std::string& location, HopChoice hops, std::int64_t at,
                    std::uint8_t origin);
// Reconnects a live session to its own location at `now`.
void reconnect_in_place(Session& session, LinuxHost& host, std::int64_t now);

// The notice a carrier ladder's Tell(n) step sends: the reason code whose
// value is n + 2; none when no code has that value.
std::optional<ReasonCode> tell_notice(std::uint8_t n);
// Sends it and drops the retry target; an unknown n is logged and ignored.
void apply_tell(Session& session, LinuxHost& host, std::uint8_t n);

// Tells the user, at most once in seven days, that a blocked session would
// need the CDN road whose allowance is used up.
void road_rotation_notice(Session& session, const LinuxHost& host, ReasonCode code, std::int64_t now);

}  // namespace qorv::service::session
