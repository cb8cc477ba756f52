/*
 * Tests how the roads a session offers its exit hop are built, and how choose_roads filters and
 * orders a hop's roads. offered_roads output goes through RoadHop::of, so the same address checks
 * and expiry as in parsing apply. choose_roads drops the road kinds whose hold rules match this
 * client and number, and reports how many it dropped. It also reorders the udp roads by address
 * family. The words helper turns roads into comparable strings.
 */
#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-qlink/road_choice.hpp"

using namespace qorv::qlink;
using qorv::core::Json;

namespace {

const std::string kKey = qorv::core::base64_encode(qorv::core::Bytes(32, 7));
// The raw form of kKey: the same 32 bytes of 7, so a hop built from it reports this pubkey.
const std::array<std::uint8_t, 32> kKeyBytes = [] {
  std::array<std::uint8_t, 32> key;
  key.fill(7);
  return key;
}();

// "udp 10.0.0.1:51820", "cdn URL", "transit ADDR@EXPIRY": one word per road.
std::vector<std::string> words(const std::vector<Road>& roads) {
  std::vector<std::string> out;
  for (const Road& r : roads) {
    // Roads of other kinds, such as tcp or meet, come out as their kind name alone.
    std::string w(road_kind_name(road_kind(r)));
    if (const auto* u = std::get_if<UdpRoad>(&r)) w += " " + u->addr.to_string();
    if (const auto* c = std::get_if<CdnRoad>(&r)) w += " " + c->url;
    if (const auto* t = std::get_if<TransitRoad>(&r)) w += " " + t->addr.to_string() + "@" + std::to_string(t->expires_at);
    out.push_back(w);
  }
  return out;
}

std::vector<Road> roads_of(const Json& description, std::uint64_t now = 0) {
  // value() throws if the description fails, which fails the calling test.
  return road_hop_parse(description, now).value().roads();
}

}  // namespace

// The roads the session offers its exit hop, as the hop keeps them.
TEST(OfferedRoads, CarrierElseTransitElseUdpAlone) {
  // Going through RoadHop::of applies the reader's rules to the offered roads. An unspecified udp
  // endpoint is dropped and counted as skipped, and transit roads expire against `now`.
  const auto hop = [](const HopRoadsInput& in, std::uint64_t now) { return RoadHop::of(in.pubkey, offered_roads(in), now); };
  struct Case {
    const char* name;
    HopRoadsInput in;
    std::vector<std::string> roads;
  } cases[] = {
      {"carrier", {kKeyBytes, "10.0.0.1:51820", "wss://c.example/x", "10.0.0.9:7000", "10.0.0.2:51820", 900},
       {"udp 10.0.0.1:51820", "cdn wss://c.example/x"}},
      {"relay endpoint", {kKeyBytes, "10.0.0.1:51820", {}, "10.0.0.9:7000", "10.0.0.2:51820", 900},
       {"udp 10.0.0.1:51820", "transit 10.0.0.9:7000@900"}},
      {"unreadable relay endpoint, forwarding entry",
       {kKeyBytes, "10.0.0.1:51820", {}, "nowhere", "10.0.0.2:51820", 900},
       {"udp 10.0.0.1:51820", "transit 10.0.0.2:51820@900"}},
      {"forwarding entry at the udp address", {kKeyBytes, "10.0.0.1:51820", {}, {}, "10.0.0.1:51820", 900},
       {"udp 10.0.0.1:51820"}},
      {"no carrier, relay or forwarding entry", {kKeyBytes, "10.0.0.1:51820", {}, {}, {}, 900},
       {"udp 10.0.0.1:51820"}},
      // The udp road passes the reader's address checks.
      {"mapped IPv4 udp endpoint", {kKeyBytes, "[::ffff:10.0.0.1]:51820", "wss://c.example/x", {}, {}, 900},
       {"udp 10.0.0.1:51820", "cdn wss://c.example/x"}},
      {"unspecified udp endpoint", {kKeyBytes, "0.0.0.0:51820", "wss://c.example/x", {}, {}, 900},
       {"cdn wss://c.example/x"}},
      {"multicast udp endpoint", {kKeyBytes, "[ff02::1]:51820", {}, "10.0.0.9:7000", {}, 900},
       {"transit 10.0.0.9:7000@900"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words(hop(c.in, 0).roads()), c.roads);
    EXPECT_EQ(hop(c.in, 0).pubkey(), kKeyBytes);
  }
  // Row 6 has the unspecified udp endpoint, which the reader refuses.
  EXPECT_EQ(hop(cases[6].in, 0).skipped(), 1);
  // An answer expiry before 1970 is written as 0, which no transit road outlives.
  HopRoadsInput old{kKeyBytes, "10.0.0.1:51820", {}, "10.0.0.9:7000", {}, -5};
  // The transit road's expiry of 0 is not above now 0 or now 1, so it expires both times and only
  // udp remains.
  EXPECT_EQ(hop(old, 0).expired(), 1);
  EXPECT_EQ(words(hop(old, 1).roads()), std::vector<std::string>{"udp 10.0.0.1:51820"});
}

// The number is 150 on platform desktop. "qlinkcdn:100-200" holds and drops the cdn road. Rules
// for android, for range 0-99 or naming qlinkudp drop nothing, and udp stays even under a rule
// naming its kind. held counts the dropped roads.
TEST(ChooseRoads, HoldRulesDropOnlyTheKindsTheyNameForThisClient) {
  const auto roads = roads_of(Json{{"pubkey", kKey},
                                   {"endpoints", Json::array({Json{{"kind", "udp"}, {"addr", "10.0.0.1:51820"}},
                                                              Json{{"kind", "cdn"}, {"url", "wss://c.example/x"}},
                                                              Json{{"kind", "transit"}, {"addr", "10.0.0.9:7000"},
                                                                   {"expires_at", 900}}})}});
  struct Case {
    std::vector<std::string> rules;
    std::uint16_t held;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, 0, {"udp 10.0.0.1:51820", "cdn wss://c.example/x", "transit 10.0.0.9:7000@900"}},
      {{"desktop:qlinkcdn:100-200"}, 1, {"udp 10.0.0.1:51820", "transit 10.0.0.9:7000@900"}},
      {{"desktop:qlinkcdn:0-99", "android:qlinktransit:0-4294967295", "desktop:qlinkudp:0-4294967295"},
       0, {"udp 10.0.0.1:51820", "cdn wss://c.example/x", "transit 10.0.0.9:7000@900"}},
      {{"desktop:qlinktransit:150-150", "desktop:qlinkcdn:0-4294967295"}, 2, {"udp 10.0.0.1:51820"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rules));
    auto choice = choose_roads(roads, c.rules, 150, false);
    EXPECT_EQ(choice.held, c.held);
    EXPECT_EQ(words(choice.roads), c.kept);
    // Every row keeps udp first, so a longer list means a non-udp road remains.
    EXPECT_EQ(beyond_udp(choice.roads), c.kept.size() > 1);
  }
}

// The udp roads keep their slots, but those slots are refilled with one family first and then the
// other, each in its own order. With false, [v4, cdn, v6] becomes [v6, cdn, v4]; with true the v4
// road leads. A single family is left as given.
TEST(ChooseRoads, MixedUdpFamiliesPutOneFirstWithinTheirOwnPlaces) {
  auto hop = [](Json endpoints) { return roads_of(Json{{"pubkey", kKey}, {"endpoints", std::move(endpoints)}}); };
  auto udp = [](const char* a) { return Json{{"kind", "udp"}, {"addr", a}}; };
  const Json cdn{{"kind", "cdn"}, {"url", "wss://c.example/x"}};
  const auto mixed = hop(Json::array({udp("10.0.0.1:51820"), cdn, udp("[2001:db8::1]:51820")}));
  EXPECT_EQ(words(choose_roads(mixed, {}, 1, false).roads),
            (std::vector<std::string>{"udp [2001:db8::1]:51820", "cdn wss://c.example/x", "udp 10.0.0.1:51820"}));
  EXPECT_EQ(words(choose_roads(mixed, {}, 1, true).roads),
            (std::vector<std::string>{"udp 10.0.0.1:51820", "cdn wss://c.example/x", "udp [2001:db8::1]:51820"}));
  const auto one_family = hop(Json::array({udp("10.0.0.1:51820"), cdn, udp("10.0.0.2:51820")}));
  EXPECT_EQ(words(choose_roads(one_family, {}, 1, false).roads),
            (std::vector<std::string>{"udp 10.0.0.1:51820", "cdn wss://c.example/x", "udp 10.0.0.2:51820"}));
  // Stable within a family.
  const auto two_each =
      hop(Json::array({udp("10.0.0.1:1"), udp("[2001:db8::1]:1"), udp("10.0.0.2:1"), udp("[2001:db8::2]:1")}));
  EXPECT_EQ(words(choose_roads(two_each, {}, 1, false).roads),
            (std::vector<std::string>{"udp [2001:db8::1]:1", "udp [2001:db8::2]:1", "udp 10.0.0.1:1", "udp 10.0.0.2:1"}));
}
