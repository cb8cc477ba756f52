// DNS-over-HTTPS lanes: one lane is one DoH service reached at one
// address. The lane list of one resolution is the built-in table (three
// public providers of the build) followed by the catalogue's resolver rows
// that apply in the current country, the lane that last answered on this
// network moved to the front.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qorv-access/core.hpp"
#include "qorv-access/vetting.hpp"

namespace qorv::access::dns {

struct DohLane {
  std::string path = "/dns-query";
  std::optional<std::string> tls_name;  // none: the certificate is checked against the address
  std::uint16_t port = 443;
  core::IpAddress address;
};

struct BuiltinLanes {
  std::vector<DohLane> lanes;
  std::vector<std::string> hosts;  // the providers' host names
};

// The build's providers: each primary IPv4 address without a name, each
// primary IPv6 address without a name, each secondary IPv4 address with the
// provider's host name; entries whose address does not parse are left out.
BuiltinLanes builtin_doh_lanes();

// The ordered lanes of one resolution: the built-in lanes, then for each
// row that applies in `country` (no markets, or one equal to it) and whose
// host is neither a provider's nor already a lane's name, its new addresses
// until the list holds 12 lanes (or the built-in count when larger). The
// first lane at `remembered` moves to the front.
std::vector<DohLane> build_doh_lanes(const BuiltinLanes& builtin, std::span<const ResolverHints::Row> rows,
                                     std::string_view country, const std::optional<core::IpAddress>& remembered);

}  // namespace qorv::access::dns
