// A session peer's flow sockets: each is connected to one server port on a
// local port of its own, and the port history keeps a local port that served
// another server port from coming back for 180 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "device/test_util.hpp"
#include "quorvane-quantum/device/port_flows.hpp"

namespace qorv::quantum::device {
namespace {

using namespace qorv::quantum::device::testing;
using namespace std::chrono_literals;

// Each test gets a device whose clock is a manual clock it can move forward, and one session peer
// whose endpoint is a loopback UDP socket. The flows under test connect to that socket.
struct Flows : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Device> d = bare_device();
  Key32 remote = public_of(random_key());
  std::shared_ptr<Peer> peer;
  UniqueFd server{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  SocketAddress server_at;

  void SetUp() override {
    // The device must use the manual clock before the set request creates the peer. The aging test
    // advances this clock by 180 s.
    d->clock = clock;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is zeroed, so port 0 is requested and the kernel picks a free port. getsockname
    // then reads that port back to build the endpoint string.
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len);
    server_at = *SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    // The request sets the device key and adds one peer with the server as its endpoint. A return
    // of 0 means it was applied.
    ASSERT_EQ(apply_set_request(*d, "private_key=" + key_hex(random_key()) + "\npublic_key=" + key_hex(remote) +
                                        "\nendpoint=" + server_at.to_string() + "\n"),
              0u);
    peer = d->peer_map_get({PeerIdentity::Session, remote});
    ASSERT_TRUE(peer);
  }
};

TEST_F(Flows, OpenConnectsOnAPortOfItsOwnAndDropClosesTheHistory) {
  // The peer's mutex is held for the whole test, so every flow call here runs with it held.
  std::lock_guard lock(peer->mutex);
  auto flow = open_flow(*d, *peer, server_at);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->number, 1u);
  EXPECT_EQ(flow->remote_port, server_at.port);
  ASSERT_NE(flow->local_port, 0);
  const char byte = 'x';
  // The server sees the byte arrive from flow->local_port. This shows the socket is connected and
  // sends from the local port the flow reports.
  ASSERT_EQ(::send(flow->socket->fd.get(), &byte, 1, 0), 1);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  pollfd p{server.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  char got = 0;
  ASSERT_EQ(::recvfrom(server.get(), &got, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
  EXPECT_EQ(ntohs(from.sin_port), flow->local_port);

  // The flow becomes the set's current flow. drop_all_flows must then empty it, mark history slot
  // 0 as Closed and clear send_flow.
  FlowSet& f = flow_set_of(*peer);
  f.current = std::move(*flow);
  drop_all_flows(*peer);
  EXPECT_FALSE(f.current);
  EXPECT_EQ(f.history[0].state, PortHistoryEntry::State::Closed);
  EXPECT_FALSE(peer->send_flow.load());
}

TEST_F(Flows, FullHistoryRefusesUntilEntriesAge) {
  std::lock_guard lock(peer->mutex);
  FlowSet& f = flow_set_of(*peer);
  const Instant now = peer->tunnel->now();
  // Every history slot is filled with a just-closed entry: local ports 40000, 40001, … recorded
  // against server port 12000, so no slot is free.
  for (std::uint16_t i = 0; i < f.history.size(); ++i)
    f.history[i] = {PortHistoryEntry::State::Closed, now, static_cast<std::uint16_t>(40000 + i), 12000};
  auto refused = open_flow(*d, *peer, server_at);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FlowError::NoFreeFlow);
  // Once 180 s have passed, the entries are old enough, and the same open call succeeds.
  clock->advance(180s);
  EXPECT_TRUE(open_flow(*d, *peer, server_at));
}

}  // namespace
}  // namespace qorv::quantum::device
