// The network key, "carrier.memory" read and rewritten by a UDP mark, and
// the carrier allowance state.
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"
#include "session/carrier_memory.hpp"

using namespace qorv::service::session;
using qorv::hostnet::UnderlayRoute;

namespace {

constexpr std::int64_t kCarrierMemoryNow = 1'700'000'000;

}  // namespace

TEST(CarrierMemory, NetworkKeysNameTheKindAndHashIndexAndGateway) {
  struct Case {
    std::optional<UnderlayRoute> underlay;
    std::string key;
  };
  const Case cases[] = {
      {UnderlayRoute{"eth0", std::nullopt, 2}, "eth.06098283"},
      {UnderlayRoute{"enp3s0", 305419896u, 3}, "eth.745d0aa1"},
      {UnderlayRoute{"wlp2s0", std::nullopt, 2}, "wifi.06098283"},
      {UnderlayRoute{"Wireless0", std::nullopt, 2}, "wifi.06098283"},
      {UnderlayRoute{"My Wi-Fi", std::nullopt, 2}, "wifi.06098283"},
      {std::nullopt, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(network_key("attach", c.underlay), c.key);
  // Whether a gateway was found is part of the hash, even a zero one.
  EXPECT_NE(network_key("roam", UnderlayRoute{"eth0", 0u, 2}), network_key("roam", UnderlayRoute{"eth0", std::nullopt, 2}));
}

// Reading takes the first line of a network; a UDP mark replaces all of its
// lines with one at the end, keeps every other line (TAB-less ones too),
// opens a window of 24 holds only when none runs, and reads back.
TEST(CarrierMemory, AUdpMarkRewritesOneNetworkAndReadsBack) {
  qorv::testkit::TempDir dir;
  const std::string path = qorv::core::join_path(dir.path(), kCarrierMemoryFile);
  EXPECT_EQ(read_carrier_memory(dir.path(), "eth.1"), qorv::strategy::CarrierDescriptor{});  // no file

  qorv::testkit::write_file(path, "eth.1\te2;u:5\n\nwifi.2\tnot a descriptor\neth.1\te2;u:9\nstray\n");
  EXPECT_EQ(read_carrier_memory(dir.path(), "eth.1").u, 5u);
  EXPECT_EQ(read_carrier_memory(dir.path(), "wifi.2"), qorv::strategy::descriptor_parse("not a descriptor"));
  EXPECT_EQ(read_carrier_memory(dir.path(), "eth.3"), qorv::strategy::CarrierDescriptor{});

  std::mutex mu;
  persist_udp_mark(mu, dir.path(), "eth.1", 3600, kCarrierMemoryNow);
  auto first = read_carrier_memory(dir.path(), "eth.1");
  EXPECT_EQ(first.u, kCarrierMemoryNow + 3600);
  EXPECT_EQ(first.p, kCarrierMemoryNow + 86400);
  const std::string text = qorv::testkit::read_file(path);
  EXPECT_TRUE(text.starts_with("\nwifi.2\tnot a descriptor\nstray\neth.1\t")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

  // Inside the window a second mark moves the policed time only.
  persist_udp_mark(mu, dir.path(), "eth.1", 60, kCarrierMemoryNow + 4000);
  auto second = read_carrier_memory(dir.path(), "eth.1");
  EXPECT_EQ(second.u, kCarrierMemoryNow + 4060);
  EXPECT_EQ(second.p, kCarrierMemoryNow + 86400);
  // Sums past the 32-bit range stop at its top.
  persist_udp_mark(mu, dir.path(), "eth.4", 4'000'000'000u, kCarrierMemoryNow);
  EXPECT_EQ(read_carrier_memory(dir.path(), "eth.4").u, 4'294'967'295u);
}

TEST(CarrierMemory, OnlyAnExhaustedAllowanceLapsesByTime) {
  struct Case {
    std::string word;
    std::int64_t until;
    std::optional<std::string> state;
    bool allowed;
  };
  const Case cases[] = {
      {"exhausted", kCarrierMemoryNow - 1, std::nullopt, true}, {"exhausted", kCarrierMemoryNow + 1, "exhausted", false},
      {"over", kCarrierMemoryNow - 1, "over", true},            {"none", kCarrierMemoryNow - 1, "none", false},
      {"ok", 0, "ok", true},                       {"spent", kCarrierMemoryNow + 1, std::nullopt, true},
  };
  qorv::service::accounts::CarrierAllowanceCell cell;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    qorv::proto::BackupRoute route;
    route.state = c.word;
    route.resets_at = c.until;
    cell.publish(route);
    EXPECT_EQ(carrier_allowance_state(cell.get(), kCarrierMemoryNow), c.state);
    EXPECT_EQ(carrier_road_allowed(cell.get(), kCarrierMemoryNow), c.allowed);
  }
  cell.publish(std::nullopt);
  EXPECT_EQ(carrier_allowance_state(cell.get(), kCarrierMemoryNow), std::nullopt);
}

// What a connect tells the backend of the carrier, from the hops, the
// allowance and the network's memory at kCarrierMemoryNow.
TEST(CarrierMemory, TheConnectAsksForTheCarrierOnOneHopWhileAllowed) {
  using qorv::proto::HopChoice;
  struct Case {
    HopChoice hops;
    bool allowed;
    std::optional<std::uint32_t> u, p;
    CarrierAsk want;
  };
  const auto later = static_cast<std::uint32_t>(kCarrierMemoryNow + 60), past = static_cast<std::uint32_t>(kCarrierMemoryNow);
  const Case cases[] = {
      {HopChoice::automatic, true, std::nullopt, std::nullopt, {true, true, false, false}},
      {HopChoice::single, true, later, std::nullopt, {true, true, true, true}},
      // The memory has lapsed, its window has not: forwarding only.
      {HopChoice::single, true, past, later, {true, true, false, true}},
      {HopChoice::single, true, past, past, {true, true, false, false}},
      {HopChoice::always, true, later, std::nullopt, {false, false, false, true}},
      {HopChoice::three, true, std::nullopt, std::nullopt, {false, false, false, false}},
      {HopChoice::automatic, false, later, std::nullopt, {true, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << qorv::proto::hop_choice_text(c.hops) << " allowed=" << c.allowed
                                    << " u=" << c.u.value_or(0) << " p=" << c.p.value_or(0));
    qorv::strategy::CarrierDescriptor memory;
    memory.u = c.u;
    memory.p = c.p;
    const auto got = carrier_ask(c.hops, c.allowed, memory, kCarrierMemoryNow);
    EXPECT_EQ(got.single_hop, c.want.single_hop);
    EXPECT_EQ(got.asked, c.want.asked);
    EXPECT_EQ(got.ws, c.want.ws);
    EXPECT_EQ(got.remembered, c.want.remembered);
  }
}
