/*
 * Reads the IPv4 and IPv6 packets handed to the service and builds the IP/UDP answers and TCP
 * resets it sends back. write_ip_header sizes the output buffer for header plus transport and
 * fills the header; each builder then writes its transport header in place in that buffer.
 * Transport checksums start from pseudo_sum and add the transport bytes. The source address's
 * family alone picks the header format, so source and destination must be of the same family.
 */
#include "quorvane-meshdns/packet.hpp"

#include <algorithm>

#include "quorvane-quantum/device/offload.hpp"

namespace qorv::meshdns {

namespace checksum = quantum::device::checksum;

namespace {

// Network byte order; these index without bounds checks, so callers must first check that the
// offset plus width fits.
std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> m, std::size_t at) {
  return std::uint32_t{get16(m, at)} << 16 | get16(m, at + 2);
}
void set16(std::span<std::uint8_t> m, std::size_t at, std::uint16_t v) {
  m[at] = static_cast<std::uint8_t>(v >> 8);
  m[at + 1] = static_cast<std::uint8_t>(v);
}
void set32(std::span<std::uint8_t> m, std::size_t at, std::uint32_t v) {
  set16(m, at, static_cast<std::uint16_t>(v >> 16));
  set16(m, at + 2, static_cast<std::uint16_t>(v));
}

std::size_t addr_len(const IpAddress& a) { return a.v6 ? 16 : 4; }

// Writes the IP header for a transport of `length` bytes; returns its size.
std::size_t write_ip_header(Bytes& out, const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                            std::size_t length) {
  // IPv4 header: 0x45 is version 4 with a 20-byte header, 0x4000 sets don't-fragment, TTL is 64,
  // and the header checksum is taken last, over 20 bytes whose checksum field is still zero.
  if (!src.v6) {
    out.assign(20 + length, 0);
    out[0] = 0x45;
    set16(out, 2, static_cast<std::uint16_t>(20 + length));
    set16(out, 6, 0x4000);
    out[8] = 64;
    out[9] = protocol;
    std::copy_n(src.bytes.begin(), 4, out.begin() + 12);
    std::copy_n(dst.bytes.begin(), 4, out.begin() + 16);
    set16(out, 10, checksum::finish(checksum::sum(std::span(out).first(20))));
    return 20;
  }
  // IPv6: the payload length excludes the 40-byte header; next header comes before hop limit 64,
  // and there is no header checksum.
  out.assign(40 + length, 0);
  out[0] = 0x60;
  set16(out, 4, static_cast<std::uint16_t>(length));
  out[6] = protocol;
  out[7] = 64;
  std::copy_n(src.bytes.begin(), 16, out.begin() + 8);
  std::copy_n(dst.bytes.begin(), 16, out.begin() + 24);
  return 40;
}

// Sum over both addresses, the protocol and the transport length split into 16-bit halves, left
// unfinished so the transport bytes can be added on.
std::uint32_t pseudo_sum(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol, std::size_t length) {
  std::uint32_t s = checksum::sum(std::span(src.bytes).first(addr_len(src)));
  s = checksum::sum(std::span(dst.bytes).first(addr_len(dst)), s);
  return s + protocol + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xFFFF);
}

}  // namespace

std::optional<IpPacket> read_ip_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  IpPacket p;
  if (packet[0] >> 4 == 4) {
    // IHL counts 32-bit words, so options are skipped: 0x46 gives 24 bytes. Total length is not
    // read, so the transport runs to the end of the span.
    const std::size_t ihl = std::size_t{packet[0] & 0x0Fu} * 4;
    if (ihl < 20 || packet.size() < ihl) return std::nullopt;
    std::copy_n(packet.begin() + 12, 4, p.src.bytes.begin());
    std::copy_n(packet.begin() + 16, 4, p.dst.bytes.begin());
    p.protocol = packet[9];
    p.transport = packet.subspan(ihl);
    return p;
  }
  if (packet[0] >> 4 == 6) {
    if (packet.size() < 40) return std::nullopt;
    p.src.v6 = p.dst.v6 = true;
    std::copy_n(packet.begin() + 8, 16, p.src.bytes.begin());
    std::copy_n(packet.begin() + 24, 16, p.dst.bytes.begin());
    p.protocol = packet[6];
    p.transport = packet.subspan(40);
    return p;
  }
  return std::nullopt;
}

std::optional<UdpDatagram> read_udp_packet(std::span<const std::uint8_t> packet) {
  auto ip = read_ip_packet(packet);
  // UDP header is 8 bytes with ports at 0 and 2; the payload is the rest of the span, not cut to
  // the UDP length field.
  if (!ip || ip->protocol != kProtoUdp || ip->transport.size() < 8) return std::nullopt;
  return UdpDatagram{ip->src, ip->dst, get16(ip->transport, 0), get16(ip->transport, 2), ip->transport.subspan(8)};
}

Bytes build_ip_udp_packet(const IpAddress& src, std::uint16_t src_port, const IpAddress& dst, std::uint16_t dst_port,
                          std::span<const std::uint8_t> payload) {
  Bytes out;
  const std::size_t udp_len = payload.size() + 8;
  const std::size_t off = write_ip_header(out, src, dst, kProtoUdp, udp_len);
  std::span<std::uint8_t> udp(out.data() + off, udp_len);
  set16(udp, 0, src_port);
  set16(udp, 2, dst_port);
  set16(udp, 4, static_cast<std::uint16_t>(udp_len));
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  // Only IPv6 gets a UDP checksum; IPv4 leaves zero, meaning none. Under IPv6 a computed 0 is sent
  // as 0xFFFF, its one's-complement equal, since zero would mean none there.
  if (src.v6) {
    std::uint16_t c = checksum::finish(checksum::sum(udp, pseudo_sum(src, dst, kProtoUdp, udp_len)));
    set16(udp, 6, c == 0 ? 0xFFFF : c);
  }
  return out;
}

std::optional<Bytes> build_tcp_reset(std::span<const std::uint8_t> packet) {
  auto ip = read_ip_packet(packet);
  if (!ip || ip->protocol != kProtoTcp || ip->transport.size() < 20) return std::nullopt;
  const auto seg = ip->transport;
  const std::size_t data_offset = static_cast<std::size_t>(seg[12] >> 4) * 4;
  if (data_offset < 20 || seg.size() < data_offset) return std::nullopt;
  const std::uint8_t flags = seg[13];
  constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
  // A reset is never answered with a reset.
  if (flags & kRst) return std::nullopt;

  Bytes out;
  const std::size_t off = write_ip_header(out, ip->dst, ip->src, kProtoTcp, 20);
  std::span<std::uint8_t> tcp(out.data() + off, 20);
  set16(tcp, 0, get16(seg, 2));
  set16(tcp, 2, get16(seg, 0));
  // With ACK, the reset's seq is the segment's ack number and no ack is sent. Without it, seq
  // stays 0 and ack covers the segment: data length plus one each for SYN and FIN, so a bare SYN
  // with seq 1000 gets RST|ACK with ack 1001.
  if (flags & kAck) {
    set32(tcp, 4, get32(seg, 8));
    tcp[13] = kRst;
  } else {
    const std::uint32_t len = static_cast<std::uint32_t>(seg.size() - data_offset) + ((flags & kSyn) ? 1 : 0) +
                              ((flags & kFin) ? 1 : 0);
    set32(tcp, 8, get32(seg, 4) + len);
    tcp[13] = kRst | kAck;
  }
  tcp[12] = 5 << 4;
  // Computed last, over the 20-byte header with addresses swapped in the pseudo-header.
  set16(tcp, 16, checksum::finish(checksum::sum(tcp, pseudo_sum(ip->dst, ip->src, kProtoTcp, 20))));
  return out;
}

}  // namespace qorv::meshdns
