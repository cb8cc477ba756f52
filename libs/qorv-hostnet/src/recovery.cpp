/*
 * Recovery actions that return the host to its normal state for the firewall tables, DNS, policy
 * routing and the tunnel adapter. Each returns a RecoveryOutcome that is either AlreadyClean or a
 * Changed text naming what was removed. Every action except reset_firewall_tables first requires
 * effective root and otherwise returns NotElevated.
 */
#include "qorv-hostnet/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "qorv-core/state_file.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/adapter.hpp"
#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/io_kind.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::hostnet {

namespace {

// Uses lstat, so a symlink counts as existing without being followed.
bool exists_nofollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Splits on ASCII whitespace and drops empty runs; e.g. " name  7\n" gives {"name", "7"}. The
// views point into s, so s must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace

std::string RecoveryOutcome::debug() const {
  if (!changed) return "AlreadyClean";
  return "Changed(\"" + *changed + "\")";
}

std::string RecoveryError::text() const {
  if (kind == Kind::NotElevated) return std::string(kNotElevatedText);
  return message;
}

bool running_as_root() { return ::geteuid() == 0; }

// The table list and the marker are read before anything is removed, so the summary names only
// what existed; e.g. "removed the guard table, the boot-guard marker". Every removal runs
// regardless, and the first error stops the steps after it.
std::expected<RecoveryOutcome, FirewallError> reset_firewall_tables(AppliedTables& applied,
                                                                    const std::string& state_dir) {
  auto tables = list_our_tables("listing tables");
  if (!tables) return std::unexpected(tables.error());
  const bool marker = exists_nofollow(state_dir + "/" + std::string(kBootGuardMarker));
  if (auto r = delete_nft_table(applied, "disarming the kill switch", kKillSwitchTable); !r)
    return std::unexpected(r.error());
  if (auto r = delete_nft_table(applied, "removing the guard", kGuardTable); !r) return std::unexpected(r.error());
  if (auto r = remove_bridge_mark_table(applied); !r) return std::unexpected(r.error());
  if (auto r = remove_boot_guard_marker(state_dir); !r) return std::unexpected(r.error());
  auto listed = [&](std::string_view name) { return std::find(tables->begin(), tables->end(), name) != tables->end(); };
  std::vector<std::string> items;
  if (listed(kKillSwitchTable)) items.emplace_back("the kill-switch table");
  if (listed(kGuardTable)) items.emplace_back("the guard table");
  if (listed(kBridgeMarkTable)) items.emplace_back("the bridge-mark table");
  if (marker) items.emplace_back("the boot-guard marker");
  if (items.empty()) return RecoveryOutcome::already_clean();
  std::string text = "removed ";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return RecoveryOutcome::changed_with(std::move(text));
}

std::expected<RecoveryOutcome, RecoveryError> recover_dns(const std::string& state_dir) {
  if (!running_as_root()) return std::unexpected(RecoveryError::not_elevated());
  const bool dropin = nm_dropin_exists();
  // With a DNS snapshot, restore_dns does the work. Otherwise a saved resolv.conf copy is written
  // back and its file removed. With neither a copy nor a drop-in there is nothing to do.
  if (read_dns_snapshot(state_dir)) {
    if (auto r = restore_dns(state_dir); !r) return std::unexpected(RecoveryError::failed(r.error().text()));
  } else {
    auto saved = read_saved_resolv_conf(state_dir);
    // A saved copy that exists but cannot be read is a failure: skipping it
    // would report DNS as restored while the host keeps the rewritten file.
    if (!saved) return std::unexpected(RecoveryError::failed(DnsError::from_io("reset resolv.conf", saved.error().value()).text()));
    if (*saved) {
      if (auto w = write_resolv_conf(std::string(kResolvConf), **saved); !w)
        return std::unexpected(RecoveryError::failed(DnsError::from_io("reset resolv.conf", w.error().value()).text()));
      (void)core::remove_state_file(state_dir, kResolvConfSaved);
    } else if (!dropin) {
      return RecoveryOutcome::already_clean();
    }
  }
  // The drop-in is tested again after the restore. The reload's result is ignored.
  if (nm_dropin_exists()) {
    remove_nm_dropin();
    (void)core::run_host_tool("nmcli", {"general", "reload", "conf,dns-full"}, std::nullopt, core::kDefaultToolTimeout);
  }
  // Also reached when only the drop-in was removed.
  return RecoveryOutcome::changed_with("dns restored");
}

std::expected<RecoveryOutcome, RecoveryError> recover_routes(AppliedTables& applied) {
  if (!running_as_root()) return std::unexpected(RecoveryError::not_elevated());
  auto r = clear_policy_routing(applied);
  if (!r) return std::unexpected(RecoveryError::failed(r.error().text()));
  // nullopt from clear_policy_routing means no rules, routes or table were found.
  if (!*r) return RecoveryOutcome::already_clean();
  return RecoveryOutcome::changed_with(**r);
}

// Deletes the link only when every check agrees: a record file whose first field is the interface
// name and whose second is an ifindex, a live ifindex equal to it, and tun_flags present in sysfs.
// Any missing piece or mismatch returns AlreadyClean instead of deleting a link the record does
// not match.
std::expected<RecoveryOutcome, RecoveryError> remove_tunnel_adapter() {
  if (!running_as_root()) return std::unexpected(RecoveryError::not_elevated());
  const std::string name(kTunnelInterface);
  auto record = core::read_file_nofollow(std::string(kAdapterRecord));
  auto live = read_tunnel_ifindex();
  const bool is_tun = exists_nofollow("/sys/class/net/" + name + "/tun_flags");
  if (!record || !*record || !live || !is_tun) return RecoveryOutcome::already_clean();
  auto fields = split_ws(**record);
  if (fields.size() < 2 || fields[0] != name) return RecoveryOutcome::already_clean();
  std::uint32_t index = 0;
  auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), index);
  // from_chars must consume the whole field; e.g. "7x" fails.
  if (ec != std::errc() || p != fields[1].data() + fields[1].size() || index != *live)
    return RecoveryOutcome::already_clean();
  if (!core::run_host_tool_checked("ip", {"link", "delete", name}))
    return std::unexpected(RecoveryError::failed("removing " + name + ": " + io_kind_text(0)));
  (void)remove_adapter_record();
  return RecoveryOutcome::changed_with("removed " + name);
}

}  // namespace qorv::hostnet
