// websocket_dial: URL, address supply, TLS by scheme, the upgrade; and the
// exact reads that let a caller wait for a message without breaking the
// client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "qorv-transport/websocket.hpp"
#include "support/websocket_server.hpp"

namespace qorv::transport {
namespace {

using namespace std::chrono_literals;
using test::TestPki;
using test::UpgradeRequest;
using test::WebSocketPeer;
using test::WebSocketTestServer;

// Addresses come from a map, whatever name the URL gives.
struct MappedDial {
  TestPki pki;
  std::vector<std::string> asked;
  WebSocketDialer dialer(std::uint16_t port) {
    WebSocketDialer d;
    d.resolve = [this, port](const std::string& host, std::uint16_t) -> std::expected<std::vector<core::SocketAddress>, TransportError> {
      asked.push_back(host);
      if (host != "push.test.example") return std::unexpected(TransportError::of(TransportErrorKind::host_not_found));
      return std::vector<core::SocketAddress>{*core::SocketAddress::from_ip("127.0.0.1", port)};
    };
    d.connect = [](std::span<const core::SocketAddress> addresses, std::chrono::milliseconds within) {
      return connect_tcp(addresses.front(), {}, deadline_after(within));
    };
    d.tls = *TlsContext::create(test::trust(pki.ca_pem(), {"http/1.1"}));
    return d;
  }
};

void echo_session(WebSocketPeer& peer, const UpgradeRequest&) {
  while (auto m = peer.read()) peer.send_text("echo " + *m);
}

std::optional<std::string> exchange(WebSocketClient& client, std::string_view text) {
  if (!client.send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false, deadline_after(5s)))
    return std::nullopt;
  auto m = client.receive(deadline_after(5s));
  if (!m) return std::nullopt;
  return m->data;
}

TEST(WebSocketDial, TheSchemeAloneDecidesTls) {
  MappedDial d;
  WebSocketTestServer tls_server({d.pki.issue({"push.test.example"}), {"http/1.1"}}, echo_session);
  WebSocketTestServer plain_server({}, echo_session, true);

  WebSocketDialOptions options{.message_max = 4096, .dial_timeout = 5s,
                               .headers = {{*HeaderName::make("Authorization"), *HeaderValue::make("Bearer s3")}}};
  auto secure = websocket_dial("wss://push.test.example/v1/push", d.dialer(tls_server.port()), options);
  ASSERT_TRUE(secure) << dial_failure_text(secure.error().why);
  EXPECT_EQ(exchange(**secure, "hi"), "echo hi");
  ASSERT_EQ(tls_server.requests().size(), 1u);
  EXPECT_EQ(tls_server.requests()[0].target, "/v1/push");
  EXPECT_EQ(tls_server.requests()[0].headers.at("authorization"), "Bearer s3");
  EXPECT_EQ(tls_server.requests()[0].headers.at("host"), "push.test.example");

  // A wss URL towards a server that speaks no TLS fails: it is never
  // downgraded.
  auto refused = websocket_dial("wss://push.test.example/", d.dialer(plain_server.port()), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().why, WebSocketDialFailure::handshake_failed);
  EXPECT_TRUE(plain_server.requests().empty());

  auto plain = websocket_dial("ws://push.test.example/", d.dialer(plain_server.port()), options);
  ASSERT_TRUE(plain) << dial_failure_text(plain.error().why);
  EXPECT_EQ(exchange(**plain, "x"), "echo x");
  EXPECT_EQ(d.asked, (std::vector<std::string>{"push.test.example", "push.test.example", "push.test.example"}));
}

TEST(WebSocketDial, NamesWhyItFailed) {
  MappedDial d;
  WebSocketTestServer refusing({d.pki.issue({"push.test.example"}), {"http/1.1"}}, echo_session, false, 401);
  const std::uint16_t port = refusing.port();
  struct Case {
    std::string_view url;
    WebSocketDialFailure why;
    unsigned status = 0;
  };
  const Case cases[] = {
      {"https://push.test.example/", WebSocketDialFailure::bad_url},
      {"wss://:443/", WebSocketDialFailure::no_host},
      {"wss://elsewhere.example/", WebSocketDialFailure::resolve_failed},
      {"wss://push.test.example/", WebSocketDialFailure::upgrade_refused, 401},
  };
  for (const auto& c : cases) {
    auto r = websocket_dial(c.url, d.dialer(port), {.message_max = 4096, .dial_timeout = 5s, .headers = {}});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().why, c.why) << c.url;
    EXPECT_EQ(r.error().status, c.status) << c.url;
  }
  auto dialer = d.dialer(port);
  dialer.connect = [](std::span<const core::SocketAddress>, std::chrono::milliseconds) -> std::expected<std::unique_ptr<TcpStream>, TransportError> {
    return std::unexpected(TransportError::from_errno(ECONNREFUSED));
  };
  auto r = websocket_dial("wss://push.test.example/", dialer, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(dial_failure_text(r.error().why), "tcp connect failed");
}

TEST(WebSocketDial, ExactReadsLetACallerWaitForTheNextMessage) {
  MappedDial d;
  // Two messages in one burst right behind the upgrade answer, then
  // silence until the client speaks. Plain TCP hands them over in one read
  // (TLS would split them into records).
  WebSocketTestServer server({}, [](WebSocketPeer& peer, const UpgradeRequest&) {
    peer.send_text("one");
    peer.send_text(std::string(300, 'b'));
    while (auto m = peer.read()) peer.send_text("after " + *m);
  }, true);
  auto ws = websocket_dial("ws://push.test.example/", d.dialer(server.port()),
                           {.message_max = 4096, .dial_timeout = 5s, .headers = {}, .exact_reads = true});
  ASSERT_TRUE(ws);
  auto& client = **ws;
  std::this_thread::sleep_for(100ms);  // let both messages arrive together
  auto first = client.receive(deadline_after(5s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "one");
  // The second is already here, none of it held back inside the client.
  auto ready = client.wait_readable(deadline_after(1s));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  auto second = client.receive(deadline_after(5s));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.size(), 300u);

  for (int i = 0; i < 3; ++i) {
    auto quiet = client.wait_readable(deadline_after(20ms));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet) << "nothing was sent";
  }
  EXPECT_EQ(exchange(client, "ping"), "after ping") << "waiting in vain left the client usable";
}

// A ping between messages is answered by the waiting client itself (with
// its payload), counted, and leaves no message behind for receive().
TEST(WebSocketDial, ExactReadsAnswerAServersPingWhileWaiting) {
  MappedDial d;
  WebSocketTestServer server({}, [](WebSocketPeer& peer, const UpgradeRequest&) {
    if (!peer.ping("p1")) return;
    while (auto m = peer.read()) {
      std::string seen;
      for (const auto& p : peer.pongs()) seen += " " + p;
      peer.send_text(*m + " pongs:" + seen);
    }
  }, true);
  auto ws = websocket_dial("ws://push.test.example/", d.dialer(server.port()),
                           {.message_max = 4096, .dial_timeout = 5s, .headers = {}, .exact_reads = true});
  ASSERT_TRUE(ws);
  auto& client = **ws;
  const auto until = Clock::now() + 10s;
  while (client.pings() == 0 && Clock::now() < until) {
    auto ready = client.wait_readable(deadline_after(50ms));
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready) << "a ping is not a message";
  }
  EXPECT_EQ(client.pings(), 1u);
  EXPECT_EQ(exchange(client, "x"), "x pongs: p1");
}

// A ping or pong with a reserved bit set is no control frame the client
// takes: it is neither counted nor answered, and the link refuses it.
TEST(WebSocketDial, ExactReadsRefuseControlFramesWithReservedBits) {
  const std::string frames[] = {
      std::string("\xca\x00", 2),    // pong, RSV1
      std::string("\x9a\x01p", 3),   // pong, RSV3
      std::string("\xa9\x01p", 3),   // ping, RSV2
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(static_cast<unsigned>(static_cast<unsigned char>(frame[0])));
    MappedDial d;
    WebSocketTestServer server({}, [&frame](WebSocketPeer& peer, const UpgradeRequest&) {
      if (peer.send_raw(frame)) (void)peer.read(5s);
    }, true);
    auto ws = websocket_dial("ws://push.test.example/", d.dialer(server.port()),
                             {.message_max = 4096, .dial_timeout = 5s, .headers = {}, .exact_reads = true});
    ASSERT_TRUE(ws);
    auto& client = **ws;
    bool ready = false;
    const auto until = Clock::now() + 10s;
    while (!ready && client.pongs() == 0 && client.pings() == 0 && Clock::now() < until) {
      auto r = client.wait_readable(deadline_after(50ms));
      ASSERT_TRUE(r);
      ready = *r;
    }
    EXPECT_TRUE(ready) << "the frame is left for the reader";
    EXPECT_EQ(client.pongs(), 0u);
    EXPECT_EQ(client.pings(), 0u);
    EXPECT_FALSE(client.receive(deadline_after(5s)));
  }
}

// A dial told to stop ends its handshake at once, however long its time-out,
// and a client dialled that way fails its reads and writes from then on.
TEST(WebSocketDial, ACancelEndsTheHandshakeAndTheLinksReadsAndWrites) {
  MappedDial d;
  // A socket that listens and never accepts: the connect goes through and
  // the upgrade answer never comes.
  qorv::core::UniqueFd mute(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(mute.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(mute.get(), 4), 0);
  ASSERT_EQ(::getsockname(mute.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto dialer = d.dialer(ntohs(a.sin_port));
  auto connected = std::make_shared<std::atomic<bool>>(false);
  dialer.connect = [connected](std::span<const core::SocketAddress> addresses, std::chrono::milliseconds within) {
    auto c = connect_tcp(addresses.front(), {}, deadline_after(within));
    connected->store(c.has_value());
    return c;
  };
  std::atomic<bool> cancel{false};
  dialer.cancelled = [&cancel] { return cancel.load(); };
  const WebSocketDialOptions options{.message_max = 4096, .dial_timeout = std::chrono::hours(1), .headers = {},
                                     .exact_reads = true};
  for (const std::string_view url : {"ws://push.test.example/", "wss://push.test.example/"}) {
    cancel = false;
    connected->store(false);
    auto dial = std::async(std::launch::async, [&] { return websocket_dial(url, dialer, options); });
    while (!connected->load() && dial.wait_for(1ms) != std::future_status::ready) {
    }
    cancel = true;
    ASSERT_EQ(dial.wait_for(60s), std::future_status::ready) << url << ": the cancel did not end the handshake";
    auto r = dial.get();
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().why, WebSocketDialFailure::handshake_failed) << url;
  }

  // A read and a write, each on a link of its own: a client that failed
  // once stays failed.
  WebSocketTestServer server({}, echo_session, true);
  for (const bool reading : {true, false}) {
    cancel = false;
    auto plain = d.dialer(server.port());
    plain.cancelled = dialer.cancelled;
    auto ws = websocket_dial("ws://push.test.example/", plain, options);
    ASSERT_TRUE(ws);
    EXPECT_EQ(exchange(**ws, "before"), "echo before");
    cancel = true;
    const std::uint8_t byte = 1;
    std::optional<TransportError> failed;
    if (reading) {
      if (auto r = (*ws)->receive(deadline_after(30s)); !r) failed = r.error();
    } else if (auto r = (*ws)->send({&byte, 1}, true, deadline_after(30s)); !r) {
      failed = r.error();
    }
    ASSERT_TRUE(failed) << (reading ? "read" : "write");
    EXPECT_TRUE(is_cancelled_error(*failed)) << failed->message();
  }
}

}  // namespace
}  // namespace qorv::transport
