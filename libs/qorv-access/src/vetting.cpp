#include "qorv-access/vetting.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "qorv-core/build_config.hpp"
#include "qorv-core/text.hpp"

namespace qorv::access {
namespace {

std::uint32_t host_order(const in_addr& a) { return ntohl(a.s_addr); }

bool in_v4(std::uint32_t a, std::uint32_t net, unsigned len) {
  if (len == 0) return true;
  std::uint32_t mask = len >= 32 ? 0xffffffffu : ~(0xffffffffu >> len);
  return (a & mask) == (net & mask);
}

bool in_v6(const std::uint8_t* a, const std::uint8_t* net, unsigned len) {
  unsigned whole = len / 8;
  if (std::memcmp(a, net, whole) != 0) return false;
  if (len % 8 == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - len % 8));
  return (a[whole] & mask) == (net[whole] & mask);
}

const std::uint8_t* bytes(const in6_addr& a) { return a.s6_addr; }

// The IPv4 address in the last 32 bits.
std::uint32_t low32(const in6_addr& a) {
  const auto* b = bytes(a);
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

bool is_mapped(const in6_addr& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes(a), prefix, 12) == 0;
}

bool is_nat64(const in6_addr& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  return std::memcmp(bytes(a), prefix, 12) == 0;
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
  if ((a >> 24) >= 224) return true;
  for (const auto& r : ranges)
    if (in_v4(a, r.net, r.len)) return true;
  return false;
}

bool v6_not_public(const in6_addr& a) {
  static const in6_addr any{};
  const auto* b = bytes(a);
  if (std::memcmp(b, bytes(any), 16) == 0) return true;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (b[0] == 0xff) return true;                       // ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return true;              // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;  // 2001:db8::/32
  return false;
}

bool under(std::string_view name, std::string_view domain) {
  return !domain.empty() && name.size() > domain.size() + 1 && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

std::optional<unsigned> prefix_length(std::string_view text, unsigned max) {
  unsigned len = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), len);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || len > max) return std::nullopt;
  return len;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return IpAddress{v4};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IpAddress{v6};
  return std::nullopt;
}

std::optional<Ipv4Prefix> VettingData::parse_v4(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(text.substr(0, slash));
  auto len = prefix_length(text.substr(slash + 1), 32);
  if (!ip || !len || !std::holds_alternative<in_addr>(*ip)) return std::nullopt;
  return Ipv4Prefix{host_order(std::get<in_addr>(*ip)), static_cast<std::uint8_t>(*len)};
}

std::optional<Ipv6Prefix> VettingData::parse_v6(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(text.substr(0, slash));
  auto len = prefix_length(text.substr(slash + 1), 128);
  if (!ip || !len || !std::holds_alternative<in6_addr>(*ip)) return std::nullopt;
  Ipv6Prefix out;
  std::memcpy(out.address.data(), bytes(std::get<in6_addr>(*ip)), 16);
  out.length = static_cast<std::uint8_t>(*len);
  return out;
}

const VettingData& VettingData::build() {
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

bool is_not_public(const IpAddress& address) {
  if (const auto* v4 = std::get_if<in_addr>(&address)) return v4_not_public(host_order(*v4));
  const auto& v6 = std::get<in6_addr>(address);
  if (is_mapped(v6) || is_nat64(v6)) return v4_not_public(low32(v6));
  return v6_not_public(v6);
}

AddressVerdict address_verdict(std::string_view host, std::span<const IpAddress> known, const IpAddress& address,
                               const VettingData& data) {
  if (is_not_public(address)) return data.allow_private_peers ? AddressVerdict::plausible : AddressVerdict::unusable;
  IpAddress a = address;
  if (const auto* v6 = std::get_if<in6_addr>(&a); v6 && is_mapped(*v6)) {
    in_addr v4{};
    v4.s_addr = htonl(low32(*v6));
    a = v4;
  }
  if (const auto* v4 = std::get_if<in_addr>(&a); v4 && in_v4(host_order(*v4), 0xc6120000, 15))
    return AddressVerdict::doubtful;
  for (const auto& k : known) {
    if (k.index() != a.index()) continue;
    if (const auto* v4 = std::get_if<in_addr>(&a)) {
      if (in_v4(host_order(*v4), host_order(std::get<in_addr>(k)), 24)) return AddressVerdict::plausible;
    } else if (in_v6(bytes(std::get<in6_addr>(a)), bytes(std::get<in6_addr>(k)), 48)) {
      return AddressVerdict::plausible;
    }
  }
  std::string name = core::ascii_lower(host);
  if (!under(name, data.backend_domain) && !under(name, data.worker_domain))
    return known.empty() ? AddressVerdict::doubtful : AddressVerdict::unexpected;
  auto in_cdn_v4 = [&](std::uint32_t v) {
    for (const auto& p : data.cdn_v4)
      if (in_v4(v, p.address, p.length)) return true;
    return false;
  };
  if (const auto* v4 = std::get_if<in_addr>(&a))
    return in_cdn_v4(host_order(*v4)) ? AddressVerdict::plausible : AddressVerdict::unexpected;
  const auto& v6 = std::get<in6_addr>(a);
  for (const auto& p : data.cdn_v6)
    if (in_v6(bytes(v6), p.address.data(), p.length)) return AddressVerdict::plausible;
  return in_cdn_v4(low32(v6)) ? AddressVerdict::doubtful : AddressVerdict::unexpected;
}

}  // namespace qorv::access
