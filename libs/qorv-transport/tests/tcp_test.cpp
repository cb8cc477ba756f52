// TCP sockets: the caller's firewall mark is on the socket before the SYN
// leaves (an nft counter on the mark sees it), and addresses parse and print.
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
  auto addr = *SocketAddress::from_ip("127.0.0.1", server.port());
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
  auto refused = connect_tcp(*SocketAddress::from_ip("127.0.0.1", 1), {}, deadline_after(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys, std::errc::connection_refused);
  auto past = connect_tcp(*SocketAddress::from_ip("127.0.0.1", 1), {}, Clock::now() - 1ms);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, TransportErrorKind::timed_out);
}

TEST(SocketAddress, ParsesAndPrintsBothFamilies) {
  EXPECT_EQ(SocketAddress::parse("192.0.2.1:443")->to_string(), "192.0.2.1:443");
  EXPECT_EQ(SocketAddress::parse("[2001:db8::1]:8443")->to_string(), "[2001:db8::1]:8443");
  for (auto bad : {"192.0.2.1", "2001:db8::1:443", "[2001:db8::1]", "host:443", "1.2.3.4:99999", "1.2.3.4:"})
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
}

TEST(SocketAddress, TheCoreFormCarriesTheSameAddressBothWays) {
  for (auto text : {"192.0.2.1:443", "[2001:db8::1]:8443", "[fe80::1%3]:9"}) {
    auto core_form = core::SocketAddress::parse(text);
    ASSERT_TRUE(core_form) << text;
    const SocketAddress socket = SocketAddress::of(*core_form);
    EXPECT_EQ(socket.family(), core_form->ip.v6 ? AF_INET6 : AF_INET) << text;
    EXPECT_EQ(socket.port(), core_form->port) << text;
    EXPECT_EQ(socket.address(), core_form) << text;
  }
  EXPECT_EQ(SocketAddress::of(*core::SocketAddress::parse("192.0.2.1:443")), *SocketAddress::parse("192.0.2.1:443"));
  EXPECT_FALSE(SocketAddress().address());
}

}  // namespace
}  // namespace qorv::transport
