/*
 * Layers a WebSocket server over TlsTestServer by giving it a per-connection handler. The handler
 * wraps the connection in detail::BeastStream for Boost.Beast and reads the HTTP upgrade request.
 * It records the target and lower-cased headers in Shared, then either writes the refusal status
 * or completes the upgrade and runs the test's session with a BeastPeer.
 */
#include "support/websocket_server.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "beast_adapter.hpp"

namespace qorv::transport::test {

namespace {

namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;

class BeastPeer final : public WebSocketPeer {
 public:
  // Beast invokes the control callback while a read is in progress, so pong payloads pile up only
  // during read().
  BeastPeer(detail::BeastStream& adapter, ws::stream<detail::BeastStream&>& socket)
      : adapter_(adapter), socket_(socket) {
    socket_.control_callback([this](ws::frame_type kind, boost::beast::string_view payload) {
      if (kind == ws::frame_type::pong) pongs_.emplace_back(payload);
    });
  }
  // Each read sets a fresh deadline on the adapter. Any error, including the deadline passing or a
  // close frame, gives nullopt.
  std::optional<std::string> read(std::chrono::milliseconds within) override {
    adapter_.set_deadline(deadline_after(within));
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    socket_.read(buf, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buf.data());
  }
  bool send_text(const std::string& text) override { return send(text, false); }
  bool send_binary(const std::string& data) override { return send(data, true); }
  // binary() sets the frame type for this message and later ones, then one whole message is
  // written.
  bool send(const std::string& text, bool binary) {
    adapter_.set_deadline(deadline_after(std::chrono::seconds(5)));
    socket_.binary(binary);
    boost::system::error_code ec;
    socket_.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  void close() override {
    adapter_.set_deadline(deadline_after(std::chrono::seconds(5)));
    boost::system::error_code ec;
    socket_.close(ws::close_code::normal, ec);
  }
  bool ping(const std::string& payload) override {
    adapter_.set_deadline(deadline_after(std::chrono::seconds(5)));
    boost::system::error_code ec;
    socket_.ping(ws::ping_data(payload.c_str()), ec);
    return !ec;
  }
  // Bypasses the WebSocket layer and writes straight to the underlying ByteStream, so the bytes
  // reach the client unchanged.
  bool send_raw(const std::string& bytes) override {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return adapter_.stream().write_all(data, deadline_after(std::chrono::seconds(5))).has_value();
  }
  std::vector<std::string> pongs() const override { return pongs_; }

 private:
  detail::BeastStream& adapter_;
  ws::stream<detail::BeastStream&>& socket_;
  std::vector<std::string> pongs_;
};

// Casting through unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Held by shared_ptr so every copy of the handler running in worker threads shares one list and
// one mutex with this object.
struct WebSocketTestServer::Shared {
  std::mutex mu;
  std::vector<UpgradeRequest> requests;
};

WebSocketTestServer::WebSocketTestServer(ServerIdentity identity, Session session, bool plain,
                                         std::optional<unsigned> refuse_status, std::string ip)
    : shared_(std::make_shared<Shared>()) {
  // Captures shared_ by value, not this. Each connection gets its own io_context for the adapter,
  // and the 10 s deadline covers reading the upgrade request.
  auto handler = [shared = shared_, session = std::move(session), refuse_status](ByteStream& conn, const AcceptedTls&) {
    boost::asio::io_context io;
    detail::BeastStream adapter(conn, io);
    adapter.set_deadline(deadline_after(std::chrono::seconds(10)));
    boost::beast::flat_buffer head;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(adapter, head, req, ec);
    if (ec) return;
    UpgradeRequest seen;
    seen.target = std::string(req.target());
    // A header that appears twice keeps its last value.
    for (const auto& field : req) seen.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    {
      std::lock_guard lock(shared->mu);
      shared->requests.push_back(seen);
    }
    // The request is recorded before the refusal. The refusal is raw text written on conn, and the
    // session never runs.
    if (refuse_status) {
      write_text(conn, "HTTP/1.1 " + std::to_string(*refuse_status) + " Refused\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    ws::stream<detail::BeastStream&> socket(adapter);
    // accept(req) answers the request already read instead of reading another.
    socket.accept(req, ec);
    if (ec) return;
    BeastPeer peer(adapter, socket);
    session(peer, seen);
  };
  server_ = std::make_unique<TlsTestServer>(std::move(identity), std::move(handler), std::move(ip), plain);
}

// A copy under the lock, because handlers append from worker threads.
std::vector<UpgradeRequest> WebSocketTestServer::requests() {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

}  // namespace qorv::transport::test
