// The kill-switch table `qorv` (family inet): drops everything but loopback,
// the daemon's own marked sockets, the tunnel interface, the local network
// when allowed, DHCP, neighbour discovery and local bridges.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/nft.hpp"

namespace qorv::hostnet {

// The bypass mark: sockets carrying it leave through the underlay, never the
// tunnel (the tunnel engine's UDP sockets, control-plane connections while
// the bypass is active). The daemon's other control-plane sockets carry
// kControlPlaneMark; rules compare both under kServiceMask.
inline constexpr std::uint32_t kBypassMark = 0x66000F76;
inline constexpr std::uint32_t kControlPlaneMark = 0x66000F77;
inline constexpr std::uint32_t kServiceMask = 0xFFFFFFFE;
inline constexpr std::string_view kTunnelInterface = "qorvd0";

// Whether this device serves as a mesh exit. While it does, the forward
// chains of the kill switch and of the route-mark table let members'
// traffic in from the mesh ranges on the tunnel interface; the caller that
// applies a table says which, so a table is a function of what it is given.
enum class ExitServing : std::uint8_t { Off, On };

struct KillSwitchConfig {
  // Present while a tunnel device is open; only its presence is rendered.
  std::optional<std::uint64_t> tunnel;
  bool allow_local_network = false;
  bool block_ipv6 = false;
  bool operator==(const KillSwitchConfig&) const = default;
};

namespace rule_match {
struct Ipv4Network {
  std::uint8_t prefix;
  std::array<std::uint8_t, 4> address;
};
struct Ipv6Network {
  std::uint8_t prefix;
  std::array<std::uint8_t, 16> address;
};
struct Port {
  std::uint16_t port;
};
struct Protocol {
  std::uint8_t protocol;
};
struct Interface {
  std::uint64_t tunnel;
};
struct Loopback {};
struct Service {};
}  // namespace rule_match

using RuleMatch = std::variant<rule_match::Ipv4Network, rule_match::Ipv6Network, rule_match::Port,
                               rule_match::Protocol, rule_match::Interface, rule_match::Loopback, rule_match::Service>;

// Where a rule applies: address family and direction.
enum class FirewallLayer : std::uint8_t { Ipv4Out = 0, Ipv6Out = 1, Ipv4In = 2, Ipv6In = 3 };

struct FirewallRule {
  std::string name;
  std::vector<FirewallLayer> layers;
  std::vector<RuleMatch> matches;
};

// The mark as rules write it: "0x66000f76".
std::string mark_text(std::uint32_t mark);

// The platform-neutral rule list of a configuration.
std::vector<FirewallRule> build_kill_switch_rules(const KillSwitchConfig& config);
// The six chains of the table.
std::vector<NftChain> build_kill_switch_table(const KillSwitchConfig& config, const BridgeScan& scan,
                                              ExitServing exit);

std::expected<void, FirewallError> arm_kill_switch(AppliedTables& applied, const KillSwitchConfig& config,
                                                   ExitServing exit);
std::expected<void, FirewallError> disarm_kill_switch(AppliedTables& applied);

// The forward rules that let mesh members out through this exit; none
// while it does not serve.
std::vector<std::string> mesh_exit_forward_rules(ExitServing exit);

// Texts shared with the guard and the route-mark table.
std::string service_out_rule();
std::vector<std::string> service_in_rules();
std::string v4_bridge_set();
std::string v6_bridge_set();
inline constexpr std::string_view kFinalReject = "reject with icmpx type admin-prohibited";
inline constexpr std::string_view kDnsUdpReject = "udp dport { 53, 853, 5355 } reject with icmpx type admin-prohibited";
inline constexpr std::string_view kDnsTcpReject = "tcp dport { 53, 853, 5355 } reject with tcp reset";
inline constexpr std::string_view kDhcpV4Out = "meta nfproto ipv4 udp sport 68 udp dport 67 accept";
inline constexpr std::string_view kDhcpV6Out = "meta nfproto ipv6 udp sport 546 udp dport 547 accept";
inline constexpr std::string_view kNeighbourDiscovery =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } "
    "ip6 hoplimit 255 accept";
inline constexpr std::string_view kMeshExitV4 = "iifname \"qorvd0\" ip saddr 100.80.0.0/12 accept";
inline constexpr std::string_view kMeshExitV6 = "iifname \"qorvd0\" ip6 saddr fd32:8e7a:a6e0::/48 accept";

}  // namespace qorv::hostnet
