// The start-up reachability probe against TLS servers of our own on
// loopback: the first address of a host that completes a handshake is
// remembered, and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "qorv-testkit/testkit.hpp"
#include "session/startup_probe.hpp"
#include "support/tls_server.hpp"

using namespace qorv::service::session;
namespace test = qorv::transport::test;
using qorv::core::SocketAddress;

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
  // The server notes a handshake after the client has seen it complete.
  for (int i = 0; i < 200 && api.accepted().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(api.accepted().size(), 1u);
}

// Called off while a handshake waits on a server that never answers, the
// probe ends that handshake at once and tries no other address or host.
TEST(StartupProbe, ACalledOffProbeEndsItsHandshakeAndTriesNothingMore) {
  qorv::testkit::SilentListener silent;
  const auto address = *SocketAddress::from_ip("127.0.0.1", silent.port());

  test::TestPki pki;
  std::atomic<int> lookups{0}, remembered{0};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  StartupProbeLinks links;
  links.hosts = {"api.example", "session.example"};
  links.resolve = [&](const std::string&) -> std::vector<SocketAddress> {
    ++lookups;
    return {address, address};
  };
  links.remember = [&](const std::string&, const SocketAddress&) { ++remembered; };
  qorv::transport::TlsClientConfig tls;
  tls.alpn = {"http/1.1"};
  tls.ca_pem = pki.ca_pem();
  links.tls = tls;
  links.cancel = cancel;
  std::thread probe([&] { run_startup_probe(links); });
  // The first handshake's connection is queued at the server, which never
  // accepts it.
  EXPECT_TRUE(silent.connection_waiting(std::chrono::seconds(90)));
  cancel->store(true);
  probe.join();
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(remembered.load(), 0);
}
