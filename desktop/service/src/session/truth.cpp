#include "session/truth.hpp"

#include <algorithm>
#include <limits>

namespace qorv::service::session {

namespace {

using proto::ProofPhase;
using proto::TruthHeadline;

// The network verdicts follow net.idle in the code table.
constexpr std::uint8_t kFirstNetworkVerdict = proto::reason_code_index(ReasonCode::NetDegraded);

std::uint8_t saturated8(const std::optional<std::uint64_t>& n) {
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(n.value_or(0), std::numeric_limits<std::uint8_t>::max()));
}

// A told step means that the ladder gave up and told the user why: the
// session does not get through and waits for them. Its state byte is the
// proof's phase; a tell flag (a ladder that does not start over) offers a
// switch of location.
TruthRecord record_of_told_step(const LadderToldState& told) {
  TruthRecord r;
  r.headline = TruthHeadline::needs_you;
  if (told.state <= static_cast<std::uint8_t>(ProofPhase::failed)) r.proof.phase = static_cast<ProofPhase>(told.state);
  r.offer_switch = told.tell;
  r.told = told.n;
  return r;
}

}  // namespace

std::optional<std::uint8_t> network_verdict_index(ReasonCode code) {
  const std::uint8_t index = proto::reason_code_index(code);
  if (index < kFirstNetworkVerdict || !proto::reason_code_text(code).starts_with("net.")) return std::nullopt;
  return static_cast<std::uint8_t>(index - kFirstNetworkVerdict);
}

std::optional<ReasonCode> network_verdict_at(std::uint8_t index) {
  if (index > std::numeric_limits<std::uint8_t>::max() - kFirstNetworkVerdict) return std::nullopt;
  const auto code = proto::reason_code_from_index(static_cast<std::uint8_t>(index + kFirstNetworkVerdict));
  if (!code || !proto::reason_code_text(*code).starts_with("net.")) return std::nullopt;
  return proto::reason_code_from_text(proto::reason_code_text(*code));
}

void keep_truth(Session& session, const HealthInputs& in, std::optional<ProbeOutcome> probe, const ProbeBook& book,
                const quantum::device::PeerStatus& peer) {
  TruthRecord r;
  if (receiving_lately(in) || probe == ProbeOutcome::Answered) r.proof.phase = ProofPhase::proven;
  else if (probe == ProbeOutcome::NoAnswer) r.proof.phase = ProofPhase::failed;
  else if (book.outstanding) r.proof.phase = ProofPhase::proving;
  r.proof.answered = saturated8(peer.rx_probes);
  r.proof.sent = saturated8(peer.tx_probes);
  if (in.rx_idle)
    r.proof.evidence_age_ms =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*in.rx_idle, std::numeric_limits<std::uint32_t>::max()));
  r.proof.backup = session.roads.on_cdn || session.roads.on_transit;

  // The headline follows the verdict the user was shown, not this pass's.
  const HealthState shown = session.health.published;
  switch (shown) {
    case ReasonCode::NetWorking:
    case ReasonCode::NetIdle:
    case ReasonCode::NetDegraded: r.headline = TruthHeadline::protected_; break;
    case ReasonCode::NetUnderlayDown: r.headline = TruthHeadline::waiting_for_network; break;
    default: r.headline = TruthHeadline::needs_you; break;
  }
  // The last network verdict told stays told once the tunnel is well again.
  r.told = network_verdict_index(shown);
  if (!r.told && session.truth) r.told = session.truth->told;
  session.truth = r;
}

std::optional<proto::Truth> reported_truth(const Session& session) {
  std::optional<TruthRecord> record = session.truth;
  if (session.carrier_choice.told_step) record = record_of_told_step(*session.carrier_choice.told_step);
  if (!record) return std::nullopt;
  proto::Truth t;
  t.headline = record->headline;
  t.caption = record->caption;
  t.proof = record->proof;
  if (record->told) t.told = network_verdict_at(*record->told);
  t.offer_switch = record->offer_switch;
  return t;
}

}  // namespace qorv::service::session
