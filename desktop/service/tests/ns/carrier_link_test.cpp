// The session's carrier link on a real engine while the local network goes
// down and comes back: the runner pass holds the session peer's multipath
// link still while the network is down and lets it start over once it is
// back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "../support/session_host.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"
#include "qorv-qlink/driver.hpp"
#include "qorv-testkit/testkit.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"
#include "session/carrier_memory.hpp"
#include "session/timing.hpp"

namespace {

namespace qd = qorv::quantum::device;
using qorv::service::session::network_key_of;
using qorv::service::session::NetworkNews;
using qorv::service::session::runner_pass;

std::array<std::uint8_t, 32> random_bytes() {
  std::array<std::uint8_t, 32> out{};
  qorv::core::Random::system().fill(out);
  return out;
}

struct CarrierLink : ::testing::Test {
  qorv::service::testing::SessionHost f{1'700'000'000};
  std::array<std::uint8_t, 32> server{};

  void SetUp() override {
    ASSERT_TRUE(qorv::testkit::namespaces_ready());
    auto handle = qd::DeviceHandle::create("qcl0", qd::DeviceConfig{1, nullptr, nullptr});
    ASSERT_TRUE(handle) << handle.error().debug();
    f.net->engine = *handle;
    server = qorv::quantum::crypto::x25519_public(qorv::quantum::crypto::Secret32(random_bytes()));
    ASSERT_EQ(qd::engine_set_config(*f.net->engine, "private_key=" + qorv::core::hex_encode(random_bytes()) +
                                                        "\npublic_key=" + qorv::core::hex_encode(server) +
                                                        "\nallowed_ip=0.0.0.0/0\n"),
              0u);
    auto [result, counts] = qd::qlink_attach(*f.net->engine, peer(),
                                             {{qd::RoadKind::Udp, qd::SocketAddress::parse("192.0.2.1:51820")},
                                              {qd::RoadKind::Transit, qd::SocketAddress::parse("192.0.2.2:443")}},
                                             qd::QlinkOptions{}, {});
    ASSERT_EQ(result, qd::QlinkAttachResult::Attached);

    qorv::service::session::LiveSession live;
    qorv::client::Hop exit;
    exit.role = "exit";
    exit.pubkey = qorv::core::base64_encode(server);
    live.answer.hops = {exit};
    f.session.live = std::move(live);
    f.host.carrier = qorv::qlink::RoadDriver::make();
    auto [tx, rx] = qorv::core::channel<NetworkNews>();
    f.host.watch.tx = std::move(tx);
    f.host.watch.rx = std::move(rx);
  }
  void TearDown() override {
    // The workers let go of the device before the process goes on.
    if (!f.net->engine) return;
    auto weak = f.net->engine->weak_lock();
    f.net->engine->close();
    f.net->engine.reset();
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  qd::PeerId peer() const { return {qd::PeerIdentity::Session, server}; }
  bool held() const {
    auto snapshot = qd::qlink_snapshot(*f.net->engine, peer());
    return snapshot && snapshot->down;
  }
  // The link's roads and their states, in road order.
  std::string road_states() const {
    auto snapshot = qd::qlink_snapshot(*f.net->engine, peer());
    std::string out;
    for (const auto& p : snapshot ? snapshot->paths : std::vector<qd::QlinkSnapshot::Path>{})
      out += std::string(out.empty() ? "" : " ") + std::string(qd::road_kind_name(p.kind)) + ":" + std::string(p.state);
    return out;
  }
  void underlay(bool up) {
    qorv::hostnet::UnderlayRoute route;
    route.dev = "eth0";
    route.fresh = up;
    f.host.watch.tx.send({route});
    runner_pass(f.session, f.host);
  }
};

TEST_F(CarrierLink, TheLinkHoldsWhileTheNetworkIsDownAndStartsOverWhenItIsBack) {
  ASSERT_FALSE(held());
  underlay(false);
  EXPECT_TRUE(held());
  EXPECT_EQ(f.host.underlay_up, 0);
  underlay(false);
  EXPECT_TRUE(held()) << "news of a network still down keeps the hold";
  underlay(true);
  EXPECT_FALSE(held());
}

// A new network under running carrier roads: the roads' UDP marks go to
// its key, and as its memory holds a policed hold where the old network's
// held none, the session peer's link starts over (its search, which had
// opened the UDP road, with it).
TEST_F(CarrierLink, ANewNetworkTakesTheMarksAndItsMemoryStartsTheLinkOver) {
  const qorv::hostnet::UnderlayRoute wifi{"wlan0", 0x0a000001u, 3, true};
  const std::string key = network_key_of(wifi);
  qorv::testkit::write_file(f.dir / "carrier.memory", key + "\te2;u:" + std::to_string(1'700'003'600) + "\n");
  ASSERT_NE(road_states(), "udp:idle transit:idle") << "the search has opened a road";
  f.host.underlay = wifi;
  underlay(true);
  EXPECT_EQ(f.host.carrier_network->key, key);
  EXPECT_EQ(road_states(), "udp:idle transit:idle");
}

// Without carrier roads the session peer keeps its link as it is.
TEST_F(CarrierLink, WithoutCarrierRoadsNothingIsHeld) {
  f.host.carrier.reset();
  underlay(false);
  EXPECT_FALSE(held());
}

}  // namespace
