// Two runtimes whose discovery engines find each other's direct path: the
// pings and pongs leave through the engines' send call and are carried to
// the other side's datagram hook by hand.
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/runtime/discovery.hpp"
#include "quorvane-disco/hook.hpp"
#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

constexpr std::int64_t kRuntimeDiscoveryT0 = 1'760'000'000'000;

TEST(RuntimeDiscovery, NotesLeadToPingsAndThePongMakesTheEngineEndpoint) {
  TestIssuer issuer;
  TestDevice a{issuer, 2, "Laptop"};
  TestDevice b{issuer, 1, "Phone"};
  std::int64_t clock = kRuntimeDiscoveryT0;
  auto hook_a = std::make_shared<disco::DiscoHook>([&] { return clock; }, nullptr);
  auto hook_b = std::make_shared<disco::DiscoHook>([&] { return clock; }, nullptr);
  auto ra = *MeshRuntime::create(a.config(issuer), std::make_unique<EngineDiscovery>(a.note_secret, a.note_public, hook_a));
  auto rb = *MeshRuntime::create(b.config(issuer), std::make_unique<EngineDiscovery>(b.note_secret, b.note_public, hook_b));
  RecordingDevice ea, eb;
  SyncHub hub;
  hub.join(a, *ra, &ea);
  hub.join(b, *rb, &eb);
  ra->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.20")}}, clock, &ea);
  rb->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("10.1.2.3")}}, clock, &eb);
  hub.connect_all(clock);
  EXPECT_TRUE(ea.sent.empty()) << "no pings for a peer without tunnel traffic";

  // Traffic with b; b's next note (a new address) brings a ping round.
  clock += 1000;
  ra->note_peer_receive(b.mesh_public, clock);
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
  clock += 20;
  hook_a->on_datagram(*disco::SocketAddress::parse(b_at), eb.sent[0].second);
  ea.texts.clear();
  ra->handle_input(Input(input::Tick{}), clock, &ea);
  EXPECT_TRUE(ea.saw("endpoint=" + b_at + "\n"));
  auto path = hook_a->with_engine([&](disco::DiscoEngine& e) { return e.peer(b.note_public.bytes)->path; });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rtt, 20);
}

}  // namespace
}  // namespace qorv::mesh::test
