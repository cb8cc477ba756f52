// The engine's sockets, its TLS configuration (against in-process servers
// on loopback) and the plans of dials.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "qorv-core/encoding.hpp"
#include "qorv-access-host/dial.hpp"
#include "qorv-access-host/net.hpp"
#include "qorv-access-host/tls_config.hpp"
#include "silent_listener.hpp"
#include "support/tls_server.hpp"

namespace qorv::accesshost {
namespace {

using namespace std::chrono_literals;

// While the bypass is active only a family with an underlay is dialled;
// a loopback address never leaves the host and needs none. (This case
// runs in a namespace of its own with no route out: a dial that went
// ahead would end "unreachable", not "not available".)
TEST(HostSockets, TheBypassNeedsAnUnderlayForTheFamilyButNotForLoopback) {
  // The listener never accepts, but the kernel still completes connections into its backlog of 4,
  // so every dial below to listener.address can succeed.
  SilentListener listener;
  hostnet::BindState state;
  state.tunnel_up = true;
  state.original_if_v6 = 5;
  // Only an IPv6 underlay index is set, so with the tunnel up this IPv4 destination has none and
  // the dial must fail with address_not_available before it tries any route.
  auto refused = connect_bypass_tcp(state, 0x100, 0x200, *core::SocketAddress::from_ip("192.0.2.1", 443), 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys, std::errc::address_not_available);
  // The same state reaches the IPv4 loopback listener, because loopback needs no underlay.
  auto local = connect_bypass_tcp(state, 0x100, 0x200, listener.address, 1s);
  ASSERT_TRUE(local) << local.error().message();

  // Once IPv4 has an underlay index, the bypass dial to the listener works as well.
  state.original_if_v4 = 3;
  auto bypass = connect_bypass_tcp(state, 0x100, 0x200, listener.address, 1s);
  ASSERT_TRUE(bypass) << bypass.error().message();
  state.tunnel_up = false;
  auto ordinary = connect_bypass_tcp(state, 0x100, 0x200, listener.address, 1s);
  ASSERT_TRUE(ordinary);
  // Reads back the socket's SO_MARK. If getsockopt fails, the mark stays 0 and the checks below
  // fail.
  auto mark_of = [](int fd) {
    std::uint32_t mark = 0;
    socklen_t len = sizeof mark;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
    return mark;
  };
  // While the tunnel is up, both the loopback dial and the bypass dial carry the first mark passed
  // (0x100). With the tunnel down, the socket carries the second mark (0x200).
  EXPECT_EQ(mark_of((*local)->fd()), 0x100u);
  EXPECT_EQ(mark_of((*bypass)->fd()), 0x100u);
  EXPECT_EQ(mark_of((*ordinary)->fd()), 0x200u);
}

TEST(HostSockets, ReadsAndWritesNeverWaitForEver) {
  SilentListener listener;
  hostnet::BindState state;
  // A default BindState with both marks zero gives a plain dial.
  auto tcp = connect_bypass_tcp(state, 0, 0, listener.address, 1s);
  ASSERT_TRUE(tcp);
  // Shrink the buffers so that a peer that never reads stops the writer.
  int small = 4096;
  ::setsockopt((*tcp)->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Each read and write on this stream gives up after 300 ms instead of blocking.
  TimedStream stream(std::move(*tcp), 300ms);
  std::uint8_t byte = 0;
  // The listener never sends, so this read can only end by timing out.
  auto read = stream.read({&byte, 1}, 0ns);  // 1 ms, not for ever
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, transport::TransportErrorKind::timed_out);

  // 64 << 20 is 64 MiB, far more than the 4096-byte send buffer plus the unaccepted peer's receive
  // queue can hold. The write stalls and has to time out rather than complete.
  std::vector<std::uint8_t> lots(64 << 20, 'x');
  auto write = stream.write(lots);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, transport::TransportErrorKind::timed_out);
}

TEST(HostSockets, AddressesLoseTheirPorts) {
  EXPECT_TRUE(socket_addrs_to_ips({}).empty());
  // The ports are dropped, and the IPv6 text loses its brackets: "[::1]:80" becomes "::1".
  std::vector<core::SocketAddress> in{*core::SocketAddress::parse("1.2.3.4:443"),
                                           *core::SocketAddress::parse("[::1]:80")};
  EXPECT_EQ(socket_addrs_to_ips(in), (std::vector<std::string>{"1.2.3.4", "::1"}));
}

TEST(EngineTlsConfig, PinTextsDecodeToExactly32Bytes) {
  // Padded base64 of 32 bytes is 11 groups of 4 characters, which makes 44.
  const std::string b32 = core::base64_encode(std::vector<std::uint8_t>(32, 9));
  ASSERT_EQ(b32.size(), 44u);
  EXPECT_TRUE(decode_pin(b32));
  // The 43-character cut, and 31 or 33 bytes, are all rejected. "!" falls outside the base64
  // alphabet.
  EXPECT_FALSE(decode_pin(b32.substr(0, 43)));
  EXPECT_FALSE(decode_pin(core::base64_encode(std::vector<std::uint8_t>(31, 9))));
  EXPECT_FALSE(decode_pin(core::base64_encode(std::vector<std::uint8_t>(33, 9))));
  EXPECT_FALSE(decode_pin("!" + b32.substr(1)));
}

TEST(EngineTlsConfig, APinnedSessionTrustsTheKeyAndNothingElse) {
  // The server presents a certificate for a different name than the one asked for below.
  auto identity = transport::test::TestPki::self_signed("other.test.invalid", true);  // expired, self-signed
  transport::test::TlsTestServer server({identity, {"http/1.1"}}, [](transport::ByteStream& conn, const auto&) {
    transport::test::write_text(conn, "hello");
  });
  auto pin = transport::spki_pin_of_certificate(identity.cert_pem);
  ASSERT_TRUE(pin);
  // This name differs from the certificate's, so a pinned handshake that succeeds shows that only
  // the key pin decides trust, not the chain, the name or the expiry.
  auto name = transport::ServerName::parse("relay.test.example");
  auto connect = [&](const transport::SpkiPin& p) {
    auto ctx = pinned_tls_config(p);
    EXPECT_TRUE(ctx);
    hostnet::BindState state;
    auto tcp = connect_bypass_tcp(state, 0, 0, *core::SocketAddress::from_ip("127.0.0.1", server.port()), 1s);
    EXPECT_TRUE(tcp);
    // Each call opens a fresh TCP connection to the server and gives the TLS handshake 5 s.
    return transport::open_tls(std::move(*tcp), *ctx, *name, transport::deadline_after(5s));
  };
  auto good = connect(*pin);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->alpn(), "http/1.1");
  auto off = *pin;
  // Flipping the lowest bit of the first byte leaves a pin one bit off, which must end in
  // pin_mismatch.
  off[0] ^= 0x01;
  auto bad = connect(off);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, transport::TransportErrorKind::pin_mismatch);

  // The ordinary configuration checks the chain and the name instead.
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::Store{identity.cert_pem}});
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->client_config().tls13_only);
  EXPECT_EQ(tls->client_config().alpn, (std::vector<std::string>{"http/1.1"}));
}

TEST(DialPlan, RoutesFixTheirEndpointAndIdleTimeOut) {
  auto tls = backend_tls_config_build(TlsRoots{TlsRoots::BuiltIn{}});
  ASSERT_TRUE(tls);
  const access::EngineRequest get{"GET", "/", {}, "", client::endpoint::me};
  const std::string pin = core::base64_encode(std::vector<std::uint8_t>(32, 1));
  // ECH text that is not base64 means no ECH, not a failure.
  auto direct = Dial::start(access::DirectRoute{"api.example.test", true}, get, *tls, std::string("not base64!"));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->offers_ech());
  // A direct route connects to port 443 and idles out after 5000 ms.
  EXPECT_EQ(direct->connect_port(), 443);
  EXPECT_EQ(direct->idle_timeout(), std::chrono::milliseconds(5000));
  auto relayed = Dial::start(access::RelayedRoute{"192.0.2.7", "relay.example.test", "api.example.test", std::nullopt, 8443},
                             get, *tls, std::nullopt);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->connect_host(), "192.0.2.7");
  EXPECT_EQ(relayed->connect_port(), 8443);
  // An edge route connects to the edge host on 443 and idles out after 8000 ms.
  auto edge = Dial::start(access::EdgeRoute{"edge.example.test", "/t", "relay.example.test", "api.example.test:443", pin},
                          get, *tls, std::nullopt);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->connect_host(), "edge.example.test");
  EXPECT_EQ(edge->connect_port(), 443);
  EXPECT_EQ(edge->idle_timeout(), std::chrono::milliseconds(8000));
  // A relay name with an empty label between its dots makes Dial::start fail with
  // DialFailure::protocol.
  auto bad_relay_name = Dial::start(access::RelayedRoute{"192.0.2.7", "relay..test", "api.example.test:443", std::nullopt, 443},
                                    get, *tls, std::nullopt);
  ASSERT_FALSE(bad_relay_name);
  EXPECT_EQ(bad_relay_name.error(), DialFailure::protocol);
}

}  // namespace
}  // namespace qorv::accesshost
