/*
 * Instantiates TlsConn::read, the only operation this file includes.
 */
#include "conn_read.hpp"
#include "tls_conn.hpp"

namespace qorv::testing::detail {

template void TlsConn::read();

}  // namespace qorv::testing::detail
