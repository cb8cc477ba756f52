/*
 * Turns each client road into the engine's quantum::device::QlinkRoad in the same order by
 * visiting it with Convert; engine_road_kind uses only the kind, so its ticket flag has no effect.
 */
#include "qorv-qlink/engine_roads.hpp"

namespace qorv::qlink {

namespace {

namespace q = quantum::device;

// The third field is always true; the last is true for udp and transit, for tcp only with a ticket
// and a non-empty pin, for cdn with a non-empty url, and for meet with either url.
struct Convert {
  bool have_ticket;
  q::QlinkRoad operator()(const UdpRoad& r) const { return {q::RoadKind::Udp, r.addr, true, true}; }
  q::QlinkRoad operator()(const TcpRoad& r) const {
    return {q::RoadKind::Tcp, r.addr, true, have_ticket && !r.pin.empty()};
  }
  q::QlinkRoad operator()(const CdnRoad& r) const { return {q::RoadKind::Cdn, std::nullopt, true, !r.url.empty()}; }
  q::QlinkRoad operator()(const MeetRoad& r) const {
    return {q::RoadKind::Meet, std::nullopt, true, r.direct_url.has_value() || r.cdn_url.has_value()};
  }
  q::QlinkRoad operator()(const TransitRoad& r) const {
    return {q::RoadKind::Transit, r.addr, true, true};
  }
};

}  // namespace

quantum::device::RoadKind engine_road_kind(const Road& road) { return std::visit(Convert{true}, road).kind; }

std::vector<quantum::device::QlinkRoad> engine_roads(const std::vector<Road>& roads, bool have_ticket) {
  std::vector<q::QlinkRoad> out;
  out.reserve(roads.size());
  for (const Road& r : roads) out.push_back(std::visit(Convert{have_ticket}, r));
  return out;
}

}  // namespace qorv::qlink
