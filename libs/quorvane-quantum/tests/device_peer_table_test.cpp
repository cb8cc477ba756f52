/*
 * Tests the device's peer bookkeeping: the generator that draws 24-bit receiver-index candidates,
 * the table that maps them to peers, and what configuration text applied with `apply_set_request`
 * does to peers. Applying text can update a peer in place, re-create it with a new index, replace
 * or remove it, rank its routes against mesh peers, and carry rotation state over. Each
 * `PeerTable` test starts from a bare device, so peers, routes and the index table exist only
 * through the `set` calls it makes. Snapshots are checked as the read-only view of the same peers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "device/test_util.hpp"
#include "quorvane-quantum/device/device.hpp"

using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;

// With these seeds the generator yields 16,777,214 distinct values below 2^24, so exactly two
// values in that range are never drawn, and it returns nothing on every call after that.
TEST(IndexGenerator, RunsItsFullPeriodOnceThenStops) {
  IndexGenerator gen(0xABCDE, 0x5A5A5A);
  std::vector<bool> seen(1u << 24, false);
  std::size_t draws = 0;
  while (auto c = gen.next()) {
    ASSERT_LT(*c, 1u << 24);
    ASSERT_FALSE(seen[*c]) << "repeated candidate after " << draws << " draws";
    seen[*c] = true;
    ++draws;
  }
  EXPECT_EQ(draws, 16'777'214u);
  EXPECT_FALSE(gen.next());
}

TEST(IndexTable, GrowsKeepingEverySlotAndFindsByReceiverIndex) {
  IndexTable t;
  IndexGenerator gen(0x1234, 0x777);
  std::vector<std::pair<std::uint32_t, std::shared_ptr<Peer>>> entries;
  for (int i = 0; i < 300; ++i) {
    t.reserve_one();
    std::optional<std::uint32_t> c;
    // Draws until a candidate that no peer holds; the loop body is empty on purpose, and `c` is
    // empty only when the generator has run out.
    while ((c = gen.next()) && t.slot_taken(*c)) {
    }
    ASSERT_TRUE(c);
    // The peer's local index is the candidate shifted up one byte, so its low byte starts at zero.
    auto p = std::make_shared<Peer>(PeerIdentity::Session, random_key(), *c << 8);
    t.insert(*c, p);
    entries.emplace_back(*c, p);
  }
  EXPECT_EQ(t.size(), 300u);
  // One `reserve_one` before each insert let 300 entries grow the table to at least twice their
  // count.
  EXPECT_GE(t.capacity(), 2 * 300u);
  // Lookup ignores the low byte, so index 0x...05 still finds the peer stored under 0x...00.
  for (auto& [idx, p] : entries) {
    EXPECT_EQ(t.find((idx << 8) | 0x05), p);  // the low byte numbers sessions
  }
  EXPECT_EQ(t.find(((entries[0].first ^ 1) << 8)), nullptr);
  t.erase(entries[0].first);
  EXPECT_EQ(t.find(entries[0].first << 8), nullptr);
  EXPECT_EQ(t.size(), 299u);
}

namespace {

// `set` returns 0 on success and an error code otherwise (22 in the refusal cases). `route` passes
// the device's mesh flag to the lookup and gives null when no route covers the address.
struct PeerTable : ::testing::Test {
  std::unique_ptr<Device> d = bare_device();
  Key32 priv = random_key();
  Key32 mesh_priv = random_key();

  std::uint32_t set(const std::string& text) { return apply_set_request(*d, text); }
  std::string hex(const Key32& k) { return key_hex(k); }
  std::shared_ptr<Peer> get(const Key32& k, PeerIdentity id = PeerIdentity::Session) {
    return d->peer_map_get({id, k});
  }
  std::shared_ptr<Peer> route(const char* addr) {
    auto e = route_lookup(*d->routes(), *IpAddress::parse(addr), d->mesh_identity_on());
    return e ? e->peer : nullptr;
  }
};

}  // namespace

TEST_F(PeerTable, UpdateInPlaceKeepsTheIndexAndReCreationDrawsANewOne) {
  Key32 pk = random_key();
  const std::string base = "private_key=" + hex(priv) + "\npublic_key=" + hex(pk) + "\n";
  // The first request carries the private key; later ones name only the peer and keep the device's
  // key.
  ASSERT_EQ(set(base + "persistent_keepalive_interval=25\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\n"), 0u);
  auto p1 = get(pk);
  ASSERT_TRUE(p1);
  // The index table is filled when the peer is created, keyed by its local index.
  EXPECT_EQ(d->index_table.find(p1->local_index), p1);

  // Same keepalive and preshared key, new endpoint and allowed IPs: in place.
  ASSERT_EQ(set("public_key=" + hex(pk) +
                "\npersistent_keepalive_interval=25\nendpoint=192.0.2.2:1\nallowed_ip=10.1.0.0/16\nexit_serve=true\n"),
            0u);
  auto p2 = get(pk);
  EXPECT_EQ(p2, p1);
  EXPECT_EQ(p2->endpoint->to_string(), "192.0.2.2:1");
  EXPECT_TRUE(p2->exit_serve);
  // An in-place update replaces the allowed-IP list rather than merging it, so the old /8 no
  // longer routes.
  EXPECT_EQ(route("10.2.0.1"), nullptr);  // the list was replaced
  EXPECT_EQ(route("10.1.0.1"), p2);

  // A new keepalive re-creates the peer with a new index.
  ASSERT_EQ(set("public_key=" + hex(pk) + "\npersistent_keepalive_interval=26\nendpoint=192.0.2.2:1\n"), 0u);
  auto p3 = get(pk);
  ASSERT_NE(p3, p1);
  EXPECT_NE(p3->local_index, p1->local_index);
  // Re-creation releases the old index as well as drawing a new one.
  EXPECT_EQ(d->index_table.find(p1->local_index), nullptr);
  EXPECT_EQ(d->index_table.find(p3->local_index), p3);

  // A preshared key appearing re-creates it as well.
  ASSERT_EQ(set("public_key=" + hex(pk) + "\npersistent_keepalive_interval=26\nendpoint=192.0.2.2:1\npreshared_key=" +
                hex(random_key()) + "\n"),
            0u);
  auto p4 = get(pk);
  EXPECT_NE(p4, p3);

  // No endpoint while the peer has one: re-created without one.
  ASSERT_EQ(set("public_key=" + hex(pk) + "\npersistent_keepalive_interval=26\npreshared_key=" +
                hex(*p4->preshared_key) + "\n"),
            0u);
  auto p5 = get(pk);
  EXPECT_NE(p5, p4);
  EXPECT_FALSE(p5->endpoint);

  // Removal, also of an absent peer.
  EXPECT_EQ(set("public_key=" + hex(pk) + "\nremove=true\n"), 0u);
  EXPECT_FALSE(get(pk));
  EXPECT_EQ(d->index_table.size(), 0u);
  // Removing a key that was never added still returns 0.
  EXPECT_EQ(set("public_key=" + hex(random_key()) + "\nremove=true\n"), 0u);
}

TEST_F(PeerTable, PeerWithoutAnIdentityKeyIsRefused) {
  // Without a private key a session peer is refused; with only the session key a mesh peer is
  // refused too, and neither leaves a peer behind.
  EXPECT_EQ(set("public_key=" + hex(random_key()) + "\nallowed_ip=0.0.0.0/0\n"), 22u);
  EXPECT_TRUE(d->peers.empty());
  ASSERT_EQ(set("private_key=" + hex(priv) + "\n"), 0u);
  EXPECT_EQ(set("public_key=" + hex(random_key()) + "\nidentity=mesh\n"), 22u);
  EXPECT_TRUE(d->peers.empty());
}

TEST_F(PeerTable, RankRulesAndMeshDefaultRoute) {
  Key32 server = random_key(), m1 = random_key(), m2 = random_key();
  // After the swap m2 is the greater key, which the equal-rank check below relies on.
  if (m1 > m2) std::swap(m1, m2);
  ASSERT_EQ(set("private_key=" + hex(priv) + "\nmesh_private_key=" + hex(mesh_priv) + "\npublic_key=" + hex(server) +
                "\nallowed_ip=0.0.0.0/0\nallowed_ip=10.0.0.0/8\n" + "public_key=" + hex(m1) +
                "\nidentity=mesh\nallowed_ip=0.0.0.0/0\nallowed_ip=100.80.0.1/32\n" + "public_key=" + hex(m2) +
                "\nidentity=mesh\nallowed_ip=100.80.0.1/32\n"),
            0u);
  auto sp = get(server), p1 = get(m1, PeerIdentity::Mesh), p2 = get(m2, PeerIdentity::Mesh);
  // A mesh peer wins an equal prefix over the session peer.
  EXPECT_EQ(route("8.8.8.8"), p1);
  EXPECT_EQ(route("10.0.0.1"), sp);
  // Among equal ranks the greater key wins.
  EXPECT_EQ(route("100.80.0.1"), p2);
  // A peer in the scope table ranks before the other mesh peers.
  {
    std::lock_guard lock(d->mesh_scopes.mutex);
    d->mesh_scopes.map[{PeerIdentity::Mesh, m1}] = MeshScope::Device;
  }
  // The scope map is changed under its mutex and the routing is rebuilt before the lookup; the
  // test checks routes only after a rebuild. Marking m1 `Device` leaves m2 ahead.
  peer_routing_rebuild(*d);
  EXPECT_EQ(route("100.80.0.1"), p2);
  {
    std::lock_guard lock(d->mesh_scopes.mutex);
    d->mesh_scopes.map.clear();
    d->mesh_scopes.map[{PeerIdentity::Mesh, m2}] = MeshScope::CrossAccount;
  }
  peer_routing_rebuild(*d);
  // Marking m2 `CrossAccount` drops it below the unscoped m1.
  EXPECT_EQ(route("100.80.0.1"), p1);
  // mesh_default_route hides the session peer's routes.
  ASSERT_EQ(set("mesh_default_route=true\n"), 0u);
  EXPECT_EQ(route("10.0.0.1"), p1);
  ASSERT_EQ(set("mesh_default_route=false\n"), 0u);
  EXPECT_EQ(route("10.0.0.1"), sp);
  // Forgetting the mesh identity removes its peers.
  ASSERT_EQ(set("mesh_private_key=\n"), 0u);
  EXPECT_EQ(d->peers.size(), 1u);
  EXPECT_EQ(route("8.8.8.8"), sp);
  EXPECT_EQ(route("100.80.0.1"), sp);
}

TEST_F(PeerTable, ReplacePeersKeepsMeshPeersAndRestoresRotationState) {
  Key32 server = random_key(), member = random_key();
  ASSERT_EQ(set("private_key=" + hex(priv) + "\nmesh_private_key=" + hex(mesh_priv) + "\npublic_key=" + hex(server) +
                "\nallowed_ip=0.0.0.0/0\npublic_key=" + hex(member) + "\nidentity=mesh\nallowed_ip=100.80.0.2/32\n"),
            0u);
  auto sp = get(server);
  auto mp = get(member, PeerIdentity::Mesh);
  ASSERT_TRUE(sp->rotation);
  std::array<std::uint8_t, 16> settled{};
  settled[3] = 9;
  // A recognisable settled value (byte 3 = 9) lets the test see that the same bytes come back.
  sp->rotation->settled = settled;

  // `replace_peers` drops the session peer but keeps the mesh peer as the same object, with its
  // index and route intact.
  ASSERT_EQ(set("replace_peers=true\n"), 0u);
  EXPECT_FALSE(get(server));
  EXPECT_EQ(get(member, PeerIdentity::Mesh), mp);
  EXPECT_EQ(d->index_table.find(mp->local_index), mp);
  EXPECT_EQ(route("100.80.0.2"), mp);
  EXPECT_EQ(route("8.8.8.8"), nullptr);

  ASSERT_EQ(set("public_key=" + hex(server) + "\nallowed_ip=0.0.0.0/0\n"), 0u);
  auto again = get(server);
  ASSERT_TRUE(again && again->rotation && again->rotation->settled);
  EXPECT_EQ(*again->rotation->settled, settled);
  auto snaps = peer_snapshots(*d);
  ASSERT_EQ(snaps.size(), 2u);
  for (const auto& snap : snaps) {
    // Neither peer has completed a handshake, and each snapshot lists the single allowed IP it was
    // given.
    EXPECT_FALSE(snap.last_handshake_age);
    EXPECT_EQ(snap.allowed_ips.size(), 1u);
  }
  // A rotation veto means no rotation record.
  Key32 other = random_key();
  ASSERT_EQ(set("public_key=" + hex(other) + "\nport_rotation_interval=off\n"), 0u);
  EXPECT_FALSE(get(other)->rotation);
}

TEST_F(PeerTable, ReplacePeersCarriesASettledRotationOverToTheSamePeer) {
  Key32 server = random_key();
  const std::string peer = "public_key=" + hex(server) + "\nallowed_ip=0.0.0.0/0\nendpoint=192.0.2.1:";
  ASSERT_EQ(set("private_key=" + hex(priv) + "\nport_rotation_interval=300s\n" + peer + "51820\n"), 0u);
  const std::chrono::nanoseconds next = std::chrono::hours(30);
  // Fakes a settled rotation, a next rotation 30 hours out on rung 1, under the peer's own mutex.
  auto rotated = [&] {
    std::lock_guard lock(get(server)->mutex);
    auto& core = get(server)->rotation->core;
    core->state = RotationSettled{next};
    core->rung = 1;
  };
  struct Case {
    const char* name;
    const char* port;
    bool restored;
  };
  for (const Case& c : {Case{"same home port", "51820", true}, Case{"another home port", "51821", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(rotated());
    // The same key comes back either on the home port it had or on another one; only the former
    // gets `next_override` and `rung` restored.
    ASSERT_EQ(set("replace_peers=true\n" + peer + c.port + "\n"), 0u);
    auto again = get(server);
    ASSERT_TRUE(again && again->rotation && again->rotation->core);
    const PortRotation& core = *again->rotation->core;
    EXPECT_EQ(core.next_override, c.restored ? std::optional(next) : std::nullopt);
    EXPECT_EQ(core.rung, c.restored ? 1 : 0);
    EXPECT_TRUE(core.rescue);  // the first initiation still dials
  }
}

TEST_F(PeerTable, NewIdentityKeyResetsPeerTunnelState) {
  Key32 pk = random_key();
  ASSERT_EQ(set("private_key=" + hex(priv) + "\npublic_key=" + hex(pk) + "\n"), 0u);
  auto p = get(pk);
  qorv::quantum::PeerTunnel* before = p->tunnel.get();
  ASSERT_EQ(set("private_key=" + hex(priv) + "\n"), 0u);
  // `p` is still the same peer object; only its tunnel is swapped when the key really changes, and
  // the local index carries over into the new handshake.
  EXPECT_EQ(p->tunnel.get(), before);  // the same key changes nothing
  Key32 priv2 = random_key();
  ASSERT_EQ(set("private_key=" + hex(priv2) + "\n"), 0u);
  EXPECT_NE(p->tunnel.get(), before);
  EXPECT_EQ(p->tunnel->handshake().own_public(), public_of(priv2));
  EXPECT_EQ(p->tunnel->handshake().local_index(), p->local_index);
  EXPECT_EQ(d->identity(PeerIdentity::Session).public_key, public_of(priv2));
}

// The mesh reads its peers from snapshots, never from the status text with
// the preshared keys: whether a peer is served as an exit and when the mesh
// listener last heard from it are there.
TEST_F(PeerTable, SnapshotsCarryExitServingAndTheMeshPeersLastReception) {
  Key32 server = random_key(), member = random_key();
  ASSERT_EQ(set("private_key=" + hex(priv) + "\nmesh_private_key=" + hex(mesh_priv) + "\npublic_key=" + hex(server) +
                "\nallowed_ip=0.0.0.0/0\npublic_key=" + hex(member) + "\nidentity=mesh\nexit_serve=true\npreshared_key=" +
                hex(random_key()) + "\nallowed_ip=100.80.0.2/32\n"),
            0u);
  auto mp = get(member, PeerIdentity::Mesh);
  ASSERT_TRUE(mp && mp->tunnel);
  // Finds a peer's snapshot by public key; if it is missing, the lambda records a failure and
  // returns a default snapshot so the test can go on.
  auto snapshot_of = [&](const Key32& key) {
    for (auto& s : peer_snapshots(*d))
      if (s.public_key == key) return s;
    ADD_FAILURE() << "no snapshot";
    return PeerSnapshot{};
  };
  EXPECT_TRUE(snapshot_of(member).exit_serve);
  EXPECT_FALSE(snapshot_of(server).exit_serve);
  EXPECT_FALSE(snapshot_of(member).last_rx_age);  // nothing heard yet
  {
    std::lock_guard lock(mp->mutex);
    // Backdates the last reception by 1.5 s under the peer mutex; the 10-minute upper bound only
    // guards against a nonsensical age.
    mp->reception.last = mp->tunnel->now() - std::chrono::milliseconds(1500);
  }
  const auto age = snapshot_of(member).last_rx_age;
  ASSERT_TRUE(age);
  EXPECT_GE(*age, std::chrono::milliseconds(1500));
  EXPECT_LT(*age, std::chrono::minutes(10));
  EXPECT_FALSE(snapshot_of(server).last_rx_age);  // a session peer has none
}
