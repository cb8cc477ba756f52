/*
 * Builds the roads a hop offers from configured endpoints and chooses which of a hop's roads to
 * use. Roads whose kind's hold feature a rule names for this desktop version are dropped and
 * counted. When both IPv4 and IPv6 UDP roads remain, those UDP roads are reordered by family.
 */
#include "qorv-qlink/road_choice.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace qorv::qlink {
namespace {

// The feature name a hold rule uses for a road kind; udp has none.
std::optional<std::string_view> hold_feature(const Road& road) {
  switch (road_kind(road)) {
    case 1: return "qlinktcp";
    case 2: return "qlinkcdn";
    case 3: return "qlinkmeet";
    case 4: return "qlinktransit";
    default: return std::nullopt;
  }
}

}  // namespace

std::vector<std::optional<Road>> offered_roads(const HopRoadsInput& in) {
  const auto parse = [](const std::string& text) { return core::SocketAddress::parse(text, core::SocketText::plain); };
  const auto udp = parse(in.udp_endpoint);
  std::vector<std::optional<Road>> out;
  // The first entry is always present: a none when udp_endpoint does not parse or fails
  // checked_road, which admit then counts as skipped.
  out.push_back(udp ? checked_road(UdpRoad{*udp, {}, RoadSource::explicit_addr}) : std::nullopt);
  // A negative expires_at is clamped to 0.
  const auto transit = [&](const core::SocketAddress& addr) {
    out.push_back(TransitRoad{addr, {}, static_cast<std::uint64_t>(std::max<std::int64_t>(in.expires_at, 0))});
  };
  // At most one of cdn, relay transit or forwarding transit is added, in that priority. A relay
  // that does not parse falls through to the forwarding entry, which is skipped when it equals the
  // udp address.
  if (in.carrier_url) {
    out.push_back(CdnRoad{*in.carrier_url});
  } else if (const auto relay = in.relay_endpoint ? parse(*in.relay_endpoint) : std::nullopt) {
    transit(*relay);
  } else if (in.forwarding_entry) {
    const auto entry = parse(*in.forwarding_entry);
    if (entry && (!udp || *entry != *udp)) transit(*entry);
  }
  return out;
}

RoadChoice choose_roads(const std::vector<Road>& roads, const std::vector<std::string>& hold_rules,
                        std::uint32_t version_code, bool ipv4_first) {
  RoadChoice out;
  std::size_t held = 0;
  for (const Road& road : roads) {
    const auto feature = hold_feature(road);
    if (feature && range_rules_match(hold_rules, "desktop", version_code, *feature)) {
      ++held;
      continue;
    }
    out.roads.push_back(road);
  }
  out.held = static_cast<std::uint16_t>(std::min<std::size_t>(held, std::numeric_limits<std::uint16_t>::max()));

  std::vector<std::size_t> places;
  bool v4 = false, v6 = false;
  for (std::size_t i = 0; i < out.roads.size(); ++i)
    if (const auto* udp = std::get_if<UdpRoad>(&out.roads[i])) {
      places.push_back(i);
      (udp->addr.ip.v6 ? v6 : v4) = true;
    }
  // Only UDP roads move, and only among their own places: [udp6 A, tcp, udp4 B] with ipv4_first
  // becomes [udp4 B, tcp, udp6 A]. stable_partition keeps the order within each family.
  if (!v4 || !v6) return out;
  std::vector<Road> udp_roads;
  for (auto i : places) udp_roads.push_back(std::move(out.roads[i]));
  std::ranges::stable_partition(udp_roads,
                                [ipv4_first](const Road& r) { return std::get<UdpRoad>(r).addr.ip.v6 != ipv4_first; });
  for (std::size_t k = 0; k < places.size(); ++k) out.roads[places[k]] = std::move(udp_roads[k]);
  return out;
}

bool beyond_udp(const std::vector<Road>& roads) {
  return std::ranges::any_of(roads, [](const Road& r) { return !std::holds_alternative<UdpRoad>(r); });
}

}  // namespace qorv::qlink
