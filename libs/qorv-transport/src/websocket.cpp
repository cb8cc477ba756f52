#include "qorv-transport/websocket.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "beast_adapter.hpp"

namespace qorv::transport {
namespace ws = boost::beast::websocket;

struct WebSocketClient::Impl {
  explicit Impl(StreamPtr s) : stream(std::move(s)), adapter(*stream, io), socket(adapter) {}

  TransportError error_of(boost::system::error_code ec) {
    if (auto e = adapter.take_error()) return *e;
    if (ec == ws::error::closed) return TransportError::of(TransportErrorKind::closed, "by the peer");
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
      return TransportError::of(TransportErrorKind::body_too_large, "message");
    if (ec == boost::asio::error::eof) return TransportError::of(TransportErrorKind::closed);
    return TransportError::of(TransportErrorKind::websocket, ec.message());
  }

  StreamPtr stream;
  boost::asio::io_context io;
  detail::BeastStream adapter;
  ws::stream<detail::BeastStream&> socket;
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

std::expected<std::unique_ptr<WebSocketClient>, TransportError> WebSocketClient::open(StreamPtr stream,
                                                                                      const HeaderValue& host,
                                                                                      const RequestTarget& target,
                                                                                      const WebSocketOptions& options,
                                                                                      Deadline deadline) {
  auto impl = std::make_unique<Impl>(std::move(stream));
  impl->adapter.set_deadline(deadline);
  impl->socket.read_message_max(options.message_max);
  impl->socket.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
    for (const auto& h : headers) req.set(h.name.text(), h.value.text());
  }));
  ws::response_type answer;
  boost::system::error_code ec;
  // Beast keeps a declined answer to itself; the bytes it read are parsed
  // again to tell its status (and hand it to callers that want it).
  std::string seen;
  impl->adapter.set_capture(&seen);
  impl->socket.handshake(answer, host.text(), target.text(), ec);
  impl->adapter.set_capture(nullptr);
  if (ec) {
    if (auto e = impl->adapter.take_error()) return std::unexpected(*e);
    if (ec == ws::error::upgrade_declined) {
      boost::beast::http::response_parser<boost::beast::http::string_body> parser;
      parser.eager(true);
      boost::system::error_code pec;
      parser.put(boost::asio::buffer(seen), pec);
      if (!pec && parser.is_header_done()) {
        const auto& r = parser.get();
        if (!options.refusal)
          return std::unexpected(TransportError::of(TransportErrorKind::websocket, "status " + std::to_string(r.result_int())));
        options.refusal->status = r.result_int();
        options.refusal->reason = std::string(r.reason());
        options.refusal->headers.clear();
        for (const auto& field : r)
          options.refusal->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        options.refusal->body = r.body();
        return std::unexpected(TransportError::of(TransportErrorKind::websocket, "status " + std::to_string(r.result_int())));
      }
    }
    return std::unexpected(TransportError::of(TransportErrorKind::websocket, ec.message()));
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

std::expected<void, TransportError> WebSocketClient::send(std::span<const std::uint8_t> data, bool binary,
                                                          Deadline deadline) {
  impl_->adapter.set_deadline(deadline);
  impl_->socket.binary(binary);
  boost::system::error_code ec;
  impl_->socket.write(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec) return std::unexpected(impl_->error_of(ec));
  return {};
}

std::expected<WebSocketMessage, TransportError> WebSocketClient::receive(Deadline deadline) {
  impl_->adapter.set_deadline(deadline);
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl_->socket.read(buffer, ec);
  if (ec) return std::unexpected(impl_->error_of(ec));
  return WebSocketMessage{impl_->socket.got_binary(), boost::beast::buffers_to_string(buffer.data())};
}

std::expected<void, TransportError> WebSocketClient::close(Deadline deadline) {
  impl_->adapter.set_deadline(deadline);
  boost::system::error_code ec;
  impl_->socket.close(ws::close_code::normal, ec);
  if (ec) return std::unexpected(impl_->error_of(ec));
  return {};
}

namespace {

// Binary messages as one byte stream: what a TLS session inside a
// WebSocket reads and writes.
class MessageStream final : public ByteStream {
 public:
  explicit MessageStream(std::unique_ptr<WebSocketClient> client) : client_(std::move(client)) {}

  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    while (pending_.size() == used_) {
      auto m = client_->receive(deadline);
      if (!m) {
        if (m.error().kind == TransportErrorKind::closed) return 0;
        return std::unexpected(m.error());
      }
      pending_ = std::move(m->data);
      used_ = 0;
    }
    std::size_t n = std::min(out.size(), pending_.size() - used_);
    std::copy_n(pending_.data() + used_, n, out.data());
    used_ += n;
    return n;
  }

  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    return client_->send(data, true, deadline);
  }

  void shutdown_send() override { (void)client_->close(Clock::now() + std::chrono::milliseconds(200)); }

 private:
  std::unique_ptr<WebSocketClient> client_;
  std::string pending_;
  std::size_t used_ = 0;
};

}  // namespace

StreamPtr as_byte_stream(std::unique_ptr<WebSocketClient> client) {
  return std::make_unique<MessageStream>(std::move(client));
}

}  // namespace qorv::transport
