// What the host engine remembers per network (NetCaps): the ECH gate its
// connections keep (kEchGateSlot) and the country each network's winner reported
// (kNetCountrySlot); and the country the core goes by on the current network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "access_core/common.hpp"
#include "qorv-access/net_caps.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class NetworkFacts {
 public:
  NetworkFacts(const Race& race, EffectQueue& effects, bool own_network, std::uint64_t seed);

  // The saved ECH gate and countries (either may be missing).
  void restore(const std::optional<std::string>& ech_gate, const std::optional<std::string>& countries);
  // The winner's country, else the one last seen on this network.
  std::optional<std::string> current_country() const;
  std::optional<std::string> network_country() const;
  std::pair<std::uint32_t, std::int64_t> ech_gate() const;
  void set_ech_gate(std::uint32_t failures, std::int64_t hold_until);
  // Remembers the winner's country for the network; persists what changed.
  void step();

 private:
  const Race& race_;
  EffectQueue& effects_;
  bool own_network_;
  NetCaps caps_;
};

}  // namespace qorv::access
