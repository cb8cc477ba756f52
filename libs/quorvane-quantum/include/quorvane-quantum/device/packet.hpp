// Reading and rewriting the IP packets the data path carries: addresses,
// the transport header, flow keys, the source rewriting of the mesh address
// (with incremental checksum updates), and the recognition of tunnel
// messages in received datagrams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device::packet {

// Fixed address ranges (IPv4 in host byte order).
inline constexpr std::uint32_t kTunnelNet = 0x64400000;  // 100.64.0.0/10
inline constexpr std::uint32_t kTunnelMask = 0xFFC00000;
inline constexpr std::uint32_t kMeshNet = 0x64500000;  // 100.80.0.0/12
inline constexpr std::uint32_t kMeshMask = 0xFFF00000;
inline constexpr std::uint32_t kMeshDns4 = 0x64500035;  // 100.80.0.53
inline constexpr std::array<std::uint8_t, 16> kMeshDns6{0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
inline constexpr std::array<std::uint8_t, 6> kMeshPrefix6{0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};

inline bool in_tunnel_net(std::uint32_t a) { return (a & kTunnelMask) == kTunnelNet; }
inline bool in_mesh_net(std::uint32_t a) { return (a & kMeshMask) == kMeshNet; }

using ::qorv::quantum::load_be16;
using ::qorv::quantum::load_be32;
using ::qorv::quantum::store_be16;
using ::qorv::quantum::store_be32;

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// An IPv4 packet's transport header: where it starts and whether the packet
// is a later fragment (it then carries no transport header).
struct Ipv4Transport {
  std::size_t offset = 0;
  std::uint8_t protocol = 0;
  bool later_fragment = false;
};
// None when the packet is not IPv4 of at least 20 bytes or its header length
// is out of range.
std::optional<Ipv4Transport> ipv4_transport(std::span<const std::uint8_t> pkt);

// Source and destination of an IPv4 (>= 20 bytes) or IPv6 (>= 40 bytes)
// packet; none for anything else.
std::optional<IpAddress> source_address(std::span<const std::uint8_t> pkt);
std::optional<IpAddress> destination_address(std::span<const std::uint8_t> pkt);

// Rewrites the IPv4 source (or destination) address to `address` (host
// order), updating the header checksum and, when the transport header was
// located, the TCP or UDP checksum incrementally. A UDP checksum of 0 (none)
// stays 0; a computed 0 is stored as 0xFFFF.
void rewrite_ipv4_source(std::span<std::uint8_t> pkt, std::uint32_t address, const std::optional<Ipv4Transport>& t);
void rewrite_ipv4_destination(std::span<std::uint8_t> pkt, std::uint32_t address,
                              const std::optional<Ipv4Transport>& t);

// A flow as the mesh rules see it. Ports are those of TCP and UDP; other
// protocols have ports 0.
struct FlowKey {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  IpAddress src;
  IpAddress dst;
  std::uint8_t protocol = 0;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const;
};

enum class FlowParse : std::uint8_t { Ok, LaterFragment, Unparseable };
// The packet's flow key (with source and destination swapped when `reverse`).
FlowParse flow_key(std::span<const std::uint8_t> pkt, bool reverse, FlowKey& out);

// The ports of a whole packet or first fragment: source, destination; both 0
// for protocols other than TCP and UDP. None when they cannot be read.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ipv4_ports(std::span<const std::uint8_t> pkt,
                                                                  const Ipv4Transport& t);

// Whether a datagram reads as a plain tunnel message: first byte 1 to 4,
// bytes 1 to 3 zero, and at least 148, 92, 64 or 32 bytes for its type.
bool plain_tunnel_message(std::span<const std::uint8_t> datagram);

// How a received datagram was recognised.
enum class Recognised : std::uint8_t { NotTunnel, Plain, Masked };
// On the session listener: plain, or masked with `mask_key` (the mask is
// then removed in place). On the mesh listener: at least 4 bytes whose first
// little-endian word is 1 to 4.
// A datagram neither plain nor masked with `mask_key` may still be a cookie
// reply masked with the key of an initiation in `recent` (`clock` tells
// their age).
Recognised recognise(std::span<std::uint8_t> datagram, bool mesh_listener, const crypto::Key32* mask_key,
                     const MaskedInitiations* recent = nullptr, const Clock* clock = nullptr);
// The masked half of recognise on the session listener, for a datagram that
// is not plain and whose first 32 bytes are `head` once unmasked (by
// apply_masks, over a whole receive at once): Masked, with the header
// cleared in place, or NotTunnel (a masked cookie reply needs recognise).
Recognised recognise_unmasked(std::span<std::uint8_t> datagram, const std::array<std::uint8_t, 32>& head);

// The UDP segment size when a batch of datagrams with these lengths may
// leave as one segmentation-offload send: at least two datagrams, every one
// but the last of the first's length (1 to 65,535), the last not longer.
std::optional<std::uint16_t> gso_segment_size(std::span<const std::uint16_t> lengths);

}  // namespace qorv::quantum::device::packet
