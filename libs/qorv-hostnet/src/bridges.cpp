/*
 * Finds bridge interfaces that match the bridge patterns and sorts them into uplink bridges and
 * local bridges, then turns that scan into nft rules. scan_bridges reads the main table's default
 * routes and /sys/class/net, and classify_bridges does the sorting. build_bridge_chain and
 * uplink_hairpin_rules turn the scan into rule text. sync_bridge_mark installs or removes the
 * bridge-mark table, depending on whether any hairpin rule is needed. Failures to apply or remove
 * that table are logged, not returned, and each kind is logged at most once per process.
 */
#include "qorv-hostnet/bridges.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-hostnet/names.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::hostnet {

namespace {

constexpr std::string_view kLogTarget = "qorv::hostnet::firewall";

// exchange(true) returns the previous value, so only the first failure of each kind reaches the
// log.
std::atomic<bool> g_apply_failure_logged{false};
std::atomic<bool> g_remove_failure_logged{false};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A pattern ending in '*' matches by prefix, any other pattern only by equality. The first match
// in kBridgePatterns order is returned.
std::optional<std::string_view> matching_pattern(std::string_view name) {
  for (std::string_view pattern : kBridgePatterns) {
    if (pattern.ends_with('*')) {
      if (name.starts_with(pattern.substr(0, pattern.size() - 1))) return pattern;
    } else if (name == pattern) {
      return pattern;
    }
  }
  return std::nullopt;
}

// An unopenable directory gives an empty list. Names come in readdir order, unsorted.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Sorting here is what lets classify_bridges use binary_search on uplink_bridges.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void log_remove_failure(const FirewallError& e) {
  if (!g_remove_failure_logged.exchange(true))
    QORV_WARN(kLogTarget, "removing the bridged-frame mark failed; an unused table stays behind and blocks nothing",
              {"error", e.text()});
}

}  // namespace

// Names that match no pattern get no rule. A matching name that is not a plain interface name is
// replaced by the pattern it matched.
std::optional<std::string> bridge_rule_name(std::string_view name) {
  auto pattern = matching_pattern(name);
  if (!pattern) return std::nullopt;
  // Only a name the kernel could hold and that needs no quoting goes into a
  // rule; anything else is covered by its pattern.
  if (is_plain_interface_name(name)) return std::string(name);
  return std::string(*pattern);
}

// lowers come from the "lower_<name>" entries, with the six-character prefix cut off. A missing or
// unreadable operstate leaves is_up false; "unknown" counts as up.
std::vector<InterfaceRecord> read_interface_records(const std::string& sys_class_net) {
  std::vector<InterfaceRecord> records;
  for (const auto& name : list_dir(sys_class_net)) {
    InterfaceRecord r;
    r.name = name;
    const std::string dir = sys_class_net + "/" + name;
    for (const auto& entry : list_dir(dir))
      if (entry.starts_with("lower_")) r.lowers.push_back(entry.substr(6));
    r.has_device = exists(dir + "/device");
    auto state = core::read_file_nofollow(dir + "/operstate");
    std::string_view text = state && *state ? core::trim(**state) : std::string_view();
    r.is_up = text == "up" || text == "unknown";
    records.push_back(std::move(r));
  }
  return records;
}

// Unparsable text or a non-array gives no devices. Routes whose type is present but not "unicast"
// are skipped, and a route without a type is kept. Both the route's own dev and each nexthop's dev
// are collected, with duplicates kept.
std::vector<std::string> default_route_devices(std::string_view ip_json) {
  std::vector<std::string> devs;
  auto parsed = core::parse_strict(ip_json);
  if (!parsed || !parsed->is_array()) return devs;
  for (const auto& route : *parsed) {
    if (!route.is_object()) continue;
    if (auto t = route.find("type"); t != route.end() && !(t->is_string() && *t == "unicast")) continue;
    if (auto d = route.find("dev"); d != route.end() && d->is_string()) devs.push_back(d->get<std::string>());
    if (auto hops = route.find("nexthops"); hops != route.end() && hops->is_array())
      for (const auto& hop : *hops)
        if (hop.is_object())
          if (auto d = hop.find("dev"); d != hop.end() && d->is_string()) devs.push_back(d->get<std::string>());
  }
  return devs;
}

BridgeScan classify_bridges(const std::vector<std::string>& default_devices,
                            const std::vector<InterfaceRecord>& records, bool bridge_netfilter) {
  BridgeScan scan;
  scan.bridge_netfilter = bridge_netfilter;
  auto find = [&](const std::string& name) -> const InterfaceRecord* {
    for (const auto& r : records)
      if (r.name == name) return &r;
    return nullptr;
  };
  // Depth-first walk down the lower_ links. The visited set stops cycles, and names without a
  // record are skipped. It is true as soon as any interface reached has a device entry.
  auto has_hardware_below = [&](const std::string& start) {
    std::vector<std::string> stack{start};
    std::set<std::string> visited;
    while (!stack.empty()) {
      std::string name = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(name).second) continue;
      const auto* r = find(name);
      if (!r) continue;
      if (r->has_device) return true;
      stack.insert(stack.end(), r->lowers.begin(), r->lowers.end());
    }
    return false;
  };
  // A pattern-matching interface is an uplink bridge when it carries a default route or has
  // hardware somewhere below it.
  for (const auto& r : records) {
    if (!matching_pattern(r.name)) continue;
    bool is_default = std::find(default_devices.begin(), default_devices.end(), r.name) != default_devices.end();
    if (is_default || has_hardware_below(r.name)) scan.uplink_bridges.push_back(r.name);
  }
  sort_unique(scan.uplink_bridges);
  // local_bridges is filled only when no default route exists. Otherwise it stays unset, and
  // build_bridge_chain then applies the verdict to every pattern. Local bridges must be up, plain
  // pattern-matching names, and not uplinks.
  if (default_devices.empty()) {
    std::vector<std::string> local;
    for (const auto& r : records) {
      if (!r.is_up || bridge_rule_name(r.name) != r.name) continue;
      if (std::binary_search(scan.uplink_bridges.begin(), scan.uplink_bridges.end(), r.name)) continue;
      local.push_back(r.name);
    }
    sort_unique(local);
    scan.local_bridges = std::move(local);
  }
  return scan;
}

// IPv6 routes are listed only when /proc/sys/net/ipv6 exists. A failure of either ip call fails
// the whole scan. Bridge netfilter counts as present when bridge-nf-call-iptables exists.
std::expected<BridgeScan, core::ToolError> scan_bridges() {
  std::vector<std::string> families{"-4"};
  if (exists("/proc/sys/net/ipv6")) families.push_back("-6");
  std::vector<std::string> default_devices;
  for (const auto& f : families) {
    auto r = core::run_host_tool_checked("ip", {"-j", f, "route", "show", "table", "main", "default"});
    if (!r) return std::unexpected(r.error());
    auto devs = default_route_devices(r->stdout);
    default_devices.insert(default_devices.end(), devs.begin(), devs.end());
  }
  auto records = read_interface_records();
  return classify_bridges(default_devices, records, exists("/proc/sys/net/bridge/bridge-nf-call-iptables"));
}

std::expected<BridgeScan, FirewallError> scan_bridges_for_firewall() {
  auto r = scan_bridges();
  if (!r) return std::unexpected(FirewallError::from_tool("listing uplink bridges", r.error()));
  return *r;
}

NftChain build_bridge_chain(std::string_view chain_name, std::string_view keyword, std::string_view verdict,
                            const BridgeScan& scan) {
  NftChain chain;
  chain.name = std::string(chain_name);
  // Deduplicated because several uplink names can fall back to the same pattern and would
  // otherwise repeat the same return rule.
  auto add = [&](std::string rule) {
    if (std::find(chain.rules.begin(), chain.rules.end(), rule) == chain.rules.end())
      chain.rules.push_back(std::move(rule));
  };
  // The return rules come first, so uplink bridges leave the chain before any pattern or
  // local-bridge verdict can match them.
  for (const auto& bridge : scan.uplink_bridges)
    if (auto n = bridge_rule_name(bridge)) add(std::string(keyword) + " \"" + *n + "\" return");
  // With local bridges known, only those names get the verdict and the chain ends in "return".
  // Without that list, every pattern gets the verdict.
  if (!scan.local_bridges) {
    for (std::string_view pattern : kBridgePatterns)
      chain.rules.push_back(std::string(keyword) + " \"" + std::string(pattern) + "\" " + std::string(verdict));
  } else {
    for (const auto& bridge : *scan.local_bridges)
      if (bridge_rule_name(bridge) == bridge)
        chain.rules.push_back(std::string(keyword) + " \"" + bridge + "\" " + std::string(verdict));
    chain.rules.emplace_back("return");
  }
  return chain;
}

// No rules at all without bridge netfilter. Otherwise each uplink bridge with a plain name accepts
// frames that enter and leave through it while carrying the bridged bit.
std::vector<std::string> uplink_hairpin_rules(const BridgeScan& scan) {
  std::vector<std::string> rules;
  if (!scan.bridge_netfilter) return rules;
  for (const auto& bridge : scan.uplink_bridges)
    if (bridge_rule_name(bridge) == bridge)
      rules.push_back("iifname \"" + bridge + "\" oifname \"" + bridge + "\" meta mark & " + std::string(kBridgedBit) +
                      " == " + std::string(kBridgedBit) + " accept");
  return rules;
}

bool needs_bridge_mark(const BridgeScan& scan) { return !uplink_hairpin_rules(scan).empty(); }

// The forward chain sets the bridged bit and the postrouting chain clears it again with
// kBridgedBitClear. Both hook at filter priority with policy accept.
std::vector<NftChain> build_bridge_mark_chains() {
  return {
      NftChain{{"meta mark set meta mark or " + std::string(kBridgedBit)}, "mark_bridged", "forward", "filter", "accept"},
      NftChain{{"meta mark set meta mark and " + std::string(kBridgedBitClear)},
               "unmark_bridged",
               "postrouting",
               "filter",
               "accept"},
  };
}

// The table is needed exactly when some hairpin rule exists. An apply failure is only logged, and
// the function returns without touching the table further.
void sync_bridge_mark(AppliedTables& applied, const BridgeScan& scan) {
  if (needs_bridge_mark(scan)) {
    if (auto r = apply_nft_table(applied, "applying the bridge mark", kBridgeMarkTable, build_bridge_mark_chains());
        !r) {
      if (!g_apply_failure_logged.exchange(true))
        QORV_WARN(kLogTarget, "applying the bridged-frame mark failed; frames bridged across the uplink stay blocked",
                  {"error", r.error().text()});
    }
    return;
  }
  if (auto r = remove_bridge_mark_table(applied); !r) log_remove_failure(r.error());
}

// Listing first means an absent table is not deleted. Its record is still forgotten, so a stale
// apply is not kept.
std::expected<void, FirewallError> remove_bridge_mark_table(AppliedTables& applied) {
  auto tables = list_our_tables();
  if (!tables) return std::unexpected(tables.error());
  if (std::find(tables->begin(), tables->end(), kBridgeMarkTable) != tables->end())
    return delete_nft_table(applied, "removing the bridge mark", kBridgeMarkTable);
  applied.forget(kBridgeMarkTable);
  return {};
}

// Keeps the bridge-mark table while `table` still exists. If the listing fails, the failure is
// logged and nothing is removed.
void drop_bridge_mark_unless(AppliedTables& applied, std::string_view table) {
  auto tables = list_our_tables();
  if (!tables) {
    log_remove_failure(tables.error());
    return;
  }
  if (std::find(tables->begin(), tables->end(), table) != tables->end()) return;
  if (auto r = remove_bridge_mark_table(applied); !r) log_remove_failure(r.error());
}

}  // namespace qorv::hostnet
