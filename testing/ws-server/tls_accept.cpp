/*
 * Instantiates TlsConn::accept, the TLS upgrade, in a file of its own.
 */
#include "conn_accept.hpp"
#include "tls_conn.hpp"

namespace qorv::testing::detail {

template void TlsConn::accept();

}  // namespace qorv::testing::detail
