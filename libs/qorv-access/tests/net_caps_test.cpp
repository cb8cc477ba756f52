// The per-network caps table: eviction, country and ECH gate changes, the
// saved views and the engine's country code.
#include <gtest/gtest.h>

#include "qorv-access/net_caps.hpp"

namespace qorv::access {
namespace {

TEST(NetCaps, CountryAndGateChangesAndEviction) {
  NetCaps caps;
  EXPECT_TRUE(caps.set_country("k1", "de"));
  EXPECT_TRUE(caps.take_dirty());
  EXPECT_FALSE(caps.set_country("k1", "DE"));  // the same country again: no change
  EXPECT_FALSE(caps.dirty());
  EXPECT_TRUE(caps.set_country("k1", "fr"));
  EXPECT_FALSE(caps.set_country("k2", "d1"));
  EXPECT_FALSE(caps.set_ech_gate("k3", 0, 0));  // nothing to remember
  EXPECT_EQ(caps.lookup("k3"), nullptr);
  EXPECT_TRUE(caps.set_ech_gate("k3", 1, 0));
  EXPECT_TRUE(caps.set_ech_gate("k3", 300, 1800));
  EXPECT_EQ(caps.lookup("k3")->ech_failures, 255);
  EXPECT_FALSE(caps.set_ech_gate("k3", 256, 1800));
  EXPECT_TRUE(caps.set_ech_gate("k1", 0, 99));  // a hold without failures stays out of the view
  EXPECT_EQ(core::dump_compact(caps.ech_gate_view()), R"({"k3":[255,1800]})");
  EXPECT_EQ(core::dump_compact(caps.country_view()), R"({"k1":"FR"})");
  // Touching k1 does not move it: the ninth network evicts it.
  for (int i = 0; i < 6; ++i) caps.entry("n" + std::to_string(i));
  caps.entry("k1");
  caps.entry("n6");
  EXPECT_EQ(caps.lookup("k1"), nullptr);
  EXPECT_NE(caps.lookup("k3"), nullptr);

  // Saved views: keys are 16 lower-case hex digits, countries two capitals
  // other than "XX"; anything else is skipped entry by entry.
  const std::string a(15, '0'), key_a = a + "a", key_b = a + "b", key_c = a + "c", key_d = a + "d", key_e = a + "e";
  NetCaps loaded;
  loaded.load_views(*core::parse_strict(R"({")" + key_a + R"(":[2,50,"more"],")" + key_b + R"(":[300,1],")" + key_c +
                                        R"(":"x","A000000000000000":[1,1]})"),
                    *core::parse_strict(R"({")" + key_a + R"(":"US",")" + key_d + R"(":"usa",")" + key_e +
                                        R"(":"us",")" + key_c + R"(":"XX"})"));
  ASSERT_NE(loaded.lookup(key_a), nullptr);
  EXPECT_EQ(*loaded.lookup(key_a), (CapsEntry{50, 2, std::array<char, 2>{'U', 'S'}}));
  for (const auto& k : {key_b, key_c, key_d, key_e, std::string("A000000000000000")})
    EXPECT_EQ(loaded.lookup(k), nullptr) << k;
}

TEST(NetCaps, CountryCodeRandomAndListedCountries) {
  EXPECT_EQ(engine_country_code(std::nullopt, "de"), (std::pair<std::string, bool>{"DE", false}));
  EXPECT_EQ(engine_country_code(std::string("nl"), "de"), (std::pair<std::string, bool>{"NL", true}));
  EXPECT_EQ(engine_country_code(std::string("\xff\xfe"), "de"), (std::pair<std::string, bool>{"DE", true}));
  EXPECT_EQ(engine_country_code(std::nullopt, ""), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(country_listed(std::nullopt));
  EXPECT_TRUE(country_listed(std::string("ru")));
  EXPECT_FALSE(country_listed(std::string("de")));
  EXPECT_FALSE(NetCaps().draw());
  NetCaps caps(5);
  CoreRandom same(5 ^ NetCaps::kSeedMix);
  EXPECT_EQ(caps.draw(), same.next());
  EXPECT_EQ(caps.draw(), same.next());
}

}  // namespace
}  // namespace qorv::access
