// Endpoint discovery for the runtime: the discovery engine behind the tunnel
// engine's datagram hook. Peers are keyed by their note keys; each pair's
// discovery key comes from the device's note secret and the peer's note key.
#pragma once

#include <memory>

#include "qorv-core/secret.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-mesh-runtime/runtime/device.hpp"
#include "quorvane-disco/hook.hpp"

namespace qorv::mesh {

class EngineDiscovery final : public MeshDiscovery {
 public:
  EngineDiscovery(const Bytes32& note_secret, const Key& note_public, std::shared_ptr<disco::DiscoHook> hook);

  std::expected<void, MeshError> add_peer(const Key& note_pk) override;
  std::expected<void, MeshError> remove_peer(const Key& note_pk) override;
  // Merges the addresses a note named and pings them when the peer is in use.
  std::expected<void, MeshError> candidates(const Key& note_pk, const std::vector<SocketAddr>& addrs) override;
  void traffic(const Key& note_pk, std::int64_t at_ms) override;
  void relayed(const Key& note_pk, std::span<const std::uint8_t> datagram) override;
  std::vector<DiscoveryEvent> take_events() override;
  void set_echo_servers(const std::vector<SocketAddr>& servers) override;
  std::vector<std::pair<SocketAddr, Bytes>> take_echo() override;
  std::optional<std::int64_t> next_deadline(std::int64_t now_ms) override;
  void set_enabled(bool on) override;
  void set_own_endpoints(const std::vector<OwnEndpoint>& own) override;

 private:
  core::Secret32 secret_;
  Key public_;
  std::shared_ptr<disco::DiscoHook> hook_;
};

}  // namespace qorv::mesh
