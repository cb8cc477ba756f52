/*
 * Answers the per-network questions from one NetCaps, looked up by the text of the race memory's
 * current network. The caps get the seed, and writes reach them, only when the core runs its own
 * network. step records the winner's country and queues both persist slots whenever the caps
 * changed.
 */
#include "access_core/network_facts.hpp"

#include "qorv-core/json.hpp"
#include "qorv-access/access_core.hpp"

namespace qorv::access {

NetworkFacts::NetworkFacts(const Race& race, EffectQueue& effects, bool own_network, std::uint64_t seed)
    : race_(race),
      effects_(effects),
      own_network_(own_network),
      caps_(own_network ? std::optional<std::uint64_t>(seed) : std::nullopt) {}

void NetworkFacts::restore(const std::optional<std::string>& ech_gate, const std::optional<std::string>& countries) {
  // With neither value saved, nothing is loaded. When only one is saved, or a value does not
  // parse, that part loads as an empty Json.
  if (!ech_gate && !countries) return;
  const auto gate = core::parse_strict(ech_gate.value_or(""));
  const auto cc = core::parse_strict(countries.value_or(""));
  caps_.load_views(gate ? *gate : core::Json(), cc ? *cc : core::Json());
  // The dirty mark left by loading is dropped, so restored data is not persisted again at the next
  // step.
  caps_.take_dirty();
}

std::optional<std::string> NetworkFacts::current_country() const {
  const auto w = race_.current_winner();
  if (w && w->country) return w->country;
  return network_country();
}

std::optional<std::string> NetworkFacts::network_country() const {
  if (!race_.memory().network()) return std::nullopt;
  const auto* e = caps_.lookup(network_key_text(*race_.memory().network()));
  if (!e || !e->country) return std::nullopt;
  // Only the first two characters of the stored country are used.
  return std::string(e->country->data(), 2);
}

std::pair<std::uint32_t, std::int64_t> NetworkFacts::ech_gate() const {
  // With no current network or no entry for it, the gate is zero failures and no hold.
  if (!race_.memory().network()) return {0, 0};
  const auto* e = caps_.lookup(network_key_text(*race_.memory().network()));
  if (!e) return {0, 0};
  return {e->ech_failures, e->ech_hold_until};
}

void NetworkFacts::set_ech_gate(std::uint32_t failures, std::int64_t hold_until) {
  const auto network = race_.memory().network();
  // Ignored when the core does not run its own network or knows no network.
  if (own_network_ && network) caps_.set_ech_gate(network_key_text(*network), failures, hold_until);
}

void NetworkFacts::step() {
  if (!own_network_) return;
  const auto w = race_.current_winner();
  const auto network = race_.memory().network();
  if (w && w->country && network) caps_.set_country(network_key_text(*network), *w->country);
  // Both slots are written together, the gate slot with false and the country slot with true, only
  // when something changed.
  if (caps_.take_dirty()) {
    effects_.push_back(PersistAction{kEchGateSlot, false, core::dump_compact(caps_.ech_gate_view())});
    effects_.push_back(PersistAction{kNetCountrySlot, true, core::dump_compact(caps_.country_view())});
  }
}

}  // namespace qorv::access
