/*
 * Tests MeshDns end to end. Query packets are queued through MeshEngineHooks and answered by
 * answer_local_service_packets. The results are read back from a RecordingDevice. The fixture
 * gives hooks and service one DnsShared and installs a zone with one member. Its ask helper
 * returns a reply only when exactly one packet left and it went back to the asker. Cases cover
 * member and reverse names, names unknown in the zones, public names by asker, forwarding and its
 * answer check, and the queue and pending limits with resolver rotation.
 */
#include <gtest/gtest.h>

#include "dns_util.hpp"

namespace qorv::meshdns {
namespace {

using test::ip;
using test::make_query;
using test::RecordingDevice;

constexpr const char* kZone = "mesh.example";

// Wraps a query in an IPv4 or IPv6 UDP packet to port 53 of the matching service address.
Bytes udp_to_service(const IpAddress& from, std::uint16_t port, const Bytes& query, bool v6 = false) {
  return build_ip_udp_packet(from, port, v6 ? service_address_v6() : service_address_v4(), 53, query);
}

struct MeshDnsTest : ::testing::Test {
  // Declared before hooks and dns, which take it in their initializers. Members are initialized in
  // declaration order, so moving this below them would hand them an empty pointer.
  std::shared_ptr<DnsShared> shared = std::make_shared<DnsShared>();
  std::shared_ptr<core::WakeSignal> wake = std::make_shared<core::WakeSignal>();
  core::ManualClock clock;
  core::SeededRandom random{7};
  MeshEngineHooks hooks{shared, wake, clock};
  MeshDns dns{shared, random, clock};
  RecordingDevice device;
  HostView view = test::own_view(ip("100.80.0.2"));

  // Each test starts with one member and an empty resolver list, so public names cannot be
  // forwarded until a test supplies resolvers.
  void SetUp() override { dns.update_tables({kZone, {{"laptop.home.mesh.example", ip("100.81.0.5")}}, {}, false}); }

  // Queues one query packet and answers it; returns the one packet that
  // left (through the tunnel or into the TUN interface), if any.
  std::optional<UdpDatagram> ask(const IpAddress& from, const Bytes& query, bool v6 = false) {
    // Source port 5353, so a reply is recognised by its destination port.
    packet_ = udp_to_service(from, 5353, query, v6);
    hooks.queue_local_packet(from, packet_);
    // Clears earlier output so last_ holds only this query's packets.
    device.sent.clear();
    device.tun.clear();
    // Every ask answers at time 1000. The expiry calls below use 1000 + 5000 against this.
    dns.answer_local_service_packets(device, view, 1000);
    // TUN output comes first, because this host's own queries return that way. Otherwise the
    // tunnel output is read.
    last_ = device.tun.empty() ? device.sent : device.tun;
    if (last_.size() != 1) return std::nullopt;
    auto answer = read_udp_packet(last_.front());
    if (!answer || answer->dst != from) return std::nullopt;  // went upstream
    return answer;
  }
  static Message parsed(const UdpDatagram& d) { return *parse_message(d.payload); }
  // RCODE is the low four bits of header byte 3; for example, 0x83 gives 3.
  static int rcode(const UdpDatagram& d) { return d.payload[3] & 0x0F; }
  // AA is bit 0x04 of header byte 2.
  static bool aa(const UdpDatagram& d) { return (d.payload[2] & 0x04) != 0; }

  Bytes packet_;
  std::vector<Bytes> last_;
};

TEST_F(MeshDnsTest, MemberNamesForwardAndReverse) {
  // The mixed-case name still matches the lower-case table entry.
  auto a = ask(ip("100.80.0.2"), make_query(1, "Laptop.Home.mesh.example", kTypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(device.tun.size(), 1u);  // this host's own query goes back into the TUN interface
  EXPECT_EQ(a->src, service_address_v4());
  EXPECT_EQ(a->src_port, 53);
  EXPECT_EQ(a->dst_port, 5353);
  EXPECT_TRUE(aa(*a));
  auto m = parsed(*a);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].ttl, 600u);
  EXPECT_EQ(m.answers[0].data, (Bytes{100, 81, 0, 5}));

  // The IPv6 answer ends in the member's IPv4 bytes. 100.81 becomes 6451 and 0.5 becomes 5 inside
  // fd32:8e7a:a6e0::/48.
  auto aaaa = ask(ip("100.81.0.9"), make_query(2, "laptop.home.mesh.example", kTypeAaaa), false);
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(device.sent.size(), 1u);  // a peer's query is answered through the tunnel
  const auto v6 = ip("fd32:8e7a:a6e0::6451:5").bytes;
  EXPECT_EQ(parsed(*aaaa).answers.at(0).data, Bytes(v6.begin(), v6.end()));

  auto ptr = ask(ip("100.80.0.2"), make_query(3, "5.0.81.100.in-addr.arpa", kTypePtr));
  ASSERT_TRUE(ptr);
  ASSERT_EQ(parsed(*ptr).answers.size(), 1u);
  std::size_t pos = 0;
  EXPECT_EQ(Question{*read_name(parsed(*ptr).answers[0].data, pos)}.name(), "laptop.home.mesh.example");

  // Type 16 has no record for the member. The answer is success with no records rather than an
  // error.
  auto other_type = ask(ip("100.80.0.2"), make_query(4, "laptop.home.mesh.example", 16));
  ASSERT_TRUE(other_type);
  EXPECT_EQ(rcode(*other_type), 0);
  EXPECT_TRUE(parsed(*other_type).answers.empty());
}

TEST_F(MeshDnsTest, UnknownNamesInTheZones) {
  auto none = ask(ip("100.80.0.2"), make_query(1, "nobody.home.mesh.example", kTypeA));
  ASSERT_TRUE(none);
  EXPECT_EQ(rcode(*none), 3);
  EXPECT_TRUE(aa(*none));
  auto no_ptr = ask(ip("100.80.0.2"), make_query(2, "6.0.81.100.in-addr.arpa", kTypePtr));
  ASSERT_TRUE(no_ptr);
  EXPECT_EQ(rcode(*no_ptr), 3);

  // With the member table emptied, a name in the zone gets SERVFAIL (2) without AA instead of
  // NXDOMAIN.
  dns.update_tables({kZone, {}, {}, false});
  auto early = ask(ip("100.80.0.2"), make_query(3, "nobody.home.mesh.example", kTypeA));
  ASSERT_TRUE(early);
  EXPECT_EQ(rcode(*early), 2);
  EXPECT_FALSE(aa(*early));
}

TEST_F(MeshDnsTest, PublicNamesByAsker) {
  const Bytes q = make_query(9, "www.example.org", kTypeA);
  // A peer asking over IPv6 for a public name gets REFUSED (5), sent from the IPv6 service
  // address.
  auto peer = ask(ip("fd32:8e7a:a6e0::6451:9"), q, true);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->src, service_address_v6());
  EXPECT_EQ(rcode(*peer), 5);

  view.split_dns = true;
  auto split = ask(ip("100.80.0.2"), q);
  ASSERT_TRUE(split);
  EXPECT_EQ(rcode(*split), 5);

  // Without split DNS, a host query goes to the controller.
  view.split_dns = false;
  // With split DNS off, nothing leaves for this host's query. It waits for take_host_queries.
  EXPECT_FALSE(ask(ip("100.80.0.2"), q));
  auto out = dns.take_host_queries();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message, q);
  Bytes answer = q;
  answer[2] = 0x81;
  // The reply is matched by the controller's id and reaches the TUN at the asker's original port
  // 5353.
  dns.host_answer(out[0].id, answer, device);
  ASSERT_EQ(device.tun.size(), 1u);
  EXPECT_EQ(read_udp_packet(device.tun[0])->dst_port, 5353);

  // Once the device is not mesh-only, the same host query gets SERVFAIL instead.
  device.only_mesh = false;
  auto fleet_peer = ask(ip("100.80.0.2"), q);
  ASSERT_TRUE(fleet_peer);
  EXPECT_EQ(rcode(*fleet_peer), 2);
}

TEST_F(MeshDnsTest, ForwardedQueryAndItsAnswer) {
  view.fleet_session = true;
  view.fleet_inner_v4 = ip("10.64.0.7");
  dns.update_tables({kZone, {{"laptop.home.mesh.example", ip("100.81.0.5")}}, {ip("10.64.0.1")}, false});
  const Bytes q = make_query(0x1111, "www.example.org", kTypeA);
  EXPECT_FALSE(ask(ip("100.80.0.2"), q));
  ASSERT_EQ(device.sent.size(), 1u);
  auto up = read_udp_packet(device.sent[0]);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->src, ip("10.64.0.7"));
  EXPECT_EQ(up->dst, ip("10.64.0.1"));
  EXPECT_GE(up->src_port, 49152);
  // The forwarded query carries a new id, read big-endian from the first two payload bytes.
  const std::uint16_t new_id = static_cast<std::uint16_t>(up->payload[0] << 8 | up->payload[1]);

  auto answer_packet = [&](std::uint16_t id, std::uint16_t type, Bytes rdata, IpAddress to) {
    Bytes a = make_query(id, "www.example.org", type);
    // Response flags 0x81 0x80 (QR, RD, RA) and one answer record whose name points at the
    // question.
    a[2] = 0x81, a[3] = 0x80, a[7] = 1;
    a.insert(a.end(), {0xC0, 12, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                       static_cast<std::uint8_t>(rdata.size())});
    a.insert(a.end(), rdata.begin(), rdata.end());
    return build_ip_udp_packet(ip("10.64.0.1"), 53, to, up->src_port, a);
  };
  // Wrong id, wrong destination or a different question: not taken.
  EXPECT_FALSE(hooks.take_local_answer(answer_packet(new_id + 1, kTypeA, {1, 2, 3, 4}, ip("10.64.0.7"))));
  EXPECT_FALSE(hooks.take_local_answer(answer_packet(new_id, kTypeA, {1, 2, 3, 4}, ip("10.64.0.8"))));
  EXPECT_FALSE(hooks.take_local_answer(answer_packet(new_id, kTypeAaaa, Bytes(16, 1), ip("10.64.0.7"))));
  wake->clear();
  // Only the answer matching id, destination and question is taken, and taking it raises the wake
  // signal.
  ASSERT_TRUE(hooks.take_local_answer(answer_packet(new_id, kTypeA, {93, 184, 216, 34}, ip("10.64.0.7"))));
  EXPECT_TRUE(wake->pending());
  dns.deliver_forwarded_answers(device);
  ASSERT_EQ(device.tun.size(), 1u);
  auto back = read_udp_packet(device.tun[0]);
  // The asker gets back its own id, 0x1111.
  EXPECT_EQ(back->payload[0] << 8 | back->payload[1], 0x1111);
  EXPECT_EQ(parse_message(back->payload)->answers.at(0).data, (Bytes{93, 184, 216, 34}));

  // An answer that points the name into the mesh is replaced by SERVFAIL.
  device.sent.clear();
  ask(ip("100.80.0.2"), q);
  up = read_udp_packet(device.sent.at(0));
  const std::uint16_t id2 = static_cast<std::uint16_t>(up->payload[0] << 8 | up->payload[1]);
  ASSERT_TRUE(hooks.take_local_answer(answer_packet(id2, kTypeA, {100, 90, 1, 1}, ip("10.64.0.7"))));
  device.tun.clear();
  dns.deliver_forwarded_answers(device);
  auto refused = read_udp_packet(device.tun.at(0));
  // Header only, with rcode 2 in byte 3.
  EXPECT_EQ(refused->payload.size(), 12u);
  EXPECT_EQ(refused->payload[3], 2);

  // An answer arriving 5 s late stays with the engine; the entry expires.
  ask(ip("100.80.0.2"), q);
  up = read_udp_packet(device.sent.at(0));
  const std::uint16_t id3 = static_cast<std::uint16_t>(up->payload[0] << 8 | up->payload[1]);
  // The answer arrives 5 s after the ask at time 1000.
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(hooks.take_local_answer(answer_packet(id3, kTypeA, {1, 1, 1, 1}, ip("10.64.0.7"))));
  dns.expire(1000 + 5000);
  EXPECT_TRUE(shared->forwarded.pending.empty());
}

TEST_F(MeshDnsTest, LimitsAndRotation) {
  view.fleet_session = true;
  view.fleet_inner_v4 = ip("10.64.0.7");
  dns.update_tables({kZone, {{"laptop.home.mesh.example", ip("100.81.0.5")}},
                     {ip("10.64.0.1"), ip("10.64.0.2"), ip("2001:db8::1")}, false});
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(ask(ip("100.80.0.2"), make_query(i, "www.example.org", kTypeA)));
  // All 256 earlier forwards are still pending, so the next query cannot be forwarded.
  auto full = ask(ip("100.80.0.2"), make_query(999, "www.example.org", kTypeA));
  ASSERT_TRUE(full);  // the 257th
  EXPECT_EQ(rcode(*full), 2);
  // Every one went to the resolver at the rotation index; once they lapse it
  // loses its turn.
  dns.expire(1000 + 5000);
  EXPECT_EQ(dns.tables()->rotation, 1u);
  device.sent.clear();
  ask(ip("100.80.0.2"), make_query(1, "www.example.org", kTypeA));
  // Rotation index 1 is the second resolver in the list.
  EXPECT_EQ(read_udp_packet(device.sent.at(0))->dst, ip("10.64.0.2"));

  // No source address for any resolver: SERVFAIL.
  view.fleet_inner_v4.reset();
  auto no_source = ask(ip("100.80.0.2"), make_query(2, "www.example.org", kTypeA));
  ASSERT_TRUE(no_source);
  EXPECT_EQ(rcode(*no_source), 2);
}

TEST_F(MeshDnsTest, QueueKeepsTheNewest256AndDropsJunk) {
  wake->clear();
  // 300 queries from ports 1000 to 1299 are queued before any is answered.
  for (int i = 0; i < 300; ++i) {
    const Bytes p = udp_to_service(ip("100.80.0.2"), static_cast<std::uint16_t>(1000 + i),
                                   make_query(static_cast<std::uint16_t>(i), "laptop.home.mesh.example", kTypeA));
    hooks.queue_local_packet(ip("100.80.0.2"), p);
  }
  dns.answer_local_service_packets(device, view, 0);
  ASSERT_EQ(device.tun.size(), 256u);
  // Only the newest 256 are kept. 300 − 256 = 44 were dropped from the front, so the first answer
  // goes to port 1044.
  EXPECT_EQ(read_udp_packet(device.tun.front())->dst_port, 1044);

  device.tun.clear();
  // Port 54 is not the service port, so this packet gets no answer.
  const Bytes to_other_port = build_ip_udp_packet(ip("100.80.0.2"), 1, service_address_v4(), 54,
                                                  make_query(1, "laptop.home.mesh.example", kTypeA));
  hooks.queue_local_packet(ip("100.80.0.2"), to_other_port);
  // A 12-byte all-zero message has no question and gets no reply.
  hooks.queue_local_packet(ip("100.80.0.2"), udp_to_service(ip("100.80.0.2"), 1, Bytes(12, 0)));
  dns.answer_local_service_packets(device, view, 0);
  EXPECT_TRUE(device.tun.empty());
}

}  // namespace
}  // namespace qorv::meshdns
