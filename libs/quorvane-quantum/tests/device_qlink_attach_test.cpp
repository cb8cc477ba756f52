// What attaching a multipath link does to a session peer's port rotation: a
// peer that gets its first endpoint from the attach gets its rotation record
// then (with the settled state a replaced peer of its key left behind); a
// peer that already had an endpoint keeps the record it had.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "datapath/traffic.hpp"
#include "qorv-core/fd.hpp"
#include "quorvane-quantum/device/qlink_device.hpp"

namespace qorv::quantum::device {
namespace {

using namespace qorv::quantum::device::testing;
using namespace std::chrono_literals;

constexpr std::uint32_t kRotationBits = 0x0C;  // rotation allowed (0x04) and a dial due (0x08)

struct QlinkAttachRotation : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<DeviceHandle> handle;
  Key32 own = random_key();
  Key32 server = public_of(random_key());
  const std::string peer_lines = "public_key=" + key_hex(server) + "\nallowed_ip=0.0.0.0/0\n";

  void SetUp() override {
    auto h = DeviceHandle::create("qat0", DeviceConfig{1, nullptr, clock});
    ASSERT_TRUE(h) << h.error().debug();
    handle = *h;
  }
  void TearDown() override { close_and_wait(handle); }

  std::uint32_t set(const std::string& text) { return engine_set_config(*handle, text); }

  // Runs `work` on the server peer, locked as the engine locks it.
  template <typename F>
  void with_peer(F&& work) {
    auto guard = handle->lock()->read();
    auto peer = (*guard).peer_map_get({PeerIdentity::Session, server});
    ASSERT_TRUE(peer);
    std::lock_guard lock(peer->mutex);
    work(*peer);
  }

  void attach(const char* udp) {
    QlinkOptions options;
    options.seed = 3;
    auto [result, counts] = qlink_attach(*handle, {PeerIdentity::Session, server},
                                         {{RoadKind::Udp, SocketAddress::parse(udp)}}, options, {});
    ASSERT_EQ(result, QlinkAttachResult::Attached);
  }
};

TEST_F(QlinkAttachRotation, FirstEndpointFromTheAttachMakesTheRecordAndRestoresTheSettledState) {
  ASSERT_EQ(set("private_key=" + key_hex(own) + "\nport_rotation_interval=300s\n" + peer_lines +
                "endpoint=192.0.2.1:51820\n"),
            0u);
  // The peer rotated once and settled, then the session replaced its peers
  // and brought it back without an endpoint: the settled state waits.
  ASSERT_NO_FATAL_FAILURE(with_peer([](Peer& p) {
    ASSERT_TRUE(p.rotation && p.rotation->core);
    p.rotation->core->state = RotationSettled{30h};
    p.rotation->core->rung = 1;
  }));
  ASSERT_EQ(set("replace_peers=true\n" + peer_lines), 0u);
  ASSERT_NO_FATAL_FAILURE(with_peer([](Peer& p) {
    EXPECT_FALSE(p.endpoint);
    ASSERT_TRUE(p.rotation);
    EXPECT_FALSE(p.rotation->core);
    EXPECT_NE(p.tunnel->extensions().standing_bits() & kRotationBits, kRotationBits);
  }));

  ASSERT_NO_FATAL_FAILURE(attach("192.0.2.1:51820"));
  ASSERT_NO_FATAL_FAILURE(with_peer([](Peer& p) {
    EXPECT_EQ(p.endpoint, SocketAddress::parse("192.0.2.1:51820"));
    ASSERT_TRUE(p.rotation && p.rotation->core);
    const PortRotation& r = *p.rotation->core;
    EXPECT_EQ(r.home_port, 51820);
    EXPECT_TRUE(r.rescue);
    EXPECT_EQ(r.next_override, std::optional<Instant>(30h));
    EXPECT_EQ(r.rung, 1);
    EXPECT_EQ(p.tunnel->extensions().standing_bits() & kRotationBits, kRotationBits);
  }));
}

TEST_F(QlinkAttachRotation, NoRecordWithoutAFirstEndpointOrWithoutRotation) {
  struct Case {
    const char* name;
    const char* device_lines;
    const char* endpoint;  // the peer's before the attach ("" for none)
    std::optional<std::uint16_t> home;  // the record's home port afterwards
  };
  for (const Case& c : {
           // The record the peer had stays as it was, home port and all.
           Case{"endpoint before", "port_rotation_interval=300s\n", "endpoint=192.0.2.1:51820\n", 51820},
           // Without an interval or required obfuscation the device keeps no
           // rotation records.
           Case{"no rotation interval", "port_rotation_interval=off\n", "", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(set("private_key=" + key_hex(own) + "\nreplace_peers=true\n" + c.device_lines + peer_lines +
                  c.endpoint),
              0u);
    ASSERT_NO_FATAL_FAILURE(with_peer([](Peer& p) {
      if (!p.rotation || !p.rotation->core) return;
      p.rotation->core->rescue = false;
      p.rotation->core->rung = 2;
    }));
    ASSERT_NO_FATAL_FAILURE(attach("192.0.2.1:51821"));
    ASSERT_NO_FATAL_FAILURE(with_peer([&](Peer& p) {
      EXPECT_EQ(p.endpoint, SocketAddress::parse("192.0.2.1:51821"));
      ASSERT_TRUE(p.rotation);
      ASSERT_EQ(p.rotation->core.has_value(), c.home.has_value());
      if (!c.home) return;
      EXPECT_EQ(p.rotation->core->home_port, *c.home);
      EXPECT_FALSE(p.rotation->core->rescue);
      EXPECT_EQ(p.rotation->core->rung, 2);
    }));
  }
}


// A UDP socket on loopback that stands for one road's server and only
// listens.
struct SilentServer {
  qorv::core::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // The size of the next datagram; 0 when none came within a generous wait.
  std::size_t next() const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return 0;
    std::array<std::uint8_t, 4096> buf;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
};

using QlinkResend = QlinkAttachRotation;

// The link's initiation on a path of its choice is no timer retry: before
// the peer ever answered, retries alternate between the plain and the
// extended form, but each path the link opens gets the extended one. A plain
// one answered after the first would leave the session without the peer's
// extensions, and the link without the challenges that find a dead road.
TEST_F(QlinkResend, EveryPathsInitiationCarriesTheExtensionsBeforeThePeerAnswers) {
  SilentServer first, second;
  ASSERT_EQ(set("private_key=" + key_hex(own) + "\nobfuscation=auto\n" + peer_lines), 0u);
  QlinkOptions options;
  options.seed = 5;
  const PeerId id{PeerIdentity::Session, server};
  auto [result, counts] = qlink_attach(*handle, id,
                                       {{RoadKind::Udp, SocketAddress::parse(first.address())},
                                        {RoadKind::Udp, SocketAddress::parse(second.address())}},
                                       options, {});
  ASSERT_EQ(result, QlinkAttachResult::Attached);
  const std::size_t on_first = first.next();
  EXPECT_GT(on_first, std::size_t{148});  // the plain initiation's size

  // Nothing answered on the first path: the search opens the second.
  clock->advance(1s);
  (void)qlink_timer_tick(*handle, id);
  EXPECT_EQ(second.next(), on_first);
  qlink_detach(*handle, id);
}

}  // namespace
}  // namespace qorv::quantum::device
