// One server connection over a Beast WebSocket stream (plain or TLS); each
// stream type is instantiated in a file of its own.
#pragma once

// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

#include "ws_server.hpp"

namespace qorv::testing::detail {

namespace beast = boost::beast;

template <typename WsStream>
class Conn final : public WsServerLink, public std::enable_shared_from_this<Conn<WsStream>> {
 public:
  template <typename... A>
  explicit Conn(const MakeSession& make, A&&... a) : make_(make), ws_(std::forward<A>(a)...) {}

  WsStream& ws() { return ws_; }

  void accept() {
    auto self = this->shared_from_this();
    ws_.async_accept([self](beast::error_code ec) {
      if (ec) return;
      self->session_ = self->make_(self);
      self->session_->opened();
      self->read();
    });
  }

  void send(std::string data, bool binary) override {
    queue_.push_back({std::move(data), binary});
    if (queue_.size() == 1) write_next();
  }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Out {
    std::string data;
    bool binary = false;
  };

  void read() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      std::string data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->session_->message(std::move(data), self->ws_.got_binary())) {
        self->end();
        self->drop();
        return;
      }
      self->read();
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    session_->ended();
  }

  void write_next() {
    auto self = this->shared_from_this();
    ws_.binary(queue_.front().binary);
    ws_.async_write(boost::asio::buffer(queue_.front().data), [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  const MakeSession& make_;
  WsStream ws_;
  std::shared_ptr<WsServerSession> session_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  bool ended_ = false;
};

// Each runs the upgrade (after the TLS handshake) on an accepted socket.
void serve_plain(boost::asio::ip::tcp::socket socket, const MakeSession& make);

}  // namespace qorv::testing::detail
