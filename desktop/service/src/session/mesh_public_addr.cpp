/*
 * Runs the public-address probe on a detached thread and stores its answer only if no newer probe
 * has started. The spawn raises the cell's generation under its lock, the probe runs without the
 * lock, and the store checks the generation again. It merges by family, sets recompute and wakes
 * the mesh thread.
 */
#include "session/mesh_public_addr.hpp"

#include "qorv-core/thread.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

void run_public_addr_probe(const std::vector<mesh::MeetHost>& hosts, const PublicAddrProber& prober,
                           std::uint64_t generation, PublicAddrCell& cell, const std::function<void()>& wake) {
  const PublicAddrs found = prober(hosts);
  {
    std::lock_guard lock(cell.mu);
    // A newer probe has started since this one, so this answer is dropped.
    if (cell.generation != generation) return;
    PublicAddrs next = cell.addrs;
    // For example, stored v4 A and v6 B with found v4 C and no v6 gives v4 C and v6 B.
    if (found.v4) next.v4 = found.v4;
    if (found.v6) next.v6 = found.v6;
    // An unchanged answer neither marks recompute nor wakes the mesh thread.
    if (next == cell.addrs) return;
    cell.addrs = next;
    cell.recompute.store(1);
  }
  if (wake) wake();
}

void spawn_public_addr_probe(std::vector<mesh::MeetHost> hosts, std::shared_ptr<const PublicAddrProber> prober,
                             std::shared_ptr<PublicAddrCell> cell, std::function<void()> wake) {
  if (hosts.empty() || !prober || !cell) return;
  std::uint64_t generation;
  {
    std::lock_guard lock(cell->mu);
    // The generation rises before the thread starts, so a probe already running stores nothing
    // even if this one fails to start.
    generation = ++cell->generation;
  }
  auto started = core::spawn("qorv-mesh-pubip", [hosts = std::move(hosts), prober, generation, cell, wake] {
    run_public_addr_probe(hosts, *prober, generation, *cell, wake);
  });
  if (!started) {
    QORV_DEBUG("qorv_service::mesh::root", "mesh: the public-address probe did not start",
               {"error", started.error().message()});
    return;
  }
  started->detach();
}

}  // namespace qorv::service::session
