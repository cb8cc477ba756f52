// The guard table `qorv_guard`: only loopback and the daemon's own marked
// sockets pass, with IPv6 neighbour discovery so that those sockets reach an
// IPv6 router. Holds the machine closed from boot until the daemon arms the
// kill switch, and across a shutdown with the firewall armed.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "qorv-hostnet/nft.hpp"

namespace qorv::hostnet {

inline constexpr std::string_view kBootGuardMarker = "boot-guard";

std::vector<NftChain> build_guard_chains();
std::expected<void, FirewallError> apply_guard_table(AppliedTables& applied);
std::expected<void, FirewallError> remove_guard_table(AppliedTables& applied);
// Deletes "boot-guard" in the state directory; a missing file is success.
// An error is an I/O cause of "removing the boot-guard marker".
std::expected<void, FirewallError> remove_boot_guard_marker(const std::filesystem::path& state_dir);

}  // namespace qorv::hostnet
