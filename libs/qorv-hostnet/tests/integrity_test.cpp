// The integrity checks against the real nft, ip and resolv.conf of the
// test's namespace: each piece the session put in place is tampered with
// the way another program would, found changed, put back, and found in
// place again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <stdexcept>
#include <mutex>

#include "net_helpers.hpp"
#include "private_etc.hpp"
#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/integrity.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-hostnet/recovery.hpp"
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using namespace hostnet_test;
using namespace std::chrono_literals;
using qorv::testkit::read_file;
using qorv::testkit::sh_ok;
using qorv::testkit::TempDir;
using qorv::testkit::TestHost;

// Only called with literals that parse, since the optional is dereferenced unchecked.
qorv::core::IpAddress integrity_ip(const char* text) { return *qorv::core::IpAddress::parse(text); }

// Inspects, expects `found`, repairs and expects the piece in place again.
void expect_put_back(AppliedTables& applied, IntegrityKind kind, const IntegrityExpectation& e, TableState found,
                     const std::string& state_dir = "/nonexistent") {
  // The state found is handed to repair, so repair can choose between re-rendering and putting
  // back what was applied.
  auto state = inspect_integrity(applied, kind, e);
  ASSERT_TRUE(state) << state.error().text;
  ASSERT_EQ(*state, found) << integrity_what(kind);
  // The default state directory does not exist; only the DNS cases pass a real one.
  auto repaired = repair_integrity(applied, kind, e, *state, state_dir);
  ASSERT_TRUE(repaired) << repaired.error().text();
  // A second inspection after the repair must report InPlace, which proves the repair matched what
  // inspect expects.
  state = inspect_integrity(applied, kind, e);
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(*state, TableState::InPlace) << integrity_what(kind);
}

// The kill switch and the guard are armed in this namespace, and each must read InPlace before any
// tamper.
TEST(Integrity, KillSwitchAndGuardTablesComeBackAfterDeletionOrAnAddedRule) {
  AppliedTables applied;
  IntegrityExpectation e;
  e.kill_switch = KillSwitchConfig{};
  e.guard_applied = true;
  ASSERT_TRUE(arm_kill_switch(applied, *e.kill_switch, ExitServing::Off));
  ASSERT_TRUE(apply_guard_table(applied));
  for (auto kind : {IntegrityKind::KillSwitch, IntegrityKind::Guard}) {
    auto state = inspect_integrity(applied, kind, e);
    ASSERT_TRUE(state) << state.error().text;
    EXPECT_EQ(*state, TableState::InPlace);
  }

  // Deleting the whole table is the plainest tamper.
  sh_ok("nft delete table inet qorv");
  expect_put_back(applied, IntegrityKind::KillSwitch, e, TableState::Changed);
  // The table is rebuilt only to learn the name of its first chain. An extra accept rule at that
  // chain's head must count as Changed, even though nothing was removed.
  auto chain = build_kill_switch_table(*e.kill_switch, *scan_bridges(), ExitServing::Off)[0].name;
  sh_ok("nft insert rule inet qorv " + chain + " accept");
  expect_put_back(applied, IntegrityKind::KillSwitch, e, TableState::Changed);
  // Flushing the ruleset removes the guard's table as well as the kill switch's, so both are put
  // back in turn.
  sh_ok("nft flush ruleset");
  expect_put_back(applied, IntegrityKind::KillSwitch, e, TableState::Changed);
  expect_put_back(applied, IntegrityKind::Guard, e, TableState::Changed);
}

// A bridge now carries the default route through a gateway host. The table is intact but was
// rendered for the old set of bridges, so the state is Rerender rather than Changed.
TEST(Integrity, ANewUplinkBridgeReRendersTheKillSwitch) {
  AppliedTables applied;
  IntegrityExpectation e;
  e.kill_switch = KillSwitchConfig{};
  ASSERT_TRUE(arm_kill_switch(applied, *e.kill_switch, ExitServing::Off));
  qorv::testkit::Bridge up("br-up", "192.168.88.1/24");
  TestHost gw("gw");
  gw.connect_to(up, "192.168.88.254/24");
  sh_ok("ip route add default via 192.168.88.254");
  expect_put_back(applied, IntegrityKind::KillSwitch, e, TableState::Rerender);
}

TEST(Integrity, BridgeMarkFollowsTheUplinkBridges) {
  AppliedTables applied;
  // Without br_netfilter the sysctl below does not exist, so the test is skipped.
  if (::access("/proc/sys/net/bridge/bridge-nf-call-iptables", F_OK) != 0)
    QORV_SKIP() << "br_netfilter is not loaded on this machine";
  IntegrityExpectation e;
  e.kill_switch = KillSwitchConfig{};
  sh_ok("sysctl -qw net.bridge.bridge-nf-call-iptables=1");
  qorv::testkit::Bridge up("br-up", "192.168.88.1/24");
  TestHost gw("gw");
  gw.connect_to(up, "192.168.88.254/24");
  sh_ok("ip route add default via 192.168.88.254");
  // Missing while an uplink bridge needs it.
  expect_put_back(applied, IntegrityKind::BridgeMark, e, TableState::Changed);
  sh_ok("nft delete table bridge qorv_bridge");
  expect_put_back(applied, IntegrityKind::BridgeMark, e, TableState::Changed);
  // Left behind once no bridge carries the uplink.
  sh_ok("ip route del default");
  // Once the default route is gone, no bridge carries the uplink. The table that is still there is
  // Rerender, and repairing it removes it.
  expect_put_back(applied, IntegrityKind::BridgeMark, e, TableState::Rerender);
  // The outer result is the listing's success. An empty inner value means the table is absent.
  auto gone = read_table_listing(kBridgeMarkTable);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// As the routing tests: a "wan" host holds the default route and a plain
// TUN named qorvd0 stands for the tunnel.
struct RoutedHost {
  TestHost wan{"wan"};
  Tun tun{"qorvd0"};
  AppliedTables applied;
  IntegrityExpectation e;
  // The host is built with EXPECT_TRUE, not ASSERT, because googletest's fatal assertions cannot
  // be used in a constructor.
  RoutedHost() {
    wan.connect("198.51.100.1/24", "198.51.100.2/24");
    // qorvd0 gets the /32 that matches plan.tunnel_v4, and wan holds the default route that the
    // main table keeps.
    sh_ok("ip route add default via 198.51.100.2 && ip link set qorvd0 up && ip addr add 10.66.0.2/32 dev qorvd0");
    RoutePlan plan;
    // The excluded prefix becomes the throw route that route_table_in_place looks for in the
    // tunnel table.
    plan.exclusions = {*parse_ip_prefix("203.0.113.0/24")};
    plan.tunnel_v4 = integrity_ip("10.66.0.2");
    e.route_plan = plan;
    auto r = install_policy_routing(applied, plan, ExitServing::Off);
    EXPECT_TRUE(r) << r.error().text();
  }
};

// The tampers run one after another, each on the state the previous repair restored. Each removes
// the tunnel rule, adds a stray rule at the main rule's priority, drops the tunnel table's default
// or throw route, or deletes the routing nft table.
TEST(Integrity, PolicyRoutingComesBackAfterEachTamper) {
  RoutedHost h;
  AppliedTables& applied = h.applied;
  auto state = inspect_integrity(applied, IntegrityKind::Routing, h.e);
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(*state, TableState::InPlace);
  const std::string table = std::to_string(kTunnelTable);
  const char* tampers[] = {
      "ip -4 rule del pref 26210",
      "ip -4 rule add pref 26200 iif lo lookup main",
      "ip -4 route del default table 1711279990",
      "ip -4 route del throw 203.0.113.0/24 table 1711279990",
      "nft delete table inet qorv_route",
  };
  for (const char* tamper : tampers) {
    SCOPED_TRACE(tamper);
    sh_ok(tamper);
    expect_put_back(applied, IntegrityKind::Routing, h.e, TableState::Changed);
  }
  // This removes what the install put in place.
  EXPECT_TRUE(clear_policy_routing(applied));
}

TEST(Integrity, RoutingListingsAreReadStrictly) {
  RoutePlan plan;
  plan.tunnel_v4 = integrity_ip("10.66.0.2");
  plan.exclusions = {*parse_ip_prefix("203.0.113.0/24")};
  auto routes = [](const char* text) { return parse_json_array(text); };
  // The default must use qorvd0, and each exclusion needs its throw route. Extra keys such as
  // "type":"unicast" are tolerated.
  EXPECT_TRUE(route_table_in_place(
      plan, IpFamily::V4,
      routes(R"([{"dst":"default","dev":"qorvd0","type":"unicast"},{"type":"throw","dst":"203.0.113.0/24"}])")));
  EXPECT_FALSE(route_table_in_place(
      plan, IpFamily::V4, routes(R"([{"dst":"default","dev":"eth0"},{"type":"throw","dst":"203.0.113.0/24"}])")));
  // A missing throw route fails, even when the default is right.
  EXPECT_FALSE(route_table_in_place(plan, IpFamily::V4, routes(R"([{"dst":"default","dev":"qorvd0"}])")));
  EXPECT_TRUE(route_table_in_place(plan, IpFamily::V6, routes(R"([{"dst":"default","type":"unreachable"}])")))
      << "without a tunnel IPv6 address the IPv6 default is unreachable";

  // Exactly the main rule and the tunnel rule must be present.
  const char* main_rule = R"({"priority":26200,"src":"all","table":"main","suppress_prefixlen":0})";
  const char* tunnel_rule = R"({"priority":26210,"src":"all","not":null,"fwmark":"0x66000f76","table":"1711279990"})";
  auto rules = [&](std::string extra) {
    return parse_json_array("[" + std::string(main_rule) + "," + tunnel_rule + extra + "]");
  };
  EXPECT_TRUE(policy_rules_in_place(rules("")));
  // A rule added next to the two makes the set not in place; so does a missing tunnel rule.
  EXPECT_FALSE(policy_rules_in_place(rules(R"(,{"priority":26200,"src":"all","iif":"lo","table":"main"})")));
  EXPECT_FALSE(policy_rules_in_place(parse_json_array(std::string("[") + main_rule + "]")));
}

TEST(Integrity, ResolvectlValuesAreReadAsTheLinkShowsThem) {
  // Only the values after "Link N (name):" are taken, and the Global line is ignored. A line
  // without the parenthesised name and colon yields nothing.
  EXPECT_EQ(resolvectl_link_values("Global: 9.9.9.9\nLink 7 (qorvd0): 10.0.0.1#dns.example fe80::1%7\n"),
            (std::vector<std::string>{"10.0.0.1#dns.example", "fe80::1%7"}));
  EXPECT_TRUE(resolvectl_link_values("Link 7 qorvd0 10.0.0.1\n").empty());
  // A "#name" suffix, brackets with a port, a repeated address and a different order are all
  // tolerated. The comparison is on addresses.
  EXPECT_TRUE(resolvectl_servers_match({"10.0.0.1#dns.example", "[2001:db8::53]:53", "10.0.0.1"},
                                       {"2001:db8::53", "10.0.0.1"}));
  // An entry that does not parse, or a different address, makes the lists not match.
  EXPECT_FALSE(resolvectl_servers_match({"10.0.0.1", "bogus"}, {"10.0.0.1"}));
  EXPECT_FALSE(resolvectl_servers_match({"10.0.0.2"}, {"10.0.0.1"}));
}

TEST(Integrity, ARewrittenResolvConfIsAdoptedAndOursWrittenAgain) {
  AppliedTables applied;
  PrivateEtc etc("nameserver 192.168.1.1\n");
  TempDir state;
  IntegrityExpectation e;
  // The snapshot is read back from the state directory, so the check compares against what apply
  // recorded.
  auto dns_applied = apply_static_resolv_conf({integrity_ip("192.0.2.53")}, kResolvConf, state.path());
  ASSERT_TRUE(dns_applied) << dns_applied.error().text();
  e.dns = read_dns_snapshot(state.path());
  ASSERT_TRUE(e.dns);
  const std::string ours = read_file(std::string(kResolvConf));
  auto in_place = inspect_integrity(applied, IntegrityKind::Dns, e);
  ASSERT_TRUE(in_place);
  EXPECT_EQ(*in_place, TableState::InPlace);

  // Another program's rewrite goes through the same writer, as it would on the host.
  ASSERT_TRUE(write_resolv_conf(std::string(kResolvConf), "nameserver 192.168.1.77\n"));
  expect_put_back(applied, IntegrityKind::Dns, e, TableState::Changed, state.path());
  // The repair writes back exactly the file apply produced.
  EXPECT_EQ(read_file(std::string(kResolvConf)), ours);
  EXPECT_EQ(read_file(state / std::string(kResolvConfSaved)), "nameserver 192.168.1.77\n")
      << "a later restore brings back the other program's version";
}

// `qorvctl dns reset` during a session puts the host's file back and
// removes the snapshot and the saved copy. The check still knows what the
// session applied: ours comes back, and so do the snapshot and the saved
// copy, so that the session's end restores the host's file once more.
TEST(Integrity, ADnsResetDuringTheSessionIsPutBackAndStillRestoredAtTheEnd) {
  AppliedTables applied;
  PrivateEtc etc("nameserver 192.168.1.1\n");
  TempDir state;
  ASSERT_TRUE(apply_static_resolv_conf({integrity_ip("192.0.2.53")}, kResolvConf, state.path()));
  IntegrityExpectation e;
  e.dns = read_dns_snapshot(state.path());
  ASSERT_TRUE(e.dns);
  const std::string ours = read_file(std::string(kResolvConf));

  // This is the path `qorvctl dns reset` takes.
  auto reset = recover_dns(state.path());
  ASSERT_TRUE(reset) << reset.error().text();
  ASSERT_EQ(read_file(std::string(kResolvConf)), "nameserver 192.168.1.1\n");
  ASSERT_FALSE(read_dns_snapshot(state.path()));

  // Repair works from the snapshot held in memory, not the one on disk. It rewrites the file and
  // writes the snapshot again, equal to e.dns.
  expect_put_back(applied, IntegrityKind::Dns, e, TableState::Changed, state.path());
  EXPECT_EQ(read_file(std::string(kResolvConf)), ours);
  EXPECT_EQ(read_dns_snapshot(state.path()), e.dns);
  // The restore brings back the host's line that the reset had put in place.
  ASSERT_TRUE(restore_dns(state.path()));
  EXPECT_EQ(read_file(std::string(kResolvConf)), "nameserver 192.168.1.1\n");
}

TEST(Integrity, NoticesAtMostOnceAMinutePerCode) {
  using Kind = NoticeLimiter::Result::Kind;
  NoticeLimiter limiter;
  const qorv::core::MonoTime t0{std::chrono::hours(1)};
  // The first put-back of a code is published.
  auto first = limiter.note_put_back(IntegrityKind::KillSwitch, t0);
  EXPECT_EQ(first.kind, Kind::Published);
  EXPECT_EQ(first.code, qorv::proto::ReasonCode::NeWfpInitFailed);
  EXPECT_EQ(limiter.note_put_back(IntegrityKind::Guard, t0 + 10s).kind, Kind::HeldBack) << "the guard shares code 76";
  // 59.999 s is still inside the minute. Held counts the guard's put-back and this one, which
  // makes 2.
  auto held = limiter.note_put_back(IntegrityKind::KillSwitch, t0 + 59s + 999ms);
  EXPECT_EQ(held.kind, Kind::HeldBack);
  EXPECT_EQ(held.held, 2u);
  // Routing has its own code, so KillSwitch's window does not hold it back.
  EXPECT_EQ(limiter.note_put_back(IntegrityKind::Routing, t0 + 20s).code, qorv::proto::ReasonCode::NeConfigStale);
  // At exactly 60 s the window has passed, so the boundary is inclusive.
  auto again = limiter.note_put_back(IntegrityKind::KillSwitch, t0 + 60s);
  EXPECT_EQ(again.kind, Kind::Published);
  EXPECT_EQ(again.held, 2u) << "tells how many were held back";
  // BridgeMark and Dns put-backs never raise a notice.
  EXPECT_EQ(limiter.note_put_back(IntegrityKind::BridgeMark, t0).kind, Kind::NoNotice);
  EXPECT_EQ(limiter.note_put_back(IntegrityKind::Dns, t0).kind, Kind::NoNotice);

  // With no pass yet, one is due; after that, passes come every 5 s, the boundary included.
  EXPECT_TRUE(integrity_pass_due(std::nullopt, t0));
  EXPECT_FALSE(integrity_pass_due(t0, t0 + 4999ms));
  EXPECT_TRUE(integrity_pass_due(t0, t0 + 5s));
}

TEST(Integrity, EventBurstsSettleIntoPassesAtLeastOnceASecond) {
  const qorv::core::MonoTime t0{std::chrono::hours(1)};
  EventDebounce d;
  // Without an event there is nothing to fire.
  EXPECT_FALSE(d.fire(t0));
  d.event(t0);
  // A pass fires once 250 ms pass after the last event.
  EXPECT_FALSE(d.fire(t0 + 249ms));
  EXPECT_TRUE(d.fire(t0 + 250ms));
  EXPECT_FALSE(d.fire(t0 + 300ms)) << "once per burst";
  // An event every 100 ms for 3 s: a pass about once a second.
  int fired = 0;
  // Events 100 ms apart never leave 250 ms of quiet, so only the at-least-once-a-second limit
  // fires here: 2 passes over the 30 events.
  for (auto t = 0ms; t < 3000ms; t += 100ms) {
    d.event(t0 + t);
    fired += d.fire(t0 + t) ? 1 : 0;
  }
  EXPECT_EQ(fired, 2);
  // 3150 ms is 250 ms after the last event at 2900 ms.
  EXPECT_TRUE(d.fire(t0 + 3150ms));
}

TEST(Integrity, TheWatchThreadWakesOnATableChange) {
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  // The callback runs on the watch thread, so the counter is shared under mu and the test waits on
  // cv.
  auto watch = start_integrity_watch([&] {
    std::lock_guard l(mu);
    ++wakes;
    cv.notify_all();
  });
  ASSERT_TRUE(watch) << watch.error().text();
  // A table that is not the session's also wakes the watch.
  sh_ok("nft add table inet someone_else");
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return wakes > 0; }));
  }
  // Stopping the watch ends the callbacks before mu, cv and wakes, which are captured by
  // reference, go out of scope.
  watch->stop();
}

// A pass whose wake throws is logged and the thread goes on: the next table
// change wakes again.
TEST(Integrity, TheWatchThreadGoesOnAfterAWakeThatThrows) {
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  auto watch = start_integrity_watch([&] {
    std::lock_guard l(mu);
    ++wakes;
    cv.notify_all();
    // The count is raised and waiters are notified before the throw, so the first wait still sees
    // the wake.
    if (wakes == 1) throw std::runtime_error("the wake channel failed");
  });
  ASSERT_TRUE(watch) << watch.error().text();
  sh_ok("nft add table inet someone_else");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return wakes > 0; }));
  }
  // A second table change must wake the thread again after the throw.
  sh_ok("nft add table inet someone_else_again");
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return wakes > 1; }));
  }
  watch->stop();
}

}  // namespace
