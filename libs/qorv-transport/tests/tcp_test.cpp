// TCP sockets: the caller's firewall mark is on the socket before the SYN
// leaves (an nft counter on the mark sees it), and connects that fail say how.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/tcp.hpp"
#include "support/tls_server.hpp"

namespace qorv::transport {
namespace {

using namespace std::chrono_literals;

TEST(Tcp, SynCarriesTheCallersMark) {
  ASSERT_TRUE(testkit::namespaces_ready());
  testkit::sh_ok(
      "nft add table inet marks && nft add chain inet marks out '{ type filter hook output priority 0; }' && "
      "nft add rule inet marks out 'tcp flags syn meta mark 0x66000f76 counter'");
  test::TlsTestServer server({}, [](ByteStream&, const test::AcceptedTls&) {}, "127.0.0.1", true);
  auto addr = *core::SocketAddress::from_ip("127.0.0.1", server.port());
  auto unmarked = connect_tcp(addr, {}, deadline_after(5s));
  ASSERT_TRUE(unmarked);
  auto marked = connect_tcp(addr, TcpOptions{0x66000F76, true}, deadline_after(5s));
  ASSERT_TRUE(marked) << marked.error().message();
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(getsockopt((*marked)->fd(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x66000F76u);
  EXPECT_NE(testkit::sh_ok("nft list chain inet marks out").find("packets 1 "), std::string::npos);
}

TEST(Tcp, RefusedAndTimedOutConnects) {
  // Nothing listens on port 1 of loopback.
  auto refused = connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", 1), {}, deadline_after(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys, std::errc::connection_refused);
  auto past = connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", 1), {}, Clock::now() - 1ms);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, TransportErrorKind::timed_out);
}

}  // namespace
}  // namespace qorv::transport
