#include "conn_write.hpp"
#include "tls_conn.hpp"

namespace qorv::testing::detail {

// Instantiates TlsConn::write_next, the only operation this file includes.
template void TlsConn::write_next();

}  // namespace qorv::testing::detail
