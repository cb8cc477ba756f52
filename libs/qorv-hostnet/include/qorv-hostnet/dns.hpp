// Host DNS while a session is up, by whichever method runs the host's DNS:
// systemd-resolved (per-link servers on qorvd0 through resolvectl),
// NetworkManager (a global-DNS drop-in and a reload through nmcli) or a
// plain /etc/resolv.conf rewritten here. A snapshot "dns-linux.json" in the
// state directory, written before anything changes, says how to undo it, so
// a restart after a crash or qorvctl's "dns reset" can restore DNS without
// the session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/ip_prefix.hpp"

namespace qorv::hostnet {

inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";
inline constexpr std::string_view kNmConfDir = "/run/NetworkManager/conf.d";
inline constexpr std::string_view kNmDropin = "/run/NetworkManager/conf.d/90-qorv-dns.conf";
inline constexpr std::string_view kDnsSnapshotFile = "dns-linux.json";
inline constexpr std::string_view kResolvConfSaved = "resolv.conf.saved";
inline constexpr std::string_view kResolvConfHeader = "# Managed by Quorvane while connected. Restored on disconnect.";

enum class DnsBackend : std::uint8_t { Resolved, NetworkManager, StaticFile };
std::string_view to_string(DnsBackend backend);

struct DnsSnapshot {
  DnsBackend backend = DnsBackend::StaticFile;
  std::string ifname;
  std::optional<std::string> resolv_conf;
  std::vector<std::string> servers;
  bool operator==(const DnsSnapshot&) const = default;
};

struct DnsEnvironment {
  // The target of /etc/resolv.conf when it is a link (a relative target
  // taken against /etc), else none.
  std::optional<std::string> resolv_conf_link;
  std::optional<std::string> resolv_conf_head;  // first 512 bytes
  bool has_resolvectl = false;
  bool resolved_active = false;
  bool has_nmcli = false;
  bool nm_active = false;
};

struct DnsError {
  enum class Kind : std::uint8_t { Tool, Refused, Io };
  Kind kind = Kind::Io;
  std::string context;
  std::optional<core::ToolError> tool;
  int io_error = 0;  // errno value

  static DnsError from_tool(std::string context, core::ToolError e);
  static DnsError from_io(std::string context, int err);
  static DnsError refused();
  // "dns: {context}: {tool error}", "dns: refused a private-range DNS
  // server", "dns: {context}: io error: {kind}".
  std::string text() const;
};

std::expected<DnsBackend, DnsError> apply_linux_dns(const std::vector<core::IpAddress>& servers, const std::string& state_dir);
// The apply of one method, without the probe (apply_linux_dns detects it).
std::expected<DnsBackend, DnsError> apply_dns_with(DnsBackend backend, const std::vector<core::IpAddress>& servers,
                                                   const std::string& state_dir);
std::expected<void, DnsError> restore_dns(const std::string& state_dir);
// Points the applied DNS (as the snapshot records it) at other servers and
// records them in the snapshot, so restoring and the integrity check follow.
// Without a snapshot nothing is applied and nothing changes.
std::expected<void, DnsError> repoint_dns(const std::vector<core::IpAddress>& servers, const std::string& state_dir);

DnsEnvironment probe_dns_environment();
DnsBackend detect_resolv_conf_mode(const DnsEnvironment& env);
bool dns_servers_refused(const std::vector<core::IpAddress>& servers);

std::expected<void, DnsError> write_dns_snapshot(const std::string& state_dir, DnsBackend backend,
                                                 std::string_view ifname, const std::optional<std::string>& resolv_conf,
                                                 const std::vector<core::IpAddress>& servers);
std::optional<DnsSnapshot> read_dns_snapshot(const std::string& state_dir);
// Also the reader's format check, for tests.
std::optional<DnsSnapshot> parse_dns_snapshot(std::string_view text);

std::expected<void, DnsError> apply_resolvectl(std::string_view ifname, const std::vector<core::IpAddress>& servers);
std::expected<void, DnsError> apply_nm_dropin(const std::vector<core::IpAddress>& servers);
std::expected<void, DnsError> apply_static_resolv_conf(const std::vector<core::IpAddress>& servers, std::string_view path,
                                                       const std::string& state_dir);

// The target of a link at `path`, a relative target taken against the
// link's own directory; none when `path` is not a link.
std::optional<std::string> link_target(const std::string& path);

// Replaces the file (or the file a link at `path` points to) through a
// temporary sibling; falls back to writing in place when the target is a
// mount point. The error is the system's (generic category).
std::expected<void, std::error_code> write_resolv_conf(const std::string& path, std::string_view content);
void remove_nm_dropin();
bool nm_dropin_exists();
bool unit_is_active(std::string_view unit);
// The first entry that, white space trimmed, reads as an IP address of a
// usable family (IPv6 only when allowed).
std::optional<core::IpAddress> first_usable_dns_server(std::span<const std::string> servers, bool allow_ipv6);

std::string render_resolv_conf(const std::vector<core::IpAddress>& servers);
std::string render_nm_dropin(const std::vector<core::IpAddress>& servers);

// The saved copy "resolv.conf.saved" in the state directory, read without
// following a link: none when it does not exist, the system's error when it
// exists but cannot be read.
std::expected<std::optional<std::string>, std::error_code> read_saved_resolv_conf(const std::string& state_dir);

}  // namespace qorv::hostnet
