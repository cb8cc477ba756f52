// Access routes (the ways the engine reaches its backend: direct, a front,
// a relay, an access edge) and the concrete dial route one of them gives
// for one backend host, from the signed catalogue's fronts and relays and
// the engine's access edges. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qorv-client/catalog.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-access/route.hpp"

namespace qorv::access {

struct AccessRoute {
  enum class Kind : std::uint8_t { direct = 0, front = 1, relay = 2, edge = 3 };
  Kind kind = Kind::direct;
  std::string id;  // front and relay: the catalogue id; edge: edge_route_id of its host
  bool operator==(const AccessRoute& o) const { return kind == o.kind && (kind == Kind::direct || id == o.id); }
};

// "direct", "front", "relay", "cdn_relay".
std::string_view route_name(AccessRoute::Kind kind);

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The id of an access edge: FNV-1a 64 of its host name as 16 lower-case
// hexadecimal digits.
std::string edge_route_id(std::string_view edge_host);

// What the dial route of a request depends on besides the route.
struct DialRouteInputs {
  const client::Catalog* catalog = nullptr;  // the signed catalogue, when one is held
  std::span<const client::AccessEdge> edges;
  bool own_network = false;  // the host engine; the dial engine never uses edges
  // The current network's country code (the race winner's, else the
  // network's capability entry's), when known.
  std::optional<std::string> country;
};

// The dial route of `route` for a request to `backend_host`; none when the
// route cannot serve that host now.
std::optional<DialRoute> dial_route_for(const DialRouteInputs& in, const AccessRoute& route,
                                        std::string_view backend_host);

// The catalogue's ECH configuration for a direct dial to `host`: none
// without a catalogue, for a host the catalogue does not know, or in a
// country where ECH draws attention.
std::optional<std::string> choose_ech_config(const DialRouteInputs& in, std::string_view host);

}  // namespace qorv::access
