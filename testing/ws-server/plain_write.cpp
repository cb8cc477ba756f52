/*
 * Instantiates PlainConn::write_next, the only operation this file includes.
 */
#include "conn_write.hpp"
#include "plain_conn.hpp"

namespace qorv::testing::detail {

template void PlainConn::write_next();

}  // namespace qorv::testing::detail
