/*
 * Checks the JSON round trips and presence rules of the account, device, snapshot and
 * tunnel-settings records. This covers which members are written as null, left out or required,
 * how unknown enum names are treated, and the fixed debug text of NumberPrepared. Each case
 * compares exact text, so a schema change shows up as a failing string comparison.
 */
#include <gtest/gtest.h>

#include "qorv-proto/account.hpp"
#include "qorv-proto/settings.hpp"
#include "samples.hpp"

using namespace qorv::proto;

TEST(AccountDevice, PresenceRules) {
  // With every optional empty, last_seen_day is still written as null while created_at, linked_at
  // and mesh are left out. Reading accepts both the missing and the null forms of those members.
  AccountDevice bare{"d1", "n", "linux", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_text(bare), R"({"id":"d1","name":"n","platform":"linux","last_seen_day":null,"is_current":true})");
  EXPECT_EQ(from_text<AccountDevice>(to_text(bare)), bare);
  EXPECT_EQ(from_text<AccountDevice>(R"({"id":"d1","name":"n","platform":"linux","is_current":true})"), bare);
  EXPECT_EQ(from_text<AccountDevice>(R"({"id":"d1","name":"n","platform":"linux","is_current":true,"mesh":null})"), bare);
  // is_current has no default, so omitting it fails with a message naming the field in backticks.
  auto no_current = from_text<AccountDevice>(R"({"id":"d1","name":"n","platform":"linux"})");
  ASSERT_FALSE(no_current);
  EXPECT_EQ(no_current.error().message, "missing field `is_current`");

  AccountDevice full{"d2", "p", "ios", 5, false, 6, 7, DeviceMesh{DeviceMeshState::Admitted, "m", "100.80.0.3", true}};
  EXPECT_EQ(to_text(full),
            R"({"id":"d2","name":"p","platform":"ios","last_seen_day":5,"is_current":false,"created_at":6,"linked_at":7,)"
            R"("mesh":{"state":"admitted","name":"m","addr4":"100.80.0.3","public_name":true}})");
}

TEST(DeviceMesh, StatesAndDefaults) {
  auto pending = from_text<DeviceMesh>(R"({"state":"pending"})");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (DeviceMesh{DeviceMeshState::Pending, std::nullopt, std::nullopt, false}));
  // An unknown state name is refused here, unlike an unknown network kind below. The body with a
  // null public_name is refused too.
  EXPECT_FALSE(from_text<DeviceMesh>(R"({"state":"left"})"));
  EXPECT_FALSE(from_text<DeviceMesh>(R"({"state":"off","public_name":null})"));
}

TEST(DevicesPage, DefaultsAndRequiredDevices) {
  auto page = from_text<DevicesPage>(R"({"devices":[]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, DevicesPage{});
  // total is defaulted but not nullable: leaving it out is fine and null is refused. devices has
  // no default at all.
  auto no_devices = from_text<DevicesPage>(R"({"total":3})");
  ASSERT_FALSE(no_devices);
  EXPECT_EQ(no_devices.error().message, "missing field `devices`");
  EXPECT_EQ(to_text(DevicesPage{}),
            R"({"devices":[],"total":0,"next_cursor":null,"seats_used":0,"seats_max":0,"removable":false})");
  EXPECT_FALSE(from_text<DevicesPage>(R"({"devices":[],"total":null})"));
}

TEST(DeviceRemoval, SeatCountsRequired) {
  // The first body lacks seats_max and the second uses an outcome name the reader does not know.
  // not_available with zero seats decodes.
  EXPECT_FALSE(from_text<DeviceRemoval>(R"({"outcome":"removed","seats_used":2})"));
  EXPECT_FALSE(from_text<DeviceRemoval>(R"({"outcome":"gone","seats_used":2,"seats_max":3})"));
  EXPECT_EQ(from_text<DeviceRemoval>(R"({"outcome":"not_available","seats_used":0,"seats_max":0})"),
            (DeviceRemoval{RemovalOutcome::NotAvailable, 0, 0}));
}

TEST(DeviceAddresses, PresenceRulesAndProbeForms) {
  // Only the two local lists and the two probes appear in the text besides network. The other
  // empty members are not written at all.
  DeviceAddresses minimal{NetworkKind::Ethernet, {}, {}, {}, {}, PublicProbe::checking(),
                          PublicProbe::none(ProbeNoneReason::NoAddress), {}, {}, {}};
  EXPECT_EQ(to_text(minimal),
            R"({"network":"ethernet","local_v4":[],"local_v6":[],"public_v4":{"state":"checking"},)"
            R"("public_v6":{"state":"none","why":"no_address"}})");
  EXPECT_EQ(from_text<DeviceAddresses>(to_text(minimal)), minimal);

  // An unknown network name falls back to NetworkKind::Other instead of failing.
  auto satellite = from_text<DeviceAddresses>(
      R"({"network":"satellite","local_v4":[],"local_v6":[],"public_v4":{"state":"failed"},"public_v6":{"state":"failed"}})");
  ASSERT_TRUE(satellite);
  EXPECT_EQ(satellite->network, NetworkKind::Other);

  struct Case {
    const char* text;
    std::optional<PublicProbe> expect;
  };
  // Each probe is either an object tagged by state or a [state, payload] array. found needs a
  // string ip and none needs a known why. An unknown state such as later reads as failed, and
  // extra members like note are ignored. A bare string or a missing state is refused.
  const Case probes[] = {
      {R"({"state":"found"})", std::nullopt},
      {R"({"ip":"x","state":"found"})", PublicProbe::found("x")},
      {R"({"state":"later"})", PublicProbe::failed()},
      {R"({"state":"failed","note":1})", PublicProbe::failed()},
      {R"({"state":"none","why":"gone"})", std::nullopt},
      {R"({"state":"none","why":"tunnel_has_none"})", PublicProbe::none(ProbeNoneReason::TunnelHasNone)},
      {R"({"why":"no_address"})", std::nullopt},
      {R"({"state":1})", std::nullopt},
      {R"(["found","1.2.3.4"])", PublicProbe::found("1.2.3.4")},
      {R"(["checking"])", PublicProbe::checking()},
      {R"(["found"])", std::nullopt},
      {R"("found")", std::nullopt},
      {R"({"state":"found","ip":5})", std::nullopt},
  };
  for (const auto& c : probes) {
    auto r = from_text<PublicProbe>(c.text);
    if (c.expect) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expect) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(NumberPrepared, DebugFormIsFixed) {
  // Debug text hides every member, filled or default, while JSON round trips them unchanged. A
  // body with only three members is refused.
  NumberPrepared p{"0123456789abcdef0123456789abcdef", "ab12", 5, 2};
  EXPECT_EQ(debug_text(p), "NumberPrepared(REDACTED)");
  EXPECT_EQ(debug_text(NumberPrepared{}), "NumberPrepared(REDACTED)");
  EXPECT_EQ(from_text<NumberPrepared>(to_text(p)), p);
  EXPECT_FALSE(from_text<NumberPrepared>(R"({"account_number":"x","account_id_last4":"y","expires_at":1})"));
}

TEST(MeSnapshot, PresenceRulesAndRequiredMembers) {
  MeSnapshot bare;
  // Empty optionals in the snapshot are written as null rather than left out, including those
  // inside account.
  EXPECT_EQ(to_text(bare),
            R"({"checked_at":0,"max_hops":0,"ticket_ttl":0,"tickets_per_day":0,"tickets_held":null,)"
            R"("next_ticket_at":null,"account":{"linked":false,"account_id_last4":null,"number_change":false,)"
            R"("number_stale":false},"quota":[],"quota_resets_at":null,"session_bytes":0,"blocked":null})");
  auto full = samples::full_me();
  EXPECT_EQ(from_text<MeSnapshot>(to_text(full)), full);
  // The full sample must contain the carrier block, with its members in exactly this order,
  // followed by number_changed_at.
  EXPECT_NE(to_text(full).find(R"("carrier":{"state":"active","allowance_bytes":1000,"used_bytes":10,)"
                               R"("resets_at":1700086400,"metered":true},"number_changed_at":1600000000})"),
            std::string::npos);
  auto no_account = from_text<MeSnapshot>(
      R"({"checked_at":0,"max_hops":0,"ticket_ttl":0,"tickets_per_day":0,"quota":[],"session_bytes":0})");
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().message, "missing field `account`");
  // This QuotaWindow body is refused, while a BackupRoute needs only state and fills its other
  // members with zero and false.
  EXPECT_FALSE(from_text<QuotaWindow>(R"({"window":"d","cap_bytes":1,"used_bytes":1,"held_bytes":1})"));
  auto route = from_text<BackupRoute>(R"({"state":"x"})");
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (BackupRoute{"x", 0, 0, 0, false}));
  // This body with max_hops 256 is refused.
  EXPECT_FALSE(from_text<MeSnapshot>(R"({"checked_at":0,"max_hops":256,"ticket_ttl":0,"tickets_per_day":0,)"
                                     R"("account":{"linked":true},"quota":[],"session_bytes":0})"));
}

TEST(TunnelSettings, DefaultsFormsAndRefusals) {
  // Every member is defaulted, so an empty object decodes. An empty routing object below still
  // leaves network_aware true.
  auto empty = from_text<TunnelSettings>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TunnelSettings{});
  EXPECT_TRUE(empty->allow_local_network);
  EXPECT_TRUE(empty->port_rotation);
  EXPECT_TRUE(empty->routing.network_aware);
  EXPECT_FALSE(empty->kill_switch);

  auto custom = samples::custom_settings();
  EXPECT_EQ(from_text<TunnelSettings>(to_text(custom)), custom);

  auto routing_empty = from_text<TunnelSettings>(R"({"routing":{}})");
  ASSERT_TRUE(routing_empty);
  EXPECT_TRUE(routing_empty->routing.network_aware);
  EXPECT_TRUE(settings_name_routing(qorv::core::parse_strict(R"({"routing":{}})").value()));
  EXPECT_FALSE(settings_name_routing(qorv::core::parse_strict(R"({"kill_switch":true})").value()));
  EXPECT_FALSE(settings_name_routing(qorv::core::parse_strict(R"([false])").value()));

  // The array form is positional: the two entries fill kill_switch and on_demand, and members not
  // given keep their defaults, such as port_rotation true.
  auto arr = from_text<TunnelSettings>(R"([true,"always"])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->kill_switch);
  EXPECT_EQ(arr->on_demand, OnDemand::always);
  EXPECT_TRUE(arr->port_rotation);

  // The refused cases are a wrong-case DNS name, an unknown on_demand name, a number for a bool, a
  // string for custom_dns, a fourteen-entry array, a bare number and an array for routing.
  const char* refused[] = {
      R"({"dns":"Quad9"})", R"({"on_demand":"sometimes"})", R"({"kill_switch":1})", R"({"custom_dns":"1.1.1.1"})",
      R"([false,"never",[],"automatic",[],false,true,false,false,[],true,null,{},1])", "5", R"({"routing":[1,2]})",
  };
  for (const char* r : refused) EXPECT_FALSE(from_text<TunnelSettings>(r)) << r;
  auto wrong = from_text<TunnelSettings>("5");
  ASSERT_FALSE(wrong);
  // The error names the struct by the codec macro's label, and a bad nested value names the inner
  // struct instead.
  EXPECT_NE(wrong.error().message.find("struct TunnelSettings"), std::string::npos);
  auto wrong_routing = from_text<TunnelSettings>(R"({"routing":5})");
  ASSERT_FALSE(wrong_routing);
  EXPECT_NE(wrong_routing.error().message.find("struct RoutingSettings"), std::string::npos);

  const std::pair<DnsChoice, const char*> dns[] = {
      {DnsChoice::automatic, "automatic"},         {DnsChoice::ad_guard, "adGuard"},
      {DnsChoice::ad_guard_family, "adGuardFamily"}, {DnsChoice::cloudflare_malware, "cloudflareMalware"},
      {DnsChoice::cloudflare_family, "cloudflareFamily"}, {DnsChoice::quad9, "quad9"},
      {DnsChoice::custom, "custom"}};
  // Each DnsChoice must write, and read back, its camel-case wire name.
  for (const auto& [d, text] : dns) {
    EXPECT_EQ(to_json(d), text);
    EXPECT_EQ(from_json<DnsChoice>(Json(text)), d);
  }
}
