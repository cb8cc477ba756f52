// Keeping a connected session alive past its connect answer's expiry: a
// renewal that extends the same session key with a sibling voucher, a
// check of the voucher supply, a re-chain that moves the running device to
// a fresh answer (new key, maybe new servers), and the notice and
// reconnect when none of that worked in time.
//
// Renewal and re-chain ask the backend, so they run with the connects a
// pass leaves due, in a lock scope of their own, and wait on the backend
// with the Runner lock let go (ConnectWait) as a connect does.
#pragma once

#include <cstdint>
#include <string>

#include "qorv-core/random.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// Renewal, ticket check, re-chain and expiry, in that order; only in the
// connected family with a live session.
void session_upkeep(Session& session, LinuxHost& host, std::int64_t now);

// The back-off after a failed re-chain, and the notice the user gets at
// most once per answer: at once for a quota, data-cap or no-voucher code,
// otherwise only when the next try would come after `expiry`.
void rechain_failed(Session& session, const LinuxHost& host, std::int64_t now, std::int64_t expiry, ReasonCode code,
                    core::Random& random = core::Random::system());

// "udp", then "cdn" when the exit offers a carrier, then "transit" when the
// entry forwards, joined by "+".
std::string roads_text(const client::ConnectResponse& answer);

}  // namespace qorv::service::session
