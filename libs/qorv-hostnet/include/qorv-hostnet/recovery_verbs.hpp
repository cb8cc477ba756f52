// qorvctl's recovery verbs: clean the host without the daemon. Each verb is
// one of the host-cleanup routines the daemon runs at start-up:
//   "firewall reset"  reset_firewall_tables
//   "dns reset"       recover_dns
//   "adapter remove"  remove_tunnel_adapter
//   "routes reset"    clear_policy_routing
// "firewall release-boot-guard" exists on the command line and always
// fails on Linux.
//
// The verbs work on fixed places only: the state directory "/var/lib/qorv"
// (never taken from the caller's environment), the fixed tool directories
// of the tool runner, and the files the daemon itself writes.
//
//   if (auto verb = parse_recovery_verb(argv[1], argv[2]))
//     return run_recovery_verb(*verb, json, stdout, stderr);
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-hostnet/recovery.hpp"

namespace qorv::hostnet {

enum class RecoveryVerb : std::uint8_t { FirewallReset, DnsReset, AdapterRemove, RoutesReset, FirewallReleaseBootGuard };

using RecoveryResult = std::expected<RecoveryOutcome, RecoveryError>;

inline constexpr std::string_view kServiceActiveWarning =
    "qorvctl: qorv.service is active and will re-apply its rules right after this — stop it first: sudo systemctl "
    "stop qorv";
inline constexpr std::string_view kAlreadyCleanText = "already clean, nothing to do";
inline constexpr std::string_view kReleaseBootGuardText =
    "firewall release-boot-guard has nothing to release on Linux (qorvctl firewall reset removes the boot guard)";

// "firewall" "reset", "dns" "reset", "adapter" "remove", "routes" "reset",
// "firewall" "release-boot-guard".
std::optional<RecoveryVerb> parse_recovery_verb(std::string_view noun, std::string_view action);

// The verb's routine with its root check; touches nothing without root.
RecoveryResult run_recovery_routine(RecoveryVerb verb, const std::string& state_dir);

// Prints the result as text or one compact JSON line; returns the exit code
// (0 done or nothing to do, 4 not elevated, 1 failure).
int print_recovery_result(bool json, const RecoveryResult& result, std::FILE* out, std::FILE* err);

// Warns on `err` when qorv.service is active (the verb still runs).
void warn_if_service_active(std::FILE* err);

// The whole verb as qorvctl runs it: the service check (not for
// release-boot-guard), the routine on "/var/lib/qorv", the printing.
int run_recovery_verb(RecoveryVerb verb, bool json, std::FILE* out, std::FILE* err);

}  // namespace qorv::hostnet
