// Verdicts on the addresses a resolver returned for a backend name, so
// that a forged answer (a private address, an interception placeholder, an
// address far from anything the backend uses) is dropped or held back
// before it is dialled. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/ip_address.hpp"

namespace qorv::access {

enum class AddressVerdict : std::uint8_t { unusable = 0, plausible = 1, doubtful = 2, unexpected = 3 };

struct Ipv4Prefix {
  std::uint32_t address = 0;  // host order
  std::uint8_t length = 0;
};
struct Ipv6Prefix {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t length = 0;
};

// The data the verdicts compare with: the backend's domain, the CDN-worker
// domain and the CDN's published prefixes.
struct VettingData {
  std::string backend_domain;
  std::string worker_domain;
  std::vector<Ipv4Prefix> cdn_v4;
  std::vector<Ipv6Prefix> cdn_v6;
  // Loopback and private answers count as plausible. Only test programs,
  // whose backends live on such addresses, ever set it (the engine host's
  // private_peers_allowed()).
  bool allow_private_peers = false;

  // The build's values.
  static const VettingData& build();
  // "address/length"; none when it does not parse.
  static std::optional<Ipv4Prefix> parse_v4(std::string_view text);
  static std::optional<Ipv6Prefix> parse_v6(std::string_view text);
};

// Private, loopback, link-local, shared, documentation, multicast and
// reserved ranges; IPv4-mapped and NAT64 addresses by their IPv4 part.
bool is_not_public(const core::IpAddress& address);

AddressVerdict address_verdict(std::string_view host, std::span<const core::IpAddress> known,
                               const core::IpAddress& address, const VettingData& data = VettingData::build());

}  // namespace qorv::access
