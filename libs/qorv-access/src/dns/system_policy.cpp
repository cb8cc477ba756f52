/*
 * Reads the system's hosts and resolver configuration text. hosts_lookup finds the addresses for a
 * name in hosts-file format, read_nameservers lists the nameserver addresses, and
 * choose_nameservers picks which ones to use. When every configured nameserver is loopback, the
 * upstream resolver text is read instead and unfit entries are removed, falling back to the
 * loopback list if nothing remains.
 */
#include "qorv-access/dns/system_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "qorv-core/text.hpp"
#include "qorv-access/dns/message.hpp"

namespace qorv::access::dns {

namespace {

bool v6_in(const core::IpAddress& a, std::initializer_list<std::uint8_t> prefix48) {
  // Compares a leading run of address bytes; both callers pass six bytes, a 48-bit prefix.
  return std::equal(prefix48.begin(), prefix48.end(), a.bytes.begin());
}

// Addresses a stub's upstream list may hold that are no use from here: the
// host itself, the carrier-grade shared range (where tunnel DNS lives) and
// the local service ranges of the tunnel and the mesh.
bool unfit_upstream(const core::IpAddress& a) {
  if (a.is_loopback()) return true;
  // For IPv4 the mask keeps the top ten bits, making this a /10 range match.
  if (!a.v6) return (a.v4_host_order() & 0xffc00000u) == 0x64400000u;
  return v6_in(a, {0xfd, 0x6f, 0x58, 0xbc, 0x68, 0xf8}) || v6_in(a, {0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0});
}

}  // namespace

std::vector<core::IpAddress> hosts_lookup(std::string_view hosts_text, std::string_view name) {
  const std::string wanted = normalize_host(name);
  std::vector<core::IpAddress> out;
  for (auto line : core::split_lines(hosts_text)) {
    // Handles CRLF line ends and strips comments before splitting into fields.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto fields = core::split_whitespace(line);
    if (fields.empty()) continue;
    const auto address = core::IpAddress::parse(fields[0]);
    if (!address) continue;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // Aliases after the address compare case-insensitively with the normalised name, so a query
      // with a trailing dot still matches. Each matching line adds its address once, and
      // duplicates across lines are kept.
      if (core::ascii_lower(fields[i]) == wanted) {
        out.push_back(*address);
        break;
      }
    }
  }
  return out;
}

std::vector<core::IpAddress> read_nameservers(std::string_view resolv_conf) {
  constexpr std::string_view kKeyword = "nameserver";
  std::vector<core::IpAddress> out;
  for (auto line : core::split_lines(resolv_conf)) {
    line = core::trim(line);
    if (!line.starts_with(kKeyword)) continue;
    // The text after the keyword is trimmed and must parse as an address. Lines that fail to parse
    // are skipped.
    if (auto address = core::IpAddress::parse(core::trim(line.substr(kKeyword.size())))) out.push_back(*address);
  }
  return out;
}

std::expected<std::vector<core::IpAddress>, NameserverError> choose_nameservers(std::string_view resolv_conf,
                                                                                std::optional<std::string_view> upstream) {
  auto listed = read_nameservers(resolv_conf);
  if (listed.empty()) return std::unexpected(NameserverError::none_configured);
  // Any non-loopback entry, or no upstream text at all, means the listed servers are used as they
  // are.
  if (!std::all_of(listed.begin(), listed.end(), [](const core::IpAddress& a) { return a.is_loopback(); }) || !upstream)
    return listed;
  auto behind = read_nameservers(*upstream);
  std::erase_if(behind, unfit_upstream);
  // If nothing usable remains upstream, the loopback list is used after all.
  return behind.empty() ? listed : behind;
}

}  // namespace qorv::access::dns
