// The liveness probe's packet, and which packets count as its answer.
#include <gtest/gtest.h>

#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/offload.hpp"
#include "quorvane-quantum/device/peer.hpp"

using namespace qorv::quantum::device;

namespace {

constexpr std::uint32_t kSrc = 0x0a000002, kDst = 0x0a000001;  // 10.0.0.2, 10.0.0.1

// Reads a 16-bit big-endian field, as in IP and UDP headers.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Both checksums verify: the header sums to 0xffff, and the UDP segment
// with its pseudo-header does too.
void expect_checksums_hold(const std::array<std::uint8_t, 45>& p) {
  // The first 20 bytes are the IPv4 header. If its checksum is right, the ones'-complement sum of
  // the header folds to 0xffff.
  EXPECT_EQ(checksum::fold(checksum::sum(std::span(p).first(20))), 0xffff);
  // The pseudo-header sum: source and destination addresses (bytes 12–19), protocol 17, and the
  // UDP length, 45 − 20 = 25.
  std::uint32_t pseudo = checksum::sum(std::span(p).subspan(12, 8)) + 17 + 25;
  EXPECT_EQ(checksum::fold(checksum::sum(std::span(p).subspan(20), pseudo)), 0xffff);
}

}  // namespace

TEST(LivenessProbe, IsARootNsQueryOf45BytesWithItsIdentityFromTheClock) {
  const std::int64_t ns = 1'700'000'000'123'456'789;  // sub-second part 123456789 = 0x75BCD15
  auto p = liveness_probe_packet(kSrc, kDst, 53, ns);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(be16(&p[2]), 45);
  // The IP identity is the low 16 bits of the sub-second part: 0x75BCD15 & 0xFFFF = 0xCD15.
  EXPECT_EQ(be16(&p[4]), 0xCD15);
  // 0x4000 is the IPv4 don't-fragment flag with no fragment offset.
  EXPECT_EQ(be16(&p[6]), 0x4000);
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 17);
  // The source port is 15000 plus bits 16–25 of the sub-second part. Here 123456789 >> 16 = 1883
  // and 1883 & 0x3ff = 859, so the port is 15859. Ports range from 15000 to 16023.
  EXPECT_EQ(be16(&p[20]), 15000 + ((123456789 >> 16) & 0x3ff));
  EXPECT_EQ(be16(&p[22]), 53);
  // The UDP length of 25 is the 8-byte UDP header plus the 17-byte payload.
  EXPECT_EQ(be16(&p[24]), 25);
  EXPECT_EQ(be16(&p[28]), 0xCD15);
  const std::uint8_t query[17] = {0xCD, 0x15, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  // The payload starts at offset 28 and opens with the same identity that is in the IP header.
  EXPECT_TRUE(std::equal(std::begin(query), std::end(query), p.begin() + 28));
  expect_checksums_hold(p);
  // A clock before the epoch gives identity 0 and the first source port.
  auto early = liveness_probe_packet(kSrc, kDst, 53, -5);
  EXPECT_EQ(be16(&early[4]), 0);
  EXPECT_EQ(be16(&early[20]), 15000);
  expect_checksums_hold(early);
}

TEST(LivenessProbe, AUdpChecksumThatComesOutZeroIsSentAsAllOnes) {
  // Search the identities for one whose UDP checksum computes to 0.
  bool found = false;
  // With ns below 2^26 the sub-second part is ns itself, so the loop tries every identity together
  // with every source-port offset.
  for (std::int64_t ns = 0; ns < (1 << 16) * 1024 && !found; ns += 1) {
    auto p = liveness_probe_packet(kSrc, kDst, 53, ns);
    std::array<std::uint8_t, 45> zeroed = p;
    // The checksum field is zeroed before the sum is recomputed. A result of 0 must then be sent
    // as 0xffff, because UDP over IPv4 uses 0 to mean "no checksum".
    zeroed[26] = zeroed[27] = 0;
    std::uint32_t pseudo = checksum::sum(std::span(zeroed).subspan(12, 8)) + 17 + 25;
    if (checksum::finish(checksum::sum(std::span(zeroed).subspan(20), pseudo)) != 0) continue;
    found = true;
    EXPECT_EQ(be16(&p[26]), 0xffff);
  }
  EXPECT_TRUE(found);
}

TEST(LivenessProbe, OnlyAReplyFromTheProbedPortOrAnErrorQuotingTheQueryAnswersIt) {
  auto probe = liveness_probe_packet(kSrc, kDst, 53, 0);
  const std::uint16_t sport = be16(&probe[20]);
  // A minimal 28-byte IPv4 + UDP packet in which only the protocol and the two ports are set.
  auto udp_reply = [&](std::uint16_t from, std::uint16_t to) {
    std::vector<std::uint8_t> r(28, 0);
    r[0] = 0x45;
    r[9] = 17;
    r[20] = static_cast<std::uint8_t>(from >> 8), r[21] = static_cast<std::uint8_t>(from);
    r[22] = static_cast<std::uint8_t>(to >> 8), r[23] = static_cast<std::uint8_t>(to);
    return r;
  };
  // An ICMP packet with the type at byte 20, followed by the first 28 bytes of the probe (its IP
  // and UDP headers) as the quoted datagram.
  auto icmp_error = [&](std::uint8_t type, std::span<const std::uint8_t> quoted) {
    std::vector<std::uint8_t> r(28, 0);
    r[0] = 0x45;
    r[9] = 1;
    r[20] = type;
    r.insert(r.end(), quoted.begin(), quoted.begin() + 28);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool answer;
  };
  const Case cases[] = {
      {"DNS reply", udp_reply(53, sport), true},
      {"reply from another port", udp_reply(54, sport), false},
      {"reply to a port outside the probe's", udp_reply(53, 14999), false},
      {"port unreachable quoting the probe", icmp_error(3, probe), true},
      {"time exceeded quoting the probe", icmp_error(11, probe), true},
      {"echo reply", icmp_error(0, probe), false},
      {"truncated header",
       [&] {
         auto r = udp_reply(53, sport);
         // At 19 bytes the packet is shorter than an IPv4 header.
         r.resize(19);
         return r;
       }(),
       false},
  };
  for (const auto& c : cases) {
    // A fresh peer and tunnel for each case, so every case starts with zero probes counted.
    Peer peer(PeerIdentity::Session, Key32{}, 0x100);
    IdentityState identity;
    identity.private_key = Key32{1};
    identity.public_key = Key32{2};
    peer.tunnel = make_peer_tunnel(identity, Key32{3}, PeerTunnelParams{});
    ASSERT_TRUE(peer.tunnel);
    // No liveness_port is set yet, so the same packet must be ignored.
    note_liveness_answer(peer, c.packet);
    EXPECT_EQ(peer.tunnel->counters().rx_probes, 0u) << c.name << ": nothing awaited, nothing counted";
    // From here on, an answer from port 53 is awaited.
    peer.liveness_port = 53;
    note_liveness_answer(peer, c.packet);
    EXPECT_EQ(peer.tunnel->counters().rx_probes, c.answer ? 1u : 0u) << c.name;
    // An accepted answer clears liveness_port. A rejected packet leaves the wait in place.
    EXPECT_EQ(peer.liveness_port.has_value(), !c.answer) << c.name;
  }
}
