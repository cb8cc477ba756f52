// The ways to a peer on engines in network namespaces: the relay taken when
// direct traffic is blocked and left on a direct packet, the roam after an
// address change, the MTU ladder on a narrow link, and a transfer through a
// host that forwards between two tunnels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

using namespace qorv::quantum;
using namespace qorv::quantum::device;
using namespace qorv::quantum::device::testing;
using namespace qorv::testkit;
using namespace std::chrono_literals;

namespace {

struct Engine {
  std::shared_ptr<DeviceHandle> handle;
  Key32 private_key = random_key();
  Key32 public_key = public_of(private_key);
  std::string status() const { return std::string(engine_write_status(*handle).view()); }
};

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

void close_and_wait(std::shared_ptr<DeviceHandle>& handle) {
  if (!handle) return;
  auto weak = handle->weak_lock();
  handle->close();
  handle.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
}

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
