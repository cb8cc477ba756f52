/*
 * Holds IPv4 and IPv6 addresses as a 16-byte array plus a v6 flag, with IPv4 in the first four
 * bytes. They are parsed and printed through inet_pton and inet_ntop. Socket addresses add a port
 * and an IPv6 scope id: they are read from "a.b.c.d:port" or "[v6]:port" text split by
 * split_host_port, and converted to and from sockaddr structures. The scoped text form allows a
 * "%zone" suffix, a leading "+" on numbers and more than five port digits; the plain form allows
 * none of these.
 */
#include "qorv-core/ip_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "qorv-core/text.hpp"

namespace qorv::core {
namespace {

// Decimal with an optional leading "+" (scoped form) or digits only (plain
// form, one to five of them), no overflow past `max`.
std::optional<std::uint32_t> ip_address_number(std::string_view s, std::uint32_t max, bool plus_allowed) {
  // The sum is kept in 64 bits and checked against max after each digit, so it cannot overflow.
  // For example, "70000" against 0xFFFF fails at the fifth digit.
  if (plus_allowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

IpAddress IpAddress::v4_of(std::array<std::uint8_t, 4> b) {
  IpAddress a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6_of(std::array<std::uint8_t, 16> b) {
  IpAddress a;
  a.v6 = true;
  a.bytes = b;
  return a;
}

IpAddress IpAddress::v4_from(std::uint32_t h) {
  return v4_of({static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)});
}

std::uint32_t IpAddress::v4_host_order() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         bytes[3];
}

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) {
  // Fifteen characters is the longest dotted IPv4 text. The zeroed buffer gives inet_pton the
  // NUL-terminated string it needs.
  if (text.size() > 15) return std::nullopt;
  char buf[16] = {};
  std::copy(text.begin(), text.end(), buf);
  std::array<std::uint8_t, 4> b{};
  // inet_pton takes exactly four decimal parts and refuses leading zeros.
  if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
  return v4_of(b);
}

std::optional<IpAddress> IpAddress::parse_v6(std::string_view text) {
  // Forty-five characters is the longest IPv6 text, with an embedded IPv4 tail.
  if (text.size() > 45) return std::nullopt;
  char buf[46] = {};
  std::copy(text.begin(), text.end(), buf);
  IpAddress a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Any colon selects IPv6; text with no colon must be dotted IPv4.
  if (text.find(':') == std::string_view::npos) return parse_v4(text);
  return parse_v6(text);
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  // Only ::1 counts for IPv6; an IPv4-mapped 127.x address is not treated as loopback.
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) && bytes[15] == 1;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text, SocketText form) {
  const bool scoped = form == SocketText::scoped;
  auto parts = split_host_port(text);
  if (!parts) return std::nullopt;
  // In the plain form, a port of more than five digits is refused before it is parsed.
  if (!scoped && parts->port.size() > 5) return std::nullopt;
  SocketAddress out;
  std::string_view host = parts->host;
  if (parts->bracketed) {
    std::string_view scope;
    // A zone after "%" is either a number or an interface name. if_nametoindex returns 0 for a
    // name it does not know, which is refused.
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      if (!scoped) return std::nullopt;
      scope = host.substr(pct + 1);
      host = host.substr(0, pct);
      if (scope.empty()) return std::nullopt;
    }
    auto ip = IpAddress::parse_v6(host);
    if (!ip) return std::nullopt;
    out.ip = *ip;
    if (!scope.empty()) {
      if (auto n = ip_address_number(scope, 0xFFFFFFFFu, true)) {
        out.scope_id = *n;
      } else {
        std::string name(scope);
        out.scope_id = if_nametoindex(name.c_str());
        if (out.scope_id == 0) return std::nullopt;
      }
    }
  } else {
    // An unbracketed host is read as IPv4 only.
    auto ip = IpAddress::parse_v4(parts->host);
    if (!ip) return std::nullopt;
    out.ip = *ip;
  }
  // In the scoped form the port may carry a leading "+". In both forms it must fit 16 bits.
  auto port = ip_address_number(parts->port, 0xFFFF, scoped);
  if (!port) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
  auto address = IpAddress::parse(ip);
  if (!address) return std::nullopt;
  return SocketAddress{*address, port};
}

// sa must be non-null and point to storage that is as large as its family needs. Families other
// than IPv4 and IPv6 give none.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa) {
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.ip.bytes.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
    out.scope_id = in6->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

// Zeroing first leaves every unused field zero. The returned length is the one to pass to calls
// such as bind or connect.
unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (!ip.v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
  in6->sin6_scope_id = scope_id;
  return sizeof(sockaddr_in6);
}

int SocketAddress::family() const { return ip.v6 ? AF_INET6 : AF_INET; }

std::string SocketAddress::to_string() const {
  if (!ip.v6) return ip.to_string() + ":" + std::to_string(port);
  std::string s = "[" + ip.to_string();
  if (scope_id != 0) s += "%" + std::to_string(scope_id);
  return s + "]:" + std::to_string(port);
}

}  // namespace qorv::core
