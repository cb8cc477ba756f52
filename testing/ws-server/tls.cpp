/*
 * Serves one TLS connection: server-side handshake first, the upgrade only on success; otherwise
 * the captured reference was the last.
 */
#include "tls.hpp"

#include "tls_conn.hpp"

namespace qorv::testing::detail {

void serve_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, const MakeSession& make) {
  auto conn = std::make_shared<TlsConn>(make, std::move(socket), ctx);
  conn->ws().next_layer().async_handshake(boost::asio::ssl::stream_base::server, [conn](beast::error_code ec) {
    if (!ec) conn->accept();
  });
}

}  // namespace qorv::testing::detail
