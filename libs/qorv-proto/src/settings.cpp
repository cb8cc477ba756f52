/*
 * Declares the wire and debug names of the tunnel-settings enums and the member schemas of the
 * routing and tunnel settings records, then builds their JSON codecs with the shared macros. Every
 * member is read as defaulted, so a partial or empty object still decodes. settings_name_routing
 * lets a caller tell whether a document spelled out the routing member at all.
 */
#include "qorv-proto/settings.hpp"

#include "schema.hpp"

namespace qorv::proto {
namespace detail {

template <>
struct EnumNames<OnDemand> {
  static constexpr std::string_view type = "OnDemand";
  // Wire names sit in names and debug-text names in debug, at matching positions, so both arrays
  // must grow together when a value is added.
  static constexpr std::array<std::string_view, 3> names{"never", "untrusted_wifi", "always"};
  static constexpr std::array<std::string_view, 3> debug{"Never", "UntrustedWifi", "Always"};
};

template <>
struct EnumNames<DnsChoice> {
  static constexpr std::string_view type = "DnsChoice";
  // The account test checks each of these seven names against its enumerator, so reordering this
  // array breaks that test.
  static constexpr std::array<std::string_view, 7> names{"automatic",        "adGuard",          "adGuardFamily",
                                                         "cloudflareMalware", "cloudflareFamily", "quad9",
                                                         "custom"};
  static constexpr std::array<std::string_view, 7> debug{"Automatic",        "AdGuard",          "AdGuardFamily",
                                                         "CloudflareMalware", "CloudflareFamily", "Quad9",
                                                         "Custom"};
};

template <>
struct Schema<RoutingSettings> {
  static constexpr auto members =
      std::make_tuple(member("networkAware", &RoutingSettings::network_aware, Write::always, Read::defaulted));
};

template <>
struct Schema<TunnelSettings> {
  using S = TunnelSettings;
  // Tuple order also sets the array form. The account test reads [true,"always"] into kill_switch
  // and on_demand, the first two entries, so a member inserted mid-list would shift every later
  // position.
  static constexpr auto members = std::make_tuple(
      member("kill_switch", &S::kill_switch, Write::always, Read::defaulted),
      member("on_demand", &S::on_demand, Write::always, Read::defaulted),
      member("trusted_networks", &S::trusted_networks, Write::always, Read::defaulted),
      member("dns", &S::dns, Write::always, Read::defaulted),
      member("custom_dns", &S::custom_dns, Write::always, Read::defaulted),
      member("route_all_apps", &S::route_all_apps, Write::always, Read::defaulted),
      member("allow_local_network", &S::allow_local_network, Write::always, Read::defaulted),
      member("block_ipv6", &S::block_ipv6, Write::always, Read::defaulted),
      member("start_with_os", &S::start_with_os, Write::always, Read::defaulted),
      member("split_tunnel_exclude", &S::split_tunnel_exclude, Write::always, Read::defaulted),
      member("port_rotation", &S::port_rotation, Write::always, Read::defaulted),
      member("region", &S::region, Write::always, Read::defaulted),
      member("routing", &S::routing, Write::always, Read::defaulted));
};

}  // namespace detail

using namespace detail;

// Only checks that the key is present, whatever its value. {"routing":{}} gives true, while
// {"kill_switch":true} and a top-level array give false.
bool settings_name_routing(const Json& document) { return document.is_object() && document.contains("routing"); }

QORV_PROTO_ENUM_CODEC(OnDemand)
QORV_PROTO_ENUM_CODEC(DnsChoice)
QORV_PROTO_RECORD_CODEC(RoutingSettings, "RoutingSettings")
QORV_PROTO_RECORD_CODEC(TunnelSettings, "TunnelSettings")

}  // namespace qorv::proto
