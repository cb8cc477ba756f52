// Carrier TLS against an in-process server on loopback: what a pinned
// (tcp road) and a rooted (URL road) configuration accept and send.
#include <gtest/gtest.h>

#include "qorv-core/encoding.hpp"
#include "qorv-qlink/tls_config.hpp"
#include "qorv-transport/tcp.hpp"
#include "support/tls_server.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;
using transport::TransportErrorKind;
using transport::test::AcceptedTls;
using transport::test::TestPki;
using transport::test::TlsTestServer;

void close_at_once(transport::ByteStream&, const AcceptedTls&) {}

// The server records a handshake before its handler runs and closes, so
// once the client reads the close the record is there.
void read_to_close(transport::ByteStream& session) {
  std::uint8_t buf[64];
  for (;;) {
    auto n = session.read_some(buf, transport::deadline_after(5s));
    if (!n || *n == 0) return;
  }
}

std::expected<std::unique_ptr<transport::TlsClientSession>, transport::TransportError> handshake(
    const TlsTestServer& server, const CarrierTrust& trust, bool sni, std::string_view name) {
  auto ctx = carrier_tls_config(trust, sni);
  EXPECT_TRUE(ctx) << ctx.error().message();
  auto tcp = transport::connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", server.port()), {},
                                    transport::deadline_after(5s));
  EXPECT_TRUE(tcp) << tcp.error().message();
  return transport::open_tls(std::move(*tcp), *ctx, *transport::ServerName::parse(name),
                             transport::deadline_after(5s));
}

TEST(CarrierTls, PinnedKeyDecidesAloneAndSendsNoServerName) {
  TestPki pki;
  auto expired = TestPki::self_signed("other.name.example", /*expired=*/true);
  TlsTestServer pinned_server({expired, {"http/1.1"}}, close_at_once);
  TlsTestServer chained_server({pki.issue({"relay.test.example"}), {"http/1.1"}}, close_at_once);
  auto pin = carrier_pin_parse(core::base64_encode(*transport::spki_pin_of_certificate(expired.cert_pem)));
  ASSERT_TRUE(pin);

  // Expired, self-signed and named otherwise: the key is what counts.
  auto ok = handshake(pinned_server, PinnedKey{*pin}, false, "relay.test.example");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->alpn(), "http/1.1");
  read_to_close(**ok);
  auto seen = pinned_server.accepted();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "");

  // A chain the root store would accept, but another key: refused.
  auto refused = handshake(chained_server, PinnedKey{*pin}, false, "relay.test.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportErrorKind::pin_mismatch);
}

TEST(CarrierTls, RootStoreVerifiesChainAndSendsServerName) {
  TestPki pki;
  TlsTestServer server({pki.issue({"cdn.test.example"}), {"h2", "http/1.1"}}, close_at_once);
  auto ok = handshake(server, RootStore{pki.ca_pem()}, true, "cdn.test.example");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->alpn(), "http/1.1");  // offered alone, though the server prefers h2
  read_to_close(**ok);
  auto seen = server.accepted();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "cdn.test.example");

  auto wrong_name = handshake(server, RootStore{pki.ca_pem()}, true, "other.test.example");
  EXPECT_FALSE(wrong_name);
  TestPki stranger;
  EXPECT_FALSE(handshake(server, RootStore{stranger.ca_pem()}, true, "cdn.test.example"));
}

TEST(CarrierTls, PinTextIsBase64OfExactly32Bytes) {
  EXPECT_TRUE(carrier_pin_parse(core::base64_encode(core::Bytes(32, 1))));
  EXPECT_FALSE(carrier_pin_parse(core::base64_encode(core::Bytes(31, 1))));
  EXPECT_FALSE(carrier_pin_parse(core::base64_encode(core::Bytes(33, 1))));
  EXPECT_FALSE(carrier_pin_parse("not base64"));
  EXPECT_FALSE(carrier_pin_parse(core::base64url_encode(core::Bytes(32, 0xFF))));
}

TEST(CarrierTls, BadRootStoreIsAnError) {
  auto ctx = carrier_tls_config(RootStore{"not a certificate"}, true);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind, TransportErrorKind::bad_certificate);
}

}  // namespace
}  // namespace qorv::qlink
