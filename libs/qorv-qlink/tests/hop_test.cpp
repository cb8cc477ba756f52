/*
 * Tests road_hop_parse, which turns a JSON hop description into a RoadHop holding a pubkey and a
 * list of roads. A bad pubkey, or a description that is not an object, fails the whole hop. A bad
 * endpoint entry is only dropped and counted in skipped(). Entries past the eighth are counted in
 * over_limit() without being read, and transit roads that are no longer valid at `now` are counted
 * in expired(). The file also covers the array form of a record, the legacy members, road_clone
 * and range_rules_match.
 */
#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-qlink/road.hpp"

using namespace qorv::qlink;
using qorv::core::Json;

namespace {

// Thirty-two bytes of 7, base64 encoded. The loop in the first test shows that 31 decoded bytes
// are refused, so this is the length the parser accepts.
const std::string kHopKey = qorv::core::base64_encode(qorv::core::Bytes(32, 7));

// Builds a hop whose key always passes, so a test only varies the endpoint list.
Json hop_with(Json endpoints) { return Json{{"pubkey", kHopKey}, {"endpoints", std::move(endpoints)}}; }

// `now` defaults to 0, so a transit road is kept there only when its expires_at is above 0.
RoadHop parse_ok(const Json& v, std::uint64_t now = 0) {
  return road_hop_parse(v, now).value();  // throws, failing the test, on an error
}

}  // namespace

// Only the pubkey and the outer shape decide whether the hop fails. Each key here fails with
// HopError::pubkey even though the endpoint list is readable.
TEST(RoadHopParse, KeyAndShapeFailTheWholeHop) {
  EXPECT_EQ(road_hop_parse(Json::array(), 0).error(), HopError::not_an_object);
  Json good_roads = Json::array({Json{{"kind", "cdn"}, {"url", "https://c.example/x"}}});
  for (Json key : {Json(nullptr), Json(5), Json("not base64!"),
                   Json(qorv::core::base64_encode(qorv::core::Bytes(31, 1)))}) {
    Json v{{"endpoints", good_roads}};
    // A null in the list stands for a missing member, so that row checks the absent key rather
    // than a JSON null.
    if (!key.is_null()) v["pubkey"] = key;
    auto hop = road_hop_parse(v, 0);
    // Asserted before error() is read, since error() on an expected that holds a value is
    // undefined behavior.
    ASSERT_FALSE(hop) << key.dump();
    EXPECT_EQ(hop.error(), HopError::pubkey);
  }
}

// One entry per row: is it kept, and what does the kept road hold.
TEST(RoadHopParse, EntryTable) {
  struct Case {
    const char* entry;
    bool kept;
    const char* addr = "";  // the stored address of udp roads
  };
  const Case cases[] = {
      {R"({"kind":"udp","addr":"192.0.2.1:443"})", true, "192.0.2.1:443"},
      {R"({"kind":"udp","addr":"[::ffff:192.0.2.7]:51820"})", true, "192.0.2.7:51820"},
      {R"({"kind":"udp","addr":"[::1]:5"})", true, "[::1]:5"},
      {R"({"kind":"udp","addr":"[fe80::1]:1"})", false},
      {R"({"kind":"udp","addr":"[ff02::1]:1"})", false},
      {R"({"kind":"udp","addr":"[::]:1"})", false},
      // IPv4 unspecified, multicast and broadcast are refused like their IPv6
      // kin: a road to 0.0.0.0 would reach this host's own services.
      {R"({"kind":"udp","addr":"0.0.0.0:1"})", false},
      {R"({"kind":"udp","addr":"[::ffff:0.0.0.0]:1"})", false},
      {R"({"kind":"udp","addr":"224.0.0.1:1"})", false},
      {R"({"kind":"udp","addr":"239.255.255.255:1"})", false},
      {R"({"kind":"udp","addr":"255.255.255.255:1"})", false},
      {R"({"kind":"udp","addr":"192.0.2.1"})", false},
      {R"({"kind":"udp","addr":7})", false},
      {R"({"kind":"udp","addr":"192.0.2.1:1","source":"relay"})", false},
      {R"({"kind":"udp","addr":"192.0.2.1:1","source":"stun"})", true, "192.0.2.1:1"},
      {R"({"kind":"udp","addr":"192.0.2.1:1","ports":[70000]})", false},
      {R"({"kind":"udp","addr":"192.0.2.1:1","ports":[1.5]})", false},
      {R"({"kind":"udp","addr":"192.0.2.1:1","ports":[-1]})", false},
      {R"({"kind":"tcp","addr":"192.0.2.1:443","pin":"anything"})", true},
      {R"({"kind":"tcp","addr":"192.0.2.1:443"})", false},
      {R"({"kind":"cdn","url":"https://c.example/x"})", true},
      {R"({"kind":"cdn"})", false},
      {R"({"kind":"meet","direct_url":null,"server_box_pub":"b"})", true},
      {R"({"kind":"meet","direct_url":3,"server_box_pub":"b"})", false},
      {R"({"kind":"meet","server_box_pub":"b","tickets":["t",1]})", false},
      {R"({"kind":"transit","addr":"192.0.2.1:1","expires_at":9})", true},
      {R"({"kind":"transit","addr":"192.0.2.1:1","expires_at":9.5})", false},
      {R"({"kind":"transit","addr":"192.0.2.1:1","expires_at":-9})", false},
      {R"({"kind":"transit","addr":"192.0.2.1:1"})", false},
      {R"({"kind":"quic","addr":"192.0.2.1:1"})", false},
      {R"({"addr":"192.0.2.1:1"})", false},
      {R"({"kind":1})", false},
      {R"("udp")", false},
      // The array form: the kind, then the member values in order.
      {R"(["udp","192.0.2.1:443"])", true, "192.0.2.1:443"},
      {R"(["udp","[::ffff:192.0.2.7]:9",[1,2],"stun"])", true, "192.0.2.7:9"},
      {R"(["udp","192.0.2.1:443",null,null])", true, "192.0.2.1:443"},
      {R"(["udp","192.0.2.1:443",[],"stun","extra"])", false},
      {R"(["udp","192.0.2.1:443",[],"relay"])", false},
      {R"(["udp","0.0.0.0:1"])", false},
      {R"(["udp"])", false},
      {R"(["tcp","192.0.2.1:443","pin"])", true},
      {R"(["tcp","192.0.2.1:443"])", false},
      {R"(["cdn","https://c.example/x"])", true},
      {R"(["cdn"])", false},
      {R"(["meet",null,null,"b"])", true},
      {R"(["meet",null,"https://m"])", false},
      {R"(["meet",null,null,"b",["t",1]])", false},
      {R"(["transit","192.0.2.1:1",[],9])", true},
      {R"(["transit","192.0.2.1:1",[]])", false},
      {R"(["transit","192.0.2.1:1",null,-9])", false},
      {R"(["quic","192.0.2.1:1"])", false},
      {R"([1,"192.0.2.1:1"])", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each entry goes into a hop of its own. An unreadable entry never fails the hop; it only
    // moves one count into skipped().
    RoadHop hop = parse_ok(hop_with(Json::array({Json::parse(c.entry)})));
    ASSERT_EQ(hop.roads().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(hop.skipped(), c.kept ? 0 : 1);
    // An empty addr means the row checks only whether the road was kept, not what it holds.
    if (c.kept && *c.addr) {
      // std::get throws if the kept road is not a UdpRoad, which would fail the test.
      EXPECT_EQ(std::get<UdpRoad>(hop.roads()[0]).addr.to_string(), c.addr);
    }
  }
}

// When optional members are absent, udp gets source explicit_addr and no ports, and meet gets no
// direct_url and no tickets. A kind number with no name prints as "unknown".
TEST(RoadHopParse, DefaultsOfOptionalMembers) {
  RoadHop hop = parse_ok(hop_with(Json::parse(R"([
      {"kind":"udp","addr":"192.0.2.1:1"},
      {"kind":"udp","addr":"192.0.2.1:1","source":"port_mapped","ports":[1,65535]},
      {"kind":"meet","server_box_pub":"b","cdn_url":"https://m"}])")));
  ASSERT_EQ(hop.roads().size(), 3u);
  const auto& plain = std::get<UdpRoad>(hop.roads()[0]);
  EXPECT_EQ(plain.source, RoadSource::explicit_addr);
  EXPECT_TRUE(plain.ports.empty());
  const auto& mapped = std::get<UdpRoad>(hop.roads()[1]);
  EXPECT_EQ(mapped.source, RoadSource::port_mapped);
  EXPECT_EQ(mapped.ports, (std::vector<std::uint16_t>{1, 65535}));
  const auto& meet = std::get<MeetRoad>(hop.roads()[2]);
  EXPECT_FALSE(meet.direct_url);
  EXPECT_EQ(meet.cdn_url, "https://m");
  EXPECT_TRUE(meet.tickets.empty());
  EXPECT_EQ(road_kind_name(road_kind(hop.roads()[2])), "meet");
  EXPECT_EQ(road_kind_name(5), "unknown");
}

// Both forms of a record give the same road.
TEST(RoadHopParse, ArrayFormReadsLikeTheObjectForm) {
  // The array form is positional. For udp the order is addr, ports, source. For meet it is
  // direct_url, cdn_url, server_box_pub, tickets. For transit it is addr, ports, expires_at.
  RoadHop hop = parse_ok(hop_with(Json::parse(R"([
      ["udp","192.0.2.1:1",[7,65535],"port_mapped"],
      ["meet","https://d","https://m","b",["t1","t2"]],
      ["transit","[2001:db8::1]:5",[6],100],
      {"kind":"transit","addr":"[2001:db8::1]:5","ports":[6],"expires_at":100}])")));
  ASSERT_EQ(hop.roads().size(), 4u);
  EXPECT_EQ(hop.skipped(), 0);
  const auto& udp = std::get<UdpRoad>(hop.roads()[0]);
  EXPECT_EQ(udp.addr.to_string(), "192.0.2.1:1");
  EXPECT_EQ(udp.ports, (std::vector<std::uint16_t>{7, 65535}));
  EXPECT_EQ(udp.source, RoadSource::port_mapped);
  const auto& meet = std::get<MeetRoad>(hop.roads()[1]);
  EXPECT_EQ(meet.direct_url, "https://d");
  EXPECT_EQ(meet.cdn_url, "https://m");
  EXPECT_EQ(meet.server_box_pub, "b");
  EXPECT_EQ(meet.tickets, (std::vector<std::string>{"t1", "t2"}));
  const auto& from_array = std::get<TransitRoad>(hop.roads()[2]);
  const auto& from_object = std::get<TransitRoad>(hop.roads()[3]);
  EXPECT_EQ(from_array.addr, from_object.addr);
  EXPECT_EQ(from_array.ports, from_object.ports);
  EXPECT_EQ(from_array.expires_at, from_object.expires_at);
}

// Ten entries are given. Index 2 is bad and counts as skipped. Indices 8 and 9 count only toward
// over_limit(), so the malformed text at 8 adds nothing to skipped(). That leaves seven roads, the
// last of them u7.
TEST(RoadHopParse, OnlyTheFirstEightEntriesAreRead) {
  Json list = Json::array();
  for (int i = 0; i < 10; ++i) list.push_back(Json{{"kind", "cdn"}, {"url", "u" + std::to_string(i)}});
  list[2] = Json{{"kind", "cdn"}};  // bad, among the first eight
  list[8] = "malformed";            // past the limit: not looked at
  RoadHop hop = parse_ok(hop_with(list));
  EXPECT_EQ(hop.roads().size(), 7u);
  EXPECT_EQ(hop.skipped(), 1);
  EXPECT_EQ(hop.over_limit(), 2);
  EXPECT_EQ(std::get<CdnRoad>(hop.roads()[6]).url, "u7");
}

// A transit road is kept only while expires_at is greater than `now`. At now 0, the roads expiring
// at 100 and 101 stay and 0 expires. At now 100, only 101 (port 2) stays, so expired() is 2.
// Expired roads are not counted as skipped.
TEST(RoadHopParse, TransitExpiryAgainstNow) {
  Json list = Json::parse(R"([{"kind":"transit","addr":"192.0.2.1:1","expires_at":100},
                              {"kind":"transit","addr":"192.0.2.1:2","expires_at":101},
                              {"kind":"transit","addr":"192.0.2.1:3","expires_at":0}])");
  RoadHop first = parse_ok(hop_with(list), 0);
  EXPECT_EQ(first.roads().size(), 2u);
  EXPECT_EQ(first.expired(), 1);
  RoadHop later = parse_ok(hop_with(list), 100);
  ASSERT_EQ(later.roads().size(), 1u);
  EXPECT_EQ(std::get<TransitRoad>(later.roads()[0]).addr.port, 2);
  EXPECT_EQ(later.expired(), 2);
  EXPECT_EQ(later.skipped(), 0);
}

// With an empty endpoint list, the legacy members give roads in this order: endpoint gives udp,
// tcp gives tcp, carrier gives cdn. The "kind" inside tcp is ignored, since the second road is a
// TcpRoad.
TEST(RoadHopParse, LegacyMembersWhenNoEndpointList) {
  Json v = Json::parse(R"({"endpoints":[],"endpoint":"192.0.2.9:51820",
      "tcp":{"addr":"192.0.2.9:443","pin":"p","kind":"udp"},"carrier":{"url":"https://c"}})");
  v["pubkey"] = kHopKey;
  RoadHop hop = parse_ok(v);
  ASSERT_EQ(hop.roads().size(), 3u);
  EXPECT_EQ(std::get<UdpRoad>(hop.roads()[0]).addr.to_string(), "192.0.2.9:51820");
  EXPECT_EQ(std::get<TcpRoad>(hop.roads()[1]).pin, "p");
  EXPECT_EQ(std::get<CdnRoad>(hop.roads()[2]).url, "https://c");

  // A carrier object without a url still makes an entry, which is unreadable.
  Json no_url{{"pubkey", kHopKey}, {"carrier", Json::object()}, {"tcp", "not an object"}};
  // The carrier without a url counts as one skipped entry, while the tcp string adds neither a
  // road nor a skip.
  RoadHop bare = parse_ok(no_url);
  EXPECT_TRUE(bare.roads().empty());
  EXPECT_EQ(bare.skipped(), 1);

  // A non-empty list wins over the legacy members.
  Json both = hop_with(Json::array({Json{{"kind", "cdn"}, {"url", "x"}}}));
  both["endpoint"] = "192.0.2.9:1";
  // Only the listed cdn road is read; the legacy endpoint adds nothing.
  EXPECT_EQ(parse_ok(both).roads().size(), 1u);
}

TEST(RoadHopParse, CloneIsDeep) {
  RoadHop hop = parse_ok(hop_with(Json::parse(R"([{"kind":"meet","server_box_pub":"b","tickets":["t1"]}])")));
  // The copy's tickets vector is separate from the original's, so growing it leaves the original
  // with one ticket.
  Road copy = road_clone(hop.roads()[0]);
  std::get<MeetRoad>(copy).tickets.push_back("t2");
  EXPECT_EQ(std::get<MeetRoad>(hop.roads()[0]).tickets.size(), 1u);
}

// A rule reads platform:name:low-high, inclusive at both ends, and holds only for the platform
// passed in (here "desktop") and the same name. A lone number, non-digits, a bound over 32 bits
// (4294967296) or a leading minus make the rule unreadable. An unreadable rule does not stop later
// rules from matching, and an empty list matches nothing.
TEST(RangeRules, Table) {
  struct Case {
    std::vector<std::string> rules;
    std::uint32_t number;
    const char* name;
    bool holds;
  };
  const Case cases[] = {
      {{"desktop:qlinkcdn:10100-10199"}, 10150, "qlinkcdn", true},
      {{"desktop:qlinkcdn:10100-10199"}, 10100, "qlinkcdn", true},
      {{"desktop:qlinkcdn:10100-10199"}, 10199, "qlinkcdn", true},
      {{"desktop:qlinkcdn:10100-10199"}, 10200, "qlinkcdn", false},
      {{"desktop:qlinkcdn:10100-10199"}, 10150, "qlinktcp", false},
      {{"mobile:qlinkcdn:10100-10199"}, 10150, "qlinkcdn", false},
      {{"desktop:qlinkcdn:10100"}, 10100, "qlinkcdn", false},
      {{"desktop:qlinkcdn:x-10199"}, 10150, "qlinkcdn", false},
      {{"desktop:qlinkcdn:0-4294967296"}, 5, "qlinkcdn", false},
      {{"desktop:qlinkcdn:-5-9"}, 5, "qlinkcdn", false},
      {{"bad", "desktop:qlinkcdn:1-9"}, 5, "qlinkcdn", true},
      {{}, 5, "qlinkcdn", false},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the empty list is traced as an empty string.
    SCOPED_TRACE(c.rules.empty() ? "" : c.rules.back());
    EXPECT_EQ(range_rules_match(c.rules, "desktop", c.number, c.name), c.holds);
  }
}
