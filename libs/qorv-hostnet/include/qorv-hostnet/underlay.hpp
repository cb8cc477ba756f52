// The underlay: the physical device that traffic carrying the bypass mark
// leaves through. Every lookup asks the kernel with a marked `ip -j route
// get`, so the answer is the route that bypasses the tunnel, then reads the
// device's index from sysfs. Lookups never fail loudly: anything that goes
// wrong gives "none".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-hostnet/ip_prefix.hpp"

namespace qorv::hostnet {

inline constexpr std::string_view kProbeV4 = "192.0.2.1";
inline constexpr std::string_view kProbeV6 = "2001:db8::1";

// Interface indexes of the underlay per family, absent when a family has none.
struct Underlay {
  std::optional<std::uint32_t> v4;
  std::optional<std::uint32_t> v6;
  bool operator==(const Underlay&) const = default;
};

struct UnderlayRoute {
  std::string dev;
  std::optional<std::uint32_t> gateway_fingerprint;
  std::uint64_t ifindex = 0;
  bool fresh = true;
  bool operator==(const UnderlayRoute&) const = default;
};

struct UplinkAddresses {
  std::vector<core::IpAddress> local_v4;
  std::vector<core::IpAddress> local_v6;
  std::string network = "none";  // "wifi", "ethernet" or "none"
};

// The underlay index for one family (marked lookup towards the probe
// address); none when the route is missing or leads into qorvd0.
std::optional<std::uint32_t> route_get_uplinks(IpFamily family);
Underlay lookup_underlay_indexes(bool ipv6_present);

// The raw answer of a marked lookup towards `destination` (the probe
// address 192.0.2.1 when none), or none unless ip exited with 0.
std::optional<std::string> route_get_json(const std::optional<core::IpAddress>& destination);
// The "dev" of the first route object.
std::optional<std::string> first_route_dev(std::string_view json);

// The low 32 bits of SipHash-1-3 (both keys 0) over the family as a
// little-endian u64 (0 IPv4, 1 IPv6) followed by the address bytes.
std::uint32_t gateway_fingerprint(const core::IpAddress& gateway);
// SipHash-1-3 with the given keys.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// The current underlay route; when the lookup fails, the previous record
// marked not fresh (or none without one).
std::optional<UnderlayRoute> lookup_underlay_route(const std::optional<core::IpAddress>& destination,
                                                   const std::optional<UnderlayRoute>& previous);
// Looks the underlay up for the watched endpoint and stores a record that
// was found in `slot`; a failed lookup leaves `slot` as it was.
void refresh_underlay(const std::optional<core::IpAddress>& watched_endpoint, std::optional<UnderlayRoute>& slot);

UplinkAddresses list_uplink_addresses();

// The Wi-Fi names the network watcher should look for: the trusted
// networks, an empty list being none unless on-demand is "untrusted_wifi"
// with the kill switch off.
std::optional<std::vector<std::string>> wifi_names_or_none(const std::vector<std::string>& trusted_networks,
                                                           bool kill_switch, std::string_view on_demand);

// The cell the network watcher reads the watched Wi-Fi names from, and the
// publisher that writes it only when the value changes.
struct WifiNamesCell {
  std::mutex mu;
  std::optional<std::vector<std::string>> names;
};

class WifiNamesPublisher {
 public:
  // `cell` null: no watcher runs, nothing is published. True when stored.
  bool publish(WifiNamesCell* cell, const std::optional<std::vector<std::string>>& names);

 private:
  bool published_ = false;
  std::optional<std::vector<std::string>> last_;
};

// Contents of /sys/class/net/<dev>/ifindex as a number.
std::optional<std::uint64_t> read_sys_ifindex(std::string_view dev);

}  // namespace qorv::hostnet
