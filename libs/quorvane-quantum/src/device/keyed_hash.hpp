// The hash of the engine's hash maps (peers, flows): SipHash keyed once per
// process from the system random source, so remote peers can't choose keys
// that collide.
#pragma once

#include <cstddef>

namespace qorv::quantum::device {

std::size_t keyed_hash(const unsigned char* data, std::size_t length);

}  // namespace qorv::quantum::device
