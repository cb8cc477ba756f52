// Policy routing and the underlay lookups with the real `ip` in the test's
// namespace: a "wan" test host holds the default route, a plain TUN named
// qorvd0 stands for the tunnel, and packets show where the rules send them.
#include <gtest/gtest.h>

#include <filesystem>

#include "net_helpers.hpp"
#include "qorv-core/text.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using namespace hostnet_test;
using qorv::core::trim;
using qorv::testkit::read_file;
using qorv::testkit::sh;
using qorv::testkit::sh_ok;
using qorv::testkit::TestHost;

// Each test builds its network inside the test's own namespace, installs policy routing through
// install_policy_routing with an AppliedTables record, and then asks the kernel where traffic
// goes, either with `ip route get` or with real datagrams. Topology wires up the wan host and the
// TUN, plan_with fills a RoutePlan with the TUN's addresses and the chosen exclusions, and
// route_dev reads back the device the kernel picked. The steps run in order: install, check,
// install again, clear. A second install must replace the first, and clear_policy_routing must
// undo both, including the value saved from the file at kSrcValidMarkPath. The BypassState and
// WifiNames cases check bookkeeping only and touch no routes.
qorv::core::IpAddress ip(const char* text) { return *qorv::core::IpAddress::parse(text); }
// Both helpers dereference the parse result without a check, so every literal passed to them must
// parse.
IpPrefix prefix(const char* text) { return *parse_ip_prefix(text); }

// The wan host answers for 198.51.100.2 on the link and for 203.0.113.1
// behind it (reached only through the default route).
struct Topology {
  TestHost wan{"wan"};
  Tun tun{"qorvd0"};
  Topology() {
    wan.connect("198.51.100.1/24", "198.51.100.2/24");
    wan.sh("ip addr add 203.0.113.1/32 dev lo");
    sh_ok("ip route add default via 198.51.100.2 && ip link set qorvd0 up && ip addr add 10.66.0.2/32 dev qorvd0 && "
          "ip -6 addr add fd66::2/128 dev qorvd0 nodad");
  }
  // wan0 is this side's end of the link that connect creates, and route_dev reports the same name.
  // The result is dereferenced, so a Topology must exist before the call.
  static std::uint32_t wan_index() { return static_cast<std::uint32_t>(*read_sys_ifindex("wan0")); }
};

// The tunnel addresses match the ones Topology puts on the TUN, so routes into the tunnel table
// have a local source on that device.
RoutePlan plan_with(std::vector<IpPrefix> exclusions, bool block_ipv6 = false) {
  RoutePlan plan;
  plan.exclusions = std::move(exclusions);
  plan.tunnel_v4 = ip("10.66.0.2");
  plan.tunnel_v6 = ip("fd66::2");
  plan.block_ipv6 = block_ipv6;
  return plan;
}

// Extra arguments such as "mark 0x…" go straight to `ip route get`. When no device can be read
// from the JSON, the result is an empty string, which never equals a device name.
std::string route_dev(const std::string& args) {
  auto out = sh_ok("ip -j route get " + args);
  return first_route_dev(out).value_or("");
}

TEST(PolicyRouting, UnmarkedTrafficEntersTheTunnelMarkedAndExcludedLeaveThroughTheUplink) {
  AppliedTables applied;
  Topology t;
  ASSERT_EQ(trim(read_file(std::string(kSrcValidMarkPath))), "0") << "a fresh namespace starts like a stock host";
  auto udp = udp_listener(7000, &t.wan);
  ASSERT_TRUE(udp_delivered("203.0.113.1", 7000, udp)) << "the topology works without routing";

  auto underlay = install_policy_routing(applied, plan_with({prefix("192.0.2.0/24")}), ExitServing::Off);
  ASSERT_TRUE(underlay) << underlay.error().text();
  EXPECT_EQ(underlay->v4, Topology::wan_index());
  EXPECT_FALSE(underlay->v6) << "no IPv6 route leaves through the uplink";
  EXPECT_EQ(trim(read_file(std::string(kSrcValidMarkPath))), "1");

  EXPECT_EQ(route_dev("203.0.113.1"), "qorvd0");
  // 0x66000f77 differs from 0x66000f76 only in its lowest bit. The firewall texts in tables_test
  // mask that bit with 0xfffffffe, but the routing rule matches the mark exactly, so the second
  // lookup still lands in the tunnel.
  EXPECT_EQ(route_dev("203.0.113.1 mark 0x66000f76"), "wan0");
  EXPECT_EQ(route_dev("203.0.113.1 mark 0x66000f77"), "qorvd0") << "only the bypass mark skips the tunnel";
  EXPECT_EQ(route_dev("192.0.2.9"), "wan0") << "an exclusion falls back to the main table";
  EXPECT_EQ(route_dev("198.51.100.2"), "wan0") << "the local network keeps its own route";

  EXPECT_FALSE(udp_delivered("203.0.113.1", 7000, udp));
  {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len;
    auto ss = address("203.0.113.1", 4111, len);
    ::sendto(s.fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_TRUE(t.tun.saw_udp_to(4111)) << "unmarked UDP lands on the TUN";
  }
  EXPECT_TRUE(udp_delivered("203.0.113.1", 7000, udp, kBypassMark));

  // With block_ipv6 false, the tunnel table holds an IPv6 default into the TUN. The reinstall
  // below, with block_ipv6 true, turns that into an unreachable default.
  auto v6 = sh_ok("ip -6 route show table 1711279990");
  EXPECT_NE(v6.find("default dev qorvd0"), std::string::npos) << v6;
  ASSERT_EQ(list_our_tables()->size(), 1u);

  // A second install replaces the rules instead of stacking them, and its
  // exclusions replace the first one's (the servers moved).
  ASSERT_TRUE(install_policy_routing(applied, plan_with({prefix("203.0.113.1/32")}, true), ExitServing::Off));
  EXPECT_NE(sh_ok("ip -6 route show table 1711279990").find("unreachable default"), std::string::npos);
  EXPECT_EQ(route_dev("192.0.2.9"), "qorvd0") << "the first install's exclusion is gone";
  EXPECT_EQ(route_dev("203.0.113.1"), "wan0");
  // The saved copy still reads "0", the value from before the first install, so the reinstall did
  // not save the "1" that the first install wrote.
  EXPECT_EQ(trim(read_file(std::string(kSrcValidMarkSaved))), "0") << "the original value is kept";

  auto cleared = clear_policy_routing(applied);
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(cleared->value_or(""), "removed 4 policy rule(s), 3 route(s) and the qorv_route table");
  EXPECT_TRUE(udp_delivered("203.0.113.1", 7000, udp));
  auto rules = sh_ok("ip rule show; ip -6 rule show");
  // 26200 and 26210 are the rule priorities the install uses. Both the IPv4 and the IPv6 rule
  // lists must be free of them after the clear.
  EXPECT_EQ(rules.find("26200"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("26210"), std::string::npos) << rules;
  EXPECT_EQ(sh_ok("ip route show table 1711279990; ip -6 route show table 1711279990"), "");
  EXPECT_TRUE(list_our_tables()->empty());
  EXPECT_EQ(trim(read_file(std::string(kSrcValidMarkPath))), "0");
  EXPECT_FALSE(std::filesystem::exists(std::string(kSrcValidMarkSaved)));

  // A clear with nothing left to remove still succeeds, but returns an empty message instead of a
  // count.
  auto again = clear_policy_routing(applied);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a clean host reports nothing";
}

TEST(PolicyRouting, RefusalsChangeNothing) {
  AppliedTables applied;
  Topology t;
  // Both a /1 and a /0 exclusion make the whole install fail before anything is written. That is
  // why the file, the rules and the table list checked below keep their stock state.
  for (const char* broad : {"0.0.0.0/1", "::/0"}) {
    auto r = install_policy_routing(applied, plan_with({prefix("192.0.2.0/24"), prefix(broad)}), ExitServing::Off);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "routing: an exclusion is /1 or broader");
  }
  EXPECT_EQ(trim(read_file(std::string(kSrcValidMarkPath))), "0");
  EXPECT_EQ(sh_ok("ip rule show").find("26210"), std::string::npos);
  EXPECT_TRUE(list_our_tables()->empty());
}

TEST(PolicyRouting, ClearRemovesEveryLeftoverRule) {
  AppliedTables applied;
  // Leftover rules at the same priority, one of them with an fwmark selector, plus a route in the
  // tunnel table, are planted by hand with no AppliedTables record. Clear must still find all of
  // them by priority and table. Its message has no table part because no nft table was applied.
  sh_ok("ip rule add pref 26210 lookup 1711279990 && ip rule add pref 26210 fwmark 0x1 lookup 1711279990 && "
        "ip rule add pref 26200 lookup main && ip route add unreachable default table 1711279990");
  auto r = clear_policy_routing(applied);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value_or(""), "removed 3 policy rule(s), 1 route(s)");
  EXPECT_EQ(sh_ok("ip rule show").find("26210"), std::string::npos);
}

TEST(BypassState, UnderlayAndActiveFlag) {
  BindState state;
  int notices = 0;
  state.set_notifier([&] { ++notices; });
  // set_active returns true only when the flag actually changes, and the notifier runs once for
  // each change. Setting an unchanged value, as on the lines around this one, notifies nobody.
  EXPECT_FALSE(state.set_active(false)) << "off from the start";
  EXPECT_TRUE(state.set_active(true));
  EXPECT_FALSE(state.set_active(true));
  EXPECT_EQ(notices, 1) << "one change, one notice";
  EXPECT_TRUE(state.set_active(false));
  EXPECT_EQ(notices, 2);

  // set_underlay copies each family's interface index into an atomic, storing 0 for a family with
  // no uplink. nullopt clears both indexes.
  state.set_underlay(Underlay{7, std::nullopt});
  EXPECT_EQ(state.original_if_v4.load(), 7u);
  EXPECT_EQ(state.original_if_v6.load(), 0u);
  state.set_underlay(std::nullopt);
  EXPECT_EQ(state.original_if_v4.load(), 0u);
}

TEST(Underlay, MarkedLookupNamesThePhysicalDeviceAndItsGateway) {
  AppliedTables applied;
  Topology t;
  ASSERT_TRUE(install_policy_routing(applied, plan_with({}), ExitServing::Off));
  // The first argument is the destination to look up and the second is the previous record. With
  // neither, the lookup after install resolves the default path through the uplink and returns a
  // fresh record with the gateway's fingerprint.
  auto route = lookup_underlay_route(std::nullopt, std::nullopt);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->dev, "wan0");
  EXPECT_EQ(route->ifindex, Topology::wan_index());
  EXPECT_EQ(route->gateway_fingerprint, gateway_fingerprint(ip("198.51.100.2")));
  EXPECT_TRUE(route->fresh);
  EXPECT_EQ(route_get_uplinks(IpFamily::V4), Topology::wan_index());

  auto addrs = list_uplink_addresses();
  EXPECT_EQ(addrs.network, "ethernet");
  ASSERT_EQ(addrs.local_v4.size(), 1u);
  EXPECT_EQ(addrs.local_v4[0].to_string(), "198.51.100.1");

  // Without a gateway (a device route) the fingerprint is absent.
  sh_ok("ip route replace default dev wan0");
  // After `route replace` the default is a device route with no via, so there is no gateway
  // address to fingerprint.
  route = lookup_underlay_route(ip("203.0.113.1"), std::nullopt);
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->gateway_fingerprint);

  // A marked route into qorvd0 means no underlay; a failed lookup keeps the
  // previous record, marked stale.
  sh_ok("ip route del default && ip route add default dev qorvd0");
  // When the default points into the TUN, route_get_uplinks yields no index, because the tunnel is
  // not an uplink.
  EXPECT_FALSE(route_get_uplinks(IpFamily::V4));
  sh_ok("ip route del default");
  // With no default route at all, the lookup fails. Passing the previous record back returns it
  // with fresh cleared instead of an error.
  auto kept = lookup_underlay_route(std::nullopt, route);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->fresh);
  EXPECT_EQ(kept->dev, "wan0");
  std::optional<UnderlayRoute> slot = route;
  // refresh_underlay writes into the slot only on success, so a failed lookup leaves the earlier
  // record as it was.
  refresh_underlay(std::nullopt, slot);
  EXPECT_EQ(slot, route) << "a failed refresh keeps the old record";
  EXPECT_EQ(list_uplink_addresses().network, "none");
  ASSERT_TRUE(clear_policy_routing(applied));
}

TEST(Underlay, GatewayFingerprintIsSipHash13WithZeroKeys) {
  // Reference values: CPython's bytes hash (SipHash-1-3) with PYTHONHASHSEED=0.
  EXPECT_EQ(gateway_fingerprint(ip("198.51.100.2")), 0x0a82cf32u);
  EXPECT_EQ(gateway_fingerprint(ip("198.51.100.3")), 0x55386bb0u);
  EXPECT_EQ(gateway_fingerprint(ip("2001:db8::1")), 0xe2b37395u);
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 15; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  // 15 bytes is one full 8-byte block plus a 7-byte tail, so this input also exercises the final,
  // length-tagged block.
  EXPECT_EQ(siphash13(0, 0, bytes), 0xf30eb725bb91c9eaull);
}

TEST(Underlay, WifiNames) {
  // An empty name list gives nullopt when the second argument is true, whatever the mode string.
  // When the second argument is false, it gives an empty vector. A non-empty list comes back
  // unchanged.
  EXPECT_FALSE(wifi_names_or_none({}, true, "off"));
  EXPECT_FALSE(wifi_names_or_none({}, true, "untrusted_wifi"));
  EXPECT_EQ(wifi_names_or_none({}, false, "untrusted_wifi"), std::vector<std::string>{});
  EXPECT_EQ(wifi_names_or_none({"home"}, true, "off"), std::vector<std::string>{"home"});

  WifiNamesCell cell;
  WifiNamesPublisher pub;
  // publish returns true only when there is a cell and the value differs from the last one
  // published. Publishing nullopt clears the cell's names.
  EXPECT_FALSE(pub.publish(nullptr, std::vector<std::string>{"a"})) << "no watcher, nothing published";
  EXPECT_TRUE(pub.publish(&cell, std::vector<std::string>{"a"}));
  EXPECT_FALSE(pub.publish(&cell, std::vector<std::string>{"a"}));
  EXPECT_TRUE(pub.publish(&cell, std::nullopt));
  EXPECT_FALSE(cell.names);
}

}  // namespace
