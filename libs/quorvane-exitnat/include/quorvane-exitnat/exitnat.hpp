// The exit NAT: while this device serves as an exit for other mesh members,
// their packets arrive on the tunnel interface, are forwarded to the uplink
// and masqueraded there, and each member may do only what it was granted:
// the account's own devices anything, guests the internet (never local or
// special networks, rate- and connection-limited), device-only members
// nothing but this device's own mesh address.
//
// The host holds the whole state: one nftables table, one policy rule per
// family at priority 26190 and, where an iptables firewall would drop
// forwarded traffic, two iptables rules per family in front of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/run_dir.hpp"
#include "qorv-hostnet/ip_prefix.hpp"

namespace qorv::exitnat {

using core::IpAddress;
using hostnet::IpPrefix;

inline constexpr std::string_view kTable = "qorv_exitnat";
inline constexpr std::uint32_t kRulePriority = 26190;
inline constexpr std::string_view kMeshV4 = "100.80.0.0/12";
inline constexpr std::string_view kMeshV6 = "fd32:8e7a:a6e0::/48";
inline constexpr std::string_view kIptablesComment = "qorv_exitnat";
inline constexpr std::chrono::seconds kToolTimeout{5};
inline constexpr std::string_view kIpForwardPath = "/proc/sys/net/ipv4/ip_forward";
// The ip_forward value from before serving began; survives a crash of the
// daemon (not a reboot, which resets forwarding anyway).
inline constexpr std::string_view kIpForwardSaved = core::run_path<"ip_forward.saved">;

struct ExitNatConfig {
  std::string tunnel_if;  // where mesh traffic arrives
  std::string uplink_if;  // where exit traffic leaves
  std::vector<IpAddress> own_v4, own_v6;
  std::vector<IpAddress> guest_v4, guest_v6;
  std::vector<IpAddress> device_v4, device_v6;
  std::vector<IpPrefix> quarantine_v4, quarantine_v6;
  std::vector<std::uint16_t> blocked_tcp_ports, blocked_udp_ports;
  std::uint32_t guest_conn_limit = 0;
  std::uint32_t guest_rate_limit = 0;
  std::uint32_t route_table = 0;
  std::optional<IpAddress> mesh_v4, mesh_v6;
  std::optional<IpAddress> quarantine_addr_v4, quarantine_addr_v6;
};

struct ExitNatError {
  enum class Kind : std::uint8_t { NotFound, Spawn, TimedOut, Failed, Invalid };
  Kind kind = Kind::Failed;
  std::string tool;
  int error = 0;                  // Spawn: errno
  std::vector<std::string> args;  // Failed
  int code = -1;                  // Failed: exit code, -1 for a signal
  std::string stderr_text;        // Failed
  std::string detail;             // Invalid: what is wrong with the configuration
  std::string text() const;
};

// Runs a tool (5 s time-out); its standard output on exit code 0.
std::expected<std::string, ExitNatError> exitnat_run_tool(std::string_view tool, std::span<const std::string> args,
                                                          std::optional<std::string_view> input = std::nullopt);

// The nftables table for a configuration.
std::string render_exitnat_table(const ExitNatConfig& config);

// Puts the exit NAT on the host, replacing what an earlier apply left.
// Without IPv6 on the host (ipv6 false) the IPv6 rule and ip6tables are
// left out, so an IPv4-only host can serve as an exit.
std::expected<void, ExitNatError> exitnat_apply_ruleset(const ExitNatConfig& config, bool ipv6);
std::expected<void, ExitNatError> exitnat_apply_ruleset(const ExitNatConfig& config);

// Removes everything an apply may have put on the host; absent pieces are
// success.
std::expected<void, ExitNatError> exitnat_clear();

// The network of an IPv4 address (host bits cleared) with its length.
IpPrefix ipv4_net_truncate(const IpAddress& address, std::uint8_t prefix);

// Turns IPv4 forwarding on for serving, first saving the value found in
// `saved_path` (kept when one is saved already, so a second start never
// loses the original).
std::expected<void, ExitNatError> exitnat_enable_forwarding(std::string_view saved_path = kIpForwardSaved,
                                                            std::string_view proc_path = kIpForwardPath);
// Gives forwarding back: a saved value other than "1" is written back, and
// the saved file removed. Nothing saved: nothing to do.
std::expected<void, ExitNatError> exitnat_restore_forwarding(std::string_view saved_path = kIpForwardSaved,
                                                             std::string_view proc_path = kIpForwardPath);

}  // namespace qorv::exitnat
