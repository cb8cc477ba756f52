// The verified catalogue as the access core uses it: the market's hints for
// the race (which route kinds start at once, whether ECH goes first, whether
// the relay is used), which the service may switch off (EngineSwitch::route_hints), and the
// bootstrap records the resolver takes from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-client/lookups.hpp"
#include "qorv-access/core.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class CatalogueHints {
 public:
  // `keys`: those that may sign the catalogue; empty: the build's keys.
  explicit CatalogueHints(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  // Verifies and takes a catalogue; false (logged) when it is refused.
  bool take(const CatalogCommand& command);
  // The market's hints, as the route-hints switch allows them, for the race.
  void apply(Race& race) const;
  // EngineSwitch::route_hints; the hints are applied again when a catalogue is known.
  void set_route_hints(bool on, Race& race);

  // None before a catalogue was taken.
  const client::Catalog* catalog() const { return catalog_.get(); }
  ResolverHints resolver_hints(const std::vector<client::AccessEdge>& edges) const;
  // Counts the catalogues taken: each changes the resolver hints.
  std::uint64_t generation() const { return generation_; }

 private:
  std::vector<std::string> keys_;
  std::unique_ptr<client::Catalog> catalog_;
  client::DnsKeys dns_keys_;  // the bootstrap records of that catalogue
  std::string country_;       // the user's country it was taken for
  std::uint8_t market_t0_ = 0;
  bool market_ech_first_ = false;
  bool route_hints_on_ = true;
  bool use_relay_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace qorv::access
