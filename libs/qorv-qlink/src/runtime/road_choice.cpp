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

core::Json hop_road_description(const HopRoadsInput& in) {
  core::Json endpoints = core::Json::array({core::Json{{"kind", "udp"}, {"addr", in.udp_endpoint}}});
  auto transit = [&](const std::string& addr) {
    endpoints.push_back(core::Json{{"kind", "transit"},
                                   {"addr", addr},
                                   {"expires_at", static_cast<std::uint64_t>(std::max<std::int64_t>(in.expires_at, 0))}});
  };
  const auto udp = core::SocketAddress::parse(in.udp_endpoint, core::SocketText::plain);
  if (in.carrier_url) {
    endpoints.push_back(core::Json{{"kind", "cdn"}, {"url", *in.carrier_url}});
  } else if (in.relay_endpoint && core::SocketAddress::parse(*in.relay_endpoint, core::SocketText::plain)) {
    transit(*in.relay_endpoint);
  } else if (in.forwarding_entry) {
    const auto entry = core::SocketAddress::parse(*in.forwarding_entry, core::SocketText::plain);
    if (entry && (!udp || *entry != *udp)) transit(*in.forwarding_entry);
  }
  return core::Json{{"pubkey", in.pubkey}, {"endpoints", std::move(endpoints)}};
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
