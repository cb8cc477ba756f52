/*
 * Runs the ingress checks in a fixed order and returns the first failing reason, or none.
 */
#include "quorvane-multihop/chain.hpp"

namespace qorv::multihop {

std::optional<std::string_view> ingress_drop_reason(const ChainTable& table, const IngressFacts& facts) {
  // Checked first, so a mesh peer always gets this reason.
  if (facts.from_mesh_peer) return "mesh peer is never a chain hop";
  if (facts.mesh_default_route) return "mesh owns the default route";
  if (!facts.has_local_key) return "no local key";
  if (!table.contains(facts.chain_id)) return "unknown chain";
  return std::nullopt;
}

}  // namespace qorv::multihop
