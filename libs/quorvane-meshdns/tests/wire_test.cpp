/*
 * Tests the wire helpers without the service. It covers name reading in parse_query and
 * parse_message, error answers and the sanitizing of upstream answers. It also covers reverse
 * names and authoritative zones, IP and UDP packet building with checksums, and TCP reset answers.
 * Messages are built byte by byte after a 12-byte header, so each case shows the exact bytes the
 * reader sees.
 */
#include <gtest/gtest.h>

#include "dns_util.hpp"
#include "quorvane-meshdns/packet.hpp"
#include "quorvane-meshdns/tables.hpp"
#include "quorvane-meshdns/wire.hpp"
#include "quorvane-quantum/device/offload.hpp"

namespace qorv::meshdns {
namespace {

using test::ip;
using test::make_query;

// Header with id 0x1234 and RD set, holding qd questions. The answer count is written to its low
// byte only.
Bytes header(std::uint16_t qd, std::uint16_t an = 0) {
  return {0x12, 0x34, 0x01, 0x00, static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd), 0,
          static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

TEST(NameReading, Cases) {
  struct Case {
    const char* what;
    Bytes tail;  // after a 12-byte header with one question
    std::optional<DnsError> error;
    std::string name;
  };
  Bytes long_ok;   // 255 bytes of labels
  Bytes long_bad;  // 256 bytes of labels
  // Each of the four labels is a length byte 62 followed by 62 'a's, 63 wire bytes. The two names
  // differ only in their last label.
  for (int i = 0; i < 4; ++i) {
    Bytes label(1, 62);
    label.resize(63, 'a');
    long_ok.insert(long_ok.end(), label.begin(), label.end());
    long_bad.insert(long_bad.end(), label.begin(), label.end());
  }
  long_ok.insert(long_ok.end(), {2, 'b', 'b', 0, 0, 1, 0, 1});   // 4*63 + 3 = 255
  long_bad.insert(long_bad.end(), {3, 'b', 'b', 'b', 0, 0, 1, 0, 1});  // 256
  // Lengths 64 and 191 (0xBF, top bits 10) are neither a label nor a pointer. A pointer must aim
  // before itself, so targets 12 (its own offset) and 20 are both refused.
  const Case cases[] = {
      {"plain, upper case lowered", {3, 'W', 'w', 'W', 2, 'E', 'x', 0, 0, 1, 0, 1}, {}, "www.ex"},
      {"root", {0, 0, 1, 0, 1}, {}, ""},
      {"label length 64", {64, 'a', 0, 0, 1, 0, 1}, DnsError::bad_label, ""},
      {"label length 191", {191, 'a', 0, 0, 1, 0, 1}, DnsError::bad_label, ""},
      {"pointer to itself", {0xC0, 12, 0, 1, 0, 1}, DnsError::bad_pointer, ""},
      {"pointer forwards", {0xC0, 20, 0, 1, 0, 1, 0, 0}, DnsError::bad_pointer, ""},
      {"label past the end", {5, 'a', 'b'}, DnsError::truncated, ""},
      {"no type and class", {1, 'a', 0, 0}, DnsError::truncated, ""},
      {"255 bytes of labels", long_ok, {}, std::string(62, 'a') + "." + std::string(62, 'a') + "." +
                                           std::string(62, 'a') + "." + std::string(62, 'a') + ".bb"},
      {"256 bytes of labels", long_bad, DnsError::name_too_long, ""},
  };
  for (const auto& c : cases) {
    Bytes m = header(1);
    // The message is exactly the header plus the tail, so a short tail leaves the reader at the
    // true end.
    m.resize(12 + c.tail.size());
    std::copy(c.tail.begin(), c.tail.end(), m.begin() + 12);
    auto q = parse_query(m);
    if (c.error) {
      ASSERT_FALSE(q) << c.what;
      EXPECT_EQ(q.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(q) << c.what << ": " << to_string(q.error());
      EXPECT_EQ(q->question.name(), c.name) << c.what;
    }
  }
  // Zero questions are refused, and fewer than 12 bytes count as truncated.
  EXPECT_EQ(parse_query(header(0)).error(), DnsError::no_question);
  EXPECT_EQ(parse_query(Bytes(11, 0)).error(), DnsError::truncated);
}

TEST(NameReading, BackwardPointerAndLoop) {
  // Question 1 "a.b", question 2 "c" + pointer to "a.b".
  Bytes m = header(2);
  // The second name's pointer 0xC0 12 goes back to offset 12, where a.b starts.
  m.insert(m.end(), {1, 'a', 1, 'b', 0, 0, 1, 0, 1, 1, 'c', 0xC0, 12, 0, 1, 0, 1});
  auto msg = parse_message(m);
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->questions.size(), 2u);
  EXPECT_EQ(msg->questions[1].name(), "c.a.b");
  // A pointer into a pointer that points at itself never ends well.
  Bytes loop = header(1);
  // From 14 the pointer goes back to 12, whose own pointer goes forward to 14. Refusing forward
  // pointers ends the loop.
  loop.insert(loop.end(), {0xC0, 14, 0xC0, 12});
  std::size_t pos = 14;
  EXPECT_EQ(read_name(loop, pos).error(), DnsError::bad_pointer);
}

TEST(Answers, ErrorAnswerKeepsIdAndRd) {
  // The id is kept, byte 2 becomes 0x81 (QR plus the query's RD), and the rcode fills byte 3. All
  // counts are zero, and REFUSED is 5.
  EXPECT_EQ(build_error(make_query(0xBEEF, "x", 1), Rcode::refused),
            (Bytes{0xBE, 0xEF, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Even a two-byte input yields a full header. With no flags to copy, RD stays clear, giving 0x80
  // and SERVFAIL 2.
  EXPECT_EQ(build_error(Bytes{0xAB, 0xCD}, Rcode::serv_fail), (Bytes{0xAB, 0xCD, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Answers, SanitizeRejectsMeshAddressesAnywhere) {
  auto with_record = [](int section, std::uint16_t type, Bytes data) {
    Bytes m = make_query(7, "pub.example", type);
    m[2] = 0x81;
    m[3] = 0x80;
    // Bytes 7, 9 and 11 are the low bytes of the answer, authority and additional counts; section
    // picks one of them.
    m[7 + 2 * section] = 1;
    m.insert(m.end(), {0xC0, 12, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0,
                       0, 60, 0, static_cast<std::uint8_t>(data.size())});
    m.insert(m.end(), data.begin(), data.end());
    return m;
  };
  const auto mesh6 = ip("fd32:8e7a:a6e0::1").bytes;
  const struct Case {
    Bytes answer;
    bool servfail;
  } cases[] = {
      {with_record(0, 1, {93, 184, 216, 34}), false},
      {with_record(0, 1, {100, 90, 1, 1}), true},
      {with_record(2, 1, {100, 90, 1, 1}), true},  // additional section
      {with_record(1, 28, Bytes(mesh6.begin(), mesh6.end())), true},
      {with_record(0, 1, {100, 96, 0, 1}), false},  // just outside 100.80/12
      {with_record(0, 1, {100, 90, 1}), false},     // an A record of 3 bytes is not examined
  };
  for (const auto& c : cases) {
    const Bytes out = sanitize_upstream_answer(c.answer, 0x4242);
    EXPECT_EQ(out[0] << 8 | out[1], 0x4242);
    // A refused answer is a 12-byte header with SERVFAIL. A kept answer is the input with only its
    // id replaced.
    EXPECT_EQ(out.size() == 12 && out[3] == 2, c.servfail);
    if (!c.servfail) {
      EXPECT_TRUE(std::equal(out.begin() + 2, out.end(), c.answer.begin() + 2));
    }
  }
  // Without its last data byte, the additional record runs past the message, which also yields
  // SERVFAIL.
  Bytes runs_past = with_record(2, 1, {93, 184, 216, 34});
  runs_past.pop_back();
  EXPECT_EQ(sanitize_upstream_answer(runs_past, 1)[3], 2);
}

TEST(Tables, ReverseNamesAndZones) {
  EXPECT_EQ(reverse_name_address(split_name("5.0.81.100.in-addr.arpa")), ip("100.81.0.5"));
  EXPECT_FALSE(reverse_name_address(split_name("256.0.81.100.in-addr.arpa")));
  // Three octets are not an address.
  EXPECT_FALSE(reverse_name_address(split_name("0.81.100.in-addr.arpa")));
  // IPv6 reverse names list the 32 nibbles backwards under ip6.arpa.
  EXPECT_EQ(reverse_name_address(split_name("5.0.0.0.1.5.4.6.0.0.0.0.0.0.0.0.0.0.0.0.0.e.6.a.a.7.e.8.2.3.d.f.ip6.arpa")),
            ip("fd32:8e7a:a6e0::6451:5"));
  EXPECT_FALSE(reverse_name_address(split_name("g.0.0.0.1.5.4.6.0.0.0.0.0.0.0.0.0.0.0.0.0.e.6.a.a.7.e.8.2.3.d.f.ip6.arpa")));
  const auto zones = authoritative_zones("mesh.example");
  // Indices 1 to 16 cover 100.80 to 100.95, one per second octet. Index 17 reverses the 12 nibbles
  // of fd32:8e7a:a6e0::/48.
  ASSERT_EQ(zones.size(), 18u);
  EXPECT_EQ(zones[1], "80.100.in-addr.arpa");
  EXPECT_EQ(zones[16], "95.100.in-addr.arpa");
  EXPECT_EQ(zones[17], "0.e.6.a.a.7.e.8.2.3.d.f.ip6.arpa");
  EXPECT_TRUE(in_mesh_range(ip("100.95.255.255")));
  EXPECT_FALSE(in_mesh_range(ip("100.79.255.255")));
}

TEST(Packets, UdpRoundTripAndChecksums) {
  namespace checksum = quantum::device::checksum;
  const Bytes payload = {1, 2, 3};
  const Bytes v4 = build_ip_udp_packet(ip("100.80.0.53"), 53, ip("100.81.0.5"), 4000, payload);
  // 20 bytes of IPv4 header, 8 of UDP header and 3 of payload.
  ASSERT_EQ(v4.size(), 31u);
  // Summing the header including its checksum and finishing gives 0 when the checksum is right.
  EXPECT_EQ(checksum::finish(checksum::sum(std::span(v4).first(20))), 0);
  auto u = read_udp_packet(v4);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dst, ip("100.81.0.5"));
  EXPECT_EQ(u->src_port, 53);
  EXPECT_EQ(Bytes(u->payload.begin(), u->payload.end()), payload);
  const Bytes v6 = build_ip_udp_packet(ip("fd32:8e7a:a6e0::53"), 53, ip("fd32:8e7a:a6e0::1"), 4000, payload);
  // 40 bytes of IPv6 header, 8 of UDP header and 3 of payload.
  ASSERT_EQ(v6.size(), 51u);
  // The pseudo-header sum over the whole UDP part comes to 0xFFFF.
  std::uint32_t s = checksum::sum(std::span(v6).subspan(8, 32));
  s += 17 + 11;
  EXPECT_EQ(checksum::finish(checksum::sum(std::span(v6).subspan(40), s)), 0);
}

TEST(Packets, TcpResetAnswers) {
  auto segment = [](std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::size_t payload) {
    Bytes tcp(20 + payload, 0);
    // Source port 0xC350 (50000) and destination port 53. Byte 12 later sets a data offset of 5
    // words.
    tcp[0] = 0xC3, tcp[1] = 0x50, tcp[3] = 53;
    for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) tcp[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
    tcp[12] = 0x50;
    tcp[13] = flags;
    // Borrows an IPv4 header from the UDP builder and cuts it to 20 bytes. Protocol 6 (TCP) and
    // the total length's low byte are then set.
    Bytes p = build_ip_udp_packet(ip("100.81.0.5"), 0, ip("100.80.0.53"), 0, {});
    p.resize(20);
    p[9] = 6;
    p.insert(p.end(), tcp.begin(), tcp.end());
    p[3] = static_cast<std::uint8_t>(p.size());
    return p;
  };
  auto read32 = [](const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  };
  auto syn = build_tcp_reset(segment(0x02, 1000, 0, 0));
  ASSERT_TRUE(syn);
  ASSERT_EQ(syn->size(), 40u);
  EXPECT_EQ((*syn)[33], 0x14);  // RST|ACK
  // A SYN uses one sequence number, so the ack is 1000 + 1.
  EXPECT_EQ(read32(*syn, 28), 1001u);
  EXPECT_EQ((*syn)[20] << 8 | (*syn)[21], 53);
  auto acked = build_tcp_reset(segment(0x10, 5, 777, 3));
  ASSERT_TRUE(acked);
  // The segment carried ACK, so the reply is a bare RST whose sequence is the acked number 777.
  EXPECT_EQ((*acked)[33], 0x04);
  EXPECT_EQ(read32(*acked, 24), 777u);
  auto data_fin = build_tcp_reset(segment(0x01, 10, 0, 4));
  // FIN with 4 payload bytes: 10 + 4 + 1 = 15.
  EXPECT_EQ(read32(*data_fin, 28), 15u);
  // A reset itself is never answered.
  EXPECT_FALSE(build_tcp_reset(segment(0x04, 1, 0, 0)));
}

}  // namespace
}  // namespace qorv::meshdns
