// The start-up reachability probe against TLS servers of our own on
// loopback: the first address of a host that completes a handshake is
// remembered, and nothing else.
#include <gtest/gtest.h>

#include <mutex>

#include "qorv-testkit/testkit.hpp"
#include "session/startup_probe.hpp"
#include "support/tls_server.hpp"

using namespace qorv::service::session;
namespace test = qorv::transport::test;
using qorv::transport::SocketAddress;

TEST(StartupProbe, RemembersTheFirstAddressThatCompletesAHandshake) {
  test::TestPki pki;
  test::TlsTestServer api(test::ServerIdentity{pki.issue({"api.example"}), {"http/1.1"}},
                          [](qorv::transport::ByteStream&, const test::AcceptedTls&) {});
  // A server for a name the certificate does not carry: its handshake fails.
  test::TlsTestServer wrong(test::ServerIdentity{pki.issue({"other.example"}), {"http/1.1"}},
                            [](qorv::transport::ByteStream&, const test::AcceptedTls&) {});
  const auto refused = *SocketAddress::from_ip("127.0.0.1", 1);
  const auto good = *SocketAddress::from_ip("127.0.0.1", api.port());
  const auto mismatched = *SocketAddress::from_ip("127.0.0.1", wrong.port());

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> remembered;
  StartupProbeLinks links;
  links.hosts = {"api.example", "session.example", "catalog.example"};
  links.resolve = [&](const std::string& host) -> std::vector<SocketAddress> {
    if (host == "api.example") return {refused, mismatched, good, good};
    if (host == "catalog.example") return {refused, mismatched};
    return {};  // the name does not resolve
  };
  links.remember = [&](const std::string& host, const SocketAddress& address) {
    std::lock_guard lock(mu);
    remembered.emplace_back(host, address.to_string());
  };
  qorv::transport::TlsClientConfig tls;
  tls.alpn = {"http/1.1"};
  tls.ca_pem = pki.ca_pem();
  links.tls = tls;
  run_startup_probe(links);
  EXPECT_EQ(remembered, (std::vector<std::pair<std::string, std::string>>{{"api.example", good.to_string()}}));
  EXPECT_EQ(api.accepted().size(), 1u);
}
