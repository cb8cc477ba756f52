// The timer pass on a running engine: when its sends find the network gone,
// the roam it asks for runs outside the workers' read lock, and the device
// keeps answering configuration requests.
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
#include "quorvane-quantum/device/data_path.hpp"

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

}  // namespace
}  // namespace qorv::quantum::device
