// The route-mark table `qorv_route` (family inet), installed with policy
// routing: carries the bypass mark into connections and back onto replies,
// marks the tunnel engine's own UDP socket on arrival, drops spoofed packets
// to the tunnel addresses and limits what leaves outside the tunnel.
#pragma once

#include <vector>

#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"

namespace qorv::hostnet {

// The six chains for a plan and bridge scan; the forward guard lets mesh
// members through while this device serves as an exit.
std::vector<NftChain> build_route_mark_table(const RoutePlan& plan, const BridgeScan& scan, ExitServing exit);

}  // namespace qorv::hostnet
