/*
 * Reads relay, front, market, catalog and access-edge records from backend data and picks usable
 * entries. Relays count only when live, using https-connect, with a nonzero port, and with a pin
 * that decodes if one is given. Host checks combine a fixed backend host table, the catalog's
 * usable fronts and its ech_extra roles. Access edges come from an "edges" array read leniently:
 * one bad entry refuses the whole answer, and the first edge per host is kept.
 */
#include "qorv-client/lookups.hpp"

#include <algorithm>

#include "json_doc.hpp"
#include "qorv-client/requests.hpp"
#include "qorv-core/encoding.hpp"

namespace qorv::client {

std::optional<std::array<std::uint8_t, 32>> relay_pin_bytes(const Relay& relay) {
  if (!relay.tls_spki_pin) return std::nullopt;
  // Gives none both when the pin is absent and when it does not decode to exactly 32 bytes.
  return core::base64_decode_exact<32>(*relay.tls_spki_pin);
}

bool relay_is_https_connect(const Relay& r) {
  // A relay without a pin is accepted; a pin that is present must decode.
  return r.status == "live" && r.protocol == "https-connect" && r.port != 0 &&
         (!r.tls_spki_pin || relay_pin_bytes(r).has_value());
}

// rotation_index counts usable relays from 1, and 0 gives none. For [dead, live A, live B] with
// index 2 the result is B; an index past the last usable relay gives none.
std::optional<ConnectRelay> usable_relays_from(std::span<const Relay> relays, std::uint8_t rotation_index) {
  if (rotation_index == 0) return std::nullopt;
  unsigned count = 0;
  for (const Relay& r : relays) {
    if (!relay_is_https_connect(r)) continue;
    if (++count == rotation_index) return ConnectRelay{r.hostname, r.ip4, r.ip6, r.port, relay_pin_bytes(r)};
  }
  return std::nullopt;
}

std::optional<std::string> front_host_for(const Front& front, std::uint8_t slot) {
  const std::optional<std::string>* optional_host = nullptr;
  switch (slot) {
    // Slot 1 returns sess as stored. Any slot outside 1–4 returns api as stored. Only slots 2–4
    // are validated.
    case 1: return front.sess;
    case 2: optional_host = &front.report; break;
    case 3: optional_host = &front.sync; break;
    case 4: optional_host = &front.route; break;
    default: return front.api;
  }
  if (!*optional_host || !is_valid_host_name(**optional_host) || !is_fronting_host(**optional_host)) return std::nullopt;
  return **optional_host;
}

const Market* market_for_country(const std::map<std::string, Market>& markets, std::string_view country_code) {
  std::string key(country_code);
  // ASCII upper-casing, so "de" looks up "DE". Without that entry the "default" market is used,
  // and nullptr is returned if neither exists.
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (auto it = markets.find(key); it != markets.end()) return &it->second;
  if (auto it = markets.find("default"); it != markets.end()) return &it->second;
  return nullptr;
}

const Location* catalog_find_location(std::span<const Location> locations, std::string_view id) {
  for (const Location& l : locations)
    if (l.id == id) return &l;
  return nullptr;
}

std::optional<std::string> catalog_ech_config(const Catalog& catalog) {
  // Returns the original base64 text, not the decoded bytes, and only when it is present,
  // non-empty and decodes.
  if (!catalog.ech || catalog.ech->empty() || !core::base64_decode(*catalog.ech)) return std::nullopt;
  return catalog.ech;
}

bool is_known_backend_host(const Catalog& catalog, std::string_view host) {
  const auto& hosts = backend_hosts();
  // The first three rows of backend_hosts() are known unconditionally.
  if (host == hosts[0].host || host == hosts[1].host || host == hosts[2].host) return true;
  UsableFrontWalk walk(catalog.fronts, 8);
  while (const Front* f = walk.next_usable_front())
    if (f->api == host || f->sess == host) return true;
  // A listed report, sync or route host counts only when the catalog's ech_extra names that role
  // word.
  const BackendHost* row = backend_host_lookup(host);
  if (!row) return false;
  std::string_view word;
  switch (row->role) {
    case BackendRole::report: word = "report"; break;
    case BackendRole::sync: word = "sync"; break;
    case BackendRole::route: word = "route"; break;
    default: return false;
  }
  return std::find(catalog.ech_extra.begin(), catalog.ech_extra.end(), word) != catalog.ech_extra.end();
}

bool is_valid_edge_host(std::string_view host) {
  // Lowercase DNS-style name of up to 253 characters with at least two labels, each 1–63
  // characters that do not start or end with '-'. "a.b" passes; "example", "a..b" and a trailing
  // dot (an empty label) fail.
  if (host.size() > 253) return false;
  std::size_t labels = 0, start = 0;
  while (true) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

namespace {

bool valid_edge_path(std::string_view p) {
  // At most 64 visible ASCII characters, starting with '/' and containing no query.
  if (p.empty() || p.size() > 64 || p.front() != '/' || p.find('?') != std::string_view::npos) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool valid_relay_name(std::string_view r) {
  if (r.empty() || r.size() > 64) return false;
  return std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// A member that must be a text when present.
bool opt_member_text(const core::Json& obj, const char* key, std::optional<std::string>& out) {
  // An absent member succeeds and leaves out untouched; a present non-string member fails.
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<AccessEdge> read_edge(const core::Json& e) {
  AccessEdge edge;
  // A bare string is taken as the host, with no path, relay or pin.
  if (e.is_string()) {
    edge.host = e.get<std::string>();
    if (!is_valid_edge_host(edge.host)) return std::nullopt;
    return edge;
  }
  if (!e.is_object()) return std::nullopt;
  std::optional<std::string> host, path;
  if (!opt_member_text(e, "host", host) || !host || !is_valid_edge_host(*host)) return std::nullopt;
  edge.host = std::move(*host);
  if (!opt_member_text(e, "path", path)) return std::nullopt;
  if (path) {
    if (!valid_edge_path(*path)) return std::nullopt;
    edge.path = std::move(*path);
  }
  if (!opt_member_text(e, "relay", edge.relay)) return std::nullopt;
  if (edge.relay && !valid_relay_name(*edge.relay)) return std::nullopt;
  if (!opt_member_text(e, "relay_host", edge.relay_host) || !opt_member_text(e, "pin", edge.pin)) return std::nullopt;
  // relay_host and pin come as a pair. The pin must be 44 characters, the padded base64 length of
  // 32 bytes, and decode to exactly 32 bytes.
  if (edge.relay_host.has_value() != edge.pin.has_value()) return std::nullopt;
  if (edge.relay_host) {
    if (!is_valid_edge_host(*edge.relay_host)) return std::nullopt;
    if (edge.pin->size() != 44 || !core::base64_decode_exact<32>(*edge.pin)) return std::nullopt;
  }
  return edge;
}

}  // namespace

std::optional<std::vector<AccessEdge>> parse_access_edges(std::string_view answer) {
  auto doc = detail::parse_lenient_keys(answer);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("edges");
  // More than max_access_edges entries refuses the whole answer.
  if (it == doc->end() || !it->is_array() || it->size() > max_access_edges) return std::nullopt;
  std::vector<AccessEdge> out;
  for (const core::Json& e : *it) {
    auto edge = read_edge(e);
    if (!edge) return std::nullopt;
    // A repeated host keeps the first edge, even when later ones differ in path or relay.
    bool seen = std::any_of(out.begin(), out.end(), [&](const AccessEdge& x) { return x.host == edge->host; });
    if (!seen) out.push_back(std::move(*edge));
  }
  return out;
}

}  // namespace qorv::client
