/*
 * Takes signed catalogues and turns them into race hints and resolver data. take verifies a
 * catalogue and, only on success, replaces the market hints, DNS keys, country and relay flag and
 * bumps generation_. take does not apply the hints itself. apply pushes them into the race,
 * filtered by the route-hints switch. resolver_hints builds bootstrap addresses and DNS-over-HTTPS
 * rows from the stored keys, plus the current edge hosts.
 */
#include "access_core/catalogue_hints.hpp"

#include "access_core/common.hpp"
#include "qorv-client/lookups.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-client/signed_document.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "qorv-access/dns/message.hpp"
#include "qorv-access/vetting.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::access {

namespace {


// Only ASCII a–z are raised, and every other byte passes unchanged: "de" becomes "DE".
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The catalogue's market for a country (then "default"): which route
// kinds start at once, and whether ECH goes first.
std::pair<std::uint8_t, bool> market_hints(std::string_view document, const std::string& country) {
  // Any parse failure, or a missing or non-object "markets", yields no route kinds at once and ECH
  // not first.
  auto json = core::parse_strict(document);
  if (!json || !json->is_object() || !json->contains("markets") || !(*json)["markets"].is_object()) return {0, false};
  const auto& markets = (*json)["markets"];
  const core::Json* market = nullptr;
  // The country's key is tried first, then "default". A country entry that is not an object falls
  // through to "default".
  for (const std::string& key : {upper_ascii(country), std::string("default")}) {
    if (markets.contains(key) && markets[key].is_object()) {
      market = &markets[key];
      break;
    }
  }
  if (!market) return {0, false};
  std::uint8_t t0 = 0;
  if (market->contains("t0") && (*market)["t0"].is_array()) {
    // Non-string entries and unknown names are ignored. Flags combine by OR, so
    // ["front","cdn","cdn"] gives kFrontsAtOnce|kEdgesAtOnce.
    for (const auto& e : (*market)["t0"]) {
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      if (s == "front") t0 |= kFrontsAtOnce;
      if (s == "relay") t0 |= kRelaysAtOnce;
      if (s == "cdn") t0 |= kEdgesAtOnce;
    }
  }
  bool ech_first = false;
  if (market->contains("ech_first")) {
    const auto& v = (*market)["ech_first"];
    // Only a JSON true or the integer 1 count. The string "1", or the integer 2, leaves it false.
    ech_first = (v.is_boolean() && v.get<bool>()) || (v.is_number_integer() && v.get<std::int64_t>() == 1);
  }
  return {t0, ech_first};
}

// The texts that read as IPv4 or IPv6 addresses, in order.
std::vector<std::string> parsed_ips(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (core::IpAddress::parse(t)) out.push_back(t);
  return out;
}

}  // namespace

bool CatalogueHints::take(const CatalogCommand& c) {
  // A signature that is not valid UTF-8 is refused before any verification.
  if (!core::is_valid_utf8(c.signature)) return false;
  // These views point into keys_, which outlives the call.
  std::vector<std::string_view> keys(keys_.begin(), keys_.end());
  auto decoded = keys.empty() ? client::verify_and_decode_catalog(c.document, c.signature)
                              : client::verify_and_decode_catalog(c.document, c.signature, keys);
  if (!decoded) {
    QORV_WARN(kAccessCoreLog, "catalogue refused", {"reason", client::client_reason_name(decoded.error())});
    return false;
  }
  const std::string country = c.country;
  // The market hints are read again from the raw document, separately from the decoded catalogue.
  // The state changes only after verification passed, so a refused catalogue leaves the previous
  // one in force.
  std::tie(market_t0_, market_ech_first_) = market_hints(c.document, country);
  country_ = country;
  catalog_ = std::make_unique<client::Catalog>(std::move(*decoded));
  auto dns_keys = client::read_dns_keys(c.document);
  // A catalogue without DNS keys clears the previous ones rather than keeping them.
  dns_keys_ = dns_keys ? std::move(*dns_keys) : client::DnsKeys{};
  const auto* market = client::market_for_country(catalog_->markets, country);
  // With no market for the country, the relay is off.
  use_relay_ = market && market->use_relay;
  ++generation_;
  return true;
}

void CatalogueHints::apply(Race& race) const {
  // With the switch off, t0 becomes 0 and ECH is not first. use_relay_ passes through either way.
  race.inputs().set_hints(route_hints_on_ ? market_t0_ : 0, market_ech_first_ && route_hints_on_, use_relay_);
}

void CatalogueHints::set_route_hints(bool on, Race& race) {
  if (route_hints_on_ != on) QORV_INFO(kAccessCoreLog, "route hints switched", {"on", on});
  route_hints_on_ = on;
  // Before any catalogue, only the switch is remembered; take does not apply it later.
  if (catalog_) apply(race);
}

ResolverHints CatalogueHints::resolver_hints(const std::vector<client::AccessEdge>& edges) const {
  ResolverHints h;
  // The catalogue's bootstrap records: its known addresses (its own, then
  // each front's) and its DNS-over-HTTPS rows, the fallback of name
  // resolution when the local DNS cannot be trusted.
  auto add_pairs = [&h](const client::AddressMap& map) {
    for (const auto& [name, texts] : map) {
      auto ips = parsed_ips(texts);
      if (!ips.empty()) h.addresses.emplace_back(dns::normalize_host(name), std::move(ips));
    }
  };
  add_pairs(dns_keys_.addrs);
  for (const auto& front : dns_keys_.fronts) add_pairs(front.addrs);
  for (const auto& row : dns_keys_.resolvers) {
    // Rows with an empty host, a path not starting with '/', or no valid IP are skipped.
    if (row.host.empty() || !row.path.starts_with('/')) continue;
    auto ips = parsed_ips(row.ips);
    if (ips.empty()) continue;
    h.rows.push_back(
        ResolverHints::Row{dns::normalize_host(row.host), std::move(ips), row.path, row.markets, row.ip_san});
  }
  h.country = upper_ascii(country_);
  // Edge hosts are passed as given, without the normalize_host step used for the catalogue names.
  for (const auto& e : edges) h.edge_hosts.push_back(e.host);
  return h;
}

}  // namespace qorv::access
