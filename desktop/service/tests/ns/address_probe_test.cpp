// The public address probe's HTTPS request against trace pages of our own
// on loopback, one per address family.
#include <gtest/gtest.h>

#include "qorv-testkit/testkit.hpp"
#include "session/address_report.hpp"
#include "support/tls_server.hpp"

using namespace qorv::service::session;
namespace test = qorv::transport::test;

namespace {

// A trace page that answers every request with `reply` and records the
// request head it got.
struct TracePage {
  TracePage(const test::TestPki& pki, const std::string& ip, std::string reply)
      : reply_(std::move(reply)),
        server(test::ServerIdentity{pki.issue({ip}), {"http/1.1"}},
               [this](qorv::transport::ByteStream& conn, const test::AcceptedTls&) {
                 head.set(test::read_http_head(conn));
                 test::write_text(conn, reply_);
               },
               ip) {}
  std::string reply_;
  test::Recorded head;
  test::TlsTestServer server;
};

std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(AddressProbeHttps, EachFamilyAsksItsOwnTracePage) {
  ASSERT_TRUE(qorv::testkit::namespaces_ready());
  test::TestPki pki;
  TracePage v4(pki, "127.0.0.1", http_reply(200, "fl=1\nh=127.0.0.1\nip=192.0.2.44\nts=1\n"));
  TracePage v6(pki, "::1", http_reply(403, "ip=2001:db8::44\n"));
  auto send = https_trace_sender(TraceEndpoint{"127.0.0.1", v4.server.port(), pki.ca_pem()},
                                 TraceEndpoint{"::1", v6.server.port(), pki.ca_pem()});

  EXPECT_EQ(read_trace_answer(send(ProbeFamily::V4)), qorv::proto::PublicProbe::found("192.0.2.44"));
  EXPECT_TRUE(v4.head.get().starts_with("GET /cdn-cgi/trace HTTP/1.1\r\n")) << v4.head.get();
  EXPECT_NE(v4.head.get().find("Host: 127.0.0.1\r\n"), std::string::npos) << v4.head.get();

  auto answer = send(ProbeFamily::V6);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403u);
  EXPECT_EQ(read_trace_answer(answer), qorv::proto::PublicProbe::failed());
  EXPECT_NE(v6.head.get().find("Host: [::1]\r\n"), std::string::npos) << v6.head.get();

  // A page whose certificate this device does not trust gives no answer.
  test::TestPki other;
  auto untrusted = https_trace_sender(TraceEndpoint{"127.0.0.1", v4.server.port(), other.ca_pem()},
                                      TraceEndpoint{"::1", v6.server.port(), other.ca_pem()});
  EXPECT_FALSE(untrusted(ProbeFamily::V4));
}

// A probe that goes while its trace waits on a page that never answers the
// TLS handshake calls the trace off and joins its thread.
TEST(AddressProbeHttps, AProbeThatGoesEndsItsTraceAndLeavesNoThread) {
  ASSERT_TRUE(qorv::testkit::namespaces_ready());
  const auto before = qorv::testkit::thread_count_baseline();
  qorv::testkit::SilentListener silent;
  test::TestPki pki;
  {
    PublicAddressProbe probe(https_trace_sender(TraceEndpoint{"127.0.0.1", silent.port(), pki.ca_pem()},
                                                TraceEndpoint{"::1", silent.port(), pki.ca_pem()}));
    EXPECT_EQ(probe.probe(ProbeFamily::V4, false, true, false, true, ProbeKey{}), qorv::proto::PublicProbe::checking());
    // The trace's connection is queued at the page, which never accepts it.
    ASSERT_TRUE(silent.connection_waiting(std::chrono::seconds(90)));
  }
  EXPECT_EQ(qorv::testkit::thread_count(), before);
}
