#include <boost/beast/core/tcp_stream.hpp>

#include "conn.hpp"

namespace qorv::testing::detail {

void serve_plain(boost::asio::ip::tcp::socket socket, const MakeSession& make) {
  using Plain = Conn<beast::websocket::stream<beast::tcp_stream>>;
  std::make_shared<Plain>(make, std::move(socket))->accept();
}

}  // namespace qorv::testing::detail
