// Hand-built IPv4 packets with independently computed checksums.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane-quantum/bytes.hpp"

namespace qorv::quantum::device::testing {

inline std::uint32_t ip4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Adds big-endian 16-bit words into a 32-bit accumulator without folding; an odd last byte is
// padded with a zero low byte, so 12 34 56 adds 0x1234 + 0x5600.
inline std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += (std::uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}

inline std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}


// The transport checksum over the pseudo-header and the segment.
inline std::uint32_t transport_sum(const std::vector<std::uint8_t>& pkt) {
  // The pseudo-header sum takes the source and destination addresses (bytes 12 to 19), the
  // protocol and the segment length, which is the total size minus the IHL; for example, a 56-byte
  // packet with a 20-byte header gives 36.
  std::size_t ihl = (pkt[0] & 0x0F) * 4;
  std::uint32_t s = sum16(pkt.data() + 12, 8);
  s += pkt[9];
  s += static_cast<std::uint32_t>(pkt.size() - ihl);
  return sum16(pkt.data() + ihl, pkt.size() - ihl, s);
}

struct Ipv4Spec {
  std::uint32_t src = 0, dst = 0;
  std::uint8_t protocol = 6;
  std::uint16_t sport = 1000, dport = 2000;
  std::size_t payload = 16;
  bool udp_checksum = true;
  std::uint16_t frag_offset = 0;  // in 8-byte units
  std::uint8_t tcp_flags = 0x10;
  std::uint32_t seq = 1;
};

// IPv4 with a TCP (20-byte header) or UDP segment, or a bare payload for
// other protocols; every checksum valid.
inline std::vector<std::uint8_t> make_ipv4(const Ipv4Spec& s) {
  std::size_t th = s.protocol == 6 ? 20 : s.protocol == 17 ? 8 : 0;
  // A fragment with a nonzero offset carries no transport header, only payload bytes.
  if (s.frag_offset != 0) th = 0;
  std::vector<std::uint8_t> p(20 + th + s.payload);
  p[0] = 0x45;
  store_be16(&p[2], static_cast<std::uint16_t>(p.size()));
  store_be16(&p[4], 0x1234);
  // The first fragment gets the don't-fragment flag; a later one stores only its offset, with no
  // flags.
  store_be16(&p[6], s.frag_offset == 0 ? 0x4000 : s.frag_offset);
  p[8] = 64;
  p[9] = s.protocol;
  store_be32(&p[12], s.src);
  store_be32(&p[16], s.dst);
  // Payload bytes depend on their absolute offset, so a cut or moved segment no longer matches.
  for (std::size_t i = 20 + th; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (th == 20) {
    store_be16(&p[20], s.sport);
    store_be16(&p[22], s.dport);
    store_be32(&p[24], s.seq);
    p[32] = 0x50;
    p[33] = s.tcp_flags;
    store_be16(&p[34], 65535);
    store_be16(&p[36], static_cast<std::uint16_t>(~fold(transport_sum(p))));
  } else if (th == 8) {
    store_be16(&p[20], s.sport);
    store_be16(&p[22], s.dport);
    store_be16(&p[24], static_cast<std::uint16_t>(8 + s.payload));
    if (s.udp_checksum) {
      std::uint16_t c = static_cast<std::uint16_t>(~fold(transport_sum(p)));
      // A computed UDP sum of zero is sent as 0xFFFF, because zero in that field means no
      // checksum.
      store_be16(&p[26], c == 0 ? 0xFFFF : c);
    }
  }
  // The header checksum is written last, over fields that are all set and a checksum field that is
  // still zero.
  store_be16(&p[10], static_cast<std::uint16_t>(~fold(sum16(p.data(), 20))));
  return p;
}

// A valid header, summed together with its stored checksum, folds to 0xFFFF.
inline bool ipv4_header_valid(const std::vector<std::uint8_t>& p) { return fold(sum16(p.data(), 20)) == 0xFFFF; }
inline bool transport_valid(const std::vector<std::uint8_t>& p) { return fold(transport_sum(p)) == 0xFFFF; }

}  // namespace qorv::quantum::device::testing
