// The plain account of the connection that the status reports: whether
// traffic is known to get through, with its proof, and the network verdict
// the user was last told. The session pass keeps it from each reading of
// the engine; the carrier ladder's told step stands in for it while one is
// kept.
#pragma once

#include <cstdint>
#include <optional>

#include "qorv-proto/status.hpp"
#include "quorvane-quantum/device/status.hpp"
#include "session/health.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// A network verdict's place among them, net.degraded being 0; none for a
// code that is no network verdict (net.working, net.idle among them).
std::optional<std::uint8_t> network_verdict_index(ReasonCode code);
// The network verdict at that place; none past the last.
std::optional<ReasonCode> network_verdict_at(std::uint8_t index);

// The record after this pass: `in` and `probe` as the verdict read them,
// `book` the liveness probes' bookkeeping, `peer` the session peer's status.
void keep_truth(Session& session, const HealthInputs& in, std::optional<ProbeOutcome> probe, const ProbeBook& book,
                const quantum::device::PeerStatus& peer);

// The record the status reports, in the status's form: the carrier
// ladder's told step while one is kept, else the session pass's record;
// none when neither is kept.
std::optional<proto::Truth> reported_truth(const Session& session);

}  // namespace qorv::service::session
