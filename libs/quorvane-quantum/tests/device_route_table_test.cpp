/*
 * Checks RouteTable's longest-prefix lookup through route_lookup and longest_match, exact removal,
 * replacement of an existing network, the mesh rule that hides broad routes from mesh-identity
 * lookups, and AllowedIpSet's listing order. A random test compares the table with a brute-force
 * search over a plain list of networks. That list is kept in step with every insert and remove.
 */
#include <gtest/gtest.h>

#include <random>

#include "quorvane-quantum/device/peer.hpp"
#include "quorvane-quantum/device/route_table.hpp"

using namespace qorv::quantum::device;

namespace {
// Dereferences the parse result without a check, so every literal passed here must be a valid
// address.
IpAddress ip(const char* s) { return *IpAddress::parse(s); }
// The tag sets both the key's first byte and the last constructor argument, so peers with
// different tags differ.
std::shared_ptr<Peer> peer(std::uint8_t tag, PeerIdentity id = PeerIdentity::Session) {
  Key32 k{};
  k[0] = tag;
  return std::make_shared<Peer>(id, k, tag);
}
}  // namespace

TEST(RouteTable, LongestMatchWinsAndDefaultsCoverTheirFamily) {
  RouteTable t;
  auto a = peer(1), b = peer(2), c = peer(3);
  t.insert(ip("0.0.0.0"), 0, {a, false});
  t.insert(ip("10.1.2.3"), 32, {b, false});
  t.insert(ip("10.9.9.9"), 8, {c, false});  // host bits are dropped
  EXPECT_EQ(route_lookup(t, ip("10.1.2.3"), false)->peer, b);
  EXPECT_EQ(route_lookup(t, ip("10.1.2.4"), false)->peer, c);
  EXPECT_EQ(route_lookup(t, ip("192.0.2.1"), false)->peer, a);
  // The IPv4 /0 does not cover an IPv6 address, and there is no IPv6 route yet, so nothing
  // matches.
  EXPECT_EQ(route_lookup(t, ip("2001:db8::1"), false), nullptr);
  // An IPv4-mapped IPv6 address is looked up in the IPv6 table only.
  EXPECT_EQ(route_lookup(t, ip("::ffff:10.1.2.3"), false), nullptr);
  t.insert(ip("::"), 0, {c, false});
  EXPECT_EQ(route_lookup(t, ip("::ffff:10.1.2.3"), false)->peer, c);
  // Exact remove.
  EXPECT_FALSE(t.remove(ip("10.1.2.0"), 32));
  EXPECT_TRUE(t.remove(ip("10.1.2.3"), 32));
  EXPECT_EQ(route_lookup(t, ip("10.1.2.3"), false)->peer, c);
  // Replacing an entry.
  t.insert(ip("10.0.0.0"), 8, {a, false});
  EXPECT_EQ(route_lookup(t, ip("10.1.2.3"), false)->peer, a);
  // Three entries remain: IPv4 /0, IPv4 /8 and IPv6 /0. The second /8 insert replaced an entry
  // rather than adding one.
  EXPECT_EQ(t.size(), 3u);
  t.clear();
  EXPECT_EQ(route_lookup(t, ip("10.1.2.3"), false), nullptr);
}

TEST(RouteTable, MeshRule) {
  RouteTable t;
  auto server = peer(1), member = peer(2, PeerIdentity::Mesh);
  t.insert(ip("0.0.0.0"), 0, {server, false});
  t.insert(ip("::"), 0, {server, false});
  t.insert(ip("100.80.1.1"), 32, {member, true});
  t.insert(ip("fd32:8e7a:a6e0::7"), 128, {member, true});
  // Mesh identity on: the server's default route never carries mesh traffic.
  EXPECT_EQ(route_lookup(t, ip("100.80.1.2"), true), nullptr);
  EXPECT_EQ(route_lookup(t, ip("100.80.1.1"), true)->peer, member);
  EXPECT_EQ(route_lookup(t, ip("fd32:8e7a:a6e0::8"), true), nullptr);
  EXPECT_EQ(route_lookup(t, ip("fd32:8e7a:a6e0::7"), true)->peer, member);
  EXPECT_EQ(route_lookup(t, ip("8.8.8.8"), true)->peer, server);
  EXPECT_EQ(route_lookup(t, ip("100.96.0.1"), true)->peer, server);  // outside 100.80.0.0/12
  // Mesh identity off: plain longest match.
  EXPECT_EQ(route_lookup(t, ip("100.80.1.2"), false)->peer, server);
  // A mesh-flagged entry shorter than the mesh prefix does not count either.
  RouteTable wide;
  wide.insert(ip("100.0.0.0"), 8, {member, true});
  // The mesh-flagged /8 is the only covering route, and 8 is shorter than the /12 mesh prefix, so
  // the lookup finds nothing.
  EXPECT_EQ(route_lookup(wide, ip("100.80.0.1"), true), nullptr);
}

TEST(RouteTable, MatchesBruteForceOnRandomTables) {
  std::mt19937_64 rng(7);
  for (bool v6 : {false, true}) {
    RouteTable t;
    std::vector<std::pair<IpNetwork, std::shared_ptr<Peer>>> nets;
    auto rand_ip = [&] {
      IpAddress a;
      a.v6 = v6;
      // Bytes from 0 to 3 make random addresses land inside inserted networks often, so most paths
      // through the lookup are exercised.
      for (unsigned i = 0; i < (v6 ? 16u : 4u); ++i) a.bytes[i] = static_cast<std::uint8_t>(rng() % 4);  // dense
      return a;
    };
    for (int i = 0; i < 400; ++i) {
      // Lengths run from 0 to the family's full width inclusive. Masking clears host bits, so the
      // model holds the same network the table stores.
      auto n = IpNetwork::masked(rand_ip(), static_cast<std::uint8_t>(rng() % ((v6 ? 128 : 32) + 1)));
      auto p = peer(static_cast<std::uint8_t>(i));
      t.insert(n.addr, n.prefix, {p, false});
      auto it = std::find_if(nets.begin(), nets.end(), [&](auto& e) { return e.first == n; });
      if (it != nets.end()) it->second = p;
      else nets.emplace_back(n, p);
    }
    // Remove a few so deletions are covered.
    for (int i = 0; i < 50; ++i) {
      auto idx = rng() % nets.size();
      EXPECT_TRUE(t.remove(nets[idx].first.addr, nets[idx].first.prefix));
      nets.erase(nets.begin() + static_cast<long>(idx));
    }
    for (int i = 0; i < 5000; ++i) {
      IpAddress a = rand_ip();
      const std::pair<IpNetwork, std::shared_ptr<Peer>>* best = nullptr;
      // An entry matches when masking the address to its length gives the entry back. Two distinct
      // networks of one length never both match, so the strict > cannot drop a tie.
      for (const auto& e : nets)
        if (IpNetwork::masked(a, e.first.prefix) == e.first && (!best || e.first.prefix > best->first.prefix)) best = &e;
      auto got = t.longest_match(a);
      ASSERT_EQ(got.has_value(), best != nullptr);
      if (best) {
        EXPECT_EQ(got->first->peer, best->second);
        EXPECT_EQ(got->second, best->first.prefix);
      }
    }
    EXPECT_EQ(t.size(), nets.size());
  }
}

TEST(AllowedIpSet, ListsIpv4FirstInOrder) {
  AllowedIpSet s;
  s.insert(ip("2001:db8::"), 32);
  s.insert(ip("10.0.0.9"), 24);
  s.insert(ip("10.0.0.0"), 8);
  auto l = s.list();
  ASSERT_EQ(l.size(), 3u);
  // IPv4 entries come before IPv6 ones, and for the same address the /8 comes before the /24.
  EXPECT_EQ(l[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(l[1].to_string(), "10.0.0.0/24");
  EXPECT_EQ(l[2].to_string(), "2001:db8::/32");
  EXPECT_TRUE(s.contains(ip("10.200.0.1")));
  EXPECT_FALSE(s.contains(ip("11.0.0.1")));
}
