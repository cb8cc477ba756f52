// A hop's roads as the tunnel engine's multipath link takes them at attach.
// The engine numbers road kinds in its own order of preference and needs
// only the kind, the server address and whether the road can open at all;
// everything else stays with the road layer, which names each road by its
// position in the hop's list (the road id of the engine's requests).
#pragma once

#include <vector>

#include "qorv-qlink/road.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"

namespace qorv::qlink {

quantum::device::RoadKind engine_road_kind(const Road& road);

// One engine road per road of `roads`, in order. A tcp road opens only
// with the session's ticket; a cdn road needs its URL, a meet road a
// meeting address.
std::vector<quantum::device::QlinkRoad> engine_roads(const std::vector<Road>& roads, bool have_ticket);

}  // namespace qorv::qlink
