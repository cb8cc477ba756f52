#include "qorv-access-host/peer_policy.hpp"

namespace qorv::accesshost {

#ifdef QORV_TEST_PRIVATE_PEERS
bool private_peers_allowed() { return true; }
#else
// Weak, so that the test build of this file, when a test program links it,
// is the one that counts.
[[gnu::weak]] bool private_peers_allowed() { return false; }
#endif

}  // namespace qorv::accesshost
