// The per-network reach memory: network names and keys, route texts, the
// saved form as written and as read (limits, stale and malformed items),
// and the hint slot.
#include <gtest/gtest.h>

#include "qorv-access/access_route.hpp"
#include "qorv-access/reach_memory.hpp"

namespace qorv::access {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kReachMemoryDay = 86'400'000;

std::string sec(std::int64_t ms) { return std::to_string(ms / 1000); }

TEST(ReachMemory, NamesKeysAndRoutes) {
  const std::pair<const char*, const char*> names[] = {
      {"wifi.a1b2c3d4e5f6", "other"}, {"boot", "other"},   {"wifi.Home", "other"}, {"wired:1", "wired:1"},
      {"cell.home2", "cell.home2"},   {"eth", "eth"},      {"wifi.", "other"},     {"wifi.a1b2c3d4e5f", "wifi.a1b2c3d4e5f"},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(checked_network_name(name), want) << name;
  EXPECT_EQ(network_key_of_name(std::string("boot")), fnv1a64("other"));
  EXPECT_FALSE(network_key_of_name(std::nullopt));
  EXPECT_EQ(parse_network_key_text("ab"), 0xabu);
  EXPECT_EQ(parse_network_key_text("+00000000000000AB"), 0xabu);
  for (auto bad : {"", "-1", "1ffffffffffffffff", "abg", "+"}) EXPECT_FALSE(parse_network_key_text(bad)) << bad;
  EXPECT_EQ(network_key_text(0xab), "00000000000000ab");
  for (auto text : {"d", "r", "f:cf1", "c:0123456789abcdef", "f:"}) EXPECT_EQ(route_text(*parse_route_text(text)), text);
  EXPECT_FALSE(parse_route_text("x"));
  EXPECT_FALSE(parse_route_text("f"));
}

TEST(ReachMemory, ReadingAppliesLimitsAndWritingRoundTrips) {
  std::string s_items;
  s_items += R"(["x",)" + sec(kNow) + "]";
  for (int i = 0; i < 12; ++i) s_items += R"(,["f:s)" + std::to_string(i) + R"(",)" + sec(kNow - 1000) + "]";
  const std::string text =
      R"({"v":7,"extra":true,"k":{)"
      R"("ab":{"u":20,"g":["f:a",)" + sec(kNow + 3600000) + R"(],"s":[)" + s_items + R"(],)"
      R"("b":[["r",)" + sec(kNow + 30 * kReachMemoryDay) + R"(,3],["d",)" + sec(kNow - 1000) + R"(,1]],"dt":)" + sec(kNow) +
      R"(,"zz":{"keep":1}},)"
      R"("-1":{"u":19},"10000000000000000":{"u":19},"0g":{"u":19},)"
      R"("0000000000000001":{"u":18,"g":["d",)" + sec(kNow - 8 * kReachMemoryDay) + R"(]})";
  std::string more;
  for (int i = 2; i <= 10; ++i) more += R"(,")" + network_key_text(i) + R"(":{"u":)" + std::to_string(i) + "}";
  auto memory = load_reach_memory(text + more + "}}", kNow);
  // Eleven good entries (keys 1 .. 10 and ab) keep the eight most recently
  // used; the bad key texts drop only their own entries.
  ASSERT_EQ(memory.size(), 8u);
  EXPECT_FALSE(memory.contains(4));
  EXPECT_TRUE(memory.contains(5));
  const auto& ab = memory.at(0xab);
  ASSERT_TRUE(ab.winner);
  EXPECT_EQ(ab.winner->at, kNow);  // a time in the future is stored as now
  ASSERT_EQ(ab.worked.size(), 8u);  // "x" skipped, the first eight of the rest kept
  EXPECT_EQ(ab.worked.front().route, (MemoryRoute{MemoryRoute::Kind::front, "s0"}));
  ASSERT_EQ(ab.held_back.size(), 1u);
  EXPECT_EQ(ab.held_back[0].until, kNow + 7 * kReachMemoryDay);
  EXPECT_EQ(ab.held_back[0].count, 3u);
  EXPECT_EQ(ab.extra.at("zz"), (core::Json{{"keep", 1}}));
  EXPECT_FALSE(memory.at(1).winner);  // eight days old
  EXPECT_EQ(memory.at(1).used_day, 18u);

  const auto written = write_reach_memory(memory);
  EXPECT_NE(written.find(R"("00000000000000ab":{"u":20,"g":["f:a",)" + sec(kNow) + R"(],"s":[["f:s0",)"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"(,"dt":)" + sec(kNow) + R"(,"zz":{"keep":1}})"), std::string::npos) << written;
  EXPECT_EQ(load_reach_memory(written, kNow), memory);

  for (auto unusable : {R"({"k":{}})", R"({"v":1,"k":{"01":{"g":null}}})", R"({"v":1,"k":{}} x)",
                        R"({"v":1,"k":{"01":{"u":1,"s":["d"]}}})", "", R"({"v":-1,"k":{}})"})
    EXPECT_TRUE(load_reach_memory(unusable, kNow).empty()) << unusable;
}

// Saved times at the ends of the range: one far in the past is as stale as
// any other older than a week (its age does not wrap around to "recent"),
// one far ahead is stored as now.
TEST(ReachMemory, SavedTimesAtTheEndsOfTheRange) {
  const std::string lowest = "-9223372036854775808", highest = "9223372036854775807";
  const auto past = load_reach_memory(
      R"({"v":1,"k":{"01":{"u":1,"g":["d",)" + lowest + R"(],"s":[["r",)" + lowest + R"(]],"dt":)" + lowest + "}}}", kNow);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_FALSE(past.at(1).winner);
  EXPECT_TRUE(past.at(1).worked.empty());
  const auto ahead =
      load_reach_memory(R"({"v":1,"k":{"01":{"u":1,"g":["d",)" + highest + R"(],"s":[["r",)" + highest + "]]}}}", kNow);
  ASSERT_EQ(ahead.size(), 1u);
  ASSERT_TRUE(ahead.at(1).winner);
  EXPECT_EQ(ahead.at(1).winner->at, kNow);
  ASSERT_EQ(ahead.at(1).worked.size(), 1u);
}

TEST(ReachMemory, HintSetsAWinnerUnlessHeldBackOrOlder) {
  ReachMemory memory;
  const auto key = *network_key_of_name(std::string("wifi.home"));
  const auto hint = [](const char* net, const char* rung, std::int64_t at) {
    return std::string(R"({"net":")") + net + R"(","rung":")" + rung + R"(","at":)" + std::to_string(at) + "}";
  };
  EXPECT_TRUE(apply_hint(hint("wifi.home", "f:a", kNow + 5000), memory, kNow));
  EXPECT_EQ(memory.at(key).winner, (TimedRoute{{MemoryRoute::Kind::front, "a"}, kNow}));
  EXPECT_FALSE(apply_hint(hint("wifi.home", "d", kNow - 1), memory, kNow));  // older than the winner
  memory.at(key).held_back.push_back({{MemoryRoute::Kind::relay, ""}, kNow + 1000, 1});
  EXPECT_FALSE(apply_hint(hint("wifi.home", "r", kNow + 1), memory, kNow + 2));
  EXPECT_FALSE(apply_hint(R"({"net":"wifi.home","rung":"x","at":1})", memory, kNow));
  EXPECT_TRUE(apply_hint(hint("WIFI", "c:e1", 5), memory, kNow));  // a refused name counts as "other"
  EXPECT_TRUE(memory.contains(fnv1a64("other")));
}

}  // namespace
}  // namespace qorv::access
