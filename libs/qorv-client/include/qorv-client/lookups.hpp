// Lookups over a read catalogue for reaching the backend: HTTP CONNECT
// relays, fronting hosts, markets, locations, the ECH configuration, backend
// host membership, and the reader of the access-edges answer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-client/catalog.hpp"

namespace qorv::client {

struct ConnectRelay {
  std::string hostname;
  std::optional<std::string> ip4, ip6;
  std::uint16_t port = 0;
  std::optional<std::array<std::uint8_t, 32>> pin;
  bool operator==(const ConnectRelay&) const = default;
};

struct AccessEdge {
  std::string host;
  std::string path = "/r";
  std::optional<std::string> relay;
  std::optional<std::string> relay_host;
  std::optional<std::string> pin;  // 44-character base64 of a 32-byte SPKI pin
  bool operator==(const AccessEdge&) const = default;
};

std::optional<std::array<std::uint8_t, 32>> relay_pin_bytes(const Relay& relay);
bool relay_is_https_connect(const Relay& relay);
// The usable relay whose 1-based count is the rotation index; no wrap-around.
std::optional<ConnectRelay> usable_relays_from(std::span<const Relay> relays, std::uint8_t rotation_index);

std::optional<std::string> front_host_for(const Front& front, std::uint8_t slot);
const Market* market_for_country(const std::map<std::string, Market>& markets, std::string_view country_code);
const Location* catalog_find_location(std::span<const Location> locations, std::string_view id);
std::optional<std::string> catalog_ech_config(const Catalog& catalog);
bool is_known_backend_host(const Catalog& catalog, std::string_view host);

inline constexpr std::size_t max_access_edges = 16;
bool is_valid_edge_host(std::string_view host);
std::optional<std::vector<AccessEdge>> parse_access_edges(std::string_view answer);

}  // namespace qorv::client
