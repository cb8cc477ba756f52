/*
 * Turns an abstract AccessRoute, a kind plus an id, into a concrete DialRoute for one backend
 * host, using the catalogue, the own-network edges and the country held in DialRouteInputs. Each
 * kind has its own builder. Any missing piece, such as no catalogue, an unknown id, a host without
 * a front slot or authority, or a required pin that is absent, gives nullopt instead of a partial
 * route. The file also names route kinds, derives edge ids as the 64-bit FNV-1a hash of the edge
 * host in hex, and decides whether a direct dial may use ECH.
 */
#include "qorv-access/access_route.hpp"

#include <algorithm>
#include <cstdio>

#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "qorv-client/requests.hpp"

namespace qorv::access {

namespace {

// A front id resolves only if UsableFrontWalk yields it under this limit of 8.
constexpr std::size_t kUsableFrontsCompared = 8;
constexpr std::string_view kBuiltinEchHostile[] = {"RU"};

// Returns the first HTTPS-connect relay, or the first one whose id matches when an id is given.
const client::Relay* https_relay(const client::Catalog& catalog, const std::optional<std::string>& id) {
  for (const auto& r : catalog.relays)
    if (client::relay_is_https_connect(r) && (!id || r.id == *id)) return &r;
  return nullptr;
}

std::optional<std::string> pin_text(const client::Relay& relay) {
  auto pin = client::relay_pin_bytes(relay);
  if (!pin) return std::nullopt;
  return core::base64_encode(*pin);
}

std::optional<DialRoute> front_route(const DialRouteInputs& in, const std::string& id, std::string_view host) {
  if (!in.catalog) return std::nullopt;
  client::UsableFrontWalk walk(in.catalog->fronts, kUsableFrontsCompared);
  while (const client::Front* front = walk.next_usable_front()) {
    // The first matching front settles the result: a host without a front slot or fronting host
    // gives nullopt without trying further fronts.
    if (front->id != id) continue;
    const auto* row = client::backend_host_lookup(host);
    if (!row || row->front_slot == client::no_front_slot) return std::nullopt;
    auto fronting = client::front_host_for(*front, row->front_slot);
    if (!fronting) return std::nullopt;
    return FrontedRoute{*fronting};
  }
  return std::nullopt;
}

std::optional<DialRoute> relay_route(const DialRouteInputs& in, const std::string& id, std::string_view host) {
  if (!in.catalog) return std::nullopt;
  const auto* relay = https_relay(*in.catalog, id);
  const auto target = client::backend_authority_for_host(host);
  if (!relay || !target) return std::nullopt;
  // The dial address prefers IPv4, then IPv6, then the hostname, while the hostname is still
  // passed separately.
  const std::string address = relay->ip4 ? *relay->ip4 : relay->ip6 ? *relay->ip6 : relay->hostname;
  return RelayedRoute{address, relay->hostname, std::string(*target), pin_text(*relay), relay->port};
}

std::optional<DialRoute> edge_route(const DialRouteInputs& in, const std::string& id, std::string_view host) {
  // Edges are used only on the own network, and an edge is found by comparing its hashed host with
  // route.id.
  if (!in.own_network) return std::nullopt;
  auto edge = std::find_if(in.edges.begin(), in.edges.end(),
                           [&](const client::AccessEdge& e) { return edge_route_id(e.host) == id; });
  if (edge == in.edges.end()) return std::nullopt;
  std::optional<std::string> inner = edge->relay_host;
  std::optional<std::string> pin = edge->pin;
  // The catalogue's relay stands behind the edge unless the edge names its
  // own relay host (or names a relay the catalogue does not have).
  const client::Relay* relay = nullptr;
  // There are three cases. An edge naming a relay uses that catalogue relay when it exists and
  // otherwise keeps its own relay_host and pin. An edge naming neither a relay nor a relay_host
  // needs the catalogue's first HTTPS relay. An edge with only a relay_host keeps its own host and
  // pin.
  if (in.catalog && edge->relay) {
    relay = https_relay(*in.catalog, edge->relay);
  } else if (in.catalog && !edge->relay_host) {
    relay = https_relay(*in.catalog, std::nullopt);
    if (!relay) return std::nullopt;
  }
  if (relay) {
    inner = relay->hostname;
    pin = pin_text(*relay);
    // When a catalogue relay stands behind the edge, its pin is required.
    if (!pin) return std::nullopt;
  }
  const auto target = client::backend_authority_for_host(host);
  // With no catalogue and no relay_host on the edge, inner stays empty and the route fails here.
  if (!inner || !target) return std::nullopt;
  return EdgeRoute{edge->host, edge->path, *inner, std::string(*target), pin};
}

}  // namespace

std::string_view route_name(AccessRoute::Kind kind) {
  switch (kind) {
    case AccessRoute::Kind::direct: return "direct";
    case AccessRoute::Kind::front: return "front";
    case AccessRoute::Kind::relay: return "relay";
    case AccessRoute::Kind::edge: return "cdn_relay";
  }
  // Reached only for values outside the enum.
  return "direct";
}

std::uint64_t fnv1a64(std::string_view bytes) {
  // These are the standard 64-bit FNV-1a offset basis and prime, applied to each byte as an XOR
  // followed by a multiply.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string edge_route_id(std::string_view edge_host) {
  // The buffer holds 16 zero-padded hex digits plus the terminator, so a hash of 0x1f becomes
  // "000000000000001f".
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(fnv1a64(edge_host)));
  return out;
}

std::optional<std::string> choose_ech_config(const DialRouteInputs& in, std::string_view host) {
  if (!in.catalog) return std::nullopt;
  // The country is compared case-insensitively against the built-in list and the catalogue's
  // ech_hostile list, and any match means no ECH.
  if (in.country) {
    const std::string code = core::ascii_lower(*in.country);
    auto hostile = [&](std::string_view c) { return core::ascii_lower(c) == code; };
    if (std::any_of(std::begin(kBuiltinEchHostile), std::end(kBuiltinEchHostile), hostile) ||
        std::any_of(in.catalog->ech_hostile.begin(), in.catalog->ech_hostile.end(),
                    [&](const std::string& c) { return hostile(c); }))
      return std::nullopt;
  }
  auto config = client::catalog_ech_config(*in.catalog);
  // The catalogue must carry an ECH config and know the host as a backend host.
  if (!config || !client::is_known_backend_host(*in.catalog, host)) return std::nullopt;
  return config;
}

std::optional<DialRoute> dial_route_for(const DialRouteInputs& in, const AccessRoute& route,
                                        std::string_view backend_host) {
  switch (route.kind) {
    case AccessRoute::Kind::direct:
      // A direct route records only whether ECH would be chosen, not the config itself.
      return DirectRoute{std::string(backend_host), choose_ech_config(in, backend_host).has_value()};
    case AccessRoute::Kind::front: return front_route(in, route.id, backend_host);
    case AccessRoute::Kind::relay: return relay_route(in, route.id, backend_host);
    case AccessRoute::Kind::edge: return edge_route(in, route.id, backend_host);
  }
  return std::nullopt;
}

}  // namespace qorv::access
