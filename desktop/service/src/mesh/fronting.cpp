/*
 * Gives the sync socket two callables that hold the access handle and read the control plane's
 * access stack afresh on every call: one finds a fronted sync host, the other tells whether access
 * has left the direct path. The catalogue is read only inside the ladder's with_ech_memory
 * callback, and fronted_sync_host_in does the walk.
 */
#include "mesh/fronting.hpp"

#include "access/access_stack.hpp"
#include "access/ladder.hpp"
#include "qorv-client/lookups.hpp"

namespace qorv::service::mesh {

namespace {
// The front's host slot for the sync service.
constexpr std::uint8_t kSyncSlot = 3;
}  // namespace

std::optional<std::string> fronted_sync_host_in(const client::Catalog* catalog) {
  if (!catalog) return std::nullopt;
  // The walk is capped at the ladder's own front rung count, and fronts are tried in the walk's
  // order; the first one with a slot-3 host wins.
  client::UsableFrontWalk walk(catalog->fronts, access::AccessLadder::kMaxFrontRungs);
  while (const client::Front* front = walk.next_usable_front())
    if (auto host = client::front_host_for(*front, kSyncSlot)) return host;
  return std::nullopt;
}

FrontedHost fronted_sync_host(std::shared_ptr<access::AccessHandle> access) {
  return [access = std::move(access)]() -> std::optional<std::string> {
    auto stack = access->stack();
    // With no stack yet there is no fronted host on this call; a later call can find one.
    if (!stack) return std::nullopt;
    return (*stack)->ladder().with_ech_memory(
        [](transport::HostCache&, const client::Catalog* catalog) { return fronted_sync_host_in(catalog); });
  };
}

std::function<bool()> control_plane_off_direct(std::shared_ptr<access::AccessHandle> access) {
  return [access = std::move(access)] {
    auto stack = access->stack();
    // A missing stack counts as direct, so the dial does not treat itself as off direct.
    return stack && (*stack)->access_off_direct();
  };
}

}  // namespace qorv::service::mesh
