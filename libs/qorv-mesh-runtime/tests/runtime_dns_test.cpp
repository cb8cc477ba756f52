// Mesh DNS through the runtime: the engine hook's packets are answered in
// the drive step from the map's names, and host queries become outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quorvane-meshdns/packet.hpp"
#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

constexpr std::int64_t kRuntimeDnsT0 = 1'760'000'000'000;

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
  std::shared_ptr<quantum::device::LocalServiceHook> hook = rt->dns().engine_hook();
  int wakes = 0;

  void SetUp() override {
    rt->wake_signal()->set_waker([this] { ++wakes; });
    rt->handle_input(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, *MeshLabel::make("home42"),
                                               std::nullopt},
                                           {},
                                           std::nullopt,
                                           kRuntimeDnsT0 / 1000,
                                           {}}),
                     kRuntimeDnsT0, &engine);
    rt->handle_input(frame(map_of(5, {self.as_member(), peer.as_member()})), kRuntimeDnsT0, &engine);
  }
  // Hands one query from this host to the hook and steps the runtime.
  std::optional<meshdns::UdpDatagram> ask(const Bytes& q) {
    const auto own = meshdns::IpAddress::parse(self.addr4.to_string());
    hook->queue_local_packet(*own, meshdns::build_ip_udp_packet(*own, 5000, meshdns::service_address_v4(), 53, q));
    engine.tun.clear();
    rt->handle_input(Input(input::Tick{}), kRuntimeDnsT0 + 1000, &engine);
    if (engine.tun.size() != 1) return std::nullopt;
    return meshdns::read_udp_packet(engine.tun[0]);
  }
};

TEST_F(RuntimeDns, MembersAnswerFromTheMap) {
  // The worker's pass after the map: outputs carried out, the signal taken.
  while (rt->pop_output()) {
  }
  rt->wake_signal()->clear();
  wakes = 0;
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
  hook = rt->dns().engine_hook();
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
  rt->handle_input(in::DnsHostAnswer{queries[0].id, answer}, kRuntimeDnsT0 + 2000, &engine);
  ASSERT_EQ(engine.tun.size(), 1u);
  EXPECT_EQ(meshdns::read_udp_packet(engine.tun[0])->dst_port, 5000);
}

// A fake gateway protocol for the runtime's port-mapping task.
class FixedMapping final : public portmap::PortMapProtocol {
 public:
  explicit FixedMapping(std::shared_ptr<std::atomic<int>> releases) : releases_(std::move(releases)) {}
  portmap::PortMapKind kind() const override { return portmap::PortMapKind::NatPmp; }
  std::expected<portmap::PortMapping, portmap::PortMapError> request_mapping(
      std::uint16_t port, std::chrono::seconds, const std::optional<portmap::PortMapping>&) override {
    portmap::PortMapping m;
    m.kind = kind();
    m.internal_port = port;
    m.external = *quantum::device::SocketAddress::parse("198.18.0.1:40000");
    m.lease_s = 7200;
    return m;
  }
  std::expected<void, portmap::PortMapError> release_mapping(const portmap::PortMapping&) override {
    ++*releases_;
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> releases_;
};

// The task runs while the device is attached with mesh peers, and is
// stopped (its mapping released, the slot cleared) when it is detached.
TEST_F(RuntimeDns, PortMappingFollowsTheAttachedDevice) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  auto io = MeshIoThread::start();
  ASSERT_TRUE(io);
  rt->set_io(std::move(io), [releases] {
    portmap::ProtocolList l;
    l.push_back(std::make_unique<FixedMapping>(releases));
    return l;
  });
  rt->handle_input(Input(input::Tick{}), kRuntimeDnsT0 + 1000, &engine);
  EXPECT_FALSE(rt->port_map().running()) << "no engine mesh modes yet";
  // An admitted guest gives the engine a mesh mode.
  const std::int64_t server_now = kRuntimeDnsT0 / 1000;
  auto [gs, guest_key] = x25519_pair();
  auto [gn, guest_note] = x25519_pair();
  std::array<std::uint8_t, 16> foreign{};
  foreign.fill(0x44);
  const auto cred = issuer.issue(guest_key, guest_note, server_now + 86400, foreign);
  rt->handle_input(frame(server::Admit{{AdmitEntry{guest_key, cred, MemberRole::guest, GrantScope::exit, std::nullopt,
                                                   server_now + 3600, MemberId{}, mesh_addr(2, 9), GrantId{}}},
                                       {}}),
                   kRuntimeDnsT0 + 1000, &engine);
  ASSERT_TRUE(rt->port_map().running());
  rt->handle_input(Input(input::Tick{}), kRuntimeDnsT0 + 2000, nullptr);
  EXPECT_FALSE(rt->port_map().running());
  EXPECT_FALSE(rt->port_map().slot()->get());
  // The driver maps, sees the Stop and releases, all on the I/O thread.
  for (int i = 0; i < 1000 && releases->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(releases->load(), 1);
  rt.reset();  // joins the I/O thread
}

}  // namespace
}  // namespace qorv::mesh::test
