#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "conn.hpp"
#include "tls.hpp"

namespace qorv::testing::detail {

void serve_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, const MakeSession& make) {
  using Tls = Conn<beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;
  auto conn = std::make_shared<Tls>(make, std::move(socket), ctx);
  conn->ws().next_layer().async_handshake(boost::asio::ssl::stream_base::server, [conn](beast::error_code ec) {
    if (!ec) conn->accept();
  });
}

}  // namespace qorv::testing::detail
