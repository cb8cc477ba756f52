/*
 * Instantiates PlainConn::read, the only operation this file includes.
 */
#include "conn_read.hpp"
#include "plain_conn.hpp"

namespace qorv::testing::detail {

template void PlainConn::read();

}  // namespace qorv::testing::detail
