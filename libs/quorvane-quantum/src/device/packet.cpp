/*
 * Reads and edits raw IPv4/IPv6 packets in place: it gets addresses, the transport offset and
 * ports, builds flow keys and their keyed hash, and rewrites IPv4 addresses with incremental
 * checksum updates. Each function checks lengths before it reads and reports failure by nullopt or
 * FlowParse::Unparseable. recognise sorts received datagrams into plain, masked or not tunnel
 * messages; when recognise_unmasked matches, it writes the unmasked head back into the datagram,
 * so the buffer changes on a Masked result. gso_segment_size checks that a list of lengths forms a
 * uniform segmentation.
 */
#include "quorvane-quantum/device/packet.hpp"

#include "keyed_hash.hpp"

#include <cstring>

#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum::device::packet {

namespace {

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), over both 16-bit halves.
std::uint16_t checksum_update32(std::uint16_t stored, std::uint32_t old_value, std::uint32_t new_value) {
  // Example: HC=0xB1E6, old 0x0A000001, new 0x0A000002; sum folds to 0x4E1A and the result is
  // 0xB1E5, one less since the address rose by one.
  std::uint32_t sum = static_cast<std::uint16_t>(~stored);
  sum += static_cast<std::uint16_t>(~(old_value >> 16)) + static_cast<std::uint16_t>(~old_value & 0xFFFF);
  sum += (new_value >> 16) + (new_value & 0xFFFF);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void rewrite_ipv4_address(std::span<std::uint8_t> pkt, std::size_t at, std::uint32_t address,
                          const std::optional<Ipv4Transport>& t) {
  std::uint32_t old = load_be32(pkt.data() + at);
  store_be32(pkt.data() + at, address);
  // The IPv4 header checksum at byte 10 is always updated.
  store_be16(pkt.data() + 10, checksum_update32(load_be16(pkt.data() + 10), old, address));
  // A later fragment carries no transport header, so only the IP checksum changes; TCP and UDP
  // checksums cover the addresses through the pseudo-header.
  if (!t || t->later_fragment) return;
  // The TCP checksum sits at bytes 16–17 of its header.
  if (t->protocol == kProtoTcp && t->offset + 18 <= pkt.size()) {
    std::uint8_t* c = pkt.data() + t->offset + 16;
    store_be16(c, checksum_update32(load_be16(c), old, address));
  } else if (t->protocol == kProtoUdp && t->offset + 8 <= pkt.size()) {
    std::uint8_t* c = pkt.data() + t->offset + 6;
    std::uint16_t stored = load_be16(c);
    // An IPv4 UDP checksum of 0 means none was computed; it stays 0.
    if (stored == 0) return;  // no checksum
    std::uint16_t updated = checksum_update32(stored, old, address);
    // A computed 0 is sent as 0xFFFF, since 0 would read as "no checksum".
    store_be16(c, updated == 0 ? 0xFFFF : updated);
  }
}

// The address at these offsets of an IPv4 or IPv6 header.
std::optional<IpAddress> header_address(std::span<const std::uint8_t> pkt, std::size_t v4_at, std::size_t v6_at) {
  if (pkt.empty()) return std::nullopt;
  IpAddress a;
  // The version nibble picks the family; IPv4 needs its 20-byte header, IPv6 its 40-byte one.
  if ((pkt[0] >> 4) == 4 && pkt.size() >= 20) {
    std::memcpy(a.bytes.data(), pkt.data() + v4_at, 4);
    return a;
  }
  if ((pkt[0] >> 4) == 6 && pkt.size() >= 40) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), pkt.data() + v6_at, 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Ipv4Transport> ipv4_transport(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return std::nullopt;
  // IHL counts 32-bit words: 0x45 gives 20 bytes; under 20 or past the packet's end is refused.
  std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > pkt.size()) return std::nullopt;
  Ipv4Transport t;
  t.offset = ihl;
  t.protocol = pkt[9];
  // A nonzero 13-bit fragment offset marks a later fragment; the first fragment, with offset 0,
  // counts as not later.
  t.later_fragment = (load_be16(pkt.data() + 6) & 0x1FFF) != 0;
  return t;
}

std::optional<IpAddress> source_address(std::span<const std::uint8_t> pkt) { return header_address(pkt, 12, 8); }

std::optional<IpAddress> destination_address(std::span<const std::uint8_t> pkt) {
  return header_address(pkt, 16, 24);
}

void rewrite_ipv4_source(std::span<std::uint8_t> pkt, std::uint32_t address, const std::optional<Ipv4Transport>& t) {
  rewrite_ipv4_address(pkt, 12, address, t);
}

void rewrite_ipv4_destination(std::span<std::uint8_t> pkt, std::uint32_t address,
                              const std::optional<Ipv4Transport>& t) {
  rewrite_ipv4_address(pkt, 16, address, t);
}

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
  // Addresses always take 16 bytes, with a per-family tag in front; the last byte stays zero.
  unsigned char in[40]{};
  store_be16(in, k.src_port);
  store_be16(in + 2, k.dst_port);
  in[4] = k.src.v6 ? 10 : 2;
  std::memcpy(in + 5, k.src.bytes.data(), 16);
  in[21] = k.dst.v6 ? 10 : 2;
  std::memcpy(in + 22, k.dst.bytes.data(), 16);
  in[38] = k.protocol;
  return keyed_hash(in, sizeof in);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ipv4_ports(std::span<const std::uint8_t> pkt,
                                                                  const Ipv4Transport& t) {
  if (t.later_fragment) return std::nullopt;
  // Other protocols (ICMP, say) give ports (0, 0) rather than nullopt, so a caller can still key
  // the flow.
  if (t.protocol != kProtoTcp && t.protocol != kProtoUdp) return std::make_pair<std::uint16_t, std::uint16_t>(0, 0);
  if (t.offset + 4 > pkt.size()) return std::nullopt;
  return std::make_pair(load_be16(pkt.data() + t.offset), load_be16(pkt.data() + t.offset + 2));
}

FlowParse flow_key(std::span<const std::uint8_t> pkt, bool reverse, FlowKey& out) {
  auto src = source_address(pkt);
  auto dst = destination_address(pkt);
  if (!src || !dst) return FlowParse::Unparseable;
  std::uint8_t protocol = 0;
  std::size_t offset = 0;
  if (!src->v6) {
    auto t = ipv4_transport(pkt);
    if (!t) return FlowParse::Unparseable;
    // Later fragments are reported apart from unparseable packets.
    if (t->later_fragment) return FlowParse::LaterFragment;
    protocol = t->protocol;
    offset = t->offset;
  } else {
    // The next header of the fixed header; extension headers are not walked.
    protocol = pkt[6];
    offset = 40;
  }
  std::uint16_t sp = 0, dp = 0;
  if (protocol == kProtoTcp || protocol == kProtoUdp) {
    if (offset + 4 > pkt.size()) return FlowParse::Unparseable;
    sp = load_be16(pkt.data() + offset);
    dp = load_be16(pkt.data() + offset + 2);
  }
  out.protocol = protocol;
  // Reversed, a reply's key equals the key of the packet it answers.
  if (reverse) {
    out.src = *dst;
    out.dst = *src;
    out.src_port = dp;
    out.dst_port = sp;
  } else {
    out.src = *src;
    out.dst = *dst;
    out.src_port = sp;
    out.dst_port = dp;
  }
  return FlowParse::Ok;
}

bool plain_tunnel_message(std::span<const std::uint8_t> d) {
  // Types 1–4 with three zero bytes after them; the minimum size depends on the type: a type-4
  // message of 31 bytes is refused.
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return false;
  static constexpr std::size_t kMin[] = {0, 148, 92, 64, 32};
  return d[0] >= 1 && d[0] <= 4 && d.size() >= kMin[d[0]];
}

Recognised recognise(std::span<std::uint8_t> d, bool mesh_listener, const crypto::Key32* mask_key,
                     const MaskedInitiations* recent, const Clock* clock) {
  if (mesh_listener) {
    if (d.size() < 4) return Recognised::NotTunnel;
    // On a mesh listener the first four bytes are read as a little-endian type, with no minimum
    // length.
    std::uint32_t type = std::uint32_t(d[0]) | (std::uint32_t(d[1]) << 8) | (std::uint32_t(d[2]) << 16) |
                         (std::uint32_t(d[3]) << 24);
    return type >= 1 && type <= 4 ? Recognised::Plain : Recognised::NotTunnel;
  }
  if (plain_tunnel_message(d)) return Recognised::Plain;
  // A masked message needs 32 bytes and a mask key.
  if (d.size() < 32 || mask_key == nullptr) return Recognised::NotTunnel;
  std::array<std::uint8_t, 32> head;
  std::memcpy(head.data(), d.data(), 32);
  // The mask is applied to a copy; `d` stays as it is unless recognise_unmasked matches.
  apply_mask(head, *mask_key);
  if (recognise_unmasked(d, head) == Recognised::Masked) return Recognised::Masked;
  // Fallback: a cookie reply is matched through the recent masked initiations.
  if (recent && clock && recent->unmask_cookie_reply(d, boot_now(*clock))) return Recognised::Masked;
  return Recognised::NotTunnel;
}

Recognised recognise_unmasked(std::span<std::uint8_t> d, const std::array<std::uint8_t, 32>& head) {
  // The length test applies to the whole datagram.
  static constexpr std::size_t kMin[] = {0, 148, 92, 64, 32};
  if (d.size() >= 32 && head[0] >= 1 && head[0] <= 4 && head[1] == 0 && head[2] == 0 && head[3] == 0 &&
      d.size() >= kMin[head[0]]) {
    // Only the first 16 unmasked bytes are written back into the datagram.
    std::memcpy(d.data(), head.data(), 16);
    return Recognised::Masked;
  }
  return Recognised::NotTunnel;
}

std::optional<std::uint16_t> gso_segment_size(std::span<const std::uint16_t> lengths) {
  // Example: {1400, 1400, 900} gives 1400; {1400, 900, 1400} or a single length give nullopt.
  if (lengths.size() < 2) return std::nullopt;
  std::uint16_t s = lengths[0];
  if (s == 0) return std::nullopt;
  for (std::size_t i = 1; i + 1 < lengths.size(); ++i)
    if (lengths[i] != s) return std::nullopt;
  // Only the last length may be shorter than the first.
  if (lengths.back() > s) return std::nullopt;
  return s;
}

}  // namespace qorv::quantum::device::packet
