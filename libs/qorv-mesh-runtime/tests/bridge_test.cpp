// The meet bridge task on loopback sockets: what the engine's port sends to
// the bridge reaches the inbox, an oversized datagram does not, and the
// engine's port refusing before it is bound does not end the task.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "runtime/bridge_task.hpp"

namespace qorv::mesh {
namespace {

namespace asio = boost::asio;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

core::UniqueFd udp_bound(std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto a = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return core::UniqueFd(-1);
  return fd;
}

TEST(MeetBridge, CarriesEngineDatagramsIntoTheInbox) {
  // A port with nothing behind it yet: the engine's, before it binds.
  std::uint16_t engine_port = 0;
  {
    auto probe = udp_bound(0);
    engine_port = local_port(probe.get());
  }
  auto bridge = udp_bound(0);
  const std::uint16_t bridge_port = local_port(bridge.get());
  auto to_engine = loopback(engine_port);
  ASSERT_EQ(::connect(bridge.get(), reinterpret_cast<sockaddr*>(&to_engine), sizeof to_engine), 0);
  ASSERT_EQ(::send(bridge.get(), "x", 1, 0), 1);  // answered by ICMP: connection refused

  asio::io_context io{1};
  auto inbox = std::make_shared<BridgeInbox>();
  auto wake = std::make_shared<core::WakeSignal>();
  int wakes = 0;
  wake->set_waker([&] { ++wakes; });
  asio::co_spawn(io, meet_bridge_task(std::move(bridge), bridge_port, inbox, wake), asio::detached);
  io.run_for(std::chrono::milliseconds(50));  // the refusal is read and ignored

  auto engine = udp_bound(engine_port);
  ASSERT_TRUE(engine);
  auto to_bridge = loopback(bridge_port);
  for (std::size_t size : {std::size_t{2049}, std::size_t{2048}, std::size_t{3}}) {
    const core::Bytes d(size, static_cast<std::uint8_t>(size));
    ASSERT_EQ(::sendto(engine.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_bridge), sizeof to_bridge),
              static_cast<ssize_t>(size));
  }
  std::deque<std::pair<std::uint16_t, core::Bytes>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        while (got.size() < 2) {
          for (auto& e : inbox->take_all()) got.push_back(std::move(e));
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        io.stop();
      },
      asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, bridge_port);
  EXPECT_EQ(got[0].second.size(), 2048u);
  EXPECT_EQ(got[1].second.size(), 3u);
  EXPECT_EQ(wakes, 1) << "no drive step cleared the flag in between";
}

// The runtime's side: its descriptor reaches the engine's port from the
// bridge's own port (the peer's relay endpoint), and closing the bridge
// ends the task reading the other descriptor.
TEST(MeetBridge, SendsFromTheRelayEndpointAndEndsWhenClosed) {
  auto engine = udp_bound(0);
  auto bridge = open_bridge_socket(local_port(engine.get()));
  ASSERT_TRUE(bridge);
  const std::array<std::uint8_t, 3> packet{4, 0, 0};
  ASSERT_TRUE(bridge_send_to_engine(bridge->fd.get(), packet));
  std::array<std::uint8_t, 16> buf{};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::recvfrom(engine.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len), 3);
  EXPECT_EQ(ntohs(from.sin_port), bridge->local_port);

  asio::io_context io{1};
  auto control = std::make_shared<BridgeControl>();
  asio::co_spawn(io,
                 meet_bridge_task(std::move(bridge->task_fd), bridge->local_port, std::make_shared<BridgeInbox>(),
                                  std::make_shared<core::WakeSignal>(), control),
                 asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_NE(control->socket, nullptr) << "the task waits on its socket";
  asio::post(io, [control] { control->close(); });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped()) << "the task did not end";
  EXPECT_EQ(control->socket, nullptr);
}

TEST(MeetBridge, InboxKeepsTheNewest1024) {
  BridgeInbox inbox;
  for (int i = 0; i < 1030; ++i) inbox.push(static_cast<std::uint16_t>(i), {});
  auto all = inbox.take_all();
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(all.front().first, 6);
}

}  // namespace
}  // namespace qorv::mesh
