// The text of the tables, the bridge classification and the read-back
// check, without touching nftables.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/names.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/route_marks.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using Rules = std::vector<std::string>;

// Checks the builders and parsers that need no nft or kernel. Each test feeds fixed input to a
// table or chain builder, the bridge classifier, a prefix parser or the listing reader, and
// compares the text output rule by rule. The string constants hold rule texts that the
// kill-switch, guard and route-mark chains share, so a change to a builder's wording shows up in
// every test that uses them. chain() picks a chain by name. online_scan() is a scan with no uplink
// bridge, no offline bridge list and its flag false.
const std::string V4 = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 }";
const std::string V6 = "{ fe80::/10, ff00::/8, fc00::/7 }";
// The mask 0xfffffffe clears the lowest bit, so sockets marked 0x66000f76 and 0x66000f77 both
// match. skuid 0 limits the rule to root's sockets. ct mark set copies the mark to the connection,
// so the inbound `ct mark` rule lets its replies back in.
const std::string SERVICE_OUT = "meta mark & 0xfffffffe == 0x66000f76 meta skuid 0 ct mark set meta mark accept";
// Neighbour discovery carries no socket mark, so it gets its own rule. Requiring hop limit 255
// admits only messages that crossed no router.
const std::string ND =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 "
    "hoplimit 255 accept";
// reject answers with an ICMP error or a TCP reset, so a resolver on these ports fails at once
// instead of waiting out the drop policy.
const std::string DNS_UDP = "udp dport { 53, 853, 5355 } reject with icmpx type admin-prohibited";
const std::string DNS_TCP = "tcp dport { 53, 853, 5355 } reject with tcp reset";
const std::string REJECT = "reject with icmpx type admin-prohibited";

// Throws when the name is missing, which gtest reports as a failure of the test that asked for it.
const NftChain& chain(const std::vector<NftChain>& chains, std::string_view name) {
  for (const auto& c : chains)
    if (c.name == name) return c;
  throw std::runtime_error("no chain " + std::string(name));
}

BridgeScan online_scan() { return BridgeScan{{}, std::nullopt, false}; }

TEST(NftRender, TableTextAndFamily) {
  std::vector<NftChain> chains{NftChain{{"oifname \"lo\" accept", "reject"}, "a_out", "output", "filter", "drop"},
                               NftChain{{"return"}, "helper", std::nullopt, "", ""}};
  // A hooked chain gets a type line built from hook, priority and policy. The helper chain has no
  // hook and empty strings there, so it gets only its rules.
  EXPECT_EQ(render_nft_table("qorv", chains),
            "table inet qorv {\n"
            "    chain a_out {\n"
            "        type filter hook output priority filter; policy drop;\n"
            "        oifname \"lo\" accept\n"
            "        reject\n"
            "    }\n"
            "    chain helper {\n"
            "        return\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(table_family("qorv_bridge"), "bridge");
  // Only the bridge table is rendered in the bridge family. Every other table name used here is
  // inet.
  for (auto t : {"qorv", "qorv_guard", "qorv_route", "qorv_exitnat"}) EXPECT_EQ(table_family(t), "inet");
  EXPECT_TRUE(render_nft_table("qorv_bridge", build_bridge_mark_chains()).starts_with("table bridge qorv_bridge {\n"));
}

TEST(KillSwitchTable, IdleWithoutLocalNetwork) {
  auto chains = build_kill_switch_table(KillSwitchConfig{}, online_scan(), ExitServing::Off);
  // Without a tunnel or local-network permit, the builder still emits the three hooked chains plus
  // three bridge chains. The bridge chains are reached only through jumps.
  ASSERT_EQ(chains.size(), 6u);
  std::vector<std::string> names;
  for (const auto& c : chains) names.push_back(c.name);
  EXPECT_EQ(names, (Rules{"ks_out", "ks_in", "ks_fwd", "ks_bridge_out", "ks_bridge_in", "ks_bridge_fwd"}));
  // Order matters. Local ranges are diverted to the bridge chain before DNS is rejected, DHCP and
  // DHCPv6 client traffic is let out, and the final reject makes a refused packet fail fast
  // despite the drop policy.
  EXPECT_EQ(chain(chains, "ks_out").rules,
            (Rules{"oifname \"lo\" accept", SERVICE_OUT, "ip daddr " + V4 + " jump ks_bridge_out",
                   "ip6 daddr " + V6 + " jump ks_bridge_out", DNS_UDP, DNS_TCP,
                   "meta nfproto ipv4 udp sport 68 udp dport 67 accept",
                   "meta nfproto ipv6 udp sport 546 udp dport 547 accept", ND, REJECT}));
  // Inbound DHCP from port 68 to port 67 goes through the bridge chain like other local traffic,
  // while replies from 67 to 68 are accepted directly.
  EXPECT_EQ(chain(chains, "ks_in").rules,
            (Rules{"iifname \"lo\" accept", "meta l4proto udp socket mark 0x66000f76 accept",
                   "ct mark & 0xfffffffe == 0x66000f76 accept", "ip saddr " + V4 + " jump ks_bridge_in",
                   "ip6 saddr " + V6 + " jump ks_bridge_in", "meta nfproto ipv4 udp sport 68 udp dport 67 jump ks_bridge_in",
                   "meta nfproto ipv4 udp sport 67 udp dport 68 accept",
                   "meta nfproto ipv6 udp sport 547 udp dport 546 accept", ND}));
  EXPECT_EQ(chain(chains, "ks_fwd").rules, (Rules{"ip daddr " + V4 + " jump ks_bridge_fwd",
                                                 "ip6 daddr " + V6 + " jump ks_bridge_fwd", DNS_UDP, DNS_TCP, REJECT}));
  for (auto n : {"ks_out", "ks_in", "ks_fwd"}) {
    EXPECT_EQ(chain(chains, n).policy, "drop");
    EXPECT_EQ(chain(chains, n).priority, "filter");
  }
  EXPECT_FALSE(chain(chains, "ks_bridge_out").hook.has_value());
  const auto& bridge_fwd = chain(chains, "ks_bridge_fwd").rules;
  // With no uplink bridge, the forward bridge chain holds one jump per name pattern: 8 rules, from
  // docker0 first to veth* last.
  ASSERT_EQ(bridge_fwd.size(), 8u);
  EXPECT_EQ(bridge_fwd[0], "iifname \"docker0\" jump ks_bridge_out");
  EXPECT_EQ(bridge_fwd[7], "iifname \"veth*\" jump ks_bridge_out");
}

TEST(KillSwitchTable, LocalNetworkTunnelAndExitServing) {
  const std::string lan_out = "ip daddr " + V4 + " accept";
  // The IPv6 local permit lists fe80::/10 and ff00::/8 but not fc00::/7, unlike the V6 set that is
  // diverted to the bridge chain.
  const std::string lan6_out = "ip6 daddr { fe80::/10, ff00::/8 } accept";
  // The second KillSwitchConfig field turns on the local-network permits and the third blocks IPv6
  // through the tunnel. The first names a tunnel, and a set value adds the qorvd0 permits.
  auto lan = build_kill_switch_table(KillSwitchConfig{std::nullopt, true, false}, online_scan(), ExitServing::Off);
  const auto& out = chain(lan, "ks_out").rules;
  // at() returns the rule's index, or the list size when the rule is absent. The EXPECT_LT checks
  // below therefore only assert that the rule is present.
  auto at = [&](const Rules& r, const std::string& s) { return std::find(r.begin(), r.end(), s) - r.begin(); };
  // Placing the local permits right after the two DNS rejects keeps a local resolver blocked even
  // when the local network is open.
  EXPECT_EQ(at(out, lan_out), at(out, DNS_TCP) + 1) << "local network permits come after the DNS rejects";
  EXPECT_EQ(at(out, lan6_out), at(out, lan_out) + 1);
  EXPECT_LT(at(chain(lan, "ks_fwd").rules, lan_out), static_cast<long>(chain(lan, "ks_fwd").rules.size()));
  EXPECT_LT(at(chain(lan, "ks_in").rules, "ip saddr " + V4 + " accept"),
            static_cast<long>(chain(lan, "ks_in").rules.size()));

  auto v4only = build_kill_switch_table(KillSwitchConfig{7, false, true}, online_scan(), ExitServing::Off);
  // With block_ipv6 set, only IPv4 is let out to the TUN. The tunnel permit sits right after
  // loopback and the service-mark rule, ahead of the local-range jump.
  EXPECT_EQ(chain(v4only, "ks_out").rules[2], "oifname \"qorvd0\" meta nfproto ipv4 accept");
  EXPECT_EQ(chain(v4only, "ks_out").rules[3], "ip daddr " + V4 + " jump ks_bridge_out");
  EXPECT_EQ(chain(v4only, "ks_fwd").rules[0], "oifname \"qorvd0\" meta nfproto ipv4 accept");
  EXPECT_EQ(chain(v4only, "ks_fwd").rules[1], "iifname \"qorvd0\" ct state established,related accept");

  BridgeScan uplink{{"br-lan"}, std::nullopt, true};
  auto both = build_kill_switch_table(KillSwitchConfig{7, false, false}, uplink, ExitServing::On);
  EXPECT_EQ(chain(both, "ks_in").rules[3], "iifname \"qorvd0\" meta nfproto ipv4 accept");
  EXPECT_EQ(chain(both, "ks_in").rules[4], "iifname \"qorvd0\" meta nfproto ipv6 accept");
  // With an uplink bridge, the flag set and exit serving on, the forward chain starts with the
  // hairpin accept for bridge-marked frames. The mesh source ranges from the TUN follow, then both
  // tunnel families and established replies.
  EXPECT_EQ(Rules(chain(both, "ks_fwd").rules.begin(), chain(both, "ks_fwd").rules.begin() + 6),
            (Rules{"iifname \"br-lan\" oifname \"br-lan\" meta mark & 0x10000000 == 0x10000000 accept",
                   "iifname \"qorvd0\" ip saddr 100.80.0.0/12 accept",
                   "iifname \"qorvd0\" ip6 saddr fd32:8e7a:a6e0::/48 accept",
                   "oifname \"qorvd0\" meta nfproto ipv4 accept", "oifname \"qorvd0\" meta nfproto ipv6 accept",
                   "iifname \"qorvd0\" ct state established,related accept"}));
  // The uplink bridge returns first from the bridge chain, so br-lan is not caught by the br-*
  // container pattern that comes after it.
  EXPECT_EQ(chain(both, "ks_bridge_out").rules[0], "oifname \"br-lan\" return");
}

TEST(KillSwitchTable, RuleListLayers) {
  auto rules = build_kill_switch_rules(KillSwitchConfig{1, true, true});
  ASSERT_EQ(rules[3].name, "tunnel-interface-permit");
  // With block_ipv6 set, the tunnel permit covers only the two IPv4 layers.
  EXPECT_EQ(rules[3].layers, (std::vector<FirewallLayer>{FirewallLayer::Ipv4Out, FirewallLayer::Ipv4In}));
  std::size_t lan4 = 0, lan6 = 0;
  for (const auto& r : rules) {
    lan4 += r.name == "lan-permit-v4";
    lan6 += r.name == "lan-permit-v6";
  }
  // Six IPv4 local rules, one for each prefix in V4. Two IPv6 rules, for fe80::/10 and ff00::/8.
  EXPECT_EQ(lan4, 6u);
  EXPECT_EQ(lan6, 2u);
  EXPECT_EQ(rules.back().name, "nd-v6-permit");
  EXPECT_EQ(mark_text(0x66000F77), "0x66000f77");
}

// The guard has no DNS, DHCP, local-range or bridge rules, and its forward chain rejects
// everything.
TEST(GuardTable, ThreeChainsNineRules) {
  // Loopback, the marked sockets and neighbour discovery (which carries no
  // mark), nothing else.
  EXPECT_EQ(render_nft_table("qorv_guard", build_guard_chains()),
            "table inet qorv_guard {\n"
            "    chain guard_out {\n"
            "        type filter hook output priority filter; policy drop;\n"
            "        oifname \"lo\" accept\n"
            "        " + SERVICE_OUT + "\n"
            "        " + ND + "\n"
            "        " + REJECT + "\n"
            "    }\n"
            "    chain guard_in {\n"
            "        type filter hook input priority filter; policy drop;\n"
            "        iifname \"lo\" accept\n"
            "        meta l4proto udp socket mark 0x66000f76 accept\n"
            "        ct mark & 0xfffffffe == 0x66000f76 accept\n"
            "        " + ND + "\n"
            "    }\n"
            "    chain guard_fwd {\n"
            "        type filter hook forward priority filter; policy drop;\n"
            "        " + REJECT + "\n"
            "    }\n"
            "}\n");
}

// The defaults describe an up interface with no lower links and no device.
InterfaceRecord rec(std::string name, std::vector<std::string> lowers = {}, bool device = false, bool up = true) {
  return InterfaceRecord{std::move(name), std::move(lowers), device, up};
}

TEST(Bridges, Classification) {
  struct Case {
    const char* what;
    std::vector<std::string> defaults;
    std::vector<InterfaceRecord> records;
    BridgeScan want;
  };
  std::vector<Case> cases{
      {"br0 holds the default route but matches no pattern", {"br0"},
       {rec("br0", {"eth0"}), rec("eth0", {}, true), rec("docker0")}, {{}, std::nullopt, false}},
      {"br-lan holds the default route", {"br-lan"}, {rec("br-lan"), rec("docker0")}, {{"br-lan"}, std::nullopt, false}},
      {"virbr1 reaches hardware through its lower links", {"wlan0"},
       {rec("virbr1", {"bond0"}), rec("bond0", {"enp1s0"}), rec("enp1s0", {}, true), rec("virbr0", {"vnet0"}),
        rec("vnet0")},
       {{"virbr1"}, std::nullopt, false}},
      {"lower links that loop end the walk", {"eth0"}, {rec("br-a", {"br-b"}), rec("br-b", {"br-a"})},
       {{}, std::nullopt, false}},
      {"offline: up local bridges, sorted", {},
       {rec("virbr0"), rec("docker0"), rec("br-x", {}, false, false), rec("eth0", {}, true), rec("br-up", {"eth0"})},
       {{"br-up"}, std::vector<std::string>{"docker0", "virbr0"}, false}},
  };
  // The first argument lists the devices that hold default routes, and records describes every
  // interface. A bridge counts as an uplink when it is a default-route device or reaches a device
  // record through its lower links. An empty defaults list gives the offline form: the up bridges
  // that match a pattern, sorted. The loop case shows the walk stops instead of cycling.
  for (const auto& c : cases) EXPECT_EQ(classify_bridges(c.defaults, c.records, false), c.want) << c.what;
}

TEST(Bridges, ChainsFromScan) {
  BridgeScan uplink{{"br-lan"}, std::nullopt, false};
  auto out = build_bridge_chain("ks_bridge_out", "oifname", "accept", uplink);
  // One return for the uplink bridge, then one accept for each of the 8 name patterns.
  ASSERT_EQ(out.rules.size(), 9u);
  EXPECT_EQ(out.rules[0], "oifname \"br-lan\" return");
  EXPECT_EQ(out.rules[1], "oifname \"docker0\" accept");
  EXPECT_EQ(out.rules[2], "oifname \"br-*\" accept");

  BridgeScan odd{{"br-\"x y\"", "br-{;}"}, std::nullopt, true};
  // Names that are not valid interface names collapse to the br-* pattern, so one return covers
  // both of them.
  auto odd_chain = build_bridge_chain("c", "oifname", "accept", odd);
  EXPECT_EQ(odd_chain.rules[0], "oifname \"br-*\" return");
  EXPECT_EQ(odd_chain.rules[1], "oifname \"docker0\" accept") << "the pattern return appears once";
  // Even with the flag true, an uplink with no name that can be written into a rule gets no
  // hairpin rules and no bridge-mark table. The last line shows that br-lan with the flag true
  // does need it.
  EXPECT_TRUE(uplink_hairpin_rules(odd).empty());
  EXPECT_FALSE(needs_bridge_mark(odd));

  BridgeScan offline{{}, std::vector<std::string>{"docker0", "virbr0"}, false};
  // Offline, the chain names the scanned bridges one by one and ends with return instead of
  // listing the patterns.
  EXPECT_EQ(build_bridge_chain("ks_bridge_fwd", "iifname", "jump ks_bridge_out", offline).rules,
            (Rules{"iifname \"docker0\" jump ks_bridge_out", "iifname \"virbr0\" jump ks_bridge_out", "return"}));

  BridgeScan no_nf{{"br-lan"}, std::nullopt, false};
  EXPECT_TRUE(uplink_hairpin_rules(no_nf).empty());
  EXPECT_TRUE(needs_bridge_mark(BridgeScan{{"br-lan"}, std::nullopt, true}));
}

TEST(Bridges, RuleNamesFollowTheKernelNameRules) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"docker0", "docker0"},
                                         {"docker1", std::nullopt},
                                         {"br0", std::nullopt},
                                         {"br-1a2b.c_d", "br-1a2b.c_d"},
                                         {"veth\"; drop", "veth*"},
                                         {"virbr 0", "virbr*"},
                                         {"br-0123456789abc", "br-*"},  // 16 bytes: no kernel name
                                         {"cni\n", "cni*"},
                                         {"podman0", "podman0"}})
    EXPECT_EQ(bridge_rule_name(c.name), c.want) << c.name;
  EXPECT_TRUE(is_valid_interface_name("eth0"));
  // Refused: an empty name, . and .., slash, colon, space, an embedded NUL, and 16 bytes, which is
  // over the kernel's 15-byte limit.
  for (const std::string& bad : Rules{"", ".", "..", "a/b", "a:b", "a b", std::string("a\0b", 3), "0123456789abcdef"})
    EXPECT_FALSE(is_valid_interface_name(bad)) << bad;
}

TEST(Bridges, ReadsInterfaceRecordsAndDefaultRoutes) {
  qorv::testkit::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "br-x");
  fs::create_directories(dir / "eth0/device");
  qorv::testkit::write_file(dir / "br-x/operstate", "unknown\n");
  qorv::testkit::write_file(dir / "eth0/operstate", "down\n");
  fs::create_directories(dir / "br-x/lower_eth0");
  // Each subdirectory is one interface. A lower_* entry names a lower link and a device
  // subdirectory sets has_device. operstate "unknown" counts as up, while "down" does not.
  auto records = read_interface_records(dir.path());
  std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "br-x");
  EXPECT_EQ(records[0].lowers, (Rules{"eth0"}));
  EXPECT_TRUE(records[0].is_up);
  EXPECT_FALSE(records[0].has_device);
  EXPECT_TRUE(records[1].has_device);
  EXPECT_FALSE(records[1].is_up);

  // Devices come from direct dev fields and from every nexthop, in order. The unreachable entry is
  // skipped. Input that is not a JSON array gives an empty list.
  EXPECT_EQ(default_route_devices(R"([{"dst":"default","dev":"eth0"},{"type":"unreachable","dev":"x"},
      {"type":"unicast","nexthops":[{"dev":"wg1"},{"dev":"wlan0"}]}])"),
            (Rules{"eth0", "wg1", "wlan0"}));
  EXPECT_TRUE(default_route_devices("not json").empty());
  EXPECT_TRUE(default_route_devices(R"({"dev":"eth0"})").empty());
}

IpPrefix P(const char* text) { return *parse_ip_prefix(text); }

TEST(RouteMarks, ExclusionNormalisation) {
  EXPECT_EQ(normalize_exclusions({P("10.0.0.0/8"), P("10.1.0.0/16"), P("0.0.0.0/1"), P("192.168.1.77/24"),
                                  P("192.168.1.0/24"), P("2001:db8::1/32"), P("10.0.0.0/8")}),
            (std::vector<IpPrefix>{P("10.0.0.0/8"), P("192.168.1.0/24"), P("2001:db8::/32")}));
  EXPECT_EQ(normalize_exclusions({P("10.1.0.0/16"), P("10.0.0.0/8")}), (std::vector<IpPrefix>{P("10.0.0.0/8")}));
}

// Listed prefixes come from ip and nft, entered ones from the user's
// split-tunnel setting; both keep the address as given.
TEST(IpPrefixes, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    const char* listed;   // as read from a tool's output; nullptr: refused
    const char* entered;  // as read from a setting; nullptr: refused
  };
  for (const Case& c : {
           // Listed form accepts a bare address as a host prefix but refuses a plus sign. Entered
           // form accepts one leading plus but refuses a bare address. Up to three length digits
           // pass, as in 008, but 0032 is refused even though 32 is in range.
           Case{"10.1.2.3/8", "10.1.2.3/8", "10.1.2.3/8"},
           Case{"2001:db8::1/32", "2001:db8::1/32", "2001:db8::1/32"},
           Case{"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
           Case{"::/128", "::/128", "::/128"},
           Case{"10.0.0.0/008", "10.0.0.0/8", "10.0.0.0/8"},
           Case{"fd00::1", "fd00::1/128", nullptr},
           Case{"192.0.2.1", "192.0.2.1/32", nullptr},
           Case{"10.0.0.0/+8", nullptr, "10.0.0.0/8"},
           Case{"10.0.0.0/++8", nullptr, nullptr},
           Case{"10.0.0.0/+", nullptr, nullptr},
           Case{"10.0.0.0/-8", nullptr, nullptr},
           Case{"10.0.0.0/33", nullptr, nullptr},
           Case{"2001:db8::/129", nullptr, nullptr},
           Case{"10.0.0.0/0032", nullptr, nullptr},
           Case{"10.0.0.0/", nullptr, nullptr},
           Case{" 10.0.0.0/8", nullptr, nullptr},
           Case{"10.0.0.0/8 ", nullptr, nullptr},
           Case{"10.0.0.0/8x", nullptr, nullptr},
           Case{"10.0.0/8", nullptr, nullptr},
           Case{"x/8", nullptr, nullptr},
           Case{"/8", nullptr, nullptr},
           Case{"", nullptr, nullptr},
       }) {
    // Every text is tried in both forms, and a refusal is compared as the word "refused".
    for (auto [form, want] : {std::pair{PrefixText::listed, c.listed}, std::pair{PrefixText::entered, c.entered}}) {
      auto got = parse_ip_prefix(c.text, form);
      EXPECT_EQ(got ? to_string(*got) : "refused", want ? want : "refused")
          << c.text << (form == PrefixText::listed ? " listed" : " entered");
    }
  }
}

// A host prefix covers the address alone, in its own family (a v4-mapped
// address stays IPv6).
TEST(IpPrefixes, HostPrefixKeepsTheFamily) {
  for (const char* text : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "0.0.0.0", "::"}) {
    const qorv::core::IpAddress host = *qorv::core::IpAddress::parse(text);
    EXPECT_EQ(to_string(host_prefix(host)), std::string(text) + (host.v6 ? "/128" : "/32")) << text;
    EXPECT_EQ(parse_ip_prefix(to_string(host_prefix(host))), host_prefix(host)) << text;
  }
}

TEST(RouteMarks, Table) {
  // The fields are exclusions, tunnel_v4, tunnel_v6 and block_ipv6. This plan has no IPv6 tunnel
  // address, so spoof_guard gets only the IPv4 drop.
  RoutePlan plan{{}, *qorv::core::IpAddress::parse("10.66.0.2"), std::nullopt, false};
  auto chains = build_route_mark_table(plan, online_scan(), ExitServing::Off);
  ASSERT_EQ(chains.size(), 6u);
  const auto& leak = chain(chains, "leak_guard").rules;
  ASSERT_EQ(leak.size(), 12u);
  EXPECT_EQ(leak[0], "oifname { \"lo\", \"qorvd0\" } accept");
  EXPECT_EQ(leak[1], "meta mark & 0xfffffffe == 0x66000f76 meta skuid 0 accept");
  EXPECT_EQ(leak[7], "ip6 daddr " + V6 + " accept");
  EXPECT_EQ(chain(chains, "spoof_guard").rules,
            (Rules{"iifname != \"qorvd0\" fib daddr type local socket mark 0x66000f76 meta mark set 0x66000f76",
                   "iifname != \"qorvd0\" ip daddr 10.66.0.2 fib saddr type != local drop"}));
  EXPECT_EQ(chain(chains, "mark_restore").priority, "mangle");
  EXPECT_EQ(chain(chains, "spoof_guard").priority, "raw");
  // Unlike the kill switch's drop policy, leak_guard accepts by default and refuses through its
  // rules.
  EXPECT_EQ(chain(chains, "leak_guard").policy, "accept");

  plan.exclusions = {P("10.0.0.0/8"), P("10.1.0.0/16"), P("0.0.0.0/1"), P("2001:db8::/32")};
  plan.tunnel_v6 = *qorv::core::IpAddress::parse("fd00:0:0::2");
  chains = build_route_mark_table(plan, online_scan(), ExitServing::Off);
  const auto& leak2 = chain(chains, "leak_guard").rules;
  EXPECT_EQ(leak2[8], "ip daddr { 10.0.0.0/8 } accept");
  EXPECT_EQ(leak2[9], "ip6 daddr { 2001:db8::/32 } accept");
  EXPECT_EQ(chain(chains, "spoof_guard").rules[2], "iifname != \"qorvd0\" ip6 daddr fd00::2 fib saddr type != local drop");
  const auto& fwd = chain(chains, "leak_fwd").rules;
  EXPECT_EQ(fwd[0], "oifname \"qorvd0\" accept");
  EXPECT_EQ(fwd.back(), REJECT);
  EXPECT_EQ(fwd[fwd.size() - 2], "ip6 daddr { 2001:db8::/32 } accept");

  // Serving as an exit lets the mesh ranges in from the tunnel ahead of the rest.
  const auto serving = chain(build_route_mark_table(plan, online_scan(), ExitServing::On), "leak_fwd").rules;
  EXPECT_EQ(Rules(serving.begin(), serving.begin() + 3),
            (Rules{"iifname \"qorvd0\" ip saddr 100.80.0.0/12 accept",
                   "iifname \"qorvd0\" ip6 saddr fd32:8e7a:a6e0::/48 accept", "oifname \"qorvd0\" accept"}));
  // Serving adds exactly the two mesh-source rules at the front and leaves the rest unchanged.
  EXPECT_EQ(serving.size(), fwd.size() + 2);
}

// A listing in the shape of `nft -j list table`.
std::string listing(std::string_view hook, std::vector<std::string> rule_chains, std::string family = "inet") {
  // Builds one hooked chain, c_out, and an unhooked helper, then one accept rule for each name in
  // rule_chains. Repeating a name gives that chain several rules, and leaving it out gives it
  // none.
  std::string s = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},{"table":{"family":")" + family +
                  R"(","name":"t","handle":1}},)";
  s += R"({"chain":{"family":")" + family + R"(","table":"t","name":"c_out","handle":1,"type":"filter","hook":")" +
       std::string(hook) + R"(","prio":0,"policy":"drop"}},)";
  s += R"({"chain":{"family":")" + family + R"(","table":"t","name":"helper","handle":2}})";
  for (const auto& c : rule_chains)
    s += R"(,{"rule":{"family":")" + family + R"(","table":"t","chain":")" + c + R"(","handle":3,"expr":[{"accept":null}]}})";
  return s + "]}";
}

TEST(NftReadBack, ListingChecks) {
  std::vector<NftChain> want{NftChain{{"accept"}, "c_out", "output", "mangle", "drop"},
                             NftChain{{"return"}, "helper", std::nullopt, "", ""}};
  // The result is one (chain, expression list) pair for each rule in listing order. The wanted
  // priority is mangle and the listed prio is 0, yet this passes.
  auto ok = parse_table_listing(listing("output", {"c_out", "helper"}), "t", want);
  ASSERT_TRUE(ok.has_value()) << "a different priority is not compared";
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].first, "c_out");
  EXPECT_EQ((*ok)[0].second, qorv::core::Json::parse(R"([{"accept":null}])"));
  EXPECT_EQ(parse_table_listing(listing("output", {"c_out", "c_out", "helper"}), "t", want)->size(), 3u);

  // Refused: a hook other than the wanted one, a wanted chain with no rules, the wrong family, an
  // nftables value that is not an array, and text that is not JSON.
  EXPECT_FALSE(parse_table_listing(listing("input", {"c_out", "helper"}), "t", want)) << "wrong hook";
  EXPECT_FALSE(parse_table_listing(listing("output", {"c_out", "c_out"}), "t", want)) << "a chain without rules";
  EXPECT_FALSE(parse_table_listing(listing("output", {"c_out", "helper"}, "ip"), "t", want)) << "wrong family";
  EXPECT_FALSE(parse_table_listing(R"({"nftables":{}})", "t", want));
  EXPECT_FALSE(parse_table_listing("garbage", "t", want));
}

TEST(FirewallErrors, Texts) {
  using qorv::core::ToolError;
  // Texts read "firewall: <step>: " followed by the tool error, the fixed reason, or the system's
  // text for the errno.
  EXPECT_EQ(FirewallError::from_tool("listing tables", ToolError{ToolError::Kind::NotFound, "nft", 0, {}}).text(),
            "firewall: listing tables: nft: not found under TOOL_DIRS");
  EXPECT_EQ(FirewallError::unreadable("listing tables").text(), "firewall: listing tables: unreadable nft output");
  EXPECT_EQ(FirewallError::differs("arming the kill switch").text(),
            "firewall: arming the kill switch: the table read back differs from the one applied");
  EXPECT_EQ(FirewallError::from_io("removing the boot-guard marker", EACCES).text(),
            "firewall: removing the boot-guard marker: Permission denied");
}

}  // namespace
