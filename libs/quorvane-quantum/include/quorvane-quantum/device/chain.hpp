// Chain frames received from a peer (peer locked).
#pragma once

#include <cstdint>

namespace qorv::quantum::device {

class Device;
class Peer;

// Runs the ingress checks on a decrypted chain frame; a frame no chain takes
// is dropped with a trace event naming the check.
void chain_ingress(const Device& device, const Peer& peer, std::uint32_t chain_id);

}  // namespace qorv::quantum::device
