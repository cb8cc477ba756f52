// The IP packets around mesh DNS messages: reading a UDP or TCP packet the
// engine handed over, building the UDP answer packet and the TCP reset that
// turns away DNS over TCP.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quorvane-meshdns/wire.hpp"

namespace qorv::meshdns {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// An IPv4 packet (header of at least 20 bytes) or an IPv6 packet without
// extension headers, cut at its transport header.
struct IpPacket {
  IpAddress src;
  IpAddress dst;
  std::uint8_t protocol = 0;
  std::span<const std::uint8_t> transport;  // to the end of the packet
};
std::optional<IpPacket> read_ip_packet(std::span<const std::uint8_t> packet);

struct UdpDatagram {
  IpAddress src;
  IpAddress dst;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::span<const std::uint8_t> payload;  // to the end of the packet
};
std::optional<UdpDatagram> read_udp_packet(std::span<const std::uint8_t> packet);

// Both addresses must be of one family. IPv4 carries no UDP checksum; IPv6
// carries the pseudo-header checksum (0xFFFF when it computes to 0).
Bytes build_ip_udp_packet(const IpAddress& src, std::uint16_t src_port, const IpAddress& dst, std::uint16_t dst_port,
                          std::span<const std::uint8_t> payload);

// The reset answering a TCP segment; none for a segment that carries RST,
// is shorter than its data offset, or is not TCP.
std::optional<Bytes> build_tcp_reset(std::span<const std::uint8_t> packet);

}  // namespace qorv::meshdns
