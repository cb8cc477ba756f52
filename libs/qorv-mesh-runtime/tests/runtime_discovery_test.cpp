// Two runtimes whose discovery engines find each other's direct path: the
// pings and pongs leave through the engines' send call and are carried to
// the other side's datagram hook by hand.
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/runtime/discovery.hpp"
#include "quorvane-disco/hook.hpp"
#include "quorvane-meet/session.hpp"
#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

constexpr std::int64_t kRuntimeDiscoveryT0 = 1'760'000'000'000;

// Two devices, each with its runtime and discovery engine, at a sync hub.
struct RuntimeDiscovery : ::testing::Test {
  TestIssuer issuer;
  TestDevice a{issuer, 2, "Laptop"};
  TestDevice b{issuer, 1, "Phone"};
  // The steps' time in ms, and the hooks' clock, moved together by advance().
  std::int64_t clock = kRuntimeDiscoveryT0;
  core::ManualClock wall{kRuntimeDiscoveryT0 / 1000};
  std::shared_ptr<disco::DiscoHook> hook_a = std::make_shared<disco::DiscoHook>(wall, nullptr);
  std::shared_ptr<disco::DiscoHook> hook_b = std::make_shared<disco::DiscoHook>(wall, nullptr);
  std::unique_ptr<MeshRuntime> ra =
      *MeshRuntime::create(a.config(issuer), std::make_unique<EngineDiscovery>(a.note_secret, a.note_public, hook_a));
  std::unique_ptr<MeshRuntime> rb =
      *MeshRuntime::create(b.config(issuer), std::make_unique<EngineDiscovery>(b.note_secret, b.note_public, hook_b));
  RecordingDevice ea, eb;
  SyncHub hub;
  void advance(std::int64_t ms) {
    clock += ms;
    wall.advance(std::chrono::milliseconds(ms));
  }
  void SetUp() override {
    hub.join(a, *ra, &ea);
    hub.join(b, *rb, &eb);
  }
};

TEST_F(RuntimeDiscovery, NotesLeadToPingsAndThePongMakesTheEngineEndpoint) {
  hub.direct = true;
  ra->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.20")}}, clock, &ea);
  rb->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("10.1.2.3")}}, clock, &eb);
  hub.connect_all(clock);
  EXPECT_TRUE(ea.sent.empty()) << "no pings for a peer without tunnel traffic";

  // Traffic with b; b's next note (a new address) brings a ping round.
  advance(1000);
  ra->peer_sync().note_receive(b.mesh_public, clock);
  rb->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("10.1.2.4")}}, clock, &eb);
  hub.pump(clock);
  const std::string b_at = "10.1.2.4:" + std::to_string(mesh_listen_port(b.mesh_public));
  const std::string a_at = "192.168.7.20:" + std::to_string(mesh_listen_port(a.mesh_public));
  ASSERT_FALSE(ea.sent.empty());
  std::size_t to_b = 0;
  for (const auto& [to, datagram] : ea.sent) {
    if (to.to_string() != b_at) continue;
    ++to_b;
    hook_b->on_datagram(*disco::SocketAddress::parse(a_at), datagram);
  }
  ASSERT_EQ(to_b, 1u);

  // b answers on its next step; the pong reaches a 20 ms later.
  rb->handle_input(Input(input::Tick{}), clock, &eb);
  ASSERT_EQ(eb.sent.size(), 1u);
  EXPECT_EQ(eb.sent[0].first.to_string(), a_at);
  advance(20);
  hook_a->on_datagram(*disco::SocketAddress::parse(b_at), eb.sent[0].second);
  ea.texts.clear();
  ra->handle_input(Input(input::Tick{}), clock, &ea);
  EXPECT_TRUE(ea.saw("endpoint=" + b_at + "\n"));
  auto path = hook_a->with_engine([&](disco::DiscoEngine& e) { return e.peer(b.note_public.bytes)->path; });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rtt, 20);
}

// The map's direct flag is the server's policy: while it is off no candidate
// is pinged and no ping is answered, so two devices on one LAN stay on their
// relay; turned off later, it ends the path that was found.
TEST_F(RuntimeDiscovery, TheMapsDirectFlagDecidesWhetherDirectPathsAreTried) {
  hub.direct = false;
  ra->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.20")}}, clock, &ea);
  rb->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.21")}}, clock, &eb);
  hub.connect_all(clock);
  const std::string b_at = "192.168.7.21:" + std::to_string(mesh_listen_port(b.mesh_public));
  const std::string a_at = "192.168.7.20:" + std::to_string(mesh_listen_port(a.mesh_public));
  auto set_direct = [&](bool on) {
    MapPatch p{hub.generation + 1, hub.generation, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, on};
    ++hub.generation;
    ra->handle_input(frame(p), clock, &ea);
    rb->handle_input(frame(p), clock, &eb);
    hub.pump(clock);
  };
  // Traffic with b and a fresh note from b: with pings allowed this is a
  // round (the test above).
  auto note_with_traffic = [&](const char* b_addr) {
    advance(6000);
    ra->peer_sync().note_receive(b.mesh_public, clock);
    rb->peer_sync().note_receive(a.mesh_public, clock);
    rb->handle_input(rtjson::LocalAddrs{{*IpAddr::parse(b_addr)}}, clock, &eb);
    hub.pump(clock);
  };
  note_with_traffic("192.168.7.21");
  rb->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.22")}}, clock, &eb);
  hub.pump(clock);
  EXPECT_TRUE(ea.sent.empty()) << "a candidate was pinged with direct paths off";

  // A ping that b's engine builds anyway is not answered.
  auto ping = hook_b->with_engine([&](disco::DiscoEngine& e) {
    return e.build_ping(a.note_public.bytes, *disco::SocketAddress::parse(a_at), clock, meet::day_of(clock));
  });
  ASSERT_TRUE(ping);
  hook_a->on_datagram(*disco::SocketAddress::parse(b_at), ping->datagram);
  ra->handle_input(Input(input::Tick{}), clock, &ea);
  EXPECT_TRUE(ea.sent.empty()) << "a ping was answered with direct paths off";

  // On: the next note with traffic brings pings, and the pong a path.
  set_direct(true);
  note_with_traffic("192.168.7.21");
  std::size_t to_b = 0;
  for (const auto& [to, datagram] : ea.sent) {
    if (to.to_string() != b_at) continue;
    ++to_b;
    hook_b->on_datagram(*disco::SocketAddress::parse(a_at), datagram);
  }
  ASSERT_GE(to_b, 1u) << "the flag turned on did not reach discovery";
  eb.sent.clear();
  rb->handle_input(Input(input::Tick{}), clock, &eb);
  for (const auto& [to, datagram] : eb.sent)
    if (to.to_string() == a_at) hook_a->on_datagram(*disco::SocketAddress::parse(b_at), datagram);
  ea.texts.clear();
  ra->handle_input(Input(input::Tick{}), clock, &ea);
  ASSERT_TRUE(ea.saw("endpoint=" + b_at + "\n"));

  // Off again: the path ends at once and the engine is told.
  ea.texts.clear();
  set_direct(false);
  ra->handle_input(Input(input::Tick{}), clock, &ea);
  EXPECT_TRUE(ea.saw("public_key=" + core::hex_encode(b.mesh_public.view()) + "\nidentity=mesh\n"));
  EXPECT_FALSE(ea.saw("endpoint=" + b_at));
  EXPECT_TRUE(ea.saw("endpoint=\n"));
  auto path = hook_a->with_engine([&](disco::DiscoEngine& e) { return e.peer(b.note_public.bytes)->path; });
  EXPECT_FALSE(path);
}

}  // namespace
}  // namespace qorv::mesh::test
