/*
 * Builds the kill-switch firewall as nftables chains and applies or removes it.
 * build_kill_switch_rules turns the config into an ordered list of named FirewallRule entries.
 * build_kill_switch_table walks that list in runs of equal name and turns each run into rule text
 * for the output, input and forward chains, and it adds jumps into three bridge chains ahead of
 * the first local group. arm_kill_switch scans bridges, syncs the bridge mark and then applies the
 * table; disarm_kill_switch deletes the table before touching the bridge mark.
 */
#include "qorv-hostnet/kill_switch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv-core/text.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::hostnet {

namespace {

constexpr std::array<std::uint8_t, 4> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {a, b, c, d};
}

struct V4Range {
  std::array<std::uint8_t, 4> address;
  std::uint8_t prefix;
};
struct V6Range {
  std::array<std::uint8_t, 16> address;
  std::uint8_t prefix;
};

// Local IPv4 ranges: the private blocks, link-local, multicast and the limited broadcast address.
// They feed both the lan-permit-v4 rules and the set used for bridge jumps.
constexpr std::array<V4Range, 6> kLocalV4 = {{{v4(10, 0, 0, 0), 8},
                                              {v4(172, 16, 0, 0), 12},
                                              {v4(192, 168, 0, 0), 16},
                                              {v4(169, 254, 0, 0), 16},
                                              {v4(224, 0, 0, 0), 4},
                                              {v4(255, 255, 255, 255), 32}}};
// Only the leading bytes of each IPv6 address are given and the rest are zero. These are fe80::/10
// and ff00::/8, used for the LAN permits.
constexpr std::array<V6Range, 2> kLocalV6 = {{{{0xfe, 0x80}, 10}, {{0xff, 0x00}, 8}}};
// Link-local plus ff02::/16 link-scope multicast, the ranges paired with the neighbour-discovery
// permits.
constexpr std::array<V6Range, 2> kNeighbourV6 = {{{{0xfe, 0x80}, 10}, {{0xff, 0x02}, 16}}};
// Adds fc00::/7 unique-local to the local ranges. This array is used only for the bridge jump set.
constexpr std::array<V6Range, 3> kBridgeV6 = {{{{0xfe, 0x80}, 10}, {{0xff, 0x00}, 8}, {{0xfc, 0x00}, 7}}};

std::string net_text(const rule_match::Ipv4Network& n) {
  return to_string(IpPrefix{core::IpAddress::v4_of(n.address), n.prefix});
}
std::string net_text(const rule_match::Ipv6Network& n) {
  return to_string(IpPrefix{core::IpAddress::v6_of(n.address), n.prefix});
}

std::string set_text(const std::vector<std::string>& items) { return "{ " + core::join(items, ", ") + " }"; }

using enum FirewallLayer;
const std::vector<FirewallLayer> kAllLayers{Ipv4Out, Ipv6Out, Ipv4In, Ipv6In};
const std::vector<FirewallLayer> kV4Layers{Ipv4Out, Ipv4In};
const std::vector<FirewallLayer> kV6Layers{Ipv6Out, Ipv6In};

// dhcp-v4-permit is always built, so the bridge jumps are always emitted. They land after the
// loopback, service and tunnel accepts.
bool is_local_group(std::string_view name) {
  return name == "lan-permit-v4" || name == "lan-permit-v6" || name == "dhcp-v4-permit" ||
         name == "dhcp-v6-permit" || name == "nd-v6-permit";
}

}  // namespace

// Zero-padded to eight hex digits, so 0x10 prints as 0x00000010.
std::string mark_text(std::uint32_t mark) { return fmt::format("0x{:08x}", mark); }

// Accepts output whose masked mark equals kBypassMark and whose socket UID is 0. It copies the
// packet mark into conntrack so the ct mark rule in service_in_rules can accept the replies.
std::string service_out_rule() {
  return "meta mark & " + mark_text(kServiceMask) + " == " + mark_text(kBypassMark) +
         " meta skuid 0 ct mark set meta mark accept";
}

// Two input permits: UDP to a socket carrying the bypass mark, and any packet whose connection
// mark was set by the output rule.
std::vector<std::string> service_in_rules() {
  return {"meta l4proto udp socket mark " + mark_text(kBypassMark) + " accept",
          "ct mark & " + mark_text(kServiceMask) + " == " + mark_text(kBypassMark) + " accept"};
}

// Renders kLocalV4 as nft set text of the form { a/n, b/m }, built with the same to_string used
// for prefixes.
std::string v4_bridge_set() {
  std::vector<std::string> items;
  for (const auto& r : kLocalV4) items.push_back(net_text(rule_match::Ipv4Network{r.prefix, r.address}));
  return set_text(items);
}

std::string v6_bridge_set() {
  std::vector<std::string> items;
  for (const auto& r : kBridgeV6) items.push_back(net_text(rule_match::Ipv6Network{r.prefix, r.address}));
  return set_text(items);
}

std::vector<std::string> mesh_exit_forward_rules(ExitServing exit) {
  if (exit == ExitServing::Off) return {};
  return {std::string(kMeshExitV4), std::string(kMeshExitV6)};
}

// build_kill_switch_table merges consecutive rules with the same name and emits text in this
// order, so each group must stay adjacent and the order here sets chain order.
std::vector<FirewallRule> build_kill_switch_rules(const KillSwitchConfig& config) {
  std::vector<FirewallRule> rules;
  // No branch in build_kill_switch_table handles this name, so it adds no text; blocking there
  // comes from kFinalReject and the chains' "drop" argument.
  rules.push_back({"baseline-block", kAllLayers, {}});
  rules.push_back({"loopback-permit", kAllLayers, {rule_match::Loopback{}}});
  rules.push_back({"service-permit", kAllLayers, {rule_match::Service{}}});
  if (config.tunnel) {
    auto layers = kV4Layers;
    // IPv6 layers are added only when IPv6 is not blocked, which is what later makes the table
    // emit the ipv6 tunnel accepts.
    if (!config.block_ipv6) layers.insert(layers.end(), kV6Layers.begin(), kV6Layers.end());
    rules.push_back({"tunnel-interface-permit", layers, {rule_match::Interface{*config.tunnel}}});
  }
  // LAN permits are optional, but the DHCP and neighbour-discovery groups below are always
  // present.
  if (config.allow_local_network) {
    for (const auto& r : kLocalV4)
      rules.push_back({"lan-permit-v4", kV4Layers, {rule_match::Ipv4Network{r.prefix, r.address}}});
    for (const auto& r : kLocalV6)
      rules.push_back({"lan-permit-v6", kV6Layers, {rule_match::Ipv6Network{r.prefix, r.address}}});
  }
  // Protocol 17 is UDP and 58 is ICMPv6. Ports 67 and 547 are the DHCPv4 and DHCPv6 server ports.
  rules.push_back({"dhcp-v4-permit", kV4Layers, {rule_match::Protocol{17}, rule_match::Port{67}}});
  rules.push_back({"dhcp-v6-permit", kV6Layers, {rule_match::Protocol{17}, rule_match::Port{547}}});
  for (const auto& r : kNeighbourV6)
    rules.push_back({"nd-v6-permit", kV6Layers, {rule_match::Protocol{58}, rule_match::Ipv6Network{r.prefix, r.address}}});
  return rules;
}

std::vector<NftChain> build_kill_switch_table(const KillSwitchConfig& config, const BridgeScan& scan,
                                              ExitServing exit) {
  const auto rules = build_kill_switch_rules(config);
  std::vector<std::string> out, in, fwd;
  const std::string v4set = v4_bridge_set();
  const std::string v6set = v6_bridge_set();
  bool jumps_added = false;

  // i marks the start of a run of rules sharing a name and end is one past it; each pass handles
  // the whole run and then jumps i to end.
  for (std::size_t i = 0; i < rules.size();) {
    std::size_t end = i;
    while (end < rules.size() && rules[end].name == rules[i].name) ++end;
    const std::string& name = rules[i].name;

    // The jumps and DNS rejects are placed once, just ahead of the first local group's own rules.
    if (!jumps_added && is_local_group(name)) {
      jumps_added = true;
      out.push_back("ip daddr " + v4set + " jump ks_bridge_out");
      out.push_back("ip6 daddr " + v6set + " jump ks_bridge_out");
      in.push_back("ip saddr " + v4set + " jump ks_bridge_in");
      in.push_back("ip6 saddr " + v6set + " jump ks_bridge_in");
      // Inbound IPv4 UDP from port 68 to port 67 is also handed to ks_bridge_in.
      in.push_back("meta nfproto ipv4 udp sport 68 udp dport 67 jump ks_bridge_in");
      fwd.push_back("ip daddr " + v4set + " jump ks_bridge_fwd");
      fwd.push_back("ip6 daddr " + v6set + " jump ks_bridge_fwd");
      // DNS rejects follow the bridge jumps in output and forward only; input gets none.
      for (std::string_view reject : {kDnsUdpReject, kDnsTcpReject}) {
        out.emplace_back(reject);
        fwd.emplace_back(reject);
      }
    }

    if (name == "loopback-permit") {
      out.emplace_back("oifname \"lo\" accept");
      in.emplace_back("iifname \"lo\" accept");
    } else if (name == "service-permit") {
      out.push_back(service_out_rule());
      for (auto& r : service_in_rules()) in.push_back(std::move(r));
    } else if (name == "tunnel-interface-permit") {
      // The IPv6 tunnel accepts depend on whether any rule of the run lists Ipv6Out, which
      // build_kill_switch_rules adds only when block_ipv6 is false.
      bool v6 = false;
      for (std::size_t k = i; k < end; ++k)
        v6 = v6 || std::find(rules[k].layers.begin(), rules[k].layers.end(), FirewallLayer::Ipv6Out) !=
                       rules[k].layers.end();
      std::vector<std::string_view> families{"ipv4"};
      if (v6) families.push_back("ipv6");
      for (auto family : families) {
        // One oifname accept string is shared by the output and forward chains.
        std::string o = fmt::format("oifname \"{}\" meta nfproto {} accept", kTunnelInterface, family);
        in.push_back(fmt::format("iifname \"{}\" meta nfproto {} accept", kTunnelInterface, family));
        out.push_back(o);
        fwd.push_back(o);
      }
      // Forwarded traffic coming in from the tunnel is accepted only for established or related
      // connections.
      fwd.push_back(fmt::format("iifname \"{}\" ct state established,related accept", kTunnelInterface));
    } else if (name == "lan-permit-v4" || name == "lan-permit-v6") {
      // All ranges of the run are merged into one set, giving a single accept per chain instead of
      // one per range.
      std::vector<std::string> nets;
      for (std::size_t k = i; k < end; ++k)
        for (const auto& m : rules[k].matches) {
          if (const auto* n4 = std::get_if<rule_match::Ipv4Network>(&m)) nets.push_back(net_text(*n4));
          if (const auto* n6 = std::get_if<rule_match::Ipv6Network>(&m)) nets.push_back(net_text(*n6));
        }
      if (!nets.empty()) {
        std::string k = name == "lan-permit-v4" ? "ip" : "ip6";
        std::string set = set_text(nets);
        out.push_back(k + " daddr " + set + " accept");
        in.push_back(k + " saddr " + set + " accept");
        fwd.push_back(k + " daddr " + set + " accept");
      }
    } else if (name == "dhcp-v4-permit") {
      out.emplace_back(kDhcpV4Out);
      in.emplace_back("meta nfproto ipv4 udp sport 67 udp dport 68 accept");
    } else if (name == "dhcp-v6-permit") {
      out.emplace_back(kDhcpV6Out);
      in.emplace_back("meta nfproto ipv6 udp sport 547 udp dport 546 accept");
    } else if (name == "nd-v6-permit") {
      out.emplace_back(kNeighbourDiscovery);
      in.emplace_back(kNeighbourDiscovery);
    }
    i = end;
  }

  // Only output and forward end with kFinalReject; ks_in relies on its chain's "drop" argument.
  out.emplace_back(kFinalReject);
  // Forward order is uplink hairpin rules first, then mesh exit rules, then the permits collected
  // above, then the final reject.
  std::vector<std::string> fwd_chain = uplink_hairpin_rules(scan);
  for (auto& r : mesh_exit_forward_rules(exit)) fwd_chain.push_back(std::move(r));
  fwd_chain.insert(fwd_chain.end(), fwd.begin(), fwd.end());
  fwd_chain.emplace_back(kFinalReject);

  std::vector<NftChain> chains;
  chains.push_back(NftChain{std::move(out), "ks_out", "output", "filter", "drop"});
  chains.push_back(NftChain{std::move(in), "ks_in", "input", "filter", "drop"});
  chains.push_back(NftChain{std::move(fwd_chain), "ks_fwd", "forward", "filter", "drop"});
  chains.push_back(build_bridge_chain("ks_bridge_out", "oifname", "accept", scan));
  chains.push_back(build_bridge_chain("ks_bridge_in", "iifname", "accept", scan));
  // The bridge forward chain matches on the input interface and jumps to ks_bridge_out instead of
  // accepting directly.
  chains.push_back(build_bridge_chain("ks_bridge_fwd", "iifname", "jump ks_bridge_out", scan));
  return chains;
}

std::expected<void, FirewallError> arm_kill_switch(AppliedTables& applied, const KillSwitchConfig& config,
                                                   ExitServing exit) {
  // A scan failure returns before the bridge mark or the table is touched.
  auto scan = scan_bridges_for_firewall();
  if (!scan) return std::unexpected(scan.error());
  sync_bridge_mark(applied, *scan);
  return apply_nft_table(applied, "arming the kill switch", kKillSwitchTable,
                         build_kill_switch_table(config, *scan, exit));
}

std::expected<void, FirewallError> disarm_kill_switch(AppliedTables& applied) {
  // If deleting the table fails, the error is returned and the bridge mark is left alone.
  if (auto r = delete_nft_table(applied, "disarming the kill switch", kKillSwitchTable); !r) return r;
  drop_bridge_mark_unless(applied, kRouteMarkTable);
  return {};
}

}  // namespace qorv::hostnet
