#include "quorvane-quantum/device/chain.hpp"

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"

namespace qorv::quantum::device {

void chain_ingress(const Device& device, const Peer& peer, std::uint32_t chain_id) {
  const multihop::IngressFacts facts{peer.identity == PeerIdentity::Mesh, device.options.mesh_default_route,
                                     device.identity(PeerIdentity::Session).private_key.has_value(), chain_id};
  if (auto reason = multihop::ingress_drop_reason(device.chains, facts)) {
    QORV_TRACE("qorv::net::packet", "chain ingress drop", {"chain_id", chain_id}, {"reason", *reason});
    return;
  }
  // Only a device that forwards for chains gets here, and nothing gives
  // this one a chain.
  QORV_TRACE("qorv::net::packet", "chain ingress drop", {"chain_id", chain_id}, {"reason", "forwarding not built"});
}

}  // namespace qorv::quantum::device
