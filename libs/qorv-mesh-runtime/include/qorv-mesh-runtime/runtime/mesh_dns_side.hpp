// The runtime's side of mesh DNS: the service's tables from the map and the
// exit in use, and the drive step's answers to what the engine hook queued.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/exits.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"
#include "quorvane-meshdns/service.hpp"

namespace qorv::mesh {

class MeshDnsSide {
 public:
  // What the tables and the answers are made from.
  struct Sources {
    const MeshConfig& config;
    const SyncState& sync;
    const ExitChoice& exits;
    const GrantBook& grants;
    const std::optional<rtjson::FleetSession>& fleet;
    const MeshClock& clock;
  };
  MeshDnsSide(Sources from, EffectQueue& queue, std::shared_ptr<core::WakeSignal> wake);

  // The hook the tunnel engine queues the service's packets through.
  std::shared_ptr<quantum::device::LocalServiceHook> engine_hook() const;
  const meshdns::MeshDns& service() const { return *service_; }
  // The host's answer to a forwarded query, answered in the next step.
  void host_answer(in::DnsHostAnswer a) { host_answers_.push_back(std::move(a)); }
  void step(MeshDevice* device);

 private:
  Sources from_;
  EffectQueue& queue_;
  std::shared_ptr<core::WakeSignal> wake_;
  std::shared_ptr<meshdns::DnsShared> shared_ = std::make_shared<meshdns::DnsShared>();
  std::unique_ptr<meshdns::MeshDns> service_;
  std::vector<in::DnsHostAnswer> host_answers_;
};

}  // namespace qorv::mesh
