// One server connection over a Beast WebSocket stream (plain or TLS). Its
// three asynchronous operations are defined in headers of their own
// (conn_accept.hpp, conn_read.hpp, conn_write.hpp), so that a stream type as
// heavy as TLS instantiates each in a file of its own: a file that includes
// one header and instantiates that member leaves the others to theirs.
#pragma once

// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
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

  // The upgrade, then reading until the connection ends.
  void accept();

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

  void read();

  void end() {
    if (ended_) return;
    ended_ = true;
    session_->ended();
  }

  void write_next();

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
