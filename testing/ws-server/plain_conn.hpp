// The connection type over plain TCP; plain.cpp starts it (and instantiates
// its upgrade), plain_read.cpp and plain_write.cpp its other two operations.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include "conn.hpp"

namespace qorv::testing::detail {

using PlainConn = Conn<beast::websocket::stream<beast::tcp_stream>>;

}  // namespace qorv::testing::detail
