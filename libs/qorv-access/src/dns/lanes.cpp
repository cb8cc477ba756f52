/*
 * Builds the ordered list of DNS-over-HTTPS lanes. The built-in providers come first, followed by
 * resolver hint rows that apply to the country, all capped at a lane limit. A remembered address
 * is then moved to the front.
 */
#include "qorv-access/dns/lanes.hpp"

#include <algorithm>
#include <cstring>

#include "qorv-core/build_config.hpp"
#include "qorv-core/text.hpp"
#include "qorv-access/dns/message.hpp"

namespace qorv::access::dns {

namespace {

constexpr std::size_t kLaneLimit = 12;

}  // namespace

BuiltinLanes builtin_doh_lanes() {
  BuiltinLanes out;
  // Text that fails to parse as an address is skipped. Lanes are ordered as every primary IPv4,
  // then every primary IPv6, then every secondary IPv4, and only the secondary lanes carry the
  // provider host as their TLS name.
  auto add = [&](std::string_view text, std::optional<std::string> name) {
    if (auto address = core::IpAddress::parse(text)) out.lanes.push_back(DohLane{"/dns-query", std::move(name), 443, *address});
  };
  for (const auto& p : build_config::doh_providers) add(p.primary_v4, std::nullopt);
  for (const auto& p : build_config::doh_providers) add(p.primary_v6, std::nullopt);
  for (const auto& p : build_config::doh_providers) add(p.secondary_v4, std::string(p.host));
  // The normalized hosts let build_doh_lanes skip hint rows for built-in providers.
  for (const auto& p : build_config::doh_providers) out.hosts.push_back(normalize_host(p.host));
  return out;
}

std::vector<DohLane> build_doh_lanes(const BuiltinLanes& builtin, std::span<const ResolverHints::Row> rows,
                                     std::string_view country, const std::optional<core::IpAddress>& remembered) {
  std::vector<DohLane> lanes = builtin.lanes;
  // The cap is 12 unless the built-in lanes already exceed it, so built-in lanes are never cut.
  const std::size_t limit = std::max(kLaneLimit, builtin.lanes.size());
  const std::string wanted_country = core::ascii_lower(country);
  for (const auto& row : rows) {
    // A row with markets applies only when one of them matches the country case-insensitively,
    // while a row with no markets applies everywhere.
    if (!row.markets.empty() && std::none_of(row.markets.begin(), row.markets.end(), [&](const std::string& m) {
          return core::ascii_lower(m) == wanted_country;
        }))
      continue;
    const std::string host = normalize_host(row.host);
    // Rows whose host is a built-in provider, or is already the TLS name of a lane, add nothing.
    if (std::find(builtin.hosts.begin(), builtin.hosts.end(), host) != builtin.hosts.end()) continue;
    if (std::any_of(lanes.begin(), lanes.end(), [&](const DohLane& l) { return l.tls_name == host; })) continue;
    for (const auto& text : row.ips) {
      // The break leaves only this row's addresses, but every later row hits the same cap at once.
      if (lanes.size() >= limit) break;
      const auto address = core::IpAddress::parse(text);
      if (!address) continue;
      if (std::any_of(lanes.begin(), lanes.end(), [&](const DohLane& l) { return l.address == *address; }))
        continue;
      // Rows marked ip_san dial without a TLS name, and addresses already present are not added
      // twice.
      lanes.push_back(DohLane{row.path, row.ip_san ? std::nullopt : std::optional<std::string>(host), 443, *address});
    }
  }
  if (remembered) {
    auto it = std::find_if(lanes.begin(), lanes.end(), [&](const DohLane& l) { return l.address == *remembered; });
    // Rotating moves the remembered lane to the front and keeps the rest in order, so [A,B,C] with
    // C remembered becomes [C,A,B].
    if (it != lanes.end()) std::rotate(lanes.begin(), it, it + 1);
  }
  return lanes;
}

}  // namespace qorv::access::dns
