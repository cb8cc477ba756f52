// HTTP/1.1 exchanges and the checked request text.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "beast_adapter.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-transport/http.hpp"
#include "qorv-transport/tcp.hpp"
#include "qorv-transport/websocket.hpp"
#include "support/tls_server.hpp"

namespace qorv::transport {
namespace {

using namespace std::chrono_literals;
using test::AcceptedTls;
using test::TestPki;
using test::TlsTestServer;

// The member order matters: pki must exist before ctx and server, which both use it in their
// initializers.
struct Served {
  TestPki pki;
  std::shared_ptr<const TlsContext> ctx = *TlsContext::create(test::trust(pki.ca_pem(), {"http/1.1"}));
  std::unique_ptr<TlsTestServer> server;

  explicit Served(TlsTestServer::Handler handler)
      : server(std::make_unique<TlsTestServer>(test::ServerIdentity{pki.issue({"api.test.example"}), {"http/1.1"}},
                                               std::move(handler))) {}

  // Connects to the test server on loopback and completes TLS for api.test.example, offering only
  // http/1.1.
  std::unique_ptr<TlsClientSession> open() {
    auto tcp = connect_tcp(*core::SocketAddress::from_ip("127.0.0.1", server->port()), {}, deadline_after(5s));
    auto tls = open_tls(std::move(*tcp), ctx, *ServerName::parse("api.test.example"), deadline_after(5s));
    EXPECT_TRUE(tls) << tls.error().message();
    return std::move(*tls);
  }
};

HttpRequest get(std::string_view target) { return test::get_request(target); }

TEST(HttpExchange, SendsHeadersAndBodyAndReadsTheAnswer) {
  test::Recorded seen;
  Served s([&](ByteStream& conn, const AcceptedTls&) {
    boost::asio::io_context io;
    detail::BeastStream adapter(conn, io);
    boost::beast::flat_buffer buf;
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    // The server parses the request with Beast and records the method, the target, the X-QV-Min
    // header and the body in one line.
    http::read(adapter, buf, req);
    seen.set(std::string(req.method_string()) + " " + std::string(req.target()) + " " + std::string(req["X-QV-Min"]) +
           " " + req.body());
    test::write_text(conn, "HTTP/1.1 201 Created\r\nX-Answer: yes\r\nContent-Length: 5\r\n\r\nhello");
  });
  auto tls = s.open();
  // The query values hold a space, '&', '=' and a two-byte UTF-8 character followed by '/'.
  HttpRequest req{Method::post(), *RequestTarget::with_query("/v1/q", {{"name", "a b&c=d"}, {"x", "\xc3\xa9/"}}),
                  *HeaderValue::make("api.test.example"),
                  {{*HeaderName::make("X-QV-Min"), *HeaderValue::make("29000000")}}, R"({"a":1})"};
  auto answer = http_exchange(*tls, req, {}, deadline_after(5s));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201u);
  // The header is looked up in lower case but was sent as X-Answer, so header() ignores letter
  // case.
  EXPECT_EQ(answer->header("x-answer"), "yes");
  EXPECT_EQ(answer->body, "hello");
  // Each unsafe byte is percent-encoded: space as %20, '&' as %26, '=' as %3D, '/' as %2F, and the
  // UTF-8 bytes as %C3%A9.
  EXPECT_EQ(seen.get(), R"(POST /v1/q?name=a%20b%26c%3Dd&x=%C3%A9%2F 29000000 {"a":1})");
}

TEST(HttpExchange, BoundsTheHeadAndTheBody) {
  struct Case {
    std::string answer;
    TransportErrorKind kind;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(2000, 'h') + "\r\nContent-Length: 0\r\n\r\n",
       TransportErrorKind::head_too_large},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), TransportErrorKind::body_too_large},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'b') + "\r\n0\r\n\r\n",
       TransportErrorKind::body_too_large},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", TransportErrorKind::closed},
      {"garbage\r\n\r\n", TransportErrorKind::http},
  };
  // shutdown_send ends the server's side after its answer, so a body shorter than its
  // Content-Length runs into end of stream.
  for (const auto& c : cases) {
    Served s([&](ByteStream& conn, const AcceptedTls&) {
      test::read_http_head(conn);
      test::write_text(conn, c.answer);
      conn.shutdown_send();
    });
    auto tls = s.open();
    // The limits here allow a head of 1024 bytes and a body of 4095. So 2000 header bytes overflow
    // the head, a 5000-byte body overflows the body, and a single chunk of 0x1000 = 4096 bytes is
    // one byte over.
    auto r = http_exchange(*tls, get("/"), HttpLimits{1024, 4095}, deadline_after(5s));
    ASSERT_FALSE(r) << c.answer.substr(0, 30);
    EXPECT_EQ(r.error().kind, c.kind) << c.answer.substr(0, 30) << ": " << r.error().message();
  }
}

// The bound covers the whole head, status line and blank line included:
// a status line that arrives whole, and that the parser takes before the
// fields come, counts too.
TEST(HttpExchange, TheHeadBoundCountsTheStatusLine) {
  // A head of `size` bytes whose status line, its line end included, takes
  // `status` of them.
  auto head_of = [](std::size_t status, std::size_t size) {
    // "HTTP/1.1 200 " is 13 bytes, so the status line with its CRLF comes to exactly `status`
    // bytes. For status 454 and size 1024 the line has 452 bytes plus CRLF, and the padding is
    // 1024 - 452 - 9 - 23 = 540 bytes.
    const std::string start = "HTTP/1.1 200 " + std::string(status - 15, 'r');
    const std::string field = "\r\nX-Pad: ", end = "\r\nContent-Length: 0\r\n\r\n";
    return start + field + std::string(size - start.size() - field.size() - end.size(), 'p') + end;
  };
  struct Case {
    std::size_t head_max;
    std::size_t status;
    std::size_t head;
    bool taken;
  } cases[] = {{1024, 454, 1024, true}, {1024, 454, 1025, false}, {1024, 454, 1478, false},
               {110, 60, 110, true},    {110, 60, 170, false},    {16384, 454, 16384, true},
               {16384, 454, 16838, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + " at " + std::to_string(c.head_max));
    const std::string answer = head_of(c.status, c.head);
    ASSERT_EQ(answer.size(), c.head);
    // Confirms the helper put the first CRLF where the case says, before any server is started.
    ASSERT_EQ(answer.find("\r\n"), c.status - 2);
    Served s([&](ByteStream& conn, const AcceptedTls&) {
      test::read_http_head(conn);
      test::write_text(conn, answer);
      conn.shutdown_send();
    });
    auto tls = s.open();
    auto r = http_exchange(*tls, get("/"), HttpLimits{c.head_max, 4095}, deadline_after(5s));
    if (c.taken) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200u);
    } else if (r) {
      ADD_FAILURE() << "a head past the bound was taken";
    } else {
      EXPECT_EQ(r.error().kind, TransportErrorKind::head_too_large) << r.error().message();
    }
  }
}

TEST(HttpExchange, GivesUpAtTheDeadline) {
  Served s([](ByteStream& conn, const AcceptedTls&) {
    test::read_http_head(conn);
    std::array<std::uint8_t, 1> b;
    (void)conn.read_some(b, kNoDeadline);  // never answers; returns when the client goes
  });
  auto tls = s.open();
  auto r = http_exchange(*tls, get("/"), {}, deadline_after(200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportErrorKind::timed_out);
}

TEST(HttpText, OutsideTextCannotBreakALine) {
  // Each of CR, LF, NUL and CRLF must be refused by every kind of HTTP text. The NUL case is built
  // with an explicit length so the string keeps its embedded zero byte.
  for (std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3),
                                std::string_view("\r\n")}) {
    EXPECT_EQ(HeaderValue::make(bad).error(), HttpTextError::line_break_or_nul);
    EXPECT_EQ(HeaderName::make(bad).error(), HttpTextError::line_break_or_nul);
    EXPECT_EQ(Method::make(bad).error(), HttpTextError::line_break_or_nul);
    EXPECT_FALSE(RequestTarget::make("/" + std::string(bad)));
  }
  // A space or a colon stops a header name from being a token.
  EXPECT_EQ(HeaderName::make("X QV").error(), HttpTextError::not_a_token);
  EXPECT_EQ(HeaderName::make("X:QV").error(), HttpTextError::not_a_token);
  // A target must start with '/' and may not contain a raw space.
  EXPECT_EQ(RequestTarget::make("v1/x").error(), HttpTextError::bad_target);
  EXPECT_EQ(RequestTarget::make("/a b").error(), HttpTextError::bad_target);
  EXPECT_TRUE(HeaderValue::make("tab\tand spaces are fine"));
  // Query values never reach the line unencoded.
  auto t = RequestTarget::with_query("/p", {{"k", "v\r\nX-Injected: 1"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text(), "/p?k=v%0D%0AX-Injected%3A%201");
  // Letters, digits and "-._~" stay as they are; space, '/', '?' and '%' are encoded.
  EXPECT_EQ(core::percent_encode("AZaz09-._~ /?%"), "AZaz09-._~%20%2F%3F%25");
}

TEST(WebSocket, EchoesTextAndBinaryAndRefusesOversizedMessages) {
  test::Recorded upgrade_header;
  Served s([&](ByteStream& conn, const AcceptedTls&) {
    namespace ws = boost::beast::websocket;
    boost::asio::io_context io;
    detail::BeastStream adapter(conn, io);
    ws::stream<detail::BeastStream&> socket(adapter);
    socket.set_option(ws::stream_base::decorator([](ws::response_type&) {}));
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::flat_buffer hb;
    // The upgrade request is read by hand before accept(req), so the server can record X-Road from
    // it.
    boost::beast::http::read(adapter, hb, req);
    upgrade_header.set(std::string(req["X-Road"]));
    socket.accept(req);
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      socket.read(buf, ec);
      if (ec) return;
      // Each reply uses the same text or binary flag as the message it answers.
      socket.binary(socket.got_binary());
      // Only "big" has 3 bytes: "hello" has 5 and the binary message 40000.
      if (buf.size() == 3) {  // "big": answer with more than the client accepts
        // 70000 bytes is more than the client's 65536-byte message limit.
        socket.write(boost::asio::buffer(std::string(70000, 'x')), ec);
        continue;
      }
      socket.write(buf.data(), ec);
      if (ec) return;
    }
  });
  auto ws = WebSocketClient::open(s.open(), *HeaderValue::make("api.test.example"), *RequestTarget::make("/ws"),
                                  WebSocketOptions{{{*HeaderName::make("X-Road"), *HeaderValue::make("r1")}}, 65536},
                                  deadline_after(5s));
  ASSERT_TRUE(ws) << ws.error().message();
  auto& client = **ws;
  std::string text = "hello";
  ASSERT_TRUE(client.send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false, deadline_after(5s)));
  auto m = client.receive(deadline_after(5s));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "hello");
  std::vector<std::uint8_t> bytes(40000);
  // The bytes follow the pattern i*7 mod 256, so any byte out of place changes the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(client.send(bytes, true, deadline_after(5s)));
  m = client.receive(deadline_after(5s));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(upgrade_header.get(), "r1");

  ASSERT_TRUE(client.send({reinterpret_cast<const std::uint8_t*>("big"), 3}, true, deadline_after(5s)));
  m = client.receive(deadline_after(5s));
  ASSERT_FALSE(m);
  // An oversized incoming message fails the receive as body_too_large.
  EXPECT_EQ(m.error().kind, TransportErrorKind::body_too_large) << m.error().message();
}

// The server's answer to the upgrade is outside input like any other: a
// length it claims is never reserved, and an answer over its bounds fails
// with the bound it broke. A small declined answer still reaches the caller.
TEST(WebSocket, UpgradeAnswerIsBounded) {
  struct Case {
    std::string answer;
    // The first two cases claim 8,000,000 bytes and the largest 64-bit value. The next two send a
    // 0x2000-byte chunk and 9000 bytes up to close. The last two send a 5000-byte header field,
    // with and without a closing blank line.
    std::optional<TransportErrorKind> kind;  // none: declined with the body "nope!"
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 8000000\r\n\r\n", TransportErrorKind::body_too_large},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 18446744073709551615\r\n\r\n", TransportErrorKind::body_too_large},
      {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(0x2000, 'b') + "\r\n0\r\n\r\n",
       TransportErrorKind::body_too_large},
      {"HTTP/1.1 403 Forbidden\r\n\r\n" + std::string(9000, 'b'), TransportErrorKind::body_too_large},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n",
       TransportErrorKind::head_too_large},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(5000, 'h'), TransportErrorKind::head_too_large},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 50));
    Served s([&](ByteStream& conn, const AcceptedTls&) {
      test::read_http_head(conn);
      test::write_text(conn, c.answer);
      conn.shutdown_send();
    });
    HttpResponse refusal;
    WebSocketOptions options;
    options.refusal = &refusal;
    // The answer bounds are a head of 4096 bytes and a body of 8192.
    options.answer = HttpLimits{4096, 8192};
    auto ws = WebSocketClient::open(s.open(), *HeaderValue::make("api.test.example"), *RequestTarget::make("/ws"),
                                    options, deadline_after(5s));
    ASSERT_FALSE(ws);
    if (c.kind) {
      EXPECT_EQ(ws.error().kind, *c.kind) << ws.error().message();
      // When a bound fails, refusal is left untouched and its status stays 0.
      EXPECT_EQ(refusal.status, 0u);
    } else {
      EXPECT_EQ(refusal.status, 403u);
      EXPECT_EQ(refusal.body, "nope!");
    }
  }
}

// The server half of as_byte_stream(): binary messages as one byte stream.
class ServerMessages final : public ByteStream {
 public:
  explicit ServerMessages(boost::beast::websocket::stream<detail::BeastStream&>& ws) : ws_(ws) {}
  // Reads WebSocket messages until one has bytes, skipping empty ones, then hands them out over
  // later calls; pending_ and used_ keep what the caller has not yet taken. The deadline is
  // ignored.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline) override {
    while (pending_.size() == used_) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      // Any read error, including the peer closing, is returned as 0 bytes read.
      if (ec) return 0;
      pending_ = boost::beast::buffers_to_string(buf.data());
      used_ = 0;
    }
    std::size_t n = std::min(out.size(), pending_.size() - used_);
    std::copy_n(pending_.data() + used_, n, out.data());
    used_ += n;
    return n;
  }
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline) override {
    boost::system::error_code ec;
    // Each write goes out as one binary message, whatever its size.
    ws_.binary(true);
    ws_.write(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec) return std::unexpected(TransportError::of(TransportErrorKind::websocket, ec.message()));
    return {};
  }

 private:
  // A reference only: the WebSocket stream must outlive this object.
  boost::beast::websocket::stream<detail::BeastStream&>& ws_;
  std::string pending_;
  std::size_t used_ = 0;
};

TEST(WebSocket, CarriesATlsSessionInsideIt) {
  TestPki inner_pki;
  test::Recorded inner_sni;
  Served s([&](ByteStream& conn, const AcceptedTls&) {
    boost::asio::io_context io;
    detail::BeastStream adapter(conn, io);
    boost::beast::websocket::stream<detail::BeastStream&> socket(adapter);
    socket.accept();
    ServerMessages messages(socket);
    AcceptedTls info;
    // The inner TLS server reads and writes through ServerMessages, so its records travel as
    // binary WebSocket messages.
    auto inner = test::accept_tls(test::borrow(messages),
                                  {inner_pki.issue({"inner.test.example"}), {"http/1.1"}}, &info);
    if (!inner) return;
    inner_sni.set(info.sni);
    test::read_http_head(*inner);
    test::write_text(*inner, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nnested");
  });
  auto ws = WebSocketClient::open(s.open(), *HeaderValue::make("api.test.example"), *RequestTarget::make("/road"), {},
                                  deadline_after(5s));
  ASSERT_TRUE(ws) << ws.error().message();
  auto inner_ctx = TlsContext::create(test::trust(inner_pki.ca_pem(), {"http/1.1"}));
  // as_byte_stream turns the client's WebSocket into a byte stream, and a second, separate TLS
  // session runs over it with its own CA and name.
  auto inner = open_tls(as_byte_stream(std::move(*ws)), *inner_ctx, *ServerName::parse("inner.test.example"),
                        deadline_after(5s));
  ASSERT_TRUE(inner) << inner.error().message();
  auto answer = http_exchange(**inner, test::get_request("/", "inner.test.example"), {}, deadline_after(5s));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "nested");
  // The inner server saw the inner name, not the outer connection's api.test.example.
  EXPECT_EQ(inner_sni.get(), "inner.test.example");
}

}  // namespace
}  // namespace qorv::transport
