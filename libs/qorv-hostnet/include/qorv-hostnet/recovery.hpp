// Putting the host back into a known state after a run that did not stop in
// order (crash, kill, power loss): the firewall reset, DNS, route and adapter
// steps that the daemon's start-up and stop sequence and qorvctl run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"

namespace qorv::hostnet {

inline constexpr std::string_view kNotElevatedText = "this needs root — run it as root, for example with sudo";

// What a step did: nothing (already clean) or the text of what it removed
// or restored.
struct RecoveryOutcome {
  std::optional<std::string> changed;
  static RecoveryOutcome already_clean() { return {}; }
  static RecoveryOutcome changed_with(std::string text) { return {std::move(text)}; }
  bool operator==(const RecoveryOutcome&) const = default;
  // The form log fields use: AlreadyClean or Changed("...").
  std::string debug() const;
};

struct RecoveryError {
  enum class Kind : std::uint8_t { NotElevated, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed
  static RecoveryError not_elevated() { return {Kind::NotElevated, {}}; }
  static RecoveryError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  std::string text() const;
};

bool running_as_root();

// Removes the kill-switch, guard and bridge-mark tables and the boot-guard
// marker; reports what existed. qorv_route and the exit NAT are left.
std::expected<RecoveryOutcome, FirewallError> reset_firewall_tables(AppliedTables& applied,
                                                                    const std::string& state_dir);

std::expected<RecoveryOutcome, RecoveryError> recover_dns(const std::string& state_dir);
std::expected<RecoveryOutcome, RecoveryError> recover_routes(AppliedTables& applied);
// Deletes qorvd0 only when the adapter record names it with its live index.
std::expected<RecoveryOutcome, RecoveryError> remove_tunnel_adapter();

}  // namespace qorv::hostnet
