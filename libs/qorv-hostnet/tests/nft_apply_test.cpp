// Applying, reading back, listing and deleting tables with the real nft,
// inside the test's own network namespace.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/route_marks.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using qorv::testkit::sh;
using qorv::testkit::sh_ok;

// t_out is on the output hook with type filter and policy accept and holds the given rules.
// t_helper has no hook and holds one return rule, so the rule total is the given count plus one.
std::vector<NftChain> small_table(std::vector<std::string> out_rules) {
  return {NftChain{std::move(out_rules), "t_out", "output", "filter", "accept"},
          NftChain{{"return"}, "t_helper", std::nullopt, "", ""}};
}

// Counts rule objects in nft's JSON listing by finding each {"rule": in the text. A failed
// listing, such as for a missing table, counts as zero. Advancing pos by one after each hit steps
// past the match just found.
std::size_t rule_count(const std::string& family, const std::string& table) {
  auto r = sh("nft -j list table " + family + " " + table);
  if (!r.ok()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = r.out.find("{\"rule\":", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST(NftApply, ReplacesInOneTransactionAndReadsBack) {
  AppliedTables applied;
  ASSERT_TRUE(apply_nft_table(applied, "testing", "qorv", small_table({"ip daddr 192.0.2.1 drop", "accept"})));
  auto first = applied.lookup("qorv");
  ASSERT_TRUE(first.has_value());
  // Two rules in t_out plus the return in t_helper make 3.
  EXPECT_EQ(first->rules.size(), 3u);
  EXPECT_EQ(first->script, render_nft_table("qorv", small_table({"ip daddr 192.0.2.1 drop", "accept"})));

  // A second apply replaces the table: no rule of the first survives.
  ASSERT_TRUE(apply_nft_table(applied, "testing", "qorv", small_table({"ip daddr 192.0.2.2 drop"})));
  // One rule in t_out plus the return rule make 2.
  EXPECT_EQ(rule_count("inet", "qorv"), 2u);
  EXPECT_EQ(sh("nft list table inet qorv").out.find("192.0.2.1"), std::string::npos);

  // A new version that nft refuses changes nothing: the transaction is
  // all or nothing, and no record of the table stays behind.
  auto bad = apply_nft_table(applied, "testing", "qorv", small_table({"ip daddr 192.0.2.3 drop", "no such statement"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause, FirewallError::Cause::Tool);
  EXPECT_EQ(bad.error().text(), "firewall: testing: nft: exited with status 1");
  EXPECT_NE(sh("nft list table inet qorv").out.find("192.0.2.2"), std::string::npos);
  EXPECT_EQ(sh("nft list table inet qorv").out.find("192.0.2.3"), std::string::npos);
  EXPECT_FALSE(applied.lookup("qorv").has_value());
}

TEST(NftApply, InjectedOrChangedRuleIsDetected) {
  AppliedTables applied;
  auto chains = build_kill_switch_table(KillSwitchConfig{}, BridgeScan{}, ExitServing::Off);
  ASSERT_TRUE(apply_nft_table(applied, "testing", "qorv", chains));
  auto ok = verify_nft_table(applied, "qorv", chains);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, TableState::InPlace);

  // Inserting an accept rule into ks_out gives one rule more than recorded, and the parsed listing
  // shows want + 1.
  sh_ok("nft insert rule inet qorv ks_out ip daddr 198.51.100.7 accept");
  EXPECT_EQ(*verify_nft_table(applied, "qorv", chains), TableState::Changed) << "an extra rule";
  auto listing = sh_ok("nft -j list table inet qorv");
  auto rules = parse_table_listing(listing, "qorv", chains);
  ASSERT_TRUE(rules.has_value());
  std::size_t want = 0;
  for (const auto& c : chains) want += c.rules.size();
  EXPECT_EQ(rules->size(), want + 1);

  // Same count, one rule changed: only the recorded rules show it.
  ASSERT_TRUE(apply_nft_table(applied, "testing", "qorv", chains));
  // nft -a ends each rule line with its handle. The text after the last "handle ", up to a space
  // or newline, is the handle of the loopback accept rule, which is then replaced in place.
  auto handle_line = sh_ok("nft -a list chain inet qorv ks_out | grep 'oifname \"lo\" accept'");
  auto handle = handle_line.substr(handle_line.rfind("handle ") + 7);
  sh_ok("nft replace rule inet qorv ks_out handle " + handle.substr(0, handle.find_first_of(" \n")) +
        " oifname \"eth9\" accept");
  EXPECT_EQ(*verify_nft_table(applied, "qorv", chains), TableState::Changed);

  sh_ok("nft delete table inet qorv");
  // A missing table gives an empty result, not an error.
  EXPECT_EQ(*verify_nft_table(applied, "qorv", chains), std::nullopt) << "a table that is gone";
}

TEST(NftApply, DeleteListAndBridgeFamily) {
  AppliedTables applied;
  EXPECT_TRUE(delete_nft_table(applied, "testing", "qorv_guard")) << "deleting a missing table succeeds";
  // list_our_tables must report none of these: qorv in the ip family, or qorv_exitnat and other in
  // inet.
  sh_ok("nft add table ip qorv; nft add table inet qorv_exitnat; nft add table inet other");
  ASSERT_TRUE(list_our_tables().has_value());
  EXPECT_TRUE(list_our_tables()->empty()) << "wrong family and foreign tables are ignored";

  ASSERT_TRUE(apply_nft_table(applied, "applying the bridge mark", "qorv_bridge", build_bridge_mark_chains()));
  EXPECT_EQ(rule_count("bridge", "qorv_bridge"), 2u);
  ASSERT_TRUE(apply_guard_table(applied));
  EXPECT_EQ(*list_our_tables(), (std::vector<std::string>{"qorv_bridge", "qorv_guard"}));

  // The bridge mark goes when neither table that needs it is there.
  ASSERT_TRUE(apply_nft_table(applied, "t", "qorv_route", small_table({"accept"})));
  // While qorv_route exists, the bridge mark stays. Once qorv_route is deleted, the same call
  // removes the bridge table and its record.
  drop_bridge_mark_unless(applied, "qorv_route");
  EXPECT_EQ(rule_count("bridge", "qorv_bridge"), 2u);
  ASSERT_TRUE(delete_nft_table(applied, "t", "qorv_route"));
  drop_bridge_mark_unless(applied, "qorv_route");
  EXPECT_EQ(*list_our_tables(), (std::vector<std::string>{"qorv_guard"}));
  EXPECT_FALSE(applied.lookup("qorv_bridge").has_value());
}

TEST(NftApply, KillSwitchArmDisarmAndRouteMarks) {
  AppliedTables applied;
  // Arming twice with different configs replaces the table. Only one qorv table remains, and its
  // script no longer names qorvd0.
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{1, true, false}, ExitServing::Off));
  ASSERT_TRUE(arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off));
  EXPECT_EQ(*list_our_tables(), (std::vector<std::string>{"qorv"}));
  auto record = applied.lookup("qorv");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->script.find("qorvd0"), std::string::npos) << "re-arming replaced the tunnel rules";

  RoutePlan plan{{*parse_ip_prefix("10.0.0.0/8"), *parse_ip_prefix("2001:db8::/32")},
                 *qorv::core::IpAddress::parse("10.66.0.2"),
                 qorv::core::IpAddress::parse("fd00::2"),
                 false};
  // The route-mark table is built from a live bridge scan and applied next to the kill switch, so
  // the disarm checks can show it is left alone.
  auto route = build_route_mark_table(plan, *scan_bridges(), ExitServing::On);
  ASSERT_TRUE(apply_nft_table(applied, "replacing the qorv_route table", "qorv_route", route));

  ASSERT_TRUE(disarm_kill_switch(applied));
  ASSERT_TRUE(disarm_kill_switch(applied)) << "disarming twice";
  EXPECT_EQ(*list_our_tables(), (std::vector<std::string>{"qorv_route"}));
}

TEST(BootGuard, AppliesTheGuardAgainAndRemovesIt) {
  AppliedTables applied;
  ASSERT_TRUE(apply_guard_table(applied));
  ASSERT_TRUE(apply_guard_table(applied));
  EXPECT_EQ(*list_our_tables(), (std::vector<std::string>{"qorv_guard"}));
  // The guard was applied twice and holds 9 rules, so the second apply replaced the table rather
  // than adding to it.
  EXPECT_EQ(rule_count("inet", "qorv_guard"), 9u);
  ASSERT_TRUE(remove_guard_table(applied));
  EXPECT_TRUE(list_our_tables()->empty());
}

TEST(BootGuard, FailingNftIsTheToolsError) {
  AppliedTables applied;
  qorv::testkit::FakeTools tools;
  // The fake nft writes to stderr and exits 1. Each error names the action and the exit status.
  tools.add("nft", "echo 'Error: no netlink' >&2\nexit 1");
  tools.install();
  auto r = apply_guard_table(applied);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "firewall: applying the guard: nft: exited with status 1");
  auto listed = list_our_tables();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "firewall: listing tables: nft: exited with status 1");
}

TEST(BootGuard, NftThatPrintsGarbage) {
  AppliedTables applied;
  qorv::testkit::FakeTools tools;
  // The fake nft answers the -j listing with JSON whose nftables member is not a list, and exits 0
  // for every call. Listing therefore cannot be read, and the read-back after applying does not
  // match.
  tools.add("nft", "[ \"$1\" = -j ] && echo '{\"nftables\": 5}'\nexit 0");
  tools.install();
  EXPECT_EQ(list_our_tables().error().text(), "firewall: listing tables: unreadable nft output");
  EXPECT_EQ(apply_guard_table(applied).error().text(),
            "firewall: applying the guard: the table read back differs from the one applied");
}

TEST(BootGuard, MarkerRemoval) {
  qorv::testkit::TempDir dir;
  EXPECT_TRUE(remove_boot_guard_marker(dir.path())) << "absent marker";
  qorv::testkit::write_file(dir / "boot-guard", "");
  EXPECT_TRUE(remove_boot_guard_marker(dir.path()));
  struct stat st {};
  EXPECT_NE(::stat((dir / "boot-guard").c_str(), &st), 0);
  ::mkdir((dir / "boot-guard").c_str(), 0700);
  auto r = remove_boot_guard_marker(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, FirewallError::Cause::Io);
  EXPECT_EQ(r.error().io_error, EISDIR);
  EXPECT_EQ(r.error().text(), "firewall: removing the boot-guard marker: " + std::generic_category().message(EISDIR));
}

TEST(BridgeScan, RealTopology) {
  AppliedTables applied;
  // An uplink through a bridge whose name matches a pattern, and a local
  // container bridge behind which a namespace lives.
  qorv::testkit::Bridge up("br-up", "192.168.88.1/24");
  qorv::testkit::TestHost gw("gw");
  gw.connect_to(up, "192.168.88.254/24");
  // With the default route through br-up, br-up is the uplink bridge and no local list is given.
  sh_ok("ip route add default via 192.168.88.254");
  qorv::testkit::Bridge ctr("br-ctr", "172.30.0.1/24");
  qorv::testkit::TestHost box("box");
  box.connect_to(ctr, "172.30.0.2/24");

  auto scan = scan_bridges();
  ASSERT_TRUE(scan.has_value()) << scan.error().text();
  EXPECT_EQ(scan->uplink_bridges, (std::vector<std::string>{"br-up"}));
  EXPECT_FALSE(scan->local_bridges.has_value());

  // Without a default route there is no uplink bridge, and both bridges are listed as local,
  // sorted by name.
  sh_ok("ip route del default");
  scan = scan_bridges();
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->uplink_bridges.empty());
  ASSERT_TRUE(scan->local_bridges.has_value());
  EXPECT_EQ(*scan->local_bridges, (std::vector<std::string>{"br-ctr", "br-up"}));

  qorv::testkit::FakeTools tools;
  // A failing ip makes the firewall scan fail, and arming the kill switch fails with the same
  // action.
  tools.add("ip", "exit 2");
  tools.install();
  auto failed = scan_bridges_for_firewall();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "firewall: listing uplink bridges: ip: exited with status 2");
  auto arm = arm_kill_switch(applied, KillSwitchConfig{}, ExitServing::Off);
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().action, "listing uplink bridges");
}

}  // namespace
