// The tables proven with packets: each case sends real traffic from the
// test's namespace (the "host" the tables are armed on) to test hosts in
// namespaces of their own, and looks for it where it should arrive.
#include <gtest/gtest.h>

#include "net_helpers.hpp"
#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/route_marks.hpp"
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using namespace hostnet_test;
using qorv::testkit::Bridge;
using qorv::testkit::sh_ok;
using qorv::testkit::TestHost;

// Each test links real namespaces to the test's own namespace, arms one of the tables (kill
// switch, guard or route marks) there, and then proves its rules with TCP connects and UDP
// datagrams, looking for them at listeners or on a TUN. Arming again with another config replaces
// the earlier table, so one test can walk through several configurations in order. Sockets marked
// with kBypassMark or kControlPlaneMark show what the tables let out. kOtherMark matches neither
// of those marks and shows that an unrelated mark is still refused.
constexpr std::uint32_t kOtherMark = 0x12345678;

// A host with an internet-like uplink: the "wan" test host at 198.51.100.2
// (no local-network range) holds the default route.
struct TrafficUplink {
  TestHost wan{"wan"};
  TrafficUplink() {
    wan.connect("198.51.100.1/24", "198.51.100.2/24");
    sh_ok("ip route add default via 198.51.100.2");
  }
};

// A host behind a router, reached over both families: this namespace and
// the router share 192.0.2.0/30 and 2001:db8:1::/64; the far host is
// 203.0.113.2 and 2001:db8:2::2 behind it.
struct BehindARouter {
  TestHost router{"rtr"}, far{"far"};
  BehindARouter() {
    router.connect("192.0.2.1/30", "192.0.2.2/30");
    sh_ok("ip -6 addr add 2001:db8:1::1/64 dev rtr0 nodad");
    // The router solicits the far host from its link-local address, which
    // would stay unusable for a second or two under duplicate detection.
    in(router, "ip -6 addr add 2001:db8:1::2/64 dev eth0 nodad && "
               "ip link add eth1 type veth peer name eth0 netns far && "
               "ip addr add 203.0.113.1/24 dev eth1 && ip -6 addr add 2001:db8:2::1/64 dev eth1 nodad && "
               "sysctl -qw net.ipv6.conf.eth1.accept_dad=0 && ip link set eth1 up && "
               "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
    in(far, "ip addr add 203.0.113.2/24 dev eth0 && ip -6 addr add 2001:db8:2::2/64 dev eth0 nodad && "
            "ip link set eth0 up && ip route add default via 203.0.113.1 && "
            "ip -6 route add default via 2001:db8:2::1");
    // Both far networks are reached only through the router, so reaching far needs the router's
    // neighbour entry first.
    sh_ok("ip route add 203.0.113.0/24 via 192.0.2.2 && ip -6 route add 2001:db8:2::/64 via 2001:db8:1::2");
  }
  static void in(TestHost& host, const std::string& script) {
    // A failed setup step throws with the script's error output instead of leaving a half-built
    // topology.
    auto r = host.sh(script);
    if (!r.ok()) throw std::runtime_error(host.name() + ": " + r.err);
  }
};

TEST(KillSwitchTraffic, OnlyTheDaemonsMarkedSocketsLeaveTheHost) {
  AppliedTables applied;
  TrafficUplink up;
  auto tcp = tcp_listener(8080, &up.wan);
  auto udp = udp_listener(7000, &up.wan);
  auto dns = udp_listener(53, &up.wan);
  ASSERT_TRUE(tcp_connects("198.51.100.2", 8080)) << "the topology works unarmed";

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  EXPECT_FALSE(tcp_connects("198.51.100.2", 8080));
  EXPECT_FALSE(udp_delivered("198.51.100.2", 7000, udp));
  // Even a listener that is reachable in principle gets no DNS, because port 53 is rejected before
  // anything else could let it through.
  EXPECT_FALSE(udp_delivered("198.51.100.2", 53, dns));
  EXPECT_FALSE(tcp_connects("198.51.100.2", 8080, kOtherMark));
  // The bypass mark and the control-plane mark (lowest bit ignored) pass,
  // and the replies of their connections come back in.
  EXPECT_TRUE(tcp_connects("198.51.100.2", 8080, kBypassMark));
  EXPECT_TRUE(tcp_connects("198.51.100.2", 8080, kControlPlaneMark));
  EXPECT_TRUE(udp_delivered("198.51.100.2", 53, dns, kBypassMark));

  // Inbound to an unmarked socket of the host is dropped.
  auto local = udp_listener(7001);
  {
    // Sent from wan toward the host. The listener's socket carries no mark, so the inbound chain
    // drops the datagram.
    qorv::testkit::EnterNetns in(up.wan);
    EXPECT_FALSE(udp_delivered("198.51.100.1", 7001, local));
  }

  ASSERT_TRUE(disarm_kill_switch(applied));
  EXPECT_TRUE(tcp_connects("198.51.100.2", 8080));
  EXPECT_TRUE(udp_delivered("198.51.100.2", 7000, udp));
}

TEST(KillSwitchTraffic, TunnelTrafficPassesAndBlockIpv6Holds) {
  AppliedTables applied;
  TrafficUplink up;
  Tun tun("qorvd0");
  sh_ok("ip link set qorvd0 up && ip addr add 10.66.0.2/32 dev qorvd0 && ip route add 203.0.113.0/24 dev qorvd0 && "
        "ip -6 addr add fd66::2/128 dev qorvd0 nodad && ip -6 route add 2001:db8:66::/64 dev qorvd0");
  // 300 is a shorter wait passed for the negative checks, so a datagram that never arrives does
  // not stall the test.
  auto sink4 = udp_listener(9, nullptr);  // only to have something to pass
  auto send_udp = [](const std::string& ip, std::uint16_t port) {
    Socket s(::socket(family_of(ip), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len;
    auto ss = address(ip, port, len);
    ::sendto(s.fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len);
  };

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  send_udp("203.0.113.9", 4001);
  EXPECT_FALSE(tun.saw_udp_to(4001, 300)) << "without a tunnel in the configuration";

  // Naming a tunnel opens qorvd0 for both families. The next config's third field narrows that to
  // IPv4.
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{1, false, false}, ExitServing::Off));
  send_udp("203.0.113.9", 4002);
  EXPECT_TRUE(tun.saw_udp_to(4002));
  send_udp("2001:db8:66::9", 4003);
  EXPECT_TRUE(tun.saw_udp_to(4003));

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{1, false, true}, ExitServing::Off));
  send_udp("203.0.113.9", 4004);
  EXPECT_TRUE(tun.saw_udp_to(4004));
  send_udp("2001:db8:66::9", 4005);
  EXPECT_FALSE(tun.saw_udp_to(4005, 300)) << "IPv6 through the tunnel with block_ipv6";
}

TEST(KillSwitchTraffic, LocalNetworkFollowsTheSettingButLocalDnsStaysBlocked) {
  AppliedTables applied;
  TrafficUplink up;
  TestHost lan("lan");
  lan.connect("192.168.77.1/24", "192.168.77.2/24");
  auto app = udp_listener(7000, &lan);
  auto dns = udp_listener(53, &lan);

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{std::nullopt, false, false}, ExitServing::Off));
  EXPECT_FALSE(udp_delivered("192.168.77.2", 7000, app));

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{std::nullopt, true, false}, ExitServing::Off));
  EXPECT_TRUE(udp_delivered("192.168.77.2", 7000, app));
  // The local DNS reject is placed before the local-network permits, so port 53 stays blocked even
  // with the local network open.
  EXPECT_FALSE(udp_delivered("192.168.77.2", 53, dns)) << "a local resolver outside the tunnel";
  EXPECT_FALSE(udp_delivered("198.51.100.2", 7000, udp_listener(7000, &up.wan))) << "only local ranges";
}

TEST(KillSwitchTraffic, ContainerBehindALocalBridgeKeepsWorking) {
  AppliedTables applied;
  TrafficUplink up;
  // Forwarding must be on for the container's traffic to be routed through the host's forward hook
  // at all.
  sh_ok("sysctl -qw net.ipv4.ip_forward=1");
  Bridge br("br-ctr", "172.30.0.1/24");
  TestHost box("box");
  box.connect_to(br, "172.30.0.2/24");
  box.sh("ip route add default via 172.30.0.1");
  auto app = udp_listener(7000, &box);
  auto box_dns = udp_listener(53, &box);
  auto host_side = udp_listener(7002);
  auto wan_app = udp_listener(7003, &up.wan);
  Tun tun("qorvd0");
  sh_ok("ip link set qorvd0 up && ip addr add 10.66.0.2/32 dev qorvd0 && ip route add 203.0.113.0/24 dev qorvd0");

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{1, false, false}, ExitServing::Off));
  EXPECT_TRUE(udp_delivered("172.30.0.2", 7000, app)) << "host to container";
  // The local range is diverted to the bridge chain before the DNS rejects, so a bridge named like
  // a container bridge also gets port 53.
  EXPECT_TRUE(udp_delivered("172.30.0.2", 53, box_dns)) << "DNS towards a local bridge is the bridge's business";
  {
    qorv::testkit::EnterNetns in(box);
    EXPECT_TRUE(udp_delivered("172.30.0.1", 7002, host_side)) << "container to host";
    // Forwarded traffic from the container to the uplink hits the forward chain's reject. Traffic
    // forwarded into the TUN passes the tunnel permit.
    EXPECT_FALSE(udp_delivered("198.51.100.2", 7003, wan_app)) << "container forwarded to the uplink";
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len;
    auto ss = address("203.0.113.9", 4010, len);
    ::sendto(s.fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  EXPECT_TRUE(tun.saw_udp_to(4010)) << "container forwarded into the tunnel";

  // Offline (no default route): the scan names the bridge itself.
  sh_ok("ip route del default");
  // With no default route the scan takes the offline form, so the applied script names br-ctr
  // itself instead of only the br-* pattern.
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  auto record = applied.lookup("qorv");
  ASSERT_TRUE(record.has_value());
  EXPECT_NE(record->script.find("oifname \"br-ctr\" accept"), std::string::npos);
  EXPECT_TRUE(udp_delivered("172.30.0.2", 7000, app));
}

TEST(KillSwitchTraffic, LanBehindAnUplinkBridgeIsNotAContainerBridge) {
  AppliedTables applied;
  // The host's uplink is itself a bridge named like a container bridge.
  Bridge br("br-up", "192.168.88.1/24");
  TestHost gw("gw");
  gw.connect_to(br, "192.168.88.254/24");
  sh_ok("ip route add default via 192.168.88.254");
  auto app = udp_listener(7000, &gw);

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  auto record = applied.lookup("qorv");
  ASSERT_TRUE(record.has_value());
  // The uplink bridge gets a return ahead of the patterns, so its traffic falls through to the
  // local-network rules and is refused until that permit is on.
  EXPECT_NE(record->script.find("oifname \"br-up\" return"), std::string::npos);
  EXPECT_FALSE(udp_delivered("192.168.88.254", 7000, app));
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{std::nullopt, true, false}, ExitServing::Off));
  EXPECT_TRUE(udp_delivered("192.168.88.254", 7000, app));
}

TEST(KillSwitchTraffic, FramesBridgedAcrossTheUplinkBridgeWithBridgeNetfilter) {
  AppliedTables applied;
  if (::access("/proc/sys/net/bridge/bridge-nf-call-iptables", F_OK) != 0)
    QORV_SKIP() << "br_netfilter is not loaded on this machine";
  // With this sysctl set, frames bridged between two ports also pass the inet forward hook, where
  // the kill switch would otherwise refuse them.
  sh_ok("sysctl -qw net.bridge.bridge-nf-call-iptables=1");
  Bridge br("br-up", "192.168.88.1/24");
  TestHost gw("gw"), peer("peer");
  gw.connect_to(br, "192.168.88.254/24");
  peer.connect_to(br, "192.168.88.20/24");
  sh_ok("ip route add default via 192.168.88.254");
  auto at_peer = udp_listener(7000, &peer);

  // Frames between two other machines on the uplink bridge pass the IP
  // forward hook too; the bridge-mark table tells them from routed traffic.
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  ASSERT_TRUE(applied.lookup("qorv_bridge").has_value());
  EXPECT_NE(applied.lookup("qorv")->script.find(
                "iifname \"br-up\" oifname \"br-up\" meta mark & 0x10000000 == 0x10000000 accept"),
            std::string::npos);
  {
    qorv::testkit::EnterNetns in(gw);
    EXPECT_TRUE(udp_delivered("192.168.88.20", 7000, at_peer));
  }
  // Deleting only the bridge table removes the mark that the hairpin accept matches, so the same
  // frames now hit the forward chain's reject.
  ASSERT_TRUE(delete_nft_table(applied, "t", "qorv_bridge"));
  {
    qorv::testkit::EnterNetns in(gw);
    EXPECT_FALSE(udp_delivered("192.168.88.20", 7000, at_peer)) << "without the mark the forward chain drops them";
  }

  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  ASSERT_TRUE(disarm_kill_switch(applied));
  // Disarming must also remove the bridge table that arming added.
  EXPECT_TRUE(list_our_tables()->empty()) << "the bridge mark goes with the kill switch";
}

TEST(GuardTraffic, OnlyLoopbackAndMarkedSockets) {
  AppliedTables applied;
  TrafficUplink up;
  auto tcp = tcp_listener(8080, &up.wan);
  auto dns = udp_listener(53, &up.wan);
  auto lo = udp_listener(7005);
  ASSERT_TRUE(apply_guard_table(applied));
  EXPECT_FALSE(tcp_connects("198.51.100.2", 8080));
  EXPECT_FALSE(udp_delivered("198.51.100.2", 53, dns));
  EXPECT_TRUE(udp_delivered("127.0.0.1", 7005, lo));
  EXPECT_TRUE(tcp_connects("198.51.100.2", 8080, kControlPlaneMark));
  // Unsolicited datagrams reach the engine's marked UDP socket only.
  auto engine = udp_listener(51820, nullptr, AF_INET, kBypassMark);
  auto plain = udp_listener(51821);
  {
    qorv::testkit::EnterNetns in(up.wan);
    EXPECT_TRUE(udp_delivered("198.51.100.1", 51820, engine));
    EXPECT_FALSE(udp_delivered("198.51.100.1", 51821, plain));
  }

  // Both tables must pass a packet: the kill switch's local-network
  // permit does not open what the guard holds.
  TestHost lan("lan");
  lan.connect("192.168.77.1/24", "192.168.77.2/24");
  auto app = udp_listener(7000, &lan);
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{std::nullopt, true, false}, ExitServing::Off));
  EXPECT_FALSE(udp_delivered("192.168.77.2", 7000, app));
  ASSERT_TRUE(remove_guard_table(applied));
  EXPECT_TRUE(udp_delivered("192.168.77.2", 7000, app));
}

TEST(GuardTraffic, MarkedSocketsFindAnIpv6RouterFromAnEmptyNeighbourCache) {
  AppliedTables applied;
  BehindARouter net;
  auto far6 = udp_listener(7000, &net.far, AF_INET6);
  auto far4 = udp_listener(7001, &net.far);
  ASSERT_TRUE(udp_delivered("2001:db8:2::2", 7000, far6)) << "the topology works unguarded";
  ASSERT_TRUE(udp_delivered("203.0.113.2", 7001, far4)) << "the topology works unguarded";

  ASSERT_TRUE(apply_guard_table(applied));
  EXPECT_FALSE(udp_delivered("2001:db8:2::2", 7000, far6));
  EXPECT_FALSE(udp_delivered("203.0.113.2", 7001, far4));
  // The kernel's neighbour solicitations carry no mark: the marked socket
  // reaches the far host only if they pass the guard.
  sh_ok("ip neigh flush all");
  EXPECT_EQ(sh_ok("ip -6 neigh show dev rtr0"), "");
  EXPECT_TRUE(udp_delivered("2001:db8:2::2", 7000, far6, kBypassMark));
  EXPECT_TRUE(udp_delivered("203.0.113.2", 7001, far4, kBypassMark));
  // The router's entry is now cached, so this check shows the refusal comes from the missing mark,
  // not from a missing neighbour.
  EXPECT_FALSE(udp_delivered("2001:db8:2::2", 7000, far6)) << "an unmarked socket, the router now known";
}

TEST(RouteMarkTraffic, LeakGuardOutsideTheTunnel) {
  AppliedTables applied;
  TrafficUplink up;
  TestHost lan("lan");
  lan.connect("192.168.77.1/24", "192.168.77.2/24");
  auto wan_app = udp_listener(7000, &up.wan);
  auto excluded = udp_listener(7001, &up.wan);
  auto lan_app = udp_listener(7000, &lan);
  auto lan_dns = udp_listener(53, &lan);
  // An exclusion for the wan host exists only to prove that leak_guard accepts traffic to an
  // excluded destination outside the tunnel.
  RoutePlan plan{{*parse_ip_prefix("198.51.100.2/32")}, *qorv::core::IpAddress::parse("10.66.0.2"), std::nullopt, false};
  ASSERT_TRUE(apply_nft_table(applied, "replacing the qorv_route table", "qorv_route",
                              build_route_mark_table(plan, *scan_bridges(), ExitServing::Off)));
  EXPECT_TRUE(udp_delivered("198.51.100.2", 7001, excluded)) << "an excluded destination";
  plan.exclusions.clear();
  ASSERT_TRUE(apply_nft_table(applied, "replacing the qorv_route table", "qorv_route",
                              build_route_mark_table(plan, *scan_bridges(), ExitServing::Off)));
  EXPECT_FALSE(udp_delivered("198.51.100.2", 7000, wan_app));
  EXPECT_TRUE(udp_delivered("198.51.100.2", 7000, wan_app, kControlPlaneMark));
  // The local ranges are accepted whatever the exclusions, but local port 53 stays refused.
  EXPECT_TRUE(udp_delivered("192.168.77.2", 7000, lan_app)) << "local ranges whatever the setting";
  EXPECT_FALSE(udp_delivered("192.168.77.2", 53, lan_dns));
}

}  // namespace
