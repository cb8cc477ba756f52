// Carrier shims against WebSocket servers on loopback: datagrams from a UDP
// socket standing in for the engine cross a leg and come back, a leg that
// the server drops is replaced, closing waits for the shim's threads, and
// the dial and the start refuse what they must.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "qorv-qlink/carrier.hpp"
#include "qorv-qlink/tls_config.hpp"
#include "support/tls_server.hpp"
#include "support/websocket_server.hpp"
#include "udp_peer.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;
using core::SocketAddress;
using transport::test::ServerIdentity;
using transport::test::TestPki;
using transport::test::WebSocketPeer;
using transport::test::WebSocketTestServer;

SocketAddress loopback_at(std::uint16_t port) { return *SocketAddress::from_ip("127.0.0.1", port); }

// Threads of this process whose (kernel) name begins with "qorv-carrier-".
std::size_t carrier_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("qorv-carrier-")) ++n;
  }
  return n;
}

using Device = test::UdpPeer;

ShimConfig config_for(const std::string& url, std::uint16_t port, const Device& device) {
  ShimConfig c;
  c.url = *CarrierUrl::parse(url);
  c.candidates = {loopback_at(port)};
  c.resolver = [port] { return std::optional(std::vector{loopback_at(port)}); };
  c.device = device.address;
  c.connector = RoadConnector{bypass_stream_dialer(), std::make_shared<std::atomic<bool>>(false)};
  return c;
}

// Echoes every message; with `budget`, the connection is closed after
// that many messages (only on the first connection).
WebSocketTestServer::Session echo(std::shared_ptr<std::atomic<int>> connections, int budget = -1) {
  return [connections, budget](WebSocketPeer& peer, const transport::test::UpgradeRequest&) {
    const int n = ++*connections;
    for (int i = 0; budget < 0 || n > 1 || i < budget; ++i) {
      auto m = peer.read(10s);
      if (!m || !peer.send_binary(*m)) return;
    }
    peer.close();
  };
}

TEST(CarrierShim, CarriesDatagramsOverPlainAndTlsLegs) {
  TestPki pki;
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    auto connections = std::make_shared<std::atomic<int>>(0);
    WebSocketTestServer server(ServerIdentity{pki.issue({"carrier.test.example"}), {}}, echo(connections), !secure);
    Device device;
    auto config = config_for(std::string(secure ? "wss" : "ws") + "://carrier.test.example:" +
                                 std::to_string(server.port()) + "/leg",
                             server.port(), device);
    config.extra_header = {"x-carrier-key", "k1"};
    if (secure) config.tls = *carrier_tls_config(RootStore{pki.ca_pem()}, true);
    std::atomic<int> connected{0};
    config.on_connected = [&connected] { ++connected; };
    auto shim = carrier_shim_start(std::move(config));
    ASSERT_TRUE(shim) << shim.error().message;
    EXPECT_EQ(shim->device_address(), device.address);
    EXPECT_TRUE(device.round_trip(shim->listen_address(), "first datagram"));
    EXPECT_TRUE(device.round_trip(shim->listen_address(), std::string(2048, 'x')));
    EXPECT_EQ(shim->status(), ShimStatus::connected);
    EXPECT_EQ(shim->active_leg(), loopback_at(server.port()));
    EXPECT_EQ(connected.load(), 1);
    // A dial still unanswered after a second is joined by another, so a
    // slow machine may see two upgrade requests: each one is the leg's.
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (auto& request : requests) {
      EXPECT_EQ(request.target, "/leg");
      EXPECT_EQ(request.headers["x-carrier-key"], "k1");
    }
    // Closing waits for the shim's controller and its leg's pump.
    EXPECT_GE(carrier_threads(), 2u);
    shim->close();
    EXPECT_EQ(carrier_threads(), 0u);
  }
}

TEST(CarrierShim, ReplacesALegTheServerDrops) {
  auto connections = std::make_shared<std::atomic<int>>(0);
  WebSocketTestServer server(ServerIdentity{TestPki::self_signed("unused"), {}}, echo(connections, 1), true);
  Device device;
  auto shim = carrier_shim_start(config_for("ws://127.0.0.1:" + std::to_string(server.port()) + "/", server.port(), device));
  ASSERT_TRUE(shim);
  EXPECT_TRUE(device.round_trip(shim->listen_address(), "on the first leg"));
  EXPECT_TRUE(device.round_trip(shim->listen_address(), "on the second leg"));
  EXPECT_GE(connections->load(), 2);
  // The controller marks the new leg connected on its next step, which may
  // come just after the leg carried its first datagram.
  for (int i = 0; i < 200 && shim->status() != ShimStatus::connected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shim->status(), ShimStatus::connected);
}

// A controller pass that throws (here the connected callback) is logged and
// the next pass runs: the shim reports itself connected and goes on
// carrying.
TEST(CarrierShim, ItsControllerGoesOnAfterAPassThatThrows) {
  auto connections = std::make_shared<std::atomic<int>>(0);
  WebSocketTestServer server(ServerIdentity{TestPki::self_signed("unused"), {}}, echo(connections), true);
  Device device;
  auto config = config_for("ws://127.0.0.1:" + std::to_string(server.port()) + "/", server.port(), device);
  std::atomic<int> connected{0};
  config.on_connected = [&connected] {
    if (++connected == 1) throw std::runtime_error("the road driver's queue failed");
  };
  auto shim = carrier_shim_start(std::move(config));
  ASSERT_TRUE(shim);
  EXPECT_TRUE(device.round_trip(shim->listen_address(), "the first datagram"));
  EXPECT_EQ(connected.load(), 1);
  EXPECT_TRUE(device.round_trip(shim->listen_address(), "one after the throw"));
  for (int i = 0; i < 200 && shim->status() != ShimStatus::connected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shim->status(), ShimStatus::connected);
  shim->close();
}

// The first connection echoes `budget` messages, then hangs: it reads
// nothing more and so answers no ping, until `release` is set.
WebSocketTestServer::Session echo_then_hang(std::shared_ptr<std::atomic<int>> connections, int budget,
                                            std::shared_ptr<std::atomic<bool>> release) {
  return [connections, budget, release](WebSocketPeer& peer, const transport::test::UpgradeRequest&) {
    const int n = ++*connections;
    for (int i = 0; n > 1 || i < budget; ++i) {
      auto m = peer.read(10s);
      if (!m || !peer.send_binary(*m)) return;
    }
    while (!*release) std::this_thread::sleep_for(20ms);
  };
}

TEST(CarrierShim, ALegThatFallsSilentHandsOverToItsStandby) {
  auto connections = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  WebSocketTestServer server(ServerIdentity{TestPki::self_signed("unused"), {}}, echo_then_hang(connections, 1, release),
                             true);
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } hung_session_ends{release};
  Device device;
  auto config = config_for("ws://127.0.0.1:" + std::to_string(server.port()) + "/", server.port(), device);
  std::atomic<int> connected{0}, switched{0};
  config.on_connected = [&connected] { ++connected; };
  config.on_switch = [&switched] { ++switched; };
  auto shim = carrier_shim_start(std::move(config));
  ASSERT_TRUE(shim);
  // Longer than 32 bytes, so that an unanswered one counts against the leg.
  EXPECT_TRUE(device.round_trip(shim->listen_address(), std::string(100, 'a')));
  EXPECT_TRUE(device.round_trip(shim->listen_address(), std::string(100, 'b')));
  // The standby was the one new dial, and the shim switched to it rather
  // than losing its leg and dialing afresh. (The callbacks run after the
  // replay onto the new leg, which may answer first.)
  for (int i = 0; i < 200 && switched.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(connections->load(), 2);
  EXPECT_EQ(switched.load(), 1);
  EXPECT_EQ(connected.load(), 2);
  EXPECT_EQ(shim->status(), ShimStatus::connected);
}

TEST(CarrierShim, StartRefusesAddressesOffLoopback) {
  Device device;
  struct Case {
    SocketAddress listen;
    SocketAddress engine;
    const char* message;
  } cases[] = {
      {*SocketAddress::from_ip("0.0.0.0", 0), device.address, "carrier shim listen address must be loopback"},
      {loopback_at(0), *SocketAddress::from_ip("10.0.0.1", 9000), "carrier shim: quantum's address must be loopback"},
  };
  for (const auto& c : cases) {
    auto config = config_for("ws://127.0.0.1:1/", 1, device);
    config.listen = c.listen;
    config.device = c.engine;
    auto shim = carrier_shim_start(std::move(config));
    ASSERT_FALSE(shim);
    EXPECT_EQ(shim.error().message, c.message);
    EXPECT_EQ(shim.error().kind, ShimErrorKind::invalid_input);
  }
}

TEST(CarrierDial, RefusesBeforeOrDuringTheUpgrade) {
  // A server whose upgrade answer never ends its head.
  transport::test::TlsTestServer endless(
      ServerIdentity{TestPki::self_signed("unused"), {}},
      [](transport::ByteStream& conn, const transport::test::AcceptedTls&) {
        transport::test::read_http_head(conn);
        transport::test::write_text(conn, "HTTP/1.1 101 Switching Protocols\r\n");
        for (int i = 0; i < 200; ++i) transport::test::write_text(conn, "x-filler: " + std::string(100, 'f') + "\r\n");
      },
      "127.0.0.1", true);
  Device device;
  auto tls = *carrier_tls_config(RootStore{}, true);
  struct Case {
    const char* name;
    std::function<void(ShimConfig&)> change;
    ShimErrorKind kind;
    std::string message;
  } cases[] = {
      {"wss without TLS", [](ShimConfig& c) { c.url = *CarrierUrl::parse("wss://127.0.0.1/"); },
       ShimErrorKind::invalid_input, "carrier shim: tls config does not match the url scheme"},
      {"ws with TLS", [&](ShimConfig& c) { c.tls = tls; }, ShimErrorKind::invalid_input,
       "carrier shim: tls config does not match the url scheme"},
      {"no candidates", [](ShimConfig& c) { c.url = *CarrierUrl::parse("ws://never.test.example/"); c.candidates.clear(); },
       ShimErrorKind::not_found, "carrier shim: no dial candidates"},
      {"header name", [](ShimConfig& c) { c.extra_header = {"bad name", "v"}; }, ShimErrorKind::invalid_input,
       "bad extra header name"},
      {"header value", [](ShimConfig& c) { c.extra_header = {"x-ok", "line\r\nbreak"}; },
       ShimErrorKind::invalid_input, "bad extra header value"},
      {"endless head", [](ShimConfig&) {}, ShimErrorKind::invalid_data, "upgrade head too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_for("ws://127.0.0.1:" + std::to_string(endless.port()) + "/", endless.port(), device);
    c.change(config);
    auto result = carrier_dial(config, std::nullopt, 1);
    ASSERT_FALSE(result.leg);
    EXPECT_EQ(result.leg.error().kind, c.kind);
    EXPECT_EQ(result.leg.error().message, c.message);
  }
}

TEST(CarrierDial, CandidatesJoinTheAddressesAUrlHadBefore) {
  const std::string url = "wss://cache.test.example/";
  auto a = [](int i) { return loopback_at(static_cast<std::uint16_t>(1000 + i)); };
  EXPECT_EQ(dial_candidates(url, {a(1), a(2)}, std::nullopt), (std::vector{a(1), a(2)}));
  // Nothing resolved: the cached addresses still dial.
  EXPECT_EQ(dial_candidates(url, {}, std::nullopt), (std::vector{a(1), a(2)}));
  // Fresh first, then the cache; a remembered address among them goes last,
  // one that is not among them is ignored.
  EXPECT_EQ(dial_candidates(url, {a(3)}, a(3)), (std::vector{a(1), a(2), a(3)}));
  EXPECT_EQ(dial_candidates(url, {a(3)}, a(9)), (std::vector{a(3), a(1), a(2)}));
  // A fifth address pushes out the oldest of four.
  dial_candidates(url, {a(4)}, std::nullopt);
  dial_candidates(url, {a(5)}, std::nullopt);
  EXPECT_EQ(dial_candidates(url, {}, std::nullopt), (std::vector{a(5), a(4), a(3), a(1)}));
  // A seventeenth URL pushes out the least recent one.
  for (int i = 0; i < 16; ++i) dial_candidates("wss://other" + std::to_string(i) + ".test.example/", {a(i)}, std::nullopt);
  EXPECT_TRUE(dial_candidates(url, {}, std::nullopt).empty());
}

}  // namespace
}  // namespace qorv::qlink
