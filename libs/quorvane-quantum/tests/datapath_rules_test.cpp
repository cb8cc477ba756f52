// The data path's packet rules without sockets: address rewriting with its
// checksums and flow tables, recognition of tunnel messages, the batching
// decision, and what inbound delivery lets through.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "datapath/packets.hpp"
#include "device/test_util.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/packet.hpp"
#include "quorvane-quantum/noise/mask.hpp"

using namespace qorv::quantum;
using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;

namespace {

constexpr std::uint8_t kTcp = 6, kUdp = 17;

// Each test gets its own fixture instance, so the device, the data path and both peer keys are
// fresh. The members are initialised before SetUp runs, which lets SetUp build its request from
// the two public keys.
struct Rules : ::testing::Test {
  std::unique_ptr<Device> d = bare_device();
  EngineDataPath path;
  Key32 mesh_peer_key = public_of(random_key());
  Key32 session_peer_key = public_of(random_key());

  void SetUp() override {
    std::string req = "private_key=" + key_hex(random_key()) + "\nmesh_private_key=" + key_hex(random_key()) +
                      "\npublic_key=" + key_hex(session_peer_key) + "\nallowed_ip=0.0.0.0/0\n" +
                      "public_key=" + key_hex(mesh_peer_key) + "\nidentity=mesh\nallowed_ip=100.80.3.4/32\n";
    // A zero return means the request was applied, as every apply_set_request check in these tests
    // expects. The ASSERT stops the test here rather than running it against a half-configured
    // device.
    ASSERT_EQ(apply_set_request(*d, req), 0u);
  }
  // mesh_ipv4 holds the address after htonl, in network byte order. ip4 gives the host-order
  // value, which is what load_be32 reads back from packet bytes elsewhere in these tests.
  void set_mesh_address(const char* a) { d->mesh_ipv4.store(htonl(ip4(a))); }
  // Both accessors dereference the lookup result without a check. They rely on SetUp having added
  // both peers, and on no later request removing them.
  Peer& mesh_peer() { return *d->peer_map_get(PeerId{PeerIdentity::Mesh, mesh_peer_key}); }
  Peer& session_peer() { return *d->peer_map_get(PeerId{PeerIdentity::Session, session_peer_key}); }
  // As the mesh runtime sets it: a member has no entry.
  void set_scope(MeshScope s) {
    // The scope map has its own mutex, held for the whole update, so the data path never sees a
    // half-written entry.
    std::lock_guard lock(d->mesh_scopes.mutex);
    const PeerId id{PeerIdentity::Mesh, mesh_peer_key};
    // Member scope is stored as the absence of an entry, so setting Member erases the key. Any
    // other scope overwrites the entry.
    if (s == MeshScope::Member)
      d->mesh_scopes.map.erase(id);
    else
      d->mesh_scopes.map[id] = s;
  }
};

// queued counts packets handed to the local service. offered counts answers shown to the hook.
// take sets whether take_local_answer claims each answer, which decides between Hooked and ToTun
// for DNS answers.
struct RecordingHook : LocalServiceHook {
  int queued = 0;
  bool take = false;
  int offered = 0;
  void queue_local_packet(const IpAddress&, std::span<const std::uint8_t>) override { ++queued; }
  bool take_local_answer(std::span<const std::uint8_t>) override {
    ++offered;
    return take;
  }
};

struct RecordingExit : ExitEgressHook {
  int sent = 0;
  std::vector<std::uint32_t> tags;
  // Each tag is appended in arrival order, so a test can check which peer each exit packet came
  // from, and in what order.
  void send_exit(std::uint32_t tag, std::span<const std::uint8_t>) override {
    ++sent;
    tags.push_back(tag);
  }
};

}  // namespace

// Each case builds a new device and data path, so flows and nat_origin left by one case cannot
// affect the next.
TEST_F(Rules, SourceRewritingKeepsChecksumsValidAndRecordsFlows) {
  struct Case {
    const char* name;
    const char* mesh;  // own mesh address, "" for none
    bool default_route;
    const char* src;
    const char* dst;
    std::uint8_t protocol;
    bool rewritten;
    bool flow;
  };
  const Case cases[] = {
      {"tunnel source to a mesh peer", "100.80.0.7", false, "100.64.1.2", "100.80.3.4", kTcp, true, true},
      {"udp to a mesh peer", "100.80.0.7", false, "100.64.1.2", "100.80.3.4", kUdp, true, true},
      {"source inside the mesh prefix", "100.80.0.7", false, "100.81.0.9", "100.80.3.4", kTcp, false, false},
      {"source outside the tunnel space", "100.80.0.7", false, "10.0.0.1", "100.80.3.4", kTcp, false, false},
      {"mesh DNS", "100.80.0.7", false, "100.64.1.2", "100.80.0.53", kUdp, false, false},
      {"own mesh address", "100.80.0.7", false, "100.64.1.2", "100.80.0.7", kTcp, false, false},
      {"outside the mesh with the mesh default route", "100.80.0.7", true, "100.64.1.2", "8.8.8.8", kTcp, true, false},
      {"outside the mesh without it", "100.80.0.7", false, "100.64.1.2", "8.8.8.8", kTcp, false, false},
      {"default route but no mesh address", "", true, "100.64.1.2", "8.8.8.8", kTcp, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = bare_device();
    EngineDataPath p;
    if (*c.mesh) fresh->mesh_ipv4.store(htonl(ip4(c.mesh)));
    fresh->options.mesh_default_route = c.default_route;
    auto pkt = make_ipv4({.src = ip4(c.src), .dst = ip4(c.dst), .protocol = c.protocol, .sport = 4321, .dport = 80});
    // The untouched copy lets the cases that are not rewritten be compared byte for byte.
    auto before = pkt;
    EXPECT_EQ(p.source_nat(*fresh, pkt), c.rewritten);
    // Both checksums must still be valid whether or not the packet was rewritten. A rewrite must
    // update the IPv4 header checksum and the TCP or UDP checksum.
    EXPECT_TRUE(ipv4_header_valid(pkt));
    EXPECT_TRUE(transport_valid(pkt));
    if (c.rewritten) {
      EXPECT_EQ(load_be32(&pkt[12]), ip4(c.mesh));
    } else {
      EXPECT_EQ(pkt, before);
    }
    // Keys are built from the reply's point of view: remote address, remote port, local port,
    // protocol. The stored value is the original source.
    auto flow = p.nat_flows.lookup(NatKey{ip4(c.dst), 80, 4321, c.protocol});
    EXPECT_EQ(flow.has_value(), c.flow);
    if (flow) {
      EXPECT_EQ(*flow, ip4(c.src));
    }
    // A rewrite with no flow entry is the route to outside the mesh. Its single origin lives in
    // nat_origin.
    if (c.rewritten && !c.flow) {
      EXPECT_EQ(p.nat_origin.load(), ip4(c.src));
    }
  }
}

TEST_F(Rules, UdpWithoutChecksumKeepsNoneAndLaterFragmentsRecordNothing) {
  set_mesh_address("100.80.0.7");
  auto pkt = make_ipv4({.src = ip4("100.64.1.2"), .dst = ip4("100.80.3.4"), .protocol = kUdp, .udp_checksum = false});
  ASSERT_TRUE(path.source_nat(*d, pkt));
  // Byte 26 is the UDP checksum field, the 20-byte IPv4 header plus 6. A zero there means the
  // sender sent no checksum, and the rewrite must not fill one in.
  EXPECT_EQ(load_be16(&pkt[26]), 0);
  EXPECT_TRUE(ipv4_header_valid(pkt));

  // A non-zero fragment offset means the packet has no transport header to key on. It is still
  // rewritten, but the table keeps only the one flow recorded above.
  auto frag = make_ipv4({.src = ip4("100.64.1.9"), .dst = ip4("100.80.3.4"), .protocol = kUdp, .frag_offset = 100});
  ASSERT_TRUE(path.source_nat(*d, frag));
  EXPECT_EQ(load_be32(&frag[12]), ip4("100.80.0.7"));
  EXPECT_TRUE(ipv4_header_valid(frag));
  EXPECT_EQ(path.nat_flows.size(), 1u);
}

TEST_F(Rules, RepliesAreTranslatedBackToTheOriginalSource) {
  set_mesh_address("100.80.0.7");
  auto out = make_ipv4({.src = ip4("100.64.1.2"), .dst = ip4("100.80.3.4"), .sport = 4321, .dport = 80});
  ASSERT_TRUE(path.source_nat(*d, out));

  auto reply = make_ipv4({.src = ip4("100.80.3.4"), .dst = ip4("100.80.0.7"), .sport = 80, .dport = 4321});
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), reply), Delivery::ToTun);
  EXPECT_EQ(load_be32(&reply[16]), ip4("100.64.1.2"));
  EXPECT_TRUE(ipv4_header_valid(reply));
  EXPECT_TRUE(transport_valid(reply));

  // Another port pair was never recorded and keeps its destination.
  auto other = make_ipv4({.src = ip4("100.80.3.4"), .dst = ip4("100.80.0.7"), .sport = 81, .dport = 4321});
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), other), Delivery::ToTun);
  EXPECT_EQ(load_be32(&other[16]), ip4("100.80.0.7"));
}

TEST_F(Rules, ExitRepliesGoBackToTheOriginOnlyWithTheMeshDefaultRoute) {
  set_mesh_address("100.80.0.7");
  d->options.mesh_default_route = true;
  peer_routing_rebuild(*d);  // the session peer's default route leaves the table
  ASSERT_EQ(apply_set_request(*d, "public_key=" + key_hex(mesh_peer_key) + "\nidentity=mesh\nallowed_ip=100.80.3.4/32\n"
                                      "allowed_ip=0.0.0.0/0\n"),
            0u);
  auto out = make_ipv4({.src = ip4("100.64.1.2"), .dst = ip4("1.1.1.1")});
  ASSERT_TRUE(path.source_nat(*d, out));

  auto reply = make_ipv4({.src = ip4("1.1.1.1"), .dst = ip4("100.80.0.7")});
  // decide_inbound rewrites in place, so the copy keeps the untranslated reply for the check after
  // the option is turned off.
  auto copy = reply;
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), reply), Delivery::ToTun);
  EXPECT_EQ(load_be32(&reply[16]), ip4("100.64.1.2"));
  EXPECT_TRUE(transport_valid(reply));

  d->options.mesh_default_route = false;
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), copy), Delivery::ToTun);
  EXPECT_EQ(load_be32(&copy[16]), ip4("100.80.0.7"));
}

TEST(FlowTables, OldestEntriesLeaveWhenFull) {
  NatFlowTable nat;
  // The table holds 1024 entries. Recording 1025 distinct keys evicts key 0, the first one
  // recorded.
  for (std::uint32_t i = 0; i < 1025; ++i) nat.record(NatKey{i, 1, 2, kTcp}, 100 + i);
  EXPECT_FALSE(nat.lookup(NatKey{0, 1, 2, kTcp}));
  EXPECT_EQ(nat.lookup(NatKey{1, 1, 2, kTcp}), 101u);
  EXPECT_EQ(nat.size(), 1024u);
  // Recording an existing key changes its address but not its age.
  nat.record(NatKey{1, 1, 2, kTcp}, 7);
  EXPECT_EQ(nat.lookup(NatKey{1, 1, 2, kTcp}), 7u);
  // Key 1 was re-recorded but kept its age, so it is now the oldest entry. The new key 5000 evicts
  // it.
  nat.record(NatKey{5000, 1, 2, kTcp}, 1);
  EXPECT_FALSE(nat.lookup(NatKey{1, 1, 2, kTcp}));

  MeshFlowTable mesh;
  Key32 peer = random_key();
  // Only the source port varies between keys, which gives distinct flows for a single peer.
  auto key_n = [](std::uint16_t n) {
    packet::FlowKey k;
    k.src_port = n;
    k.protocol = kTcp;
    return k;
  };
  // Each peer holds up to 512 flows. The 513th note evicts n=0. forget then clears every flow of
  // that peer.
  for (std::uint16_t n = 0; n < 513; ++n) mesh.note(peer, key_n(n));
  EXPECT_FALSE(mesh.contains(peer, key_n(0)));
  EXPECT_TRUE(mesh.contains(peer, key_n(512)));
  EXPECT_EQ(mesh.size(peer), 512u);
  mesh.forget(peer);
  EXPECT_FALSE(mesh.contains(peer, key_n(512)));
}

TEST_F(Rules, MeshScopeDecidesWhatReachesThisHost) {
  set_mesh_address("100.80.0.7");
  auto hook = std::make_shared<RecordingHook>();
  path.set_local_service_hook(hook);
  const std::uint32_t peer_addr = ip4("100.80.3.4");

  struct Case {
    const char* name;
    MeshScope scope;
    const char* dst;
    Delivery expected;
  };
  // Only the first case reaches the local service, so the hook's queued count ends at 1. Device
  // scope may reach this host, but not other mesh addresses. CrossAccount is refused both the
  // service and new connections to this host.
  const Case cases[] = {
      {"member asks the local service", MeshScope::Member, "100.80.0.53", Delivery::Hooked},
      {"cross-account peer asks the local service", MeshScope::CrossAccount, "100.80.0.53", Delivery::Dropped},
      {"member to this host", MeshScope::Member, "100.80.0.7", Delivery::ToTun},
      {"device scope to this host", MeshScope::Device, "100.80.0.7", Delivery::ToTun},
      {"device scope to another mesh address", MeshScope::Device, "100.80.9.9", Delivery::Dropped},
      {"cross-account peer opens a connection", MeshScope::CrossAccount, "100.80.0.7", Delivery::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_scope(c.scope);
    auto pkt = make_ipv4({.src = peer_addr, .dst = ip4(c.dst), .protocol = kUdp, .sport = 5000, .dport = 53});
    EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), pkt), c.expected);
  }
  EXPECT_EQ(hook->queued, 1);

  // A cross-account peer may answer a flow this device opened.
  set_scope(MeshScope::CrossAccount);
  auto out = make_ipv4({.src = ip4("100.80.0.7"), .dst = peer_addr, .sport = 40000, .dport = 22});
  // Recording the outbound flow lets exactly its mirror through: 22 to 40000 passes. Port 40001
  // does not match and is dropped.
  path.note_outbound_mesh_flow(*d, mesh_peer(), out);
  auto answer = make_ipv4({.src = peer_addr, .dst = ip4("100.80.0.7"), .sport = 22, .dport = 40000});
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), answer), Delivery::ToTun);
  auto fresh = make_ipv4({.src = peer_addr, .dst = ip4("100.80.0.7"), .sport = 22, .dport = 40001});
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), fresh), Delivery::Dropped);
  // Removing the peer's flows (scope change, removal) closes them.
  path.close_peer_flows(mesh_peer());
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), answer), Delivery::Dropped);
}

TEST_F(Rules, ExitTrafficNeedsTheExitHook) {
  set_mesh_address("100.80.0.7");
  ASSERT_EQ(apply_set_request(*d, "public_key=" + key_hex(mesh_peer_key) +
                                      "\nidentity=mesh\nexit_serve=true\nallowed_ip=100.80.3.4/32\n"),
            0u);
  auto to_world = make_ipv4({.src = ip4("100.80.3.4"), .dst = ip4("9.9.9.9")});
  // exit_serve alone is not enough: with no egress hook, traffic to the world is dropped.
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), to_world), Delivery::Dropped);
  auto exit = std::make_shared<RecordingExit>();
  path.set_exit_egress_hook(exit);
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), to_world), Delivery::Hooked);
  auto into_mesh = make_ipv4({.src = ip4("100.80.3.4"), .dst = ip4("100.80.9.9")});
  // A mesh destination is never handed to the exit, so sent stays at 1.
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), into_mesh), Delivery::Dropped);
  EXPECT_EQ(exit->sent, 1);

  // The hook learns which peer each packet came from.
  const Key32 second_key = public_of(random_key());
  ASSERT_EQ(apply_set_request(*d, "public_key=" + key_hex(second_key) +
                                      "\nidentity=mesh\nexit_serve=true\nallowed_ip=100.80.3.5/32\n"),
            0u);
  Peer& second = *d->peer_map_get(PeerId{PeerIdentity::Mesh, second_key});
  auto from_second = make_ipv4({.src = ip4("100.80.3.5"), .dst = ip4("9.9.9.9")});
  EXPECT_EQ(path.decide_inbound(*d, second, from_second), Delivery::Hooked);
  // Each packet's tag is its sending peer's mesh_tag, in arrival order. The two peers' tags must
  // differ for the hook to tell them apart.
  EXPECT_EQ(exit->tags, (std::vector<std::uint32_t>{mesh_peer().mesh_tag(), second.mesh_tag()}));
  EXPECT_NE(mesh_peer().mesh_tag(), second.mesh_tag());
}

// A device served as an exit under the member mode reaches this host as well
// as the world; under the cross-account mode (a guest's) this host is
// refused, which is why the mesh keeps its own devices members.
TEST_F(Rules, AMemberServedAsExitStillReachesThisHost) {
  set_mesh_address("100.80.0.7");
  ASSERT_EQ(apply_set_request(*d, "public_key=" + key_hex(mesh_peer_key) +
                                      "\nidentity=mesh\nexit_serve=true\nallowed_ip=100.80.3.4/32\n"),
            0u);
  path.set_exit_egress_hook(std::make_shared<RecordingExit>());
  auto to_host = make_ipv4({.src = ip4("100.80.3.4"), .dst = ip4("100.80.0.7"), .sport = 40000, .dport = 22});
  auto to_world = make_ipv4({.src = ip4("100.80.3.4"), .dst = ip4("9.9.9.9")});
  set_scope(MeshScope::Member);
  // A Member may reach both this host and the world. CrossAccount is refused this host, while exit
  // traffic is still hooked.
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), to_host), Delivery::ToTun);
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), to_world), Delivery::Hooked);
  set_scope(MeshScope::CrossAccount);
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), to_host), Delivery::Dropped);
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), to_world), Delivery::Hooked);
}

TEST_F(Rules, InnerSourceMustBelongToTheSendingPeer) {
  // 100.80.3.4 is the mesh peer's; the session peer's 0/0 does not cover it
  // while the mesh identity is on.
  auto spoofed = make_ipv4({.src = ip4("100.80.3.4"), .dst = ip4("100.64.0.2")});
  EXPECT_EQ(path.decide_inbound(*d, session_peer(), spoofed), Delivery::Dropped);
  auto own = make_ipv4({.src = ip4("192.0.2.1"), .dst = ip4("100.64.0.2")});
  EXPECT_EQ(path.decide_inbound(*d, session_peer(), own), Delivery::ToTun);
  EXPECT_EQ(path.decide_inbound(*d, mesh_peer(), own), Delivery::Dropped);
}

TEST_F(Rules, DnsAnswersAreOfferedToTheLocalService) {
  auto hook = std::make_shared<RecordingHook>();
  path.set_local_service_hook(hook);
  auto answer = make_ipv4({.src = ip4("192.0.2.1"), .dst = ip4("100.64.0.2"), .protocol = kUdp, .sport = 53});
  // An answer from source port 53 is shown to the hook first. With take false it goes on to the
  // TUN. Port 54 is never offered, so offered ends at 2.
  EXPECT_EQ(path.decide_inbound(*d, session_peer(), answer), Delivery::ToTun);
  hook->take = true;
  EXPECT_EQ(path.decide_inbound(*d, session_peer(), answer), Delivery::Hooked);
  auto other = make_ipv4({.src = ip4("192.0.2.1"), .dst = ip4("100.64.0.2"), .protocol = kUdp, .sport = 54});
  EXPECT_EQ(path.decide_inbound(*d, session_peer(), other), Delivery::ToTun);
  EXPECT_EQ(hook->offered, 2);
}

TEST(Recognition, PlainMaskedAndForeignDatagrams) {
  const crypto::Key32 key = mask_key(public_of(random_key()));
  const crypto::Key32 other = mask_key(public_of(random_key()));
  // Builds a message with a type byte and three zero bytes, padded with 0xA5 up to len.
  // Initiations need 148 bytes and responses 92: 147 and a masked 80 fail.
  auto message = [](std::uint8_t type, std::size_t len) {
    std::vector<std::uint8_t> m(len, 0xA5);
    m[0] = type;
    m[1] = m[2] = m[3] = 0;
    return m;
  };
  auto masked = [&](std::vector<std::uint8_t> m) {
    apply_mask(m, key);
    return m;
  };
  using R = packet::Recognised;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool mesh;
    const crypto::Key32* key;
    R expected;
  };
  auto data40 = message(4, 40);
  auto data40_b2 = data40;
  data40_b2[2] = 1;
  // Setting byte 2 makes the plain check fail, so recognition tries the datagram as masked. With
  // the wrong key it is NotTunnel. In mesh mode no key is given, and only a type word of 3 in four
  // or more bytes is recognised.
  const Case cases[] = {
      {"data message", data40, false, &key, R::Plain},
      {"non-zero byte 2 is tried as masked", data40_b2, false, &key, R::NotTunnel},
      {"short initiation", message(1, 147), false, &key, R::NotTunnel},
      {"initiation", message(1, 148), false, &key, R::Plain},
      {"response", message(2, 92), false, &key, R::Plain},
      {"masked initiation", masked(message(1, 148)), false, &key, R::Masked},
      {"masked initiation, wrong key", masked(message(1, 148)), false, &other, R::NotTunnel},
      {"masked but too short for its type", masked(message(2, 80)), false, &key, R::NotTunnel},
      {"31 bytes", std::vector<std::uint8_t>(31, 0x77), false, &key, R::NotTunnel},
      {"mesh: type word 3", message(3, 4), true, nullptr, R::Plain},
      {"mesh: three bytes", std::vector<std::uint8_t>{1, 0, 0}, true, nullptr, R::NotTunnel},
      {"mesh: type word 5", message(5, 64), true, nullptr, R::NotTunnel},
      {"mesh: a STUN-like datagram", std::vector<std::uint8_t>{0, 1, 0, 0, 0x21, 0x12}, true, nullptr, R::NotTunnel},
  };
  // Both c and d are copies, so recognise unmasking in place never changes the case table.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto d = c.datagram;
    EXPECT_EQ(packet::recognise(d, c.mesh, c.key), c.expected);
    if (c.expected == R::Masked) {
      EXPECT_EQ(d[0], 1);  // unmasked in place
    }
  }
}

TEST(Batching, SegmentationOffloadOnlyForEqualSizedRuns) {
  struct Case {
    std::vector<std::uint16_t> lengths;
    std::optional<std::uint16_t> segment;
  };
  // A segment size is returned only for two or more datagrams whose lengths are all equal, except
  // the last, which may be shorter. Zero lengths never qualify.
  const Case cases[] = {
      {{1452}, std::nullopt},                    // one datagram: never offloaded
      {{1452, 1452}, 1452},
      {{1452, 1452, 700}, 1452},                 // the last may be shorter
      {{1452, 1452, 1460}, std::nullopt},        // but not longer
      {{1452, 700, 1452}, std::nullopt},         // a short one in the middle
      {{0, 0}, std::nullopt},
      {{32, 32, 32, 32}, 32},
  };
  for (const auto& c : cases) EXPECT_EQ(packet::gso_segment_size(c.lengths), c.segment);
}
