/*
 * Installs and clears the policy routing that steers host traffic into the tunnel. The pieces are
 * a default route in table kTunnelTable, throw routes for the exclusions, ip rules at kPrefMain
 * and kPrefTunnel, the qorv_route nft table, and src_valid_mark set to 1. install_policy_routing
 * checks the plan, sets the sysctl and replaces the nft table. It then runs the ip commands from
 * build_commands in order and prunes exclusions left over from an earlier plan.
 * clear_policy_routing undoes this, confirms the rules are gone and the table is empty, and
 * reports what it removed. BindState holds the underlay interface indexes and the tunnel-up flag,
 * and runs its notifier when the flag changes.
 */
#include "qorv-hostnet/policy_routing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/route_marks.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::hostnet {

namespace {

constexpr std::string_view kLogTarget = "qorv::hostnet::routing";
constexpr unsigned kMaxRuleDeletes = 32;
constexpr std::string_view kSrcValidMarkMessage = "net.ipv4.conf.all.src_valid_mark is not 1";

// A failed read and an absent result both give nullopt.
std::optional<std::string> read_proc(std::string_view path) {
  auto text = core::read_file_nofollow(std::string(path));
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// Makes a single write without O_CREAT; a short write counts as failure.
bool write_proc(std::string_view path, std::string_view value) {
  int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

// A sysctl value as written back: a short run of digits.
bool plain_sysctl_value(std::string_view v) {
  // Accepts one to three ASCII digits; e.g. "0" or "2" pass, while "" or "-1" fail. A value that
  // fails is neither saved nor written back.
  return !v.empty() && v.size() <= 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The reverse-path check only accepts the marked replies of the engine's
// sockets with src_valid_mark on. A host that has it off gets it turned on;
// the earlier value is kept (once, so a second install never overwrites the
// original) and put back by the clear.
std::expected<void, RoutingError> ensure_src_valid_mark() {
  auto current = read_proc(kSrcValidMarkPath);
  if (!current) return std::unexpected(RoutingError::failed(std::string(kSrcValidMarkMessage)));
  // Trimmed so the trailing newline of the proc file does not count against the "1" check.
  auto value = core::trim(*current);
  if (value == "1") return {};
  if (!plain_sysctl_value(value)) return std::unexpected(RoutingError::failed(std::string(kSrcValidMarkMessage)));
  auto saved = core::read_file_nofollow(std::string(kSrcValidMarkSaved));
  // The copy is saved only when none exists. If saving fails the sysctl is left as it is, so a
  // changed value never exists without a saved copy to restore.
  if (!saved || !*saved) {
    ::mkdir(std::string(core::kRunDir).c_str(), 0755);
    if (!core::write_file_atomic(std::string(kSrcValidMarkSaved), std::string(value) + "\n")) {
      QORV_ERROR(kLogTarget, "saving src_valid_mark failed; leaving it as it is");
      return std::unexpected(RoutingError::failed(std::string(kSrcValidMarkMessage)));
    }
  }
  if (!write_proc(kSrcValidMarkPath, "1")) return std::unexpected(RoutingError::failed(std::string(kSrcValidMarkMessage)));
  QORV_INFO(kLogTarget, "turned on src_valid_mark for the session", {"previous", std::string(value)});
  return {};
}

// Puts back the value install found; failures are logged.
void restore_src_valid_mark() {
  auto saved = core::read_file_nofollow(std::string(kSrcValidMarkSaved));
  if (!saved || !*saved) return;
  auto value = core::trim(**saved);
  // A saved value that is not plain digits is not written, but its file is still unlinked. A
  // failed write returns early and leaves the saved file in place.
  if (plain_sysctl_value(value) && !write_proc(kSrcValidMarkPath, value)) {
    QORV_WARN(kLogTarget, "restoring src_valid_mark failed", {"value", std::string(value)});
    return;
  }
  ::unlink(std::string(kSrcValidMarkSaved).c_str());
}

std::string table_text() { return std::to_string(kTunnelTable); }

// Builds the ip argument lists in the order they run. First comes the IPv4 default route via the
// tunnel, then either the IPv6 default or, when there is no tunnel IPv6 address or IPv6 is
// blocked, an unreachable IPv6 default. A throw route follows for each normalized exclusion, and
// last come the rule pairs for each family. Each rule is deleted before it is added, so a
// reinstall leaves one copy. The kPrefMain rule uses main while ignoring its default routes
// (suppress_prefixlength 0), and the kPrefTunnel rule sends every packet without kBypassMark to
// the tunnel table.
std::vector<std::vector<std::string>> build_commands(const RoutePlan& plan) {
  const std::string t = table_text();
  std::vector<std::vector<std::string>> cmds;
  cmds.push_back({"-4", "route", "replace", "default", "dev", std::string(kTunnelInterface), "src",
                  plan.tunnel_v4.to_string(), "table", t});
  if (plan.tunnel_v6 && !plan.block_ipv6)
    cmds.push_back({"-6", "route", "replace", "default", "dev", std::string(kTunnelInterface), "src",
                   plan.tunnel_v6->to_string(), "table", t});
  else
    cmds.push_back({"-6", "route", "replace", "unreachable", "default", "table", t});
  for (const auto& p : normalize_exclusions(plan.exclusions))
    cmds.push_back({!p.address.v6 ? "-4" : "-6", "route", "replace", "throw", to_string(p), "table", t});
  for (std::string f : {"-4", "-6"}) {
    cmds.push_back({f, "rule", "del", "pref", std::to_string(kPrefMain)});
    cmds.push_back({f, "rule", "add", "pref", std::to_string(kPrefMain), "lookup", "main", "suppress_prefixlength", "0"});
    cmds.push_back({f, "rule", "del", "pref", std::to_string(kPrefTunnel)});
    cmds.push_back(
        {f, "rule", "add", "pref", std::to_string(kPrefTunnel), "not", "fwmark", mark_text(kBypassMark), "lookup", t});
  }
  return cmds;
}

// Adds up the counts from lines containing ", deleting "; e.g. a line like "..., deleting 3
// entries" adds 3. A token that is not wholly a number is skipped, and lines without the phrase
// add nothing.
unsigned count_deleted_routes(std::string_view out) {
  unsigned total = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto eol = out.find('\n', pos);
    auto line = out.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? out.size() : eol + 1;
    constexpr std::string_view kNeedle = ", deleting ";
    auto at = line.find(kNeedle);
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + kNeedle.size());
    rest = rest.substr(0, rest.find(' '));
    unsigned n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec == std::errc() && p == rest.data() + rest.size()) total += n;
  }
  return total;
}

}  // namespace

RoutingError RoutingError::from_tool(std::string context, core::ToolError e) {
  return RoutingError{Kind::Tool, std::move(context), std::move(e)};
}
// For Failed, context holds the whole message, and text() prints it after "routing: ".
RoutingError RoutingError::failed(std::string message) { return RoutingError{Kind::Failed, std::move(message), {}}; }
RoutingError RoutingError::too_broad() { return RoutingError{Kind::ExclusionTooBroad, {}, {}}; }

std::string RoutingError::text() const {
  switch (kind) {
    case Kind::Tool:
      return "routing: " + context + ": " + (tool ? tool->text() : std::string("tool failed"));
    case Kind::ExclusionTooBroad:
      return "routing: an exclusion is /1 or broader";
    case Kind::Failed:
      break;
  }
  return "routing: " + context;
}

// IPv6 counts as present when /proc/sys/net/ipv6 exists, and the -6 steps run only then.
bool ipv6_present() {
  struct stat st{};
  return ::stat("/proc/sys/net/ipv6", &st) == 0;
}

std::vector<std::string> ip_families() {
  if (ipv6_present()) return {"-4", "-6"};
  return {"-4"};
}

// Anything other than a JSON array, including text that does not parse, becomes an empty array,
// which callers read as no entries.
core::Json parse_json_array(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed || !parsed->is_array()) return core::Json::array();
  return std::move(*parsed);
}

// Runs the same ip rule del until it fails, since one preference can hold several copies, and
// returns how many went, up to kMaxRuleDeletes. Only a tool that could not run is an error; a
// nonzero exit ends the loop, so an absent rule gives 0.
std::expected<unsigned, RoutingError> delete_policy_rule(std::span<const std::string> args) {
  unsigned count = 0;
  for (unsigned i = 0; i < kMaxRuleDeletes; ++i) {
    auto r = core::run_host_tool("ip", args, std::nullopt, core::kDefaultToolTimeout);
    if (!r) return std::unexpected(RoutingError::from_tool("deleting a policy rule", r.error()));
    if (r->code != 0) break;
    ++count;
  }
  return count;
}

// Unlike delete_policy_rule, this uses a checked run, so any nonzero exit is an error; on success
// it returns stdout.
std::expected<std::string, RoutingError> run_ip_step(std::span<const std::string> args, std::string_view context) {
  auto r = core::run_host_tool_checked("ip", args);
  if (!r) return std::unexpected(RoutingError::from_tool(std::string(context), r.error()));
  return std::move(r->stdout);
}

std::expected<std::string, RoutingError> list_route_table(std::string_view family) {
  auto r = core::run_host_tool("ip", {"-j", std::string(family), "route", "show", "table", table_text()}, std::nullopt,
                               core::kDefaultToolTimeout);
  if (!r) return std::unexpected(RoutingError::from_tool("listing the route table", r.error()));
  // A nonzero exit gives empty text, which parse_json_array then reads as no routes.
  if (r->code != 0) return std::string();
  return std::move(r->stdout);
}

// An install over an earlier one (the servers changed) leaves the earlier
// plan's exclusions in the table: those the new plan lacks go, after the
// new ones are in, so the table never lacks a route it needs.
std::expected<void, RoutingError> drop_stale_exclusions(const RoutePlan& plan, bool v6) {
  const auto wanted = normalize_exclusions(plan.exclusions);
  for (const auto& f : ip_families()) {
    if (f == "-6" && !v6) continue;
    auto listing = list_route_table(f);
    if (!listing) return std::unexpected(listing.error());
    for (const auto& route : parse_json_array(*listing)) {
      auto text = [&](const char* key) {
        auto it = route.is_object() ? route.find(key) : route.end();
        return it != route.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // Only throw routes are exclusions; the default routes in the table are left alone.
      if (text("type") != "throw") continue;
      const std::string dst = text("dst");
      const auto prefix = parse_ip_prefix(dst);
      // A dst that does not parse as a prefix is kept. Others are compared with the normalized
      // exclusions, the same form build_commands installs.
      if (!prefix || std::find(wanted.begin(), wanted.end(), *prefix) != wanted.end()) continue;
      const std::vector<std::string> del{f, "route", "del", "throw", dst, "table", table_text()};
      if (auto r = run_ip_step(del, "removing a route"); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

// Syncs the bridge-mark table from one bridge scan, then applies qorv_route with rules built from
// that same scan. A read-back mismatch is reported as Failed.
std::expected<void, RoutingError> replace_route_mark_table(AppliedTables& applied, const RoutePlan& plan,
                                                           ExitServing exit) {
  auto scan = scan_bridges();
  if (!scan) return std::unexpected(RoutingError::from_tool("listing uplink bridges", scan.error()));
  sync_bridge_mark(applied, *scan);
  auto verified = apply_nft_table_verified(applied, kRouteMarkTable, build_route_mark_table(plan, *scan, exit));
  if (!verified) return std::unexpected(RoutingError::from_tool("replacing the qorv_route table", verified.error()));
  if (!*verified) return std::unexpected(RoutingError::failed("replacing the qorv_route table"));
  return {};
}

std::expected<Underlay, RoutingError> install_policy_routing(AppliedTables& applied, const RoutePlan& plan,
                                                             ExitServing exit) {
  for (const auto& p : plan.exclusions)
    if (p.length < 2) return std::unexpected(RoutingError::too_broad());
  if (auto r = ensure_src_valid_mark(); !r) return std::unexpected(r.error());
  auto cmds = build_commands(plan);
  if (auto r = replace_route_mark_table(applied, plan, exit); !r) return std::unexpected(r.error());
  const bool v6 = ipv6_present();
  for (const auto& cmd : cmds) {
    // -6 commands are skipped only when IPv6 is absent; the unreachable IPv6 default still goes in
    // when IPv6 is present but blocked.
    if (cmd[0] == "-6" && !v6) continue;
    // Rule deletions go through delete_policy_rule, where a missing rule is not an error; every
    // other step must exit zero.
    if (cmd[1] == "rule" && cmd[2] == "del") {
      if (auto r = delete_policy_rule(cmd); !r) return std::unexpected(r.error());
    } else if (auto r = run_ip_step(cmd, cmd[1] == "rule" ? "adding a policy rule" : "adding a route"); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = drop_stale_exclusions(plan, v6); !r) return std::unexpected(r.error());
  return lookup_underlay_indexes(v6);
}

// Replaces only the nft marks, leaving routes and rules as they are.
std::expected<Underlay, RoutingError> reapply_route_marks(AppliedTables& applied, const RoutePlan& plan,
                                                          ExitServing exit) {
  if (auto r = replace_route_mark_table(applied, plan, exit); !r) return std::unexpected(r.error());
  return lookup_underlay_indexes(ipv6_present());
}

// Deletes both rules in each family and confirms with ip rule show that neither preference
// remains. It then flushes the tunnel table, deletes qorv_route if it is listed, handles the
// bridge-mark table and restores src_valid_mark. Returns a summary of what went, or nullopt when
// nothing was found.
std::expected<std::optional<std::string>, RoutingError> clear_policy_routing(AppliedTables& applied) {
  const auto families = ip_families();
  unsigned rules = 0;
  unsigned routes = 0;
  for (const auto& f : families) {
    for (auto pref : {kPrefTunnel, kPrefMain}) {
      std::vector<std::string> args{f, "rule", "del", "pref", std::to_string(pref)};
      auto n = delete_policy_rule(args);
      if (!n) return std::unexpected(n.error());
      rules += *n;
    }
    std::vector<std::string> show{"-j", f, "rule", "show"};
    auto listing = run_ip_step(show, "listing policy rules");
    if (!listing) return std::unexpected(listing.error());
    for (const auto& rule : parse_json_array(*listing)) {
      if (!rule.is_object()) continue;
      auto it = rule.find("priority");
      if (it == rule.end() || !it->is_number_integer()) continue;
      auto prio = it->get<std::int64_t>();
      // A rule still at either preference after the delete loop makes the clear fail instead of
      // reporting success.
      if (prio == kPrefMain || prio == kPrefTunnel) return std::unexpected(RoutingError::failed("deleting a policy rule"));
    }
  }
  for (const auto& f : families) {
    auto r = core::run_host_tool("ip", {"-s", f, "route", "flush", "table", table_text()}, std::nullopt,
                                 core::kDefaultToolTimeout);
    if (!r) return std::unexpected(RoutingError::from_tool("flushing the route table", r.error()));
    // A nonzero flush exit is tolerated when the table lists empty afterwards; otherwise it
    // becomes an Exited tool error that carries ip's exit code.
    if (r->code == 0) {
      routes += count_deleted_routes(r->stdout);
      continue;
    }
    auto left = list_route_table(f);
    if (!left) return std::unexpected(left.error());
    if (!parse_json_array(*left).empty())
      return std::unexpected(RoutingError::from_tool("flushing the route table",
                                                     core::ToolError{core::ToolError::Kind::Exited, "ip", 0, r->code}));
  }
  auto tables = list_our_tables("listing nft tables");
  if (!tables) {
    if (tables.error().tool) return std::unexpected(RoutingError::from_tool("listing nft tables", *tables.error().tool));
    return std::unexpected(RoutingError::failed("listing nft tables"));
  }
  bool table_deleted = false;
  // Deleted only when listed, so table_deleted reflects a table that actually existed.
  if (std::find(tables->begin(), tables->end(), kRouteMarkTable) != tables->end()) {
    if (auto r = delete_nft_table(applied, "deleting the qorv_route table", kRouteMarkTable); !r) {
      if (r.error().tool)
        return std::unexpected(RoutingError::from_tool("deleting the qorv_route table", *r.error().tool));
      return std::unexpected(RoutingError::failed("deleting the qorv_route table"));
    }
    table_deleted = true;
  }
  drop_bridge_mark_unless(applied, kKillSwitchTable);
  restore_src_valid_mark();
  std::string counts = "removed " + std::to_string(rules) + " policy rule(s), " + std::to_string(routes) + " route(s)";
  // E.g. "removed 4 policy rule(s), 2 route(s) and the qorv_route table".
  if (table_deleted) return counts + " and the qorv_route table";
  if (rules > 0 || routes > 0) return counts;
  return std::nullopt;
}

// Deletes up to four copies of the kPrefMesh rule in each family, stopping at the first failure.
// Errors are ignored, and -6 is tried even without IPv6.
void delete_mesh_rules() {
  for (std::string f : {"-4", "-6"}) {
    for (int i = 0; i < 4; ++i) {
      if (!core::run_host_tool_checked("ip", {f, "rule", "del", "pref", std::to_string(kPrefMesh)})) break;
    }
  }
}

void BindState::set_underlay(const std::optional<Underlay>& applied) {
  // 0 stands for no interface when the underlay or its family is missing.
  original_if_v4.store(applied && applied->v4 ? *applied->v4 : 0);
  original_if_v6.store(applied && applied->v6 ? *applied->v6 : 0);
}

// exchange checks and stores in one step, so only a real change returns true and calls the
// notifier. The notifier is copied under its lock and called after the lock is released, so it can
// call set_notifier without deadlocking.
bool BindState::set_active(bool active) {
  if (tunnel_up.exchange(active) == active) return false;
  std::function<void()> fn;
  {
    std::lock_guard lock(notifier_mu_);
    fn = notifier_;
  }
  if (fn) fn();
  return true;
}

void BindState::set_notifier(std::function<void()> fn) {
  std::lock_guard lock(notifier_mu_);
  notifier_ = std::move(fn);
}

}  // namespace qorv::hostnet
