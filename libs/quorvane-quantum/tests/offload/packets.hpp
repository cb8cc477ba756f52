// TCP/IP packet building and checking for the offload tests. The checksums
// here are computed the plain way, byte pair by byte pair over an explicit
// pseudo-header, independently of the engine's own helpers.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "quorvane-quantum/bytes.hpp"

namespace qorv::quantum::device::testing {

// One's-complement sum of big-endian 16-bit words, an odd last byte taken as a high byte padded
// with zero, with carries folded back until the sum fits 16 bits, then inverted. Over data that
// already holds its correct checksum the sum folds to 0xFFFF, so the result is 0.
inline std::uint16_t plain_checksum(std::span<const std::uint8_t> data) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) s += std::uint32_t{data[i]} << 8 | data[i + 1];
  if (data.size() % 2) s += std::uint32_t{data.back()} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// IPv6 is taken as the fixed 40-byte header alone; IPv4 uses IHL times 4, so 0x45 gives 20.
inline std::size_t ip_len_of(std::span<const std::uint8_t> p) { return (p[0] >> 4) == 6 ? 40 : (p[0] & 0x0F) * 4u; }

// Plain checksum over an explicit pseudo-header and the transport segment;
// 0 when the packet's stored TCP checksum is right.
inline std::uint16_t tcp_residue(std::span<const std::uint8_t> p) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ip = ip_len_of(p);
  const std::size_t alen = v6 ? 16 : 4;
  // Source and destination sit back to back at these offsets, so both are copied as 2 * alen
  // bytes.
  const std::uint8_t* addrs = p.data() + (v6 ? 8 : 12);
  std::vector<std::uint8_t> buf(addrs, addrs + 2 * alen);
  // Everything after the IP header counts as segment, so p must end exactly where the packet does.
  const std::size_t tcp_len = p.size() - ip;
  if (v6) {
    // IPv6 pseudo-header: a 32-bit length, three zero bytes, then next header 6.
    buf.insert(buf.end(), {static_cast<std::uint8_t>(tcp_len >> 24), static_cast<std::uint8_t>(tcp_len >> 16),
                           static_cast<std::uint8_t>(tcp_len >> 8), static_cast<std::uint8_t>(tcp_len), 0, 0, 0, 6});
  } else {
    // IPv4 pseudo-header: a zero byte, protocol 6, then a 16-bit length.
    buf.insert(buf.end(), {0, 6, static_cast<std::uint8_t>(tcp_len >> 8), static_cast<std::uint8_t>(tcp_len)});
  }
  buf.insert(buf.end(), p.begin() + static_cast<std::ptrdiff_t>(ip), p.end());
  return plain_checksum(buf);
}

inline bool tcp_checksum_right(std::span<const std::uint8_t> p) { return tcp_residue(p) == 0; }
// Covers only the first 20 bytes, so an IPv4 header with options is not fully checked.
inline bool ipv4_checksum_right(std::span<const std::uint8_t> p) { return plain_checksum(p.first(20)) == 0; }

struct Flow {
  bool v6 = false;
  std::string src = "10.9.0.2";
  std::string dst = "10.9.0.1";
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5000;
};

struct Tcp {
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 64000;
  std::uint16_t ip_id = 7;
  // Must be a multiple of 4, since the data offset below is tcp_hdr / 4 and would otherwise drop
  // the remainder.
  std::vector<std::uint8_t> options;  // a multiple of 4 bytes
};

inline Tcp tcp_fields(std::uint32_t seq, std::uint32_t ack = 0, std::uint8_t flags = 0x10, std::uint16_t ip_id = 7) {
  Tcp t;
  t.seq = seq;
  t.ack = ack;
  t.flags = flags;
  t.ip_id = ip_id;
  return t;
}

inline std::vector<std::uint8_t> tcp_packet(const Flow& f, const Tcp& t, std::span<const std::uint8_t> payload) {
  const std::size_t ip = f.v6 ? 40 : 20;
  const std::size_t tcp_hdr = 20 + t.options.size();
  std::vector<std::uint8_t> p(ip + tcp_hdr + payload.size(), 0);
  if (f.v6) {
    p[0] = 0x60;
    // The IPv6 length counts only what follows the 40-byte header; the IPv4 total length counts
    // the whole packet.
    store_be16(&p[4], static_cast<std::uint16_t>(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    inet_pton(AF_INET6, f.src.c_str(), &p[8]);
    inet_pton(AF_INET6, f.dst.c_str(), &p[24]);
  } else {
    p[0] = 0x45;
    store_be16(&p[2], static_cast<std::uint16_t>(p.size()));
    store_be16(&p[4], t.ip_id);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    inet_pton(AF_INET, f.src.c_str(), &p[12]);
    inet_pton(AF_INET, f.dst.c_str(), &p[16]);
    // Computed once every other IPv4 header field is written, while the checksum field still reads
    // zero.
    store_be16(&p[10], plain_checksum({p.data(), 20}));
  }
  std::uint8_t* h = &p[ip];
  store_be16(h, f.sport);
  store_be16(h + 2, f.dport);
  store_be32(h + 4, t.seq);
  store_be32(h + 8, t.ack);
  // Data offset in 32-bit words in the high nibble: a 20-byte header gives 5, so 0x50.
  h[12] = static_cast<std::uint8_t>((tcp_hdr / 4) << 4);
  h[13] = t.flags;
  store_be16(h + 14, t.window);
  std::copy(t.options.begin(), t.options.end(), h + 20);
  std::copy(payload.begin(), payload.end(), h + tcp_hdr);
  // Runs last, after the payload is copied and while the checksum field is still zero, so the
  // residue is exactly the checksum to store.
  store_be16(h + 16, tcp_residue(p));
  return p;
}

// Deterministic payload bytes: byte i of the stream is a function of i.
inline std::vector<std::uint8_t> stream_bytes(std::size_t from, std::size_t len) {
  std::vector<std::uint8_t> v(len);
  // Byte i is the low 8 bits of i * 131 + (i >> 8): i = 1 gives 131, i = 256 gives 1. Starting at
  // `from` lets separate segments continue one stream.
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 131 + ((from + i) >> 8));
  return v;
}

inline std::span<const std::uint8_t> tcp_payload(std::span<const std::uint8_t> p) {
  const std::size_t ip = ip_len_of(p);
  // Skips the IP header, then the TCP header by its data offset nibble times 4.
  return p.subspan(ip + (p[ip + 12] >> 4) * 4u);
}

}  // namespace qorv::quantum::device::testing
