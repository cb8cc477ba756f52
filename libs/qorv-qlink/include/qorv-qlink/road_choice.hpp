// Which roads a session attaches to its exit hop: the roads it offers from
// the connect answer, and the roads that stay once the
// catalogue's hold rules and the network's remembered UDP family have had
// their say.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv-qlink/road.hpp"

namespace qorv::qlink {

struct HopRoadsInput {
  std::array<std::uint8_t, 32> pubkey{};       // the exit hop's key
  std::string udp_endpoint;                    // the configuration's "endpoint=" value
  std::optional<std::string> carrier_url;      // the exit hop's carrier
  std::optional<std::string> relay_endpoint;   // the configuration's "relay_endpoint=" value
  std::optional<std::string> forwarding_entry; // the entry hop's endpoint, when that hop forwards
  std::int64_t expires_at = 0;                 // the answer's, Unix seconds
};

// The roads the session offers its exit hop, in order: the udp road
// always; then the carrier's cdn road, or, for a hop without a carrier, a
// transit road through the relay endpoint, else through a forwarding entry
// hop that is not the udp road's own address. A transit road lasts until
// the answer expires (before 1970 reads as 0). A none stands for a road
// the hop reader refuses (an unusable udp address).
std::vector<std::optional<Road>> offered_roads(const HopRoadsInput& in);

struct RoadChoice {
  std::vector<Road> roads;
  std::uint16_t held = 0;  // roads dropped by hold rules (saturating)
};

// Drops the roads whose kind a hold rule names for this client (platform
// "desktop", `version_code`; udp roads are never held), and, when the udp
// roads mix IPv4 and IPv6, puts one family first within the places the udp
// roads hold: IPv4 while `ipv4_first` (the network's family mark is in
// force), else IPv6. Other roads keep their places.
RoadChoice choose_roads(const std::vector<Road>& roads, const std::vector<std::string>& hold_rules,
                        std::uint32_t version_code, bool ipv4_first);

// True when some road is not a udp road: only then is there more to attach
// than the plain endpoint already gives.
bool beyond_udp(const std::vector<Road>& roads);

}  // namespace qorv::qlink
