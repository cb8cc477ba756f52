/*
 * Starts a plain-TCP connection and instantiates PlainConn::accept here.
 */
#include "conn_accept.hpp"
#include "plain_conn.hpp"

namespace qorv::testing::detail {

void serve_plain(boost::asio::ip::tcp::socket socket, const MakeSession& make) {
  std::make_shared<PlainConn>(make, std::move(socket))->accept();
}

}  // namespace qorv::testing::detail
