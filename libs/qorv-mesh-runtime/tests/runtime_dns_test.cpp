// Mesh DNS through the runtime: the engine hook's packets are answered in
// the drive step from the map's names, and host queries become outputs.
#include <gtest/gtest.h>

#include "quorvane-meshdns/packet.hpp"
#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

constexpr std::int64_t kT0 = 1'760'000'000'000;

Bytes query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  Bytes m = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& l : meshdns::split_name(name)) {
    m.push_back(static_cast<std::uint8_t>(l.size()));
    m.insert(m.end(), l.begin(), l.end());
  }
  m.insert(m.end(), {0, 0, static_cast<std::uint8_t>(type), 0, 1});
  return m;
}

struct DnsDevice final : RecordingDevice {
  std::vector<Bytes> tun;
  bool write_tun(std::span<const std::uint8_t> p) override {
    tun.emplace_back(p.begin(), p.end());
    return true;
  }
  bool only_mesh_peers() override { return true; }
};

struct RuntimeDns : ::testing::Test {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Laptop"};
  TestDevice peer{issuer, 3, "Phone"};
  std::unique_ptr<MeshRuntime> rt = *MeshRuntime::create(self.config(issuer));
  DnsDevice engine;
  std::shared_ptr<quantum::device::LocalServiceHook> hook = rt->engine_hook();
  int wakes = 0;

  void SetUp() override {
    rt->wake_signal()->set_waker([this] { ++wakes; });
    rt->handle_input(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, *MeshLabel::make("home42"),
                                               std::nullopt},
                                           {},
                                           std::nullopt,
                                           kT0 / 1000,
                                           {}}),
                     kT0, &engine);
    rt->handle_input(frame(map_of(5, {self.as_member(), peer.as_member()})), kT0, &engine);
  }
  // Hands one query from this host to the hook and steps the runtime.
  std::optional<meshdns::UdpDatagram> ask(const Bytes& q) {
    const auto own = meshdns::IpAddress::parse(self.addr4.to_string());
    hook->queue_local_packet(*own, meshdns::build_ip_udp_packet(*own, 5000, meshdns::service_address_v4(), 53, q));
    engine.tun.clear();
    rt->handle_input(Input(input::Tick{}), kT0 + 1000, &engine);
    if (engine.tun.size() != 1) return std::nullopt;
    return meshdns::read_udp_packet(engine.tun[0]);
  }
};

TEST_F(RuntimeDns, MembersAnswerFromTheMap) {
  auto a = ask(query(7, "dev3.home42.mesh.test", meshdns::kTypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(wakes, 1);
  auto m = meshdns::parse_message(a->payload);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  const auto& o = peer.addr4.octets();
  EXPECT_EQ(m->answers[0].data, Bytes(o.begin(), o.end()));
  EXPECT_EQ(a->payload[3] & 0x0F, 0);

  // Without a fleet session and with the zones routed to the mesh, a public
  // name is refused.
  auto pub = ask(query(8, "www.example.org", meshdns::kTypeA));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->payload[3] & 0x0F, 5);
}

TEST_F(RuntimeDns, HostQueriesBecomeOutputsAndTheirAnswersGoBack) {
  MeshConfig c = self.config(issuer);
  c.mesh_dns = false;  // no split DNS: other names go to the controller
  rt = *MeshRuntime::create(c);
  hook = rt->engine_hook();
  SetUp();
  while (rt->pop_output()) {
  }
  const Bytes q = query(9, "www.example.org", meshdns::kTypeA);
  EXPECT_FALSE(ask(q));
  auto queries = outputs_of<out::DnsQuery>(*rt);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].query, q);
  Bytes answer = q;
  answer[2] = 0x81;
  rt->handle_input(in::DnsHostAnswer{queries[0].id, answer}, kT0 + 2000, &engine);
  ASSERT_EQ(engine.tun.size(), 1u);
  EXPECT_EQ(meshdns::read_udp_packet(engine.tun[0])->dst_port, 5000);
}

}  // namespace
}  // namespace qorv::mesh::test
