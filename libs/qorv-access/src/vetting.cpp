/*
 * Classifies a peer address seen for a backend host name. Non-public addresses are caught first,
 * with v4 addresses carried inside v6 judged as v4; an address near one already known is accepted
 * next; otherwise the host must sit under the backend or fronting-worker domain and the address
 * must fall in a CDN prefix from the build configuration. VettingData::build parses those settings
 * once into the prefix lists address_verdict reads.
 */
#include "qorv-access/vetting.hpp"

#include <charconv>
#include <cstring>

#include "qorv-core/build_config.hpp"
#include "qorv-core/text.hpp"

namespace qorv::access {
namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, unsigned len) {
  // Zero length matches everything and is handled apart, since shifting a 32-bit value by 32 is
  // undefined; for len 24 the mask is ~(0xffffffff >> 24) = 0xffffff00.
  if (len == 0) return true;
  std::uint32_t mask = len >= 32 ? 0xffffffffu : ~(0xffffffffu >> len);
  return (a & mask) == (net & mask);
}

bool in_v6(const std::uint8_t* a, const std::uint8_t* net, unsigned len) {
  // Whole bytes are compared first, then the top len % 8 bits of the next byte: len 10 compares
  // byte 0 and byte 1 under mask 0xc0. A multiple of 8, 128 included, returns before reading past
  // the compared bytes.
  unsigned whole = len / 8;
  if (std::memcmp(a, net, whole) != 0) return false;
  if (len % 8 == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - len % 8));
  return (a[whole] & mask) == (net[whole] & mask);
}

// The IPv4 address in the last 32 bits.
std::uint32_t low32(const core::IpAddress& a) {
  const auto& b = a.bytes;
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

bool is_mapped(const core::IpAddress& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.v6 && std::memcmp(a.bytes.data(), prefix, 12) == 0;
}

bool is_nat64(const core::IpAddress& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  return a.v6 && std::memcmp(a.bytes.data(), prefix, 12) == 0;
}

bool v4_not_public(std::uint32_t a) {
  struct Range {
    std::uint32_t net;
    unsigned len;
  };
  static constexpr Range ranges[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16}, {0xac100000, 12},
      {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6336400, 24}, {0xcb007100, 24},
  };
  // Every address from 224 in the first octet upward counts as not public before the table is
  // searched.
  if ((a >> 24) >= 224) return true;
  for (const auto& r : ranges)
    if (in_v4(a, r.net, r.len)) return true;
  return false;
}

bool v6_not_public(const core::IpAddress& a) {
  static constexpr std::uint8_t any[16] = {};
  const auto* b = a.bytes.data();
  // The all-zero address counts as not public.
  if (std::memcmp(b, any, 16) == 0) return true;
  if (a.is_loopback()) return true;
  if (b[0] == 0xff) return true;                       // ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return true;              // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;  // 2001:db8::/32
  return false;
}

bool under(std::string_view name, std::string_view domain) {
  // True only for a strict subdomain: for domain example.com, a.example.com passes while
  // example.com and badexample.com fail, and an empty domain matches nothing.
  return !domain.empty() && name.size() > domain.size() + 1 && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

std::optional<unsigned> prefix_length(std::string_view text, unsigned max) {
  unsigned len = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), len);
  // The whole text must be digits: a sign, a space or a trailing character leaves p short of the
  // end and is refused, as are an empty text and a value above max.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || len > max) return std::nullopt;
  return len;
}

}  // namespace

std::optional<Ipv4Prefix> VettingData::parse_v4(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = core::IpAddress::parse(text.substr(0, slash));
  auto len = prefix_length(text.substr(slash + 1), 32);
  // The family must match the parser: a v6 address with a prefix length is refused here.
  if (!ip || !len || ip->v6) return std::nullopt;
  return Ipv4Prefix{ip->v4_host_order(), static_cast<std::uint8_t>(*len)};
}

std::optional<Ipv6Prefix> VettingData::parse_v6(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = core::IpAddress::parse(text.substr(0, slash));
  auto len = prefix_length(text.substr(slash + 1), 128);
  if (!ip || !len || !ip->v6) return std::nullopt;
  Ipv6Prefix out;
  out.address = ip->bytes;
  out.length = static_cast<std::uint8_t>(*len);
  return out;
}

const VettingData& VettingData::build() {
  // Parsed once on first call and shared; a leading dot on the worker suffix is dropped because
  // under() supplies its own. Prefixes that fail to parse are silently left out.
  static const VettingData data = [] {
    VettingData d;
    d.backend_domain = std::string(build_config::backend_domain);
    std::string_view worker = build_config::fronting_worker_suffix;
    if (worker.starts_with('.')) worker.remove_prefix(1);
    d.worker_domain = std::string(worker);
    for (auto p : build_config::cdn_prefixes_v4)
      if (auto v = parse_v4(p)) d.cdn_v4.push_back(*v);
    for (auto p : build_config::cdn_prefixes_v6)
      if (auto v = parse_v6(p)) d.cdn_v6.push_back(*v);
    return d;
  }();
  return data;
}

bool is_not_public(const core::IpAddress& address) {
  if (!address.v6) return v4_not_public(address.v4_host_order());
  // Mapped and NAT64 addresses are judged by the v4 address in their low 32 bits.
  if (is_mapped(address) || is_nat64(address)) return v4_not_public(low32(address));
  return v6_not_public(address);
}

AddressVerdict address_verdict(std::string_view host, std::span<const core::IpAddress> known,
                               const core::IpAddress& address, const VettingData& data) {
  // Non-public addresses decide at once; allow_private_peers turns unusable into plausible.
  if (is_not_public(address)) return data.allow_private_peers ? AddressVerdict::plausible : AddressVerdict::unusable;
  // Only mapped addresses become plain v4, so they are compared with v4 known addresses and v4 CDN
  // prefixes.
  const core::IpAddress a = is_mapped(address) ? core::IpAddress::v4_from(low32(address)) : address;
  if (!a.v6 && in_v4(a.v4_host_order(), 0xc6120000, 15)) return AddressVerdict::doubtful;
  // A known address of the same family within the same /24 (v4) or /48 (v6) is plausible whatever
  // the host.
  for (const auto& k : known) {
    if (k.v6 != a.v6) continue;
    if (!a.v6) {
      if (in_v4(a.v4_host_order(), k.v4_host_order(), 24)) return AddressVerdict::plausible;
    } else if (in_v6(a.bytes.data(), k.bytes.data(), 48)) {
      return AddressVerdict::plausible;
    }
  }
  std::string name = core::ascii_lower(host);
  // A host under neither domain is doubtful when nothing is known yet, and unexpected when known
  // addresses exist but none matched.
  if (!under(name, data.backend_domain) && !under(name, data.worker_domain))
    return known.empty() ? AddressVerdict::doubtful : AddressVerdict::unexpected;
  auto in_cdn_v4 = [&](std::uint32_t v) {
    for (const auto& p : data.cdn_v4)
      if (in_v4(v, p.address, p.length)) return true;
    return false;
  };
  if (!a.v6) return in_cdn_v4(a.v4_host_order()) ? AddressVerdict::plausible : AddressVerdict::unexpected;
  for (const auto& p : data.cdn_v6)
    if (in_v6(a.bytes.data(), p.address.data(), p.length)) return AddressVerdict::plausible;
  // A v6 address outside every v6 CDN prefix whose low 32 bits fall in a v4 CDN prefix is only
  // doubtful.
  return in_cdn_v4(low32(a)) ? AddressVerdict::doubtful : AddressVerdict::unexpected;
}

}  // namespace qorv::access
