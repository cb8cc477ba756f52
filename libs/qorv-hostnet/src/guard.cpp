/*
 * Builds the guard nftables table and installs or removes it through AppliedTables. There are
 * three chains on the output, input and forward hooks, each with a drop policy. Loopback and the
 * service's own traffic are let through, and the forward chain only rejects.
 */
#include "qorv-hostnet/guard.hpp"

#include <unistd.h>

#include <cerrno>

#include "qorv-core/state_file.hpp"
#include "qorv-hostnet/kill_switch.hpp"

namespace qorv::hostnet {

std::vector<NftChain> build_guard_chains() {
  auto in_rules = service_in_rules();
  // Put first, so loopback input is accepted before any other rule is checked.
  in_rules.insert(in_rules.begin(), "iifname \"lo\" accept");
  // Neighbour discovery carries no mark; without it a marked IPv6 socket
  // never learns the router's link-layer address.
  in_rules.emplace_back(kNeighbourDiscovery);
  // inspect_integrity rebuilds these same chains to compare them with the live table, so both stay
  // in step.
  return {
      NftChain{{"oifname \"lo\" accept", service_out_rule(), std::string(kNeighbourDiscovery),
                std::string(kFinalReject)},
               "guard_out", "output", "filter", "drop"},
      NftChain{std::move(in_rules), "guard_in", "input", "filter", "drop"},
      NftChain{{std::string(kFinalReject)}, "guard_fwd", "forward", "filter", "drop"},
  };
}

std::expected<void, FirewallError> apply_guard_table(AppliedTables& applied) {
  return apply_nft_table(applied, "applying the guard", kGuardTable, build_guard_chains());
}

std::expected<void, FirewallError> remove_guard_table(AppliedTables& applied) {
  return delete_nft_table(applied, "removing the guard", kGuardTable);
}

std::expected<void, FirewallError> remove_boot_guard_marker(const std::filesystem::path& state_dir) {
  // Failure to remove the marker becomes a FirewallError carrying the errno.
  if (auto r = core::remove_state_file(state_dir.string(), kBootGuardMarker); !r)
    return std::unexpected(FirewallError::from_io("removing the boot-guard marker", r.error().value()));
  return {};
}

}  // namespace qorv::hostnet
