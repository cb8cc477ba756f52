// The ways to a peer on engines in network namespaces: the relay taken when
// direct traffic is blocked and left on a direct packet, the roam after an
// address change, the MTU ladder on a narrow link, and a transfer through a
// host that forwards between two tunnels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "datapath/traffic.hpp"
#include "device/test_util.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/operations.hpp"

using namespace qorv::quantum;
using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;
using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

// Waits (generously) for `done`; the condition, not the time, is the test.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool has_line(const std::string& status, const std::string& line) {
  return status.find("\n" + line + "\n") != std::string::npos || status.rfind(line + "\n", 0) == 0;
}

// An engine on TUN `tun` in `ns` (none: the test's own) with the tunnel
// address `cidr`, configured with `config`.
void start_engine(Engine& e, const TestHost* ns, const std::string& tun, const std::string& cidr,
                  const std::string& config, unsigned mtu = 1420) {
  std::optional<EnterNetns> in;
  if (ns) in.emplace(*ns);
  auto h = DeviceHandle::create(tun);
  ASSERT_TRUE(h) << h.error().debug();
  e.handle = *h;
  ASSERT_EQ(engine_set_config(*e.handle, "private_key=" + key_hex(e.private_key) + "\n" + config), 0u);
  auto r = sh("ip link set " + tun + " mtu " + std::to_string(mtu) + " up && ip addr add " + cidr + " dev " + tun);
  ASSERT_TRUE(r.ok()) << r.err;
}

std::string peer(const Engine& e, const std::string& lines) { return "public_key=" + key_hex(e.public_key) + "\n" + lines; }

// ICMP echo from `ns` (none: the test's own): true when a request of two
// was answered.
bool ping_ok(const TestHost* ns, const std::string& dst) { return ping(ns, dst.c_str(), 2) > 0; }

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    b_host.emplace("b");
    b_host->connect("10.9.0.1/24", "10.9.0.2/24");
  }
  void TearDown() override {
    for (auto* e : {&a, &b, &c}) close_and_wait(e->handle);
  }
  std::optional<TestHost> b_host;
  Engine a, b, c;
};

}  // namespace

TEST_F(Paths, BlockedDirectTrafficFallsBackToTheRelayAndADirectPacketBringsItBack) {
  // The relay is a second address of the same host: what reaches it reaches
  // the engine there, from a source that is not its direct endpoint.
  sh_ok("ip addr add 10.9.1.1/24 dev b0");
  b_host->sh("ip addr add 10.9.1.2/24 dev eth0");
  ASSERT_TRUE(b_host->sh("nft add table inet t && nft add chain inet t in '{ type filter hook input priority 0; }' && "
                         "nft add rule inet t in ip daddr 10.9.0.2 udp dport 51821 drop")
                  .ok());
  ASSERT_NO_FATAL_FAILURE(start_engine(a, nullptr, "qa0", "10.100.0.1/24",
                                       "listen_port=51820\n" + peer(b, "endpoint=10.9.0.2:51821\nrelay_endpoint=10.9.1.2:51821\n"
                                                                       "allowed_ip=10.100.0.2/32\n")));
  ASSERT_NO_FATAL_FAILURE(start_engine(b, &*b_host, "qb0", "10.100.0.2/24",
                                       "listen_port=51821\n" + peer(a, "allowed_ip=10.100.0.1/32\n")));
  EXPECT_TRUE(has_line(a.status(), "path_type=direct")) << a.status();

  // The direct handshake gets no answer: the peer moves to its relay, and
  // the tunnel works through it.
  EXPECT_TRUE(eventually([&] { return ping_ok(nullptr, "10.100.0.2"); })) << a.status();
  std::string status = a.status();
  EXPECT_TRUE(has_line(status, "path_type=relay")) << status;
  EXPECT_TRUE(has_line(status, "path_reason=relay-fallback-handshake-timeout")) << status;
  EXPECT_TRUE(has_line(status, "endpoint=10.9.0.2:51821")) << "the relay never becomes the endpoint\n" << status;

  // Direct traffic flows again and the other side sends from its direct
  // address: one authenticated packet brings the peer back.
  b_host->sh("nft delete table inet t");
  ASSERT_EQ(engine_set_config(*b.handle, peer(a, "endpoint=10.9.0.1:51820\nallowed_ip=10.100.0.1/32\n")), 0u);
  EXPECT_TRUE(eventually([&] { return ping_ok(&*b_host, "10.100.0.1") && has_line(a.status(), "path_type=direct"); }))
      << a.status();
  EXPECT_FALSE(has_line(a.status(), "path_reason=relay-fallback-handshake-timeout"));
}

TEST_F(Paths, AnAddressChangeAndARoamReviveThePeer) {
  ASSERT_NO_FATAL_FAILURE(start_engine(a, nullptr, "qa0", "10.100.0.1/24",
                                       "listen_port=51820\n" + peer(b, "endpoint=10.9.0.2:51821\nallowed_ip=10.100.0.2/32\n")));
  ASSERT_NO_FATAL_FAILURE(start_engine(b, &*b_host, "qb0", "10.100.0.2/24",
                                       "listen_port=51821\n" + peer(a, "endpoint=10.9.0.1:51820\nallowed_ip=10.100.0.1/32\n")));
  ASSERT_TRUE(eventually([&] { return ping_ok(nullptr, "10.100.0.2"); }));

  // The host moves to another address. The other side still sends to the
  // old one until this side speaks from the new one; the roam does that
  // at once, from a fresh port.
  sh_ok("ip addr del 10.9.0.1/24 dev b0 && ip addr add 10.9.0.3/24 dev b0");
  const std::uint16_t before = a.handle->listen_port();
  ASSERT_EQ(engine_set_config(*a.handle, "roam=\n"), 0u);
  const std::uint16_t after = a.handle->listen_port();
  EXPECT_NE(after, before);
  EXPECT_TRUE(eventually([&] { return has_line(b.status(), "endpoint=10.9.0.3:" + std::to_string(after)); }))
      << b.status();
  EXPECT_TRUE(eventually([&] { return ping_ok(&*b_host, "10.100.0.1"); }));
}

TEST(Roam, ASecondRoamWithinASecondIsDropped) {
  auto clock = std::make_shared<ManualClock>();
  auto h = DeviceHandle::create("qorvd0", DeviceConfig{2, std::make_shared<EngineDataPath>(), clock});
  ASSERT_TRUE(h) << h.error().debug();
  auto& handle = **h;
  ASSERT_EQ(engine_set_config(handle, "private_key=" + key_hex(random_key()) + "\nlisten_port=40500\n"), 0u);
  ASSERT_EQ(engine_set_config(handle, "roam=\n"), 0u);
  const std::uint16_t first = handle.listen_port();
  EXPECT_NE(first, 40500);
  clock->advance(999ms);
  ASSERT_EQ(engine_set_config(handle, "roam=\n"), 0u);
  EXPECT_EQ(handle.listen_port(), first) << "coalesced: no rebind";
  clock->advance(1ms);
  ASSERT_EQ(engine_set_config(handle, "roam=\n"), 0u);
  EXPECT_NE(handle.listen_port(), first);
  handle.close();
}

// With one local port to draw from, a roam can only be handed the port its
// listeners hold (sockets of one user sharing a port don't conflict): the
// roam fails and keeps them, instead of reporting a new port it doesn't have.
TEST(Roam, ARoamNeverRebindsToThePortItHas) {
  const std::string range = sh_ok("cat /proc/sys/net/ipv4/ip_local_port_range");
  sh_ok("echo '50000 50000' > /proc/sys/net/ipv4/ip_local_port_range");
  auto clock = std::make_shared<ManualClock>();
  auto h = DeviceHandle::create("qorvd0", DeviceConfig{2, std::make_shared<EngineDataPath>(), clock});
  ASSERT_TRUE(h) << h.error().debug();
  auto& handle = **h;
  ASSERT_EQ(engine_set_config(handle, "private_key=" + key_hex(random_key()) + "\n"), 0u);
  EXPECT_EQ(handle.listen_port(), 50000);
  EXPECT_NE(engine_set_config(handle, "roam=\n"), 0u);
  EXPECT_EQ(handle.listen_port(), 50000);
  handle.close();
  sh_ok("echo '" + range.substr(0, range.find('\n')) + "' > /proc/sys/net/ipv4/ip_local_port_range");
}

TEST_F(Paths, TheLadderOnANarrowLinkSettlesBelowIt) {
  // 1340 bytes of plaintext make a 1400-byte IPv4 datagram; 1360 do not fit.
  sh_ok("ip link set b0 mtu 1400");
  b_host->sh("ip link set eth0 mtu 1400");
  ASSERT_NO_FATAL_FAILURE(start_engine(a, nullptr, "qa0", "10.100.0.1/24",
                                       "listen_port=51820\nobfuscation=auto\n" +
                                           peer(b, "endpoint=10.9.0.2:51821\nallowed_ip=10.100.0.2/32\n")));
  ASSERT_NO_FATAL_FAILURE(start_engine(b, &*b_host, "qb0", "10.100.0.2/24",
                                       "listen_port=51821\nobfuscation=auto\nrotation_ready=true\n" +
                                           peer(a, "endpoint=10.9.0.1:51820\nallowed_ip=10.100.0.1/32\n")));
  ASSERT_TRUE(eventually([&] { return ping_ok(nullptr, "10.100.0.2"); }));
  EXPECT_EQ(engine_set_config(*a.handle, "mtu_ladder=1279\n"), 22u);
  ASSERT_EQ(engine_set_config(*a.handle, "mtu_ladder=1420\n"), 0u);
  EXPECT_TRUE(eventually([&] { return has_line(a.status(), "mtu_ladder=limited:1340"); }, 60s)) << a.status();
  // The other side runs no ladder of its own, and a peer that cannot echo
  // probes has none to run.
  ASSERT_EQ(engine_set_config(*b.handle, "mtu_ladder=1420\n"), 0u);
  EXPECT_TRUE(has_line(b.status(), "mtu_ladder=unavailable")) << b.status();
}

namespace {

// Hooks that only record, as hooks must: they queue and return. One that
// calls back into its device (`misbehave`) must be refused, not deadlock.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  bool has(const std::string& what) {
    std::lock_guard lock(mutex);
    return std::find(seen.begin(), seen.end(), what) != seen.end();
  }
};

std::string ipv4_text(std::span<const std::uint8_t> p, std::size_t at) {
  return std::to_string(p[at]) + "." + std::to_string(p[at + 1]) + "." + std::to_string(p[at + 2]) + "." +
         std::to_string(p[at + 3]);
}

struct RecordingHooks : LocalServiceHook, DatagramHook, ExitEgressHook {
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  std::atomic<DeviceHandle*> misbehave{nullptr};
  void queue_local_packet(const IpAddress& source, std::span<const std::uint8_t> p) override {
    log->add("local " + source.to_string() + " -> " + ipv4_text(p, 16));
  }
  bool take_local_answer(std::span<const std::uint8_t>) override { return false; }
  void on_datagram(const SocketAddress& source, std::span<const std::uint8_t> d) override {
    log->add("datagram " + source.to_string() + " " + std::string(d.begin(), d.end()));
    if (DeviceHandle* h = misbehave.load())
      log->add(device_send_udp(*h, source, d) ? "call back sent" : "call back refused");
  }
  void send_exit(std::uint32_t, std::span<const std::uint8_t> p) override {
    log->add("exit " + ipv4_text(p, 12) + " -> " + ipv4_text(p, 16));
  }
};

void udp_send(const TestHost* ns, const char* dst, std::uint16_t port) {
  std::optional<EnterNetns> in;
  if (ns) in.emplace(*ns);
  qorv::core::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, dst, &to.sin_addr);
  const char payload[] = "mesh";
  ::sendto(s.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

TEST_F(Paths, RecordingHooksSeeMeshTrafficAndTheOperationsReachThePeer) {
  Engine a_mesh, b_mesh;  // the mesh identities
  ASSERT_NO_FATAL_FAILURE(start_engine(a, nullptr, "qa0", "100.64.0.1/10",
                                       "mesh_private_key=" + key_hex(a_mesh.private_key) + "\nmesh_listen_port=41000\n" +
                                           peer(b_mesh, "identity=mesh\nendpoint=10.9.0.2:41001\n"
                                                        "allowed_ip=100.64.0.2/32\nallowed_ip=198.51.100.0/24\n")));
  ASSERT_NO_FATAL_FAILURE(start_engine(b, &*b_host, "qb0", "100.64.0.2/10",
                                       "mesh_private_key=" + key_hex(b_mesh.private_key) + "\nmesh_listen_port=41001\n" +
                                           peer(a_mesh, "identity=mesh\nendpoint=10.9.0.1:41000\n"
                                                        "allowed_ip=100.64.0.1/32\nexit_serve=true\n")));
  sh_ok("ip route add 198.51.100.0/24 dev qa0");
  device_set_mesh_ipv4(*a.handle, std::array<std::uint8_t, 4>{100, 64, 0, 1});
  device_set_mesh_ipv4(*b.handle, std::array<std::uint8_t, 4>{100, 64, 0, 2});
  auto on_a = std::make_shared<RecordingHooks>();
  auto on_b = std::make_shared<RecordingHooks>();
  ASSERT_TRUE(device_set_local_service_hook(*a.handle, on_a));
  ASSERT_TRUE(device_set_datagram_hook(*a.handle, on_a));
  ASSERT_TRUE(device_set_exit_egress_hook(*b.handle, on_b));
  ASSERT_TRUE(eventually([&] { return ping_ok(nullptr, "100.64.0.2"); }));

  // Traffic for the world through a peer that serves this side as its exit.
  EXPECT_TRUE(eventually([&] {
    udp_send(nullptr, "198.51.100.7", 9);
    return on_b->log->has("exit 100.64.0.1 -> 198.51.100.7");
  }));
  // A query for the mesh's local service, read from the TUN interface.
  udp_send(nullptr, "100.80.0.53", 53);
  EXPECT_TRUE(eventually([&] { return on_a->log->has("local 100.64.0.1 -> 100.80.0.53"); }));
  // A datagram on the mesh listener that is no tunnel message.
  const std::string hello = "hello";
  ASSERT_TRUE(device_send_udp(*b.handle, *SocketAddress::parse("10.9.0.1:41000"),
                              std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  EXPECT_TRUE(eventually([&] { return on_a->log->has("datagram 10.9.0.2:41001 hello"); }));
  on_a->misbehave.store(a.handle.get());
  ASSERT_TRUE(device_send_udp(*b.handle, *SocketAddress::parse("10.9.0.1:41000"),
                              std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  EXPECT_TRUE(eventually([&] { return on_a->log->has("call back refused"); }));
  EXPECT_EQ(engine_set_config(*a.handle, "fwmark=0\n"), 0u) << "the device still takes its lock";

  // A packet made by the caller reaches the peer's host.
  qorv::core::UniqueFd sink;
  {
    EnterNetns in(*b_host);
    sink = qorv::core::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(7777);
    inet_pton(AF_INET, "100.64.0.2", &at.sin_addr);
    ASSERT_EQ(::bind(sink.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  auto made = make_ipv4({ip4("100.64.0.1"), ip4("100.64.0.2"), 17, 5555, 7777, 24});
  EXPECT_TRUE(device_send_packet(*a.handle, made));
  EXPECT_FALSE(device_send_packet(*a.handle, std::vector<std::uint8_t>(9217, 0x45)));  // too long
  // No peer publishes this destination.
  EXPECT_FALSE(device_send_packet(*a.handle, make_ipv4({ip4("100.64.0.1"), ip4("192.0.2.9"), 17, 5555, 7777, 24})));
  pollfd p{sink.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::uint8_t got[64];
  EXPECT_EQ(::recv(sink.get(), got, sizeof got, 0), 24);

  auto listed = device_list_mesh_peers(*a.handle);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].public_key, b_mesh.public_key);
  EXPECT_TRUE(listed[0].since_last_received.has_value());
  EXPECT_GT(listed[0].rx_data_bytes, 0u);
  EXPECT_FALSE(listed[0].via_relay);
}

TEST_F(Paths, ATwoHopChainCarriesAChecksummedTransfer) {
  // a (this namespace) -- b -- c: b's engine has both as peers and its host
  // forwards what arrives from one tunnel into the other.
  TestHost c_host("c");
  sh_ok("ip link add qv-bc type veth peer name qv-cb && ip link set qv-bc netns b && ip link set qv-cb netns c");
  ASSERT_TRUE(b_host->sh("ip addr add 10.9.2.1/24 dev qv-bc && ip link set qv-bc up && sysctl -qw net.ipv4.ip_forward=1").ok());
  ASSERT_TRUE(c_host.sh("ip addr add 10.9.2.2/24 dev qv-cb && ip link set qv-cb up").ok());
  ASSERT_NO_FATAL_FAILURE(start_engine(a, nullptr, "qa0", "10.100.0.1/24",
                                       "listen_port=51820\n" + peer(b, "endpoint=10.9.0.2:51821\nallowed_ip=10.100.0.2/32\n"
                                                                       "allowed_ip=10.101.0.0/24\n")));
  ASSERT_NO_FATAL_FAILURE(start_engine(b, &*b_host, "qb0", "10.100.0.2/24",
                                       "listen_port=51821\n" + peer(a, "endpoint=10.9.0.1:51820\nallowed_ip=10.100.0.1/32\n") +
                                           peer(c, "endpoint=10.9.2.2:51822\nallowed_ip=10.101.0.0/24\n")));
  ASSERT_NO_FATAL_FAILURE(start_engine(c, &c_host, "qc0", "10.101.0.3/24",
                                       "listen_port=51822\n" + peer(b, "endpoint=10.9.2.1:51821\nallowed_ip=10.100.0.0/24\n")));
  sh_ok("ip route add 10.101.0.0/24 dev qa0");
  ASSERT_TRUE(b_host->sh("ip route add 10.101.0.0/24 dev qb0").ok());
  ASSERT_TRUE(c_host.sh("ip route add 10.100.0.0/24 dev qc0").ok());
  ASSERT_TRUE(eventually([&] { return ping_ok(nullptr, "10.101.0.3"); }));

  constexpr std::size_t kChunks = 64;  // 4 MiB
  auto got = tcp_transfer(&c_host, "10.101.0.3", nullptr, kChunks);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.bytes, kChunks * kChunk);
  EXPECT_EQ(got.hash, expected_hash(kChunks));
  close_and_wait(c.handle);
}
