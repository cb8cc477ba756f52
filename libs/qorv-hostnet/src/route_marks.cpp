/*
 * Builds the nftables chains of the route-mark table from a route plan, a bridge scan and the
 * exit-serving mode. A shared rule list of DNS rejects, bridge-set accepts and excluded
 * destinations is spliced into both the output and forward leak chains after their own accepts.
 * Both leak chains end in kFinalReject. The mark restore and save chains copy the bypass mark
 * between packets and conntrack, so later packets of a marked connection keep it.
 */
#include "qorv-hostnet/route_marks.hpp"

#include "qorv-hostnet/kill_switch.hpp"

namespace qorv::hostnet {

namespace {

// Emits at most one rule per family. For example, two IPv4 prefixes give "ip daddr { a, b }
// accept", and a family with no prefix gets no rule.
std::vector<std::string> exclusion_rules(const RoutePlan& plan) {
  auto normalized = normalize_exclusions(plan.exclusions);
  std::vector<std::string> rules;
  for (auto [family, keyword] : {std::pair{IpFamily::V4, "ip"}, std::pair{IpFamily::V6, "ip6"}}) {
    std::string list;
    for (const auto& p : normalized) {
      if (p.address.v6 != (family == IpFamily::V6)) continue;
      if (!list.empty()) list += ", ";
      list += to_string(p);
    }
    if (!list.empty()) rules.push_back(std::string(keyword) + " daddr { " + list + " } accept");
  }
  return rules;
}

}  // namespace

std::vector<NftChain> build_route_mark_table(const RoutePlan& plan, const BridgeScan& scan, ExitServing exit) {
  const std::string mark = mark_text(kBypassMark);
  const std::string v4set = v4_bridge_set();
  const std::string v6set = v6_bridge_set();
  const std::string tun = "\"" + std::string(kTunnelInterface) + "\"";

  // The DNS rejects come first, so DNS sent to a bridge or excluded address is rejected before
  // those accepts can match it.
  std::vector<std::string> shared{std::string(kDnsUdpReject), std::string(kDnsTcpReject), "ip daddr " + v4set + " accept",
                                  "ip6 daddr " + v6set + " accept"};
  for (auto& r : exclusion_rules(plan)) shared.push_back(std::move(r));

  // For traffic not arriving on the tunnel, the first rule copies the bypass mark onto packets for
  // local addresses whose socket carries it. The second rule drops packets to the tunnel's IPv4
  // address whose source is not local.
  std::vector<std::string> spoof{
      "iifname != " + tun + " fib daddr type local socket mark " + mark + " meta mark set " + mark,
      "iifname != " + tun + " ip daddr " + plan.tunnel_v4.to_string() + " fib saddr type != local drop"};
  if (plan.tunnel_v6)
    spoof.push_back("iifname != " + tun + " ip6 daddr " + plan.tunnel_v6->to_string() + " fib saddr type != local drop");

  std::vector<std::string> leak_guard{"oifname { \"lo\", " + tun + " } accept",
                                      "meta mark & " + mark_text(kServiceMask) + " == " + mark + " meta skuid 0 accept",
                                      "ip daddr " + v4set + " jump leak_bridge", "ip6 daddr " + v6set + " jump leak_bridge"};
  leak_guard.insert(leak_guard.end(), shared.begin(), shared.end());
  leak_guard.emplace_back(kDhcpV4Out);
  leak_guard.emplace_back(kDhcpV6Out);
  leak_guard.emplace_back(kNeighbourDiscovery);
  leak_guard.emplace_back(kFinalReject);

  std::vector<std::string> leak_fwd = uplink_hairpin_rules(scan);
  for (auto& r : mesh_exit_forward_rules(exit)) leak_fwd.push_back(std::move(r));
  leak_fwd.push_back("oifname " + tun + " accept");
  // Traffic arriving from the tunnel is forwarded only when it belongs to an existing connection.
  leak_fwd.push_back("iifname " + tun + " ct state established,related accept");
  leak_fwd.push_back("ip daddr " + v4set + " jump leak_bridge");
  leak_fwd.push_back("ip6 daddr " + v6set + " jump leak_bridge");
  leak_fwd.insert(leak_fwd.end(), shared.begin(), shared.end());
  leak_fwd.emplace_back(kFinalReject);

  std::vector<NftChain> chains;
  chains.push_back(NftChain{{"ct mark " + mark + " meta mark set ct mark"}, "mark_restore", "prerouting", "mangle", "accept"});
  chains.push_back(NftChain{{"meta mark " + mark + " ct mark set meta mark"}, "mark_save", "postrouting", "mangle", "accept"});
  chains.push_back(NftChain{std::move(spoof), "spoof_guard", "prerouting", "raw", "accept"});
  chains.push_back(NftChain{std::move(leak_guard), "leak_guard", "output", "filter", "accept"});
  chains.push_back(NftChain{std::move(leak_fwd), "leak_fwd", "forward", "filter", "accept"});
  chains.push_back(build_bridge_chain("leak_bridge", "oifname", "accept", scan));
  return chains;
}

}  // namespace qorv::hostnet
