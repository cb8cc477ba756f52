// IP prefixes as the host-network code handles them: the core's address
// bytes and a length, rendered to text only when a command or an nft script
// is built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/ip_address.hpp"
#include "qorv-core/ip_prefix.hpp"

namespace qorv::hostnet {

// Which family a host call asks about (uplinks, a routing table).
enum class IpFamily : std::uint8_t { V4, V6 };

using IpPrefix = core::IpPrefix;

// address "/" length.
std::string to_string(const IpPrefix& prefix);

// Where a prefix text comes from, which decides the forms it may take.
enum class PrefixText : std::uint8_t {
  // What ip and nft print: "address/length", or a bare address for a host
  // prefix (/32 or /128).
  listed,
  // What a user enters (a split-tunnel entry): "address/length" only, the
  // length allowed one leading "+".
  entered,
};

// The prefix that holds `address` alone (/32 or /128).
IpPrefix host_prefix(const core::IpAddress& address);

// The address is kept as given (host bits are not cleared); the length is
// decimal and at most 32 for IPv4, 128 for IPv6.
std::optional<IpPrefix> parse_ip_prefix(std::string_view text, PrefixText form = PrefixText::listed);

// The exclusions as routing and the route-mark table use them: prefixes
// shorter than 2 dropped, lengths clamped to the family, host bits cleared,
// prefixes that lie inside another one removed (of two equal ones the first
// stays), order kept.
std::vector<IpPrefix> normalize_exclusions(const std::vector<IpPrefix>& exclusions);

// What the session hands to policy routing and the route-mark table.
struct RoutePlan {
  std::vector<IpPrefix> exclusions;
  core::IpAddress tunnel_v4;
  std::optional<core::IpAddress> tunnel_v6;
  bool block_ipv6 = false;
  bool operator==(const RoutePlan&) const = default;
};

}  // namespace qorv::hostnet
