// The host's own name-service configuration as the engine reads it, without
// the host's resolver library: the hosts file first, then the nameservers
// of resolv.conf (behind a local stub, the upstream servers it names).
// Pure: the caller reads the files and hands in their texts.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qorv-access/vetting.hpp"

namespace qorv::access::dns {

// Every address the hosts text lists for `name` (trailing dots ignored,
// case-insensitive), in file order, duplicates kept.
std::vector<core::IpAddress> hosts_lookup(std::string_view hosts_text, std::string_view name);

// The "nameserver" lines of a resolv.conf text whose whole rest is an
// address literal, in order.
std::vector<core::IpAddress> read_nameservers(std::string_view resolv_conf);

enum class NameserverError : std::uint8_t { none_configured };

// The servers to ask: those of resolv.conf; when every one is a loopback
// address, the upstream list of the local stub (`upstream`, none when its
// file is missing or unreadable) less loopback, shared-range and local
// service addresses, when anything is left.
std::expected<std::vector<core::IpAddress>, NameserverError> choose_nameservers(std::string_view resolv_conf,
                                                                                std::optional<std::string_view> upstream);

}  // namespace qorv::access::dns
