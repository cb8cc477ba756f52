// The exit NAT on the real nft, ip and iptables of the test's namespace.
// Three test hosts stand around this namespace, the exit: "member" sends
// mesh traffic in on mem0 (the tunnel side), "wan" is the internet behind
// the uplink wan0, and "lan" a local network the guests must not reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "qorv-core/fd.hpp"
#include "qorv-core/text.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-exitnat/exitnat.hpp"

namespace {

using namespace qorv::exitnat;
using qorv::core::trim;
using qorv::core::UniqueFd;
using qorv::testkit::EnterNetns;
using qorv::testkit::read_file;
using qorv::testkit::sh;
using qorv::testkit::sh_ok;
using qorv::testkit::TempDir;
using qorv::testkit::TestHost;

// Both helpers dereference the parse result directly, so the tests pass them only literal
// addresses and prefixes.
qorv::core::IpAddress ip(const char* text) { return *qorv::core::IpAddress::parse(text); }
IpPrefix prefix(const char* text) { return *qorv::hostnet::parse_ip_prefix(text); }

// Every member-side address is also put on the member's eth0 in Exit(), so one host can send as
// each grant; kStranger is in no grant list of config().
constexpr const char* kOwn = "100.80.0.2";
constexpr const char* kGuest = "100.80.0.3";
constexpr const char* kDevice = "100.80.0.4";
constexpr const char* kStranger = "100.80.0.9";
constexpr const char* kExitMesh = "100.80.0.1";

// Each member address sits in one grant list and kStranger in none. The quarantine prefix covers
// the address that wan puts on its loopback, and port 7001 matches the wan_blocked listener, so
// each rule has a probe that hits it.
ExitNatConfig config() {
  ExitNatConfig c;
  c.tunnel_if = "member0";
  c.uplink_if = "wan0";
  c.own_v4 = {ip(kOwn)};
  c.guest_v4 = {ip(kGuest)};
  c.device_v4 = {ip(kDevice)};
  c.quarantine_v4 = {prefix("203.0.113.0/24")};
  c.blocked_udp_ports = {7001};
  c.guest_conn_limit = 100;
  c.guest_rate_limit = 1000;
  c.route_table = 254;
  c.mesh_v4 = ip(kExitMesh);
  return c;
}

// A UDP socket bound to `port` inside `host` (this namespace when null).
UniqueFd listener(std::uint16_t port, TestHost* host = nullptr) {
  // EnterNetns switches namespaces for its lifetime, so the socket is created in the namespace of
  // `host` and stays bound there after `in` goes out of scope.
  std::optional<EnterNetns> in;
  if (host) in.emplace(*host);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Apart from the port, `sa` stays zeroed, so the socket takes datagrams sent to any address of
  // that namespace.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Sends one datagram from `src` inside the member; the source address the
// listener saw, or none when nothing arrived.
std::optional<std::string> send_from(TestHost& member, const char* src, const char* dst, std::uint16_t port,
                                     const UniqueFd& at) {
  {
    // The block holds the namespace switch and the sending socket only for the send; the listener
    // `at` is polled afterwards.
    EnterNetns in(member);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, src, &from.sin_addr);
    // Binding to `src` makes the datagram leave with that member address, which picks the grant
    // the exit applies to it.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, dst, &to.sin_addr);
    ::sendto(fd.get(), "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  pollfd p{at.get(), POLLIN, 0};
  // A probe that arrives within 400 ms counts as delivered; silence counts as dropped.
  if (::poll(&p, 1, 400) != 1) return std::nullopt;
  sockaddr_in seen{};
  socklen_t len = sizeof seen;
  char buf[16];
  // Only the 5-byte "probe" counts, and any other read is reported as nothing arrived.
  if (::recvfrom(at.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&seen), &len) != 5) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET, &seen.sin_addr, text, sizeof text));
}

struct Exit {
  TestHost member{"member"}, wan{"wan"}, lan{"lan"};
  Exit() {
    EXPECT_TRUE(qorv::testkit::namespaces_ready());
    member.connect("100.80.0.1/24", "100.80.0.2/24");
    member.sh("ip addr add 100.80.0.3/24 dev eth0 && ip addr add 100.80.0.4/24 dev eth0 && "
              "ip addr add 100.80.0.9/24 dev eth0 && ip route add default via 100.80.0.1");
    wan.connect("198.51.100.1/24", "198.51.100.2/24");
    wan.sh("ip addr add 203.0.113.5/32 dev lo && ip route add default via 198.51.100.1");
    lan.connect("192.168.50.1/24", "192.168.50.2/24");
    // Forwarding is turned on so that, without the exit's rules, every member address is forwarded
    // plainly, which gives the baseline the clear checks return to.
    sh_ok("ip route add 203.0.113.5/32 via 198.51.100.2 && sysctl -qw net.ipv4.ip_forward=1");
  }
};

TEST(ExitNat, MasqueradeQuarantineAndTheLimitsOfEachGrant) {
  Exit x;
  auto r = exitnat_apply_ruleset(config());
  ASSERT_TRUE(r) << r.error().text();
  auto wan = listener(7000, &x.wan);
  auto wan_blocked = listener(7001, &x.wan);
  auto lan = listener(7000, &x.lan);
  auto local = listener(7000);

  // Each probe pairs a source grant with a destination, and an expected nullopt means the exit
  // dropped it.
  EXPECT_EQ(send_from(x.member, kOwn, "198.51.100.2", 7000, wan), "198.51.100.1") << "own devices are masqueraded";
  EXPECT_EQ(send_from(x.member, kGuest, "198.51.100.2", 7000, wan), "198.51.100.1") << "guests reach the internet";
  EXPECT_EQ(send_from(x.member, kGuest, "192.168.50.2", 7000, lan), std::nullopt) << "not the local network";
  EXPECT_EQ(send_from(x.member, kGuest, "203.0.113.5", 7000, wan), std::nullopt) << "nor an extra quarantine";
  EXPECT_EQ(send_from(x.member, kGuest, "198.51.100.2", 7001, wan_blocked), std::nullopt) << "nor a blocked port";
  // LAN traffic from own devices keeps its source because the table accepts anything not leaving
  // through the uplink before masquerading.
  EXPECT_EQ(send_from(x.member, kOwn, "192.168.50.2", 7000, lan), kOwn) << "own devices may, unmasqueraded";
  EXPECT_EQ(send_from(x.member, kDevice, "198.51.100.2", 7000, wan), std::nullopt) << "device-only: no internet";
  // kExitMesh is the configured mesh_v4, the one address a device-only member may reach.
  EXPECT_EQ(send_from(x.member, kDevice, kExitMesh, 7000, local), kDevice) << "device-only: this device";
  EXPECT_EQ(send_from(x.member, kGuest, kExitMesh, 7000, local), std::nullopt) << "guests: not this device";
  EXPECT_EQ(send_from(x.member, kStranger, "198.51.100.2", 7000, wan), std::nullopt) << "no grant, no exit";

  ASSERT_TRUE(exitnat_clear());
  // After clear, the table, the routing rule at pref 26190 and every drop are gone, so the
  // stranger's probe is forwarded unchanged.
  EXPECT_FALSE(sh("nft list table inet qorv_exitnat").ok());
  EXPECT_EQ(sh_ok("ip -4 rule show pref 26190"), "");
  EXPECT_EQ(send_from(x.member, kStranger, "198.51.100.2", 7000, wan), kStranger) << "plain forwarding again";
}

TEST(ExitNat, WithoutADeviceMeshAddressDeviceOnlyMembersReachNothing) {
  Exit x;
  auto c = config();
  // With no mesh address set, the device grant has no destination left, so even this device drops
  // the probe.
  c.mesh_v4.reset();
  ASSERT_TRUE(exitnat_apply_ruleset(c));
  auto local = listener(7000);
  EXPECT_EQ(send_from(x.member, kDevice, kExitMesh, 7000, local), std::nullopt);
}

// Only renders and validates; no namespace hosts are built.
TEST(ExitNat, TableText) {
  auto c = config();
  // An empty own list still declares its set, just without an elements clause.
  c.own_v4.clear();
  c.guest_v4 = {ip("100.80.0.3"), ip("100.80.0.7")};
  c.quarantine_v4 = {prefix("192.168.1.0/24"), prefix("203.0.113.9/32")};
  c.quarantine_addr_v4 = ip("198.51.100.77");
  c.blocked_tcp_ports = {25, 465};
  const std::string text = render_exitnat_table(c);
  auto has = [&](const std::string& line) { return text.find(line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("    set admitted_own_v4 { type ipv4_addr; flags interval; auto-merge; }"));
  EXPECT_TRUE(has("    set admitted_guest_v4 { type ipv4_addr; flags interval; auto-merge; elements = { 100.80.0.3, "
                  "100.80.0.7 }; }"));
  // The quarantine set lists its own entry before the configured prefixes, writes a /32 as a bare
  // address and adds quarantine_addr_v4 last.
  EXPECT_TRUE(text.find("240.0.0.0/4, 192.168.1.0/24, 203.0.113.9, 198.51.100.77 }") != std::string::npos) << text;
  EXPECT_TRUE(has("        ip saddr @admitted_guest_v4 tcp dport { 25, 465 } drop"));
  // guest_rate_limit 1000 is used both as the rate per second and as the burst.
  EXPECT_TRUE(has("        ip saddr @admitted_guest_v4 update @guest_rate_v4 { ip saddr limit rate over 1000/second "
                  "burst 1000 packets } drop"));
  EXPECT_TRUE(has("        oifname != \"wan0\" accept"));
  EXPECT_TRUE(text.ends_with("    }\n}\n"));
  EXPECT_EQ(ipv4_net_truncate(ip("192.168.1.77"), 24), prefix("192.168.1.0/24"));
  EXPECT_EQ(ipv4_net_truncate(ip("10.1.2.3"), 0), prefix("0.0.0.0/0"));
  EXPECT_EQ(ipv4_net_truncate(ip("10.1.2.3"), 13), prefix("10.0.0.0/13"));

  // A zero rate limit is refused as Invalid.
  c.guest_rate_limit = 0;
  auto refused = exitnat_apply_ruleset(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExitNatError::Kind::Invalid);
  c.guest_rate_limit = 1;
  // A quote in an interface name would end the nft string early, so such a name is refused as
  // Invalid, and the table must still be absent afterwards.
  c.uplink_if = "wan0\" accept; flush ruleset; \"";
  refused = exitnat_apply_ruleset(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExitNatError::Kind::Invalid);
  EXPECT_FALSE(sh("nft list table inet qorv_exitnat").ok()) << "refused before the host changed";
}

std::vector<std::string> chain_rules(const char* tool, const char* chain) {
  std::vector<std::string> out;
  // Keeps only the "-A" lines of an `-S` listing, in chain order, dropping the policy and chain
  // declaration lines.
  auto listing = sh_ok(std::string(tool) + " -S " + chain);
  for (auto line : qorv::core::split_lines(listing))
    if (line.starts_with("-A")) out.emplace_back(line);
  return out;
}

TEST(ExitNat, IptablesRulesGoInFrontOfADroppingFirewallOnlyOnce) {
  Exit x;
  // A DROP policy plus a trailing DROP rule kill forwarded traffic unless the exit's rules come in
  // front of them.
  sh_ok("iptables -P FORWARD DROP && iptables -A FORWARD -j DROP && ip6tables -P FORWARD DROP");
  // Another program's rule that only mentions our comment, in another chain.
  sh_ok("iptables -N OTHER && iptables -A OTHER -m comment --comment qorv_exitnat -j RETURN");
  ASSERT_TRUE(exitnat_apply_ruleset(config()));
  // The second apply must not add the rules again: FORWARD ends with two exit rules and the
  // original DROP.
  ASSERT_TRUE(exitnat_apply_ruleset(config()));
  auto rules = chain_rules("iptables", "FORWARD");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[0].starts_with("-A FORWARD -s 100.80.0.0/12 -i member0 -o wan0")) << rules[0];
  EXPECT_TRUE(rules[1].starts_with("-A FORWARD -d 100.80.0.0/12 -i wan0 -o member0")) << rules[1];
  // ip6tables FORWARD had only a DROP policy and no rules, so the two counted are the exit's own.
  EXPECT_EQ(chain_rules("ip6tables", "FORWARD").size(), 2u);
  auto wan = listener(7000, &x.wan);
  EXPECT_EQ(send_from(x.member, kOwn, "198.51.100.2", 7000, wan), "198.51.100.1");

  ASSERT_TRUE(exitnat_clear());
  // Clear removes only its own rules from FORWARD and leaves the DROP rule.
  EXPECT_EQ(chain_rules("iptables", "FORWARD"), std::vector<std::string>{"-A FORWARD -j DROP"});
  EXPECT_EQ(chain_rules("iptables", "OTHER").size(), 1u) << "outside the parent chains nothing is touched";

  // Docker's chain wins over FORWARD; an accepting FORWARD gets nothing.
  sh_ok("iptables -F FORWARD && iptables -P FORWARD ACCEPT && iptables -N DOCKER-USER");
  ASSERT_TRUE(exitnat_apply_ruleset(config()));
  // With a DOCKER-USER chain present the two rules go there, and FORWARD with an ACCEPT policy
  // receives none.
  EXPECT_EQ(chain_rules("iptables", "DOCKER-USER").size(), 2u);
  EXPECT_TRUE(chain_rules("iptables", "FORWARD").empty());
}

TEST(ExitNat, AnIpv4OnlyHostServesAsAnExit) {
  Exit x;
  // With ipv6 false no IPv6 routing rule is installed, yet IPv4 guests still exit masqueraded.
  ASSERT_TRUE(exitnat_apply_ruleset(config(), /*ipv6=*/false));
  EXPECT_EQ(sh_ok("ip -6 rule show pref 26190"), "");
  auto wan = listener(7000, &x.wan);
  EXPECT_EQ(send_from(x.member, kGuest, "198.51.100.2", 7000, wan), "198.51.100.1");
}

TEST(ExitNat, ACrashWhileServingIsUndoneByTheNextStart) {
  Exit x;
  TempDir run;
  // The saved file sits in a subdirectory of the temporary directory, so enabling has to be able
  // to create it there.
  const std::string saved = run / "qorv/ip_forward.saved";
  // Forwarding starts off so that restoring has a 0 to bring back.
  sh_ok("sysctl -qw net.ipv4.ip_forward=0");
  ASSERT_TRUE(exitnat_enable_forwarding(saved));
  ASSERT_TRUE(exitnat_apply_ruleset(config()));
  EXPECT_EQ(trim(read_file(std::string(kIpForwardPath))), "1");
  // A second start of serving keeps the value from before the first.
  ASSERT_TRUE(exitnat_enable_forwarding(saved));
  // The second enable saw forwarding already at 1 yet left the saved "0\n" in place, so an
  // existing saved file is not overwritten.
  EXPECT_EQ(read_file(saved), "0\n");

  // The daemon dies here; the next start clears and gives forwarding back.
  ASSERT_TRUE(exitnat_clear());
  // Restoring writes back the saved 0 and removes the saved file, which the last check confirms.
  ASSERT_TRUE(exitnat_restore_forwarding(saved));
  EXPECT_EQ(trim(read_file(std::string(kIpForwardPath))), "0");
  EXPECT_FALSE(sh("nft list table inet qorv_exitnat").ok());
  EXPECT_EQ(sh_ok("ip rule show pref 26190"), "");
  EXPECT_FALSE(sh("test -e " + saved).ok());

  // Forwarding that was on before serving stays on.
  sh_ok("sysctl -qw net.ipv4.ip_forward=1");
  // When forwarding was already on, the saved value is 1, so restoring leaves it at 1.
  ASSERT_TRUE(exitnat_enable_forwarding(saved));
  ASSERT_TRUE(exitnat_restore_forwarding(saved));
  EXPECT_EQ(trim(read_file(std::string(kIpForwardPath))), "1");
}

}  // namespace
