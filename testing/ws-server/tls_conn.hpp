// The connection type over TLS; tls.cpp starts it, and its three
// operations are instantiated in tls_accept.cpp, tls_read.cpp and
// tls_write.cpp (Beast's TLS stream templates are the heaviest code of the
// test servers to compile).
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "conn.hpp"

namespace qorv::testing::detail {

using TlsConn = Conn<beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

}  // namespace qorv::testing::detail
