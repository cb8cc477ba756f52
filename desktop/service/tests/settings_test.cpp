/*
 * Tests how tunnel settings are decoded from JSON text, read from a state directory and written
 * back to it. decode_settings takes the text and whether the "route_hints_off" marker exists, and
 * that flag decides network awareness only when the text has no "routing" member. load_settings
 * gives the defaults for a missing file and an error for a refused one. store_settings writes the
 * region as null and creates or removes the marker so that it matches network_aware.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qorv-testkit/testkit.hpp"
#include "session/settings.hpp"

using namespace qorv::service::session;
using qorv::proto::DnsChoice;
using qorv::proto::OnDemand;
using qorv::proto::TunnelSettings;
using qorv::testkit::read_file;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;

namespace {
// lstat does not follow symbolic links, so a link named like the marker counts as present even if
// it points nowhere.
bool settings_file_exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

TEST(Settings, EmptyObjectGivesTheDefaultsAndTheMarkerDecidesNetworkAware) {
  // The second argument is the marker flag: with no "routing" member network_aware is its
  // negation, so "{}" with false gives true and with true gives false.
  auto s = decode_settings("{}", false);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->kill_switch);
  EXPECT_EQ(s->on_demand, OnDemand::never);
  EXPECT_EQ(s->dns, DnsChoice::automatic);
  EXPECT_TRUE(s->allow_local_network);
  EXPECT_TRUE(s->port_rotation);
  EXPECT_FALSE(s->block_ipv6);
  EXPECT_TRUE(s->routing.network_aware);
  EXPECT_FALSE(decode_settings("{}", true)->routing.network_aware);
  // A "routing" member decides by itself, even an empty one.
  EXPECT_TRUE(decode_settings(R"({"routing":{}})", true)->routing.network_aware);
  // An explicit networkAware of false wins even when the marker flag would have given true.
  EXPECT_FALSE(decode_settings(R"({"routing":{"networkAware":false}})", false)->routing.network_aware);
  // The array form never names "routing": the marker decides.
  auto arr = decode_settings(R"([true,"always"])", true);
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_TRUE(arr->kill_switch);
  EXPECT_EQ(arr->on_demand, OnDemand::always);
  EXPECT_FALSE(arr->routing.network_aware);
}

TEST(Settings, RefusesWhatIsNotASettingsRecord) {
  // Each is refused for its own reason: "Quad9" is the wrong case for a dns value, a key occurs
  // twice, a bare number is neither object nor array, and "[]x" has text after the array.
  for (const char* bad : {R"({"dns":"Quad9"})", R"({"kill_switch":true,"kill_switch":false})", "7", "[]x",
                          R"([false,"never",[],"automatic",[],false,true,false,false,[],true,null,{},1])"}) {
    EXPECT_FALSE(decode_settings(bad, false)) << bad;
  }
  // Unknown members are ignored even when they hold nested values, and the lower-case dns value is
  // accepted.
  EXPECT_TRUE(decode_settings(R"({"dns":"quad9","unknown":{"x":[1]}})", false));
}

TEST(Settings, ReadingAMissingFileGivesDefaultsAndABrokenOneFails) {
  TempDir dir;
  const std::string state = dir / "state";
  // Loading from a directory that does not exist yet creates it with mode 0700 and yields default
  // settings.
  auto s = load_settings(state);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, TunnelSettings{});
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  write_file(state + "/settings.json", R"({"dns":"Quad9"})");
  // A file that is there but refused is an error, never a silent fall back to defaults.
  EXPECT_EQ(load_settings(state).error(), qorv::proto::ReasonCode::CpInternal);
}

TEST(Settings, WritingDropsTheRegionAndKeepsTheMarkerInStep) {
  TempDir dir;
  TunnelSettings s;
  s.kill_switch = true;
  s.region = "DE";
  s.routing.network_aware = false;
  ASSERT_TRUE(store_settings(dir.path(), s));
  const std::string text = read_file(dir / "settings.json");
  // Members are written in a fixed order with two-space indentation, kill_switch first.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"kill_switch\": true,");
  EXPECT_NE(text.find("\"region\": null"), std::string::npos);
  // network_aware false is kept outside the JSON as this marker file.
  EXPECT_TRUE(settings_file_exists(dir / "route_hints_off"));
  auto back = load_settings(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->region, std::nullopt);
  EXPECT_TRUE(back->kill_switch);
  EXPECT_FALSE(back->routing.network_aware);

  s.routing.network_aware = true;
  ASSERT_TRUE(store_settings(dir.path(), s));
  // Storing with network_aware true deletes the marker again.
  EXPECT_FALSE(settings_file_exists(dir / "route_hints_off"));
}
