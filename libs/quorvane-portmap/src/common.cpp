/*
 * Finds the NAT gateway used for port mapping and holds timing rules the protocols share.
 * guess_nat_gateway learns which IPv4 address the kernel uses for outgoing traffic.
 * nat_gateway_for accepts that address only in a private or shared range and assumes the gateway
 * is at .1 of the same /24.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "qorv-core/fd.hpp"
#include "quorvane-portmap/protocols.hpp"

namespace qorv::portmap {

std::string_view to_string(PortMapKind k) {
  switch (k) {
    case PortMapKind::Upnp: return "Upnp";
    case PortMapKind::Pcp: return "Pcp";
    case PortMapKind::NatPmp: return "NatPmp";
  }
  return "unknown";
}

std::string_view to_string(PortMapError e) {
  switch (e) {
    case PortMapError::no_gateway: return "no_gateway";
    case PortMapError::timeout: return "timeout";
    case PortMapError::rejected: return "rejected";
    case PortMapError::socket: return "socket";
    case PortMapError::upnp_failed: return "upnp_failed";
  }
  return "unknown";
}

std::optional<NatGateway> nat_gateway_for(const IpAddress& local) {
  if (local.v6) return std::nullopt;
  const auto& b = local.bytes;
  // The masks test the second octet. 100.100.x.x gives 100 & 0xC0 = 64 and counts; 172.20.x.x
  // gives 20 & 0xF0 = 16 and counts; 172.32.x.x gives 32 and does not.
  const bool is_private = b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                          (b[0] == 192 && b[1] == 168);
  if (!is_private) return std::nullopt;
  NatGateway g{local, {}};
  g.gateway.ip = local;
  g.gateway.ip.bytes[3] = 1;
  g.gateway.port = 5351;
  return g;
}

std::optional<NatGateway> guess_nat_gateway() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Any globally routed address selects the outgoing route; connecting a UDP
  // socket sends nothing.
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.32.1", &out.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&out), sizeof out) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  // sin_addr is in network order; ntohl hands v4_from the host-order value.
  return nat_gateway_for(IpAddress::v4_from(ntohl(local.sin_addr.s_addr)));
}

std::chrono::milliseconds renew_delay(std::uint32_t lease_s) {
  // Half the lease in milliseconds, at least 5 s; the 64-bit product keeps a lease near 2^32 from
  // overflowing. Lease 600 gives 300000 ms; lease 4 gives 2000, which is raised to 5000.
  return std::max(std::chrono::milliseconds(std::uint64_t{lease_s} * 500), std::chrono::milliseconds(5000));
}

std::uint32_t upnp_lease(std::chrono::seconds requested) {
  // Example: 30 s becomes 60 and 86400 s becomes 7200.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(requested.count(), 60, 7200));
}

}  // namespace qorv::portmap
