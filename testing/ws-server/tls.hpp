/*
 * Declares serve_tls using only Asio's socket and TLS context, no Beast stream.
 */
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ws_server.hpp"

namespace qorv::testing::detail {

void serve_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx, const MakeSession& make);

}  // namespace qorv::testing::detail
