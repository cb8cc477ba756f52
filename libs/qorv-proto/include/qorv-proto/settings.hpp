// The user settings record carried by SetSettings and the Settings reply,
// and stored in "settings.json".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv-proto/codec.hpp"

namespace qorv::proto {

enum class OnDemand : std::uint8_t { never, untrusted_wifi, always };

enum class DnsChoice : std::uint8_t {
  automatic,
  ad_guard,
  ad_guard_family,
  cloudflare_malware,
  cloudflare_family,
  quad9,
  custom,
};

struct RoutingSettings {
  bool network_aware = true;  // "networkAware"

  bool operator==(const RoutingSettings&) const = default;
};

struct TunnelSettings {
  bool kill_switch = false;
  OnDemand on_demand = OnDemand::never;
  std::vector<std::string> trusted_networks;
  DnsChoice dns = DnsChoice::automatic;
  std::vector<std::string> custom_dns;
  bool route_all_apps = false;
  bool allow_local_network = true;
  bool block_ipv6 = false;
  bool start_with_os = false;
  std::vector<std::string> split_tunnel_exclude;
  bool port_rotation = true;
  std::optional<std::string> region;  // two-letter region code
  RoutingSettings routing;

  bool operator==(const TunnelSettings&) const = default;
};

// True when a settings document is an object that names "routing"; otherwise
// the reader's networkAware is only the default and the stored marker file
// decides it.
bool settings_name_routing(const Json& document);

QORV_PROTO_DECLARE_CODEC(OnDemand);
QORV_PROTO_DECLARE_CODEC(DnsChoice);
QORV_PROTO_DECLARE_CODEC(RoutingSettings);
QORV_PROTO_DECLARE_CODEC(TunnelSettings);

}  // namespace qorv::proto
