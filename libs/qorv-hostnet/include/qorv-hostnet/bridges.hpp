// Local container/VM bridges and uplink bridges, the bridge chains the
// kill switch and the route-mark table jump to, and the bridge-family table
// that marks frames bridged across an uplink bridge.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/nft.hpp"

namespace qorv::hostnet {

inline constexpr std::array<std::string_view, 8> kBridgePatterns = {"docker0", "br-*",    "virbr*", "lxcbr*",
                                                                    "lxdbr*",  "podman*", "cni*",   "veth*"};
inline constexpr std::string_view kBridgedBit = "0x10000000";
inline constexpr std::string_view kBridgedBitClear = "0xefffffff";

struct InterfaceRecord {
  std::string name;
  std::vector<std::string> lowers;  // lower_* entries without the prefix
  bool has_device = false;          // backed by hardware
  bool is_up = false;               // operstate "up" or "unknown"
};

struct BridgeScan {
  std::vector<std::string> uplink_bridges;               // sorted, unique
  std::optional<std::vector<std::string>> local_bridges;  // only without any default route
  bool bridge_netfilter = false;
  bool operator==(const BridgeScan&) const = default;
};

// The name itself when it matches a pattern and is a plain interface name,
// the matched pattern when it matches but holds other characters, nothing
// when it matches no pattern.
std::optional<std::string> bridge_rule_name(std::string_view name);

// Reads /sys/class/net (or another directory of the same shape).
std::vector<InterfaceRecord> read_interface_records(const std::string& sys_class_net = "/sys/class/net");

// The names of the devices of the default routes in `ip -j route` output.
std::vector<std::string> default_route_devices(std::string_view ip_json);

// Classifies bridges from what the host reported.
BridgeScan classify_bridges(const std::vector<std::string>& default_devices,
                            const std::vector<InterfaceRecord>& records, bool bridge_netfilter);

std::expected<BridgeScan, core::ToolError> scan_bridges();
// scan_bridges with the error as "listing uplink bridges".
std::expected<BridgeScan, FirewallError> scan_bridges_for_firewall();

// A regular chain: uplink bridges return, local bridges (or every pattern
// while a default route exists) get `verdict`.
NftChain build_bridge_chain(std::string_view chain_name, std::string_view keyword, std::string_view verdict,
                            const BridgeScan& scan);

std::vector<std::string> uplink_hairpin_rules(const BridgeScan& scan);
bool needs_bridge_mark(const BridgeScan& scan);

// The two chains of the bridge-mark table.
std::vector<NftChain> build_bridge_mark_chains();

// Applies or removes the bridge-mark table to match the scan. Failures are
// logged (once per process and kind), never returned.
void sync_bridge_mark(AppliedTables& applied, const BridgeScan& scan);
std::expected<void, FirewallError> remove_bridge_mark_table(AppliedTables& applied);
// Removes the bridge-mark table unless `table` exists; failures logged.
void drop_bridge_mark_unless(AppliedTables& applied, std::string_view table);

}  // namespace qorv::hostnet
