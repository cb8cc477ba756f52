// The timer pass on a running engine: when its sends find the network gone,
// the roam it asks for runs outside the workers' read lock, and the device
// keeps answering configuration requests. What a roam does to each peer: a
// change of the host's network makes peers forget the server ports they
// learnt, and a multipath link restarts its paths on the new sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "device/test_util.hpp"
#include "qorv-testkit/testkit.hpp"
#include "datapath/traffic.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"

namespace qorv::quantum::device {
namespace {

using namespace qorv::quantum::device::testing;
using namespace std::chrono_literals;

// The engine's own data path, counting the roams it runs.
struct CountingEngine : EngineDataPath {
  std::atomic<int> roams{0};
  std::uint32_t roam(Device& d, std::optional<unsigned> ifindex, bool host) override {
    ++roams;
    return EngineDataPath::roam(d, ifindex, host);
  }
};

// A configuration "get" that must come back within 10 s; a device stuck in
// a lock would never answer, so the test ends the process instead of hanging.
std::string get_or_die(DeviceHandle& handle) {
  auto task = std::async(std::launch::async, [&] { return std::string(engine_write_status(handle).view()); });
  if (task.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the device stopped answering configuration requests";
    std::_Exit(1);
  }
  return task.get();
}

TEST(TimerRoam, RouteDeletedUnderTrafficRoamsWithoutDeadlock) {
  qorv::testkit::sh_ok("ip link add qv-under0 type veth peer name qv-under1 && ip link set qv-under1 up && "
                       "ip addr add 10.9.0.1/24 dev qv-under0 && "
                       "ip link set qv-under0 up");
  auto clock = std::make_shared<ManualClock>();
  auto path = std::make_shared<CountingEngine>();
  auto h = DeviceHandle::create("qorvd0", DeviceConfig{2, path, clock});
  ASSERT_TRUE(h.has_value()) << h.error().debug();
  auto& handle = **h;
  qorv::testkit::sh_ok("ip link set qorvd0 up && ip addr add 10.100.0.1/24 dev qorvd0 && "
                       "ip route add 10.200.0.0/16 dev qorvd0");
  Key32 priv = random_key(), remote = public_of(random_key());
  ASSERT_EQ(engine_set_config(handle, "private_key=" + key_hex(priv) + "\npublic_key=" + key_hex(remote) +
                                          "\nendpoint=10.9.0.2:51820\nallowed_ip=10.200.0.0/16\n"),
            0u);

  // Traffic into the tunnel: every packet waits for a handshake that the
  // timers keep retrying toward the peer's endpoint.
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.200.0.5", &to.sin_addr);
    char payload[200] = {1};
    while (!stop.load()) {
      ::sendto(s, payload, sizeof payload, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(1ms);
    }
    ::close(s);
  });

  auto drive = [&](auto until, int max_steps) {
    for (int i = 0; i < max_steps && !until(); ++i) {
      clock->advance(5600ms);  // one handshake retry per timer pass
      std::this_thread::sleep_for(300ms);
      ASSERT_NE(get_or_die(handle).find("listen_port="), std::string::npos);
    }
  };
  // The retries leave while the route exists: no roam.
  drive([] { return false; }, 4);
  EXPECT_EQ(path->roams.load(), 0);

  // The underlay route disappears under traffic: the failed retries ask
  // for a roam, which must run without stopping the device.
  qorv::testkit::sh_ok("ip route del 10.9.0.0/24 dev qv-under0");
  drive([&] { return path->roams.load() >= 2; }, 60);
  EXPECT_GE(path->roams.load(), 2);
  ASSERT_EQ(engine_set_config(handle, "fwmark=7\n"), 0u);
  EXPECT_NE(get_or_die(handle).find("fwmark=7\n"), std::string::npos);

  stop = true;
  traffic.join();
  // The workers leave once they see the close; the test waits for them, so
  // the process never exits under a running worker.
  auto weak = handle.weak_lock();
  handle.close();
  h->reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

// The engine's data path without its timer pass. The pass runs every 250 ms
// of real time whatever the clock says, and acts on a link that has seen no
// traffic (it closes a stream road nobody has confirmed yet): in a test that
// moves the link step by step, it would act between two steps whenever the
// machine is slow.
struct NoTimerPass : EngineDataPath {
  void update_timers(const Device&) override {}
};

// A device with one session peer, on a clock the test moves; nothing but the
// test moves the link.
struct RoamedPeer : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<DeviceHandle> handle;
  Key32 server = public_of(random_key());
  const PeerId id{PeerIdentity::Session, server};

  void SetUp() override {
    auto h = DeviceHandle::create("qrm0", DeviceConfig{1, std::make_shared<NoTimerPass>(), clock});
    ASSERT_TRUE(h) << h.error().debug();
    handle = *h;
  }
  void TearDown() override { close_and_wait(handle); }

  template <typename F>
  void with_peer(F&& work) {
    auto guard = handle->lock()->read();
    auto peer = (*guard).peer_map_get(id);
    ASSERT_TRUE(peer);
    std::lock_guard lock(peer->mutex);
    work(*guard, *peer);
  }
  // A roam after a send failed (no host change), as the timer pass asks for it.
  std::uint32_t roam_other() {
    return handle->lock()->write([](Device& d) { return d.data_path->roam(d, std::nullopt, false); });
  }
};

TEST_F(RoamedPeer, AHostChangeForgetsThePeersOwnDialMemory) {
  ASSERT_EQ(engine_set_config(*handle, "private_key=" + key_hex(random_key()) +
                                           "\nlisten_port=0\nport_rotation_interval=300s\npublic_key=" +
                                           key_hex(server) + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"),
            0u);
  const std::uint32_t today = unix_day_today();
  DialMemory learnt;
  learnt.good = {{10001, today}};
  learnt.bad = {{10002, today + 7}};
  learnt.failures = {{10002, today}, {10003, today}};
  learnt.hold_day = today + 3;
  learnt.mtu = std::pair<std::uint16_t, std::uint32_t>{1360, today};
  ASSERT_NO_FATAL_FAILURE(with_peer([&](const Device&, Peer& p) {
    ASSERT_TRUE(p.rotation);
    p.rotation->own_memory = learnt;
    p.rotation->failed_ports = {10002, 10003};
  }));

  ASSERT_EQ(roam_other(), 0u);
  ASSERT_NO_FATAL_FAILURE(with_peer([&](const Device&, Peer& p) {
    EXPECT_EQ(p.rotation->own_memory, learnt) << "a failed send is no new network";
    EXPECT_EQ(p.rotation->failed_ports.size(), 2u);
  }));

  // Within the second: the roam itself is coalesced, the memory goes all the same.
  clock->advance(500ms);
  ASSERT_EQ(engine_set_config(*handle, "roam=\n"), 0u);
  ASSERT_NO_FATAL_FAILURE(with_peer([&](const Device&, Peer& p) {
    ASSERT_TRUE(p.rotation->own_memory);
    const DialMemory& m = *p.rotation->own_memory;
    EXPECT_TRUE(m.good.empty());
    EXPECT_TRUE(m.bad.empty());
    EXPECT_TRUE(m.failures.empty());
    EXPECT_EQ(m.hold_day, 0u);
    EXPECT_EQ(m.mtu, learnt.mtu) << "the path MTU is not a port";
    EXPECT_TRUE(p.rotation->failed_ports.empty());
  }));
}

// The link's udp road is held as policed and its stream road (tcp) carries
// it. The test's clock stands still, so only the roam moves the link. A roam
// closes the stream leg the old sockets fed and restarts the search; the hold
// survives, so the restarted search opens tcp again rather than the udp road.
TEST_F(RoamedPeer, ARoamRestartsTheLinksPathsAndKeepsItsPolicedHold) {
  ASSERT_EQ(engine_set_config(*handle, "private_key=" + key_hex(random_key()) + "\nlisten_port=0\npublic_key=" +
                                           key_hex(server) + "\nallowed_ip=0.0.0.0/0\n"),
            0u);
  std::mutex requests_mutex;
  std::vector<std::pair<RoadRequest::Kind, std::uint64_t>> requests;
  auto take_requests = [&] {
    std::lock_guard lock(requests_mutex);
    return std::exchange(requests, {});
  };
  using Req = std::vector<std::pair<RoadRequest::Kind, std::uint64_t>>;
  QlinkOptions options;
  options.seed = 5;
  options.policed_until = std::chrono::hours(1);
  auto [result, counts] = qlink_attach(
      *handle, id,
      {{RoadKind::Udp, SocketAddress::parse("192.0.2.1:51820")}, {RoadKind::Tcp, SocketAddress::parse("192.0.2.1:443")}},
      options, [&](const RoadRequest& r) {
        if (r.kind != RoadRequest::Kind::Open && r.kind != RoadRequest::Kind::Close) return;
        std::lock_guard lock(requests_mutex);
        requests.emplace_back(r.kind, r.road_id);
      });
  ASSERT_EQ(result, QlinkAttachResult::Attached);
  EXPECT_EQ(take_requests(), (Req{{RoadRequest::Kind::Open, 1}})) << "held udp: the tcp road opens first";
  qlink_report_roads(*handle, id, {{1, SocketAddress::parse("127.0.0.1:40001")}});
  auto states = [&] {
    std::string out;
    const auto snapshot = qlink_snapshot(*handle, id);
    for (const auto& p : snapshot->paths) out += std::string(p.state) + " ";
    return out;
  };
  const std::string before = states();
  ASSERT_NE(before, "idle idle ");

  ASSERT_EQ(engine_set_config(*handle, "roam=\n"), 0u);
  EXPECT_EQ(take_requests(), (Req{{RoadRequest::Kind::Close, 1}})) << "was " << before;
  EXPECT_EQ(states(), "idle idle ");

  // The next traffic starts the search again.
  ASSERT_NO_FATAL_FAILURE(with_peer([&](const Device& d, Peer& p) {
    ASSERT_TRUE(p.link);
    const LinkTime now = clock->monotonic().time_since_epoch() - p.link->epoch;
    EXPECT_TRUE(p.link->link.udp_policed(now));
    p.link->link.on_session_activity(now);
    qlink_drive_paths(d, p);
  }));
  EXPECT_EQ(take_requests(), (Req{{RoadRequest::Kind::Open, 1}}));
}

}  // namespace
}  // namespace qorv::quantum::device
