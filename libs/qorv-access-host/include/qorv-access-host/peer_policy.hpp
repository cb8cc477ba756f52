// Whether the engine host may dial loopback and private addresses for
// backend names. The daemon never may: a resolver answer that points a
// backend name into the local network is a forgery. Test programs run
// their backends on such addresses; they link the test build of this
// switch (the qorv-accesshost-private-peers object), which takes the place
// of the library's own.
#pragma once

namespace qorv::accesshost {

bool private_peers_allowed();

}  // namespace qorv::accesshost
