// The mesh's public-address probe worker, the thread "qorv-mesh-pubip":
// it asks the meet hosts (through the mesh runtime's prober, an echo probe
// to each host's echo port) which public IPv4 and IPv6 address this device
// has, and stores the answer in the record the mesh thread reads when it
// decides what this device admits as an exit. A probe that a newer one
// overtook stores nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-mesh-runtime/messages/records.hpp"

namespace qorv::service::session {

struct PublicAddrs {
  std::optional<hostnet::IpAddress> v4, v6;
  bool operator==(const PublicAddrs&) const = default;
};

// The mesh runtime's probe: what the meet hosts saw; a family it learned
// nothing about is none. It never fails otherwise.
using PublicAddrProber = std::function<PublicAddrs(const std::vector<mesh::MeetHost>& hosts)>;

// Shared by the mesh thread and the probe threads.
struct PublicAddrCell {
  std::mutex mu;
  PublicAddrs addrs;             // under mu
  std::uint64_t generation = 0;  // under mu: the newest probe's
  std::atomic<std::uint8_t> recompute{0};  // exit serving must be worked out again
};

// The worker's body: one probe of `hosts`; stores a changed answer for
// `generation` (a family found nothing keeps its stored value), marks the
// cell and wakes the mesh thread.
void run_public_addr_probe(const std::vector<mesh::MeetHost>& hosts, const PublicAddrProber& prober,
                           std::uint64_t generation, PublicAddrCell& cell, const std::function<void()>& wake);

// Starts a probe on "qorv-mesh-pubip" with a new generation; nothing
// without meet hosts, and a thread that does not start is dropped.
void spawn_public_addr_probe(std::vector<mesh::MeetHost> hosts, std::shared_ptr<const PublicAddrProber> prober,
                             std::shared_ptr<PublicAddrCell> cell, std::function<void()> wake);

}  // namespace qorv::service::session
