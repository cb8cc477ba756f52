// TLS sessions against an in-process server on loopback: chain and name
// verification, pins, SNI, ALPN, and TLS inside TLS through a CONNECT relay.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qorv-transport/http.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/tls.hpp"
#include "qorv-transport/trust_anchors.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"
#include "x509_verify.hpp"

namespace qorv::transport {
namespace {

using namespace std::chrono_literals;
using test::AcceptedTls;
using test::ServerIdentity;
using test::TestPki;
using test::TlsTestServer;

std::unique_ptr<TcpStream> dial_tcp(std::uint16_t port, const std::string& ip = "127.0.0.1") {
  auto tcp = connect_tcp(*core::SocketAddress::from_ip(ip, port), {}, deadline_after(5s));
  EXPECT_TRUE(tcp) << tcp.error().message();
  return std::move(*tcp);
}

std::expected<std::unique_ptr<TlsClientSession>, TransportError> handshake(std::uint16_t port, TlsClientConfig config,
                                                                           std::string_view name) {
  auto ctx = TlsContext::create(config);
  EXPECT_TRUE(ctx) << ctx.error().message();
  auto server_name = ServerName::parse(name);
  EXPECT_TRUE(server_name);
  return open_tls(dial_tcp(port), *ctx, *server_name, deadline_after(5s));
}

// Answers every request with "ok" and closes.
void answer_ok(ByteStream& conn, const AcceptedTls&) {
  test::read_http_head(conn);
  test::write_text(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(TlsSession, VerifiesChainAndNameAndSendsSniAndAlpn) {
  TestPki pki;
  TlsTestServer server({pki.issue({"api.test.example"}), {"h2", "http/1.1"}}, answer_ok);

  auto ok = handshake(server.port(), test::trust(pki.ca_pem(), {"http/1.1"}), "API.test.example.");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->alpn(), "http/1.1");
  ASSERT_TRUE(http_exchange(**ok, test::get_request("/"), {}, deadline_after(5s)));

  auto wrong_name = handshake(server.port(), test::trust(pki.ca_pem(), {"http/1.1"}), "other.test.example");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, TransportErrorKind::tls) << wrong_name.error().message();

  TestPki other_ca;
  auto untrusted = handshake(server.port(), test::trust(other_ca.ca_pem()), "api.test.example");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, TransportErrorKind::tls);

  // Only the accepted handshake got as far as the server's handler; it saw
  // the lower-cased name without its dot.
  auto seen = server.accepted();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "api.test.example");
  EXPECT_EQ(seen[0].alpn, "http/1.1");
}

// DER of the first certificate of a PEM text.
std::vector<std::uint8_t> der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int n = cert ? i2d_X509(cert, &out) : 0;
  std::vector<std::uint8_t> der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// A configuration without anchors of its own trusts the build's set and
// nothing else: a host trust store that names the server's CA
// (SSL_CERT_FILE, SSL_CERT_DIR) is never read, neither by the OpenSSL
// sessions nor by the chain check that sessions of other TLS libraries use.
TEST(TlsSession, WithoutAnchorsOnlyTheBuildsSetIsTrusted) {
  TestPki pki;
  const auto identity = pki.issue({"api.test.example"});
  TlsTestServer server({identity, {"http/1.1"}}, answer_ok);
  testkit::TempDir dir;
  testkit::write_file(dir / "ca.pem", pki.ca_pem());
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);

  const std::string_view built_in = built_in_trust_anchors();
  EXPECT_NE(built_in.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  EXPECT_EQ(built_in.find(pki.ca_pem()), std::string_view::npos);
  TlsClientConfig system_only;
  system_only.alpn = {"http/1.1"};
  auto refused = handshake(server.port(), system_only, "api.test.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportErrorKind::tls) << refused.error().message();

  const std::vector<std::vector<std::uint8_t>> chain = {der_of(identity.cert_pem)};
  auto verifier = detail::ChainVerifier::create(TlsClientConfig{});
  ASSERT_TRUE(verifier) << verifier.error().message();
  EXPECT_FALSE(verifier->verify(chain, "api.test.example", false));
  // The same chain passes once its CA is named as the anchor.
  auto named = detail::ChainVerifier::create(test::trust(pki.ca_pem()));
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->verify(chain, "api.test.example", false));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(TlsSession, AddressNameIsVerifiedWithoutSni) {
  TestPki pki;
  TlsTestServer server({pki.issue({"127.0.0.1"}), {}}, answer_ok);
  auto ok = handshake(server.port(), test::trust(pki.ca_pem()), "127.0.0.1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->alpn(), "");
  ASSERT_TRUE(http_exchange(**ok, test::get_request("/", "127.0.0.1"), {}, deadline_after(5s)));
  EXPECT_EQ(server.accepted().at(0).sni, "");
}

// A stream that never opened (a refused connect handed on by mistake) or a
// missing configuration is an error, never a crash.
TEST(TlsSession, NoStreamOrNoConfigurationIsAnError) {
  TestPki pki;
  auto ctx = TlsContext::create(test::trust(pki.ca_pem()));
  ASSERT_TRUE(ctx);
  const auto name = *ServerName::parse("api.test.example");
  auto no_stream = open_tls(nullptr, *ctx, name, deadline_after(5s));
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().kind, TransportErrorKind::closed);

  TlsTestServer server({pki.issue({"api.test.example"}), {}}, answer_ok);
  auto tcp = connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", server.port()), {}, deadline_after(5s));
  ASSERT_TRUE(tcp);
  auto no_config = open_tls(std::move(*tcp), nullptr, name, deadline_after(5s));
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error().kind, TransportErrorKind::tls);
}

TEST(TlsSession, PinsReplaceTheTrustAnchors) {
  TestPki pki;
  auto self_signed = TestPki::self_signed("relay.test.example");
  auto chained = pki.issue({"relay.test.example"});
  TlsTestServer pinned_server({self_signed, {}}, answer_ok);
  TlsTestServer chained_server({chained, {}}, answer_ok);
  const SpkiPin pin = *spki_pin_of_certificate(self_signed.cert_pem);

  // A self-signed certificate with the pinned key passes, whatever name it is asked under.
  auto ok = handshake(pinned_server.port(), test::pinned({SpkiPin{}, pin}), "any.name.example");
  EXPECT_TRUE(ok) << ok.error().message();
  // A certificate that chains to a trusted root but holds another key does not.
  auto refused = handshake(chained_server.port(), [&] { auto c = test::trust(pki.ca_pem()); c.pins = {pin}; return c; }(), "relay.test.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportErrorKind::pin_mismatch);
  EXPECT_TRUE(chained_server.accepted().empty());
}

TEST(ServerName, OnlyDnsNamesAndAddresses) {
  // Owned here: a view of a temporary in the table would dangle.
  const std::string long_label(64, 'a');
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"api.example.net", true}, {"a-b.c", true},         {"127.0.0.1", true},  {"2001:db8::1", true},
      {"x.", true},              {"", false},             {"-a.b", false},      {"a-.b", false},
      {"a..b", false},           {"a b", false},          {"a_b.c", false},     {"a.b\r\n", false},
      {"[::1]", false},          {long_label, false},
  };
  for (const auto& c : cases) {
    auto r = ServerName::parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << "'" << c.text << "'";
    if (!r) {
      EXPECT_EQ(r.error().kind, TransportErrorKind::invalid_dns_name);
    }
  }
}

// A relay fixture: TLS to the relay, a CONNECT head answered with `answer`,
// then (when the answer opens the tunnel) a second TLS server inside it.
struct Relay {
  Relay(std::string answer, ServerIdentity target)
      : relay_identity{TestPki::self_signed("relay.test.example"), {}},
        server(relay_identity, [this, answer, target](ByteStream& conn, const AcceptedTls&) {
          connect_head.set(test::read_http_head(conn));
          test::write_text(conn, answer);
          if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("\r\n\r\n")) return;
          // The tunnel: the relay's session carries the target's TLS.
          AcceptedTls inner_info;
          auto inner = test::accept_tls(test::borrow(conn), target, &inner_info);
          if (!inner) return;
          target_sni.set(inner_info.sni);
          answer_ok(*inner, inner_info);
        }) {}
  SpkiPin pin() const { return *spki_pin_of_certificate(relay_identity.credentials.cert_pem); }

  ServerIdentity relay_identity;
  test::Recorded connect_head;
  test::Recorded target_sni;
  TlsTestServer server;
};

TEST(TlsSession, NestsInsideAPinnedRelayTunnel) {
  TestPki pki;
  Relay relay("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n", {pki.issue({"api.test.example"}), {"http/1.1"}});

  auto outer = handshake(relay.server.port(), test::pinned({relay.pin()}), "relay.test.example");
  ASSERT_TRUE(outer) << outer.error().message();
  auto authority = HeaderValue::make("api.test.example:443");
  ASSERT_TRUE(open_connect_tunnel(**outer, *authority, deadline_after(5s)));

  auto target_ctx = TlsContext::create(test::trust(pki.ca_pem(), {"http/1.1"}));
  auto inner = open_tls(std::move(*outer), *target_ctx, *ServerName::parse("api.test.example"), deadline_after(5s));
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ((*inner)->alpn(), "http/1.1");
  auto answer = http_exchange(**inner, test::get_request("/v1/ping"), {}, deadline_after(5s));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(relay.connect_head.get(), "CONNECT api.test.example:443 HTTP/1.1\r\nHost: api.test.example:443\r\n\r\n");
  EXPECT_EQ(relay.target_sni.get(), "api.test.example");
}

TEST(ConnectTunnel, RefusesEverythingButA200Head) {
  struct Case {
    std::string answer;
    TransportErrorKind kind;
    std::string detail;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", TransportErrorKind::refused,
       "relay refused CONNECT"},
      {"HTTP/1.0 200 OK\r\n\r\n", TransportErrorKind::refused, "relay refused CONNECT"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), TransportErrorKind::head_too_large,
       "relay response too large"},
      {"HTTP/1.1 200 OK\r\n", TransportErrorKind::closed, "relay closed before answering CONNECT"},
  };
  for (const auto& c : cases) {
    Relay relay(c.answer, {TestPki::self_signed("unused"), {}});
    auto outer = handshake(relay.server.port(), test::pinned({relay.pin()}), "relay.test.example");
    ASSERT_TRUE(outer);
    auto r = open_connect_tunnel(**outer, *HeaderValue::make("api.test.example:443"), deadline_after(5s));
    ASSERT_FALSE(r) << c.answer.substr(0, 40);
    EXPECT_EQ(r.error().kind, c.kind) << c.answer.substr(0, 40);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(ConnectTunnel, ReadsAHeadSentInOneBytePieces) {
  TlsTestServer relay({TestPki::self_signed("relay"), {}}, [](ByteStream& conn, const AcceptedTls&) {
    test::read_http_head(conn);
    for (char c : std::string_view("HTTP/1.1 200 Fine\r\n\r\ntunnel bytes")) test::write_text(conn, std::string(1, c));
  }, "127.0.0.1", true);
  auto tcp = dial_tcp(relay.port());
  ASSERT_TRUE(open_connect_tunnel(*tcp, *HeaderValue::make("h:443"), deadline_after(5s)));
  // Nothing after the blank line was consumed.
  std::array<std::uint8_t, 6> first{};
  auto n = tcp->read_some(first, deadline_after(5s));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(first.begin(), first.begin() + *n), std::string("tunnel").substr(0, *n));
}

}  // namespace
}  // namespace qorv::transport
