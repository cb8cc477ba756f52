// Meet sessions against the test relay (a separate process in its own
// network namespace) over TLS WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-testkit/testkit.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/tls.hpp"
#include "qorv-transport/websocket.hpp"
#include "quorvane-meet/session.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "support/relay_side.hpp"
#include "support/tls_server.hpp"

namespace qorv::meet {
namespace {

using namespace std::chrono_literals;
using namespace qorv::transport;
using quantum::crypto::Secret32;

constexpr const char* kRelayIp = "10.9.0.2";
constexpr const char* kRelayName = "meet.test.example";

Key32 id_of(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// One client connection: the WebSocket and the session run over it.
struct Client {
  std::unique_ptr<WebSocketClient> ws;
  MeetSession session;

  // Sends what the session queued.
  void flush() {
    for (const auto& m : session.take_outgoing()) {
      auto sent = ws->send(m, true, deadline_after(5s));
      ASSERT_TRUE(sent) << sent.error().message();
    }
  }
  // Receives and handles one message; the session's verdict.
  std::expected<void, SessionError> step() {
    auto m = ws->receive(deadline_after(5s));
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return std::unexpected(SessionError::ended);
    auto r = session.on_message(core::as_bytes(m->data));
    flush();
    return r;
  }
};

class MeetRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::namespaces_ready());
    ASSERT_TRUE(core::start_crypto());
    host_ = std::make_unique<testkit::TestHost>("meet");
    host_->connect("10.9.0.1/24", std::string(kRelayIp) + "/24");
    auto cert = pki_.issue({kRelayName});
    testkit::write_file(dir_ / "cert.pem", cert.cert_pem);
    testkit::write_file(dir_ / "key.pem", cert.key_pem, 0600);
    secret_ = quantum::crypto::x25519_generate();
    server_key_ = test::RelaySide(secret_).public_key();
  }

  void start_relay(const std::string& mode) {
    relay_ = host_->spawn({QORV_MEET_RELAY, "--listen", kRelayIp, "--secret", core::hex_encode(secret_.bytes()),
                           "--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem", "--mode", mode});
    for (int i = 0; i < 100 && port_ == 0; ++i) {
      auto out = relay_.output();
      if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_NE(port_, 0) << relay_.output();
  }

  // A step that fails throws (the test fails with its message): nothing
  // goes on with a stream that never opened.
  Client open(std::uint8_t id, std::vector<Key32> accept) {
    auto fail = [](std::string_view step, const TransportError& e) {
      throw std::runtime_error(std::string(step) + ": " + e.message());
    };
    auto tcp = connect_tcp(*core::SocketAddress::from_ip(kRelayIp, port_), {}, deadline_after(5s));
    if (!tcp) fail("connect", tcp.error());
    auto ctx = TlsContext::create(transport::test::trust(pki_.ca_pem()));
    auto tls = open_tls(std::move(*tcp), *ctx, *ServerName::parse(kRelayName), deadline_after(5s));
    if (!tls) fail("tls", tls.error());
    auto ws = WebSocketClient::open(std::move(*tls), *HeaderValue::make(kRelayName), *RequestTarget::make("/relay"), {},
                                    deadline_after(5s));
    if (!ws) fail("upgrade", ws.error());
    Bytes ticket(kTicketSize, 0);
    std::fill_n(ticket.begin(), 32, id);
    auto session = MeetSession::start(server_key_, ticket, std::move(accept));
    return Client{std::move(*ws), std::move(*session)};
  }

  // Steps the client until its session is up.
  static void establish(Client& c) {
    for (int i = 0; i < 2; ++i) {
      auto r = c.step();
      ASSERT_TRUE(r) << to_string(r.error());
    }
    ASSERT_EQ(c.session.phase(), Phase::established);
    ASSERT_TRUE(c.session.take_came_up());
  }

  transport::test::TestPki pki_;
  testkit::TempDir dir_;
  std::unique_ptr<testkit::TestHost> host_;
  testkit::Process relay_;
  Secret32 secret_;
  Key32 server_key_{};
  std::uint16_t port_ = 0;
};

TEST_F(MeetRelayTest, TwoSessionsCarryPacketsThroughTheRelay) {
  start_relay("normal");
  auto a = open(1, {id_of(2)});
  auto b = open(2, {id_of(1)});
  establish(a);
  establish(b);
  ASSERT_TRUE(a.session.send_frame(frame::PacketTo{id_of(2), {0xAB, 1, 2, 3, 4}}));
  a.flush();
  ASSERT_TRUE(b.step());
  auto at_b = b.session.take_packets();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].key, id_of(1));
  EXPECT_EQ(at_b[0].data, (Bytes{0xAB, 1, 2, 3, 4}));

  // b stops accepting a and starts accepting c: a's next packet goes nowhere,
  // b's packet to a still arrives. The relay reads each connection in order,
  // so once b's packet reached a the new list is in force; a sends only then,
  // since nothing orders two connections' frames at the relay.
  ASSERT_TRUE(b.session.send_accept_list({id_of(3)}));
  b.flush();
  ASSERT_TRUE(b.session.send_frame(frame::PacketTo{id_of(1), Bytes(1200, 7)}));
  b.flush();
  ASSERT_TRUE(a.step());
  auto at_a = a.session.take_packets();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].data.size(), 1200u);
  ASSERT_TRUE(a.session.send_frame(frame::PacketTo{id_of(2), {9}}));
  a.flush();
  auto c = open(3, {});
  establish(c);
  ASSERT_TRUE(c.session.send_frame(frame::PacketTo{id_of(2), {3, 3}}));
  c.flush();
  ASSERT_TRUE(b.step());
  auto at_b2 = b.session.take_packets();
  ASSERT_EQ(at_b2.size(), 1u) << "a's packet after the new accept list must not arrive";
  EXPECT_EQ(at_b2[0].key, id_of(3));
}

TEST_F(MeetRelayTest, MisbehavingRelaysEndTheSession) {
  struct Case {
    const char* mode;
    int steps_before;  // messages that go through first
    SessionError error;
  };
  const Case cases[] = {
      {"wrong-key", 0, SessionError::wrong_server_key},
      {"repeat-nonce", 1, SessionError::repeated_nonce},
      {"replay", 3, SessionError::open_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    port_ = 0;
    start_relay(c.mode);
    auto client = open(1, {});
    for (int i = 0; i < c.steps_before; ++i) ASSERT_TRUE(client.step());
    auto r = client.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << to_string(r.error());
    EXPECT_EQ(client.session.phase(), Phase::failed);
    EXPECT_TRUE(client.session.take_outgoing().empty());
    (void)client.ws->close(deadline_after(2s));
    relay_.stop();
  }
}

}  // namespace
}  // namespace qorv::meet
