/*
 * Checks that the firewall tables, policy routing and DNS settings this service applied are still
 * in place, and puts them back when they are not. integrity_check_runs says which of the five
 * kinds apply to an IntegrityExpectation. inspect_integrity reads live state into a TableState
 * (InPlace, Changed or Rerender), and repair_integrity reapplies according to that state.
 * start_integrity_watch runs a thread that listens on nftables and route netlink groups and
 * watches resolv.conf, debounces bursts of events and calls wake. integrity_pass_due and
 * NoticeLimiter limit how often passes run and how often put-back notices are published.
 */
#include "qorv-hostnet/integrity.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/bridges.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/netlink.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-hostnet/route_marks.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::hostnet {

// The phrase used in messages about each kind.
std::string_view integrity_what(IntegrityKind kind) {
  switch (kind) {
    case IntegrityKind::KillSwitch: return "the kill switch";
    case IntegrityKind::Guard: return "the guard";
    case IntegrityKind::Routing: return "our routing";
    case IntegrityKind::BridgeMark: return "the bridged-frame mark";
    case IntegrityKind::Dns: return "our DNS";
  }
  return "";
}

bool integrity_check_runs(IntegrityKind kind, const IntegrityExpectation& expected) {
  switch (kind) {
    case IntegrityKind::KillSwitch: return expected.kill_switch.has_value();
    case IntegrityKind::Guard: return expected.guard_applied;
    case IntegrityKind::Routing: return expected.route_plan.has_value();
    // The bridge mark is checked whenever either a kill switch or a route plan is expected.
    case IntegrityKind::BridgeMark: return expected.kill_switch || expected.route_plan;
    case IntegrityKind::Dns: return expected.dns.has_value();
  }
  return false;
}

// Routing always depends on the tunnel. DNS depends on it only when resolved settings sit on the
// tunnel link, because resolvectl queries that link.
bool integrity_check_needs_tunnel(IntegrityKind kind, const IntegrityExpectation& expected) {
  if (kind == IntegrityKind::Routing) return true;
  return kind == IntegrityKind::Dns && expected.dns && expected.dns->backend == DnsBackend::Resolved &&
         expected.dns->ifname == kTunnelInterface;
}

namespace {

const core::Json* member(const core::Json& obj, std::string_view key) {
  // A non-object yields nullptr, so every lookup on a malformed row fails and the row does not
  // match.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool string_is(const core::Json* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

std::unexpected<IntegrityError> check_failed(std::string text) { return std::unexpected(IntegrityError{std::move(text)}); }

// A table that must exist: absent means Changed.
std::expected<TableState, IntegrityError> inspect_table(AppliedTables& applied, std::string_view name,
                                                        const std::vector<NftChain>& chains) {
  auto state = verify_nft_table(applied, name, chains);
  if (!state) return check_failed(state.error().text());
  if (!*state) {
    // Forgotten, so AppliedTables no longer counts the table as applied and the repair applies it
    // afresh.
    applied.forget(name);
    return TableState::Changed;
  }
  return **state;
}

std::expected<TableState, IntegrityError> inspect_kill_switch(AppliedTables& applied, const KillSwitchConfig& config,
                                                              ExitServing exit) {
  // Expected rules are built from the bridges present now, so adding or removing a bridge shows up
  // as a difference.
  auto scan = scan_bridges_for_firewall();
  if (!scan) return check_failed(scan.error().text());
  auto state = verify_nft_table(applied, kKillSwitchTable, build_kill_switch_table(config, *scan, exit));
  if (!state) return check_failed(state.error().text());
  if (!*state) {
    // nft refusing the listing is only "gone" when the table list agrees.
    auto tables = list_our_tables();
    if (!tables) return check_failed(tables.error().text());
    // A table that is still listed is reported as a failed check, not as Changed, so a misread
    // does not re-arm the kill switch.
    if (std::find(tables->begin(), tables->end(), kKillSwitchTable) != tables->end())
      return check_failed("reading the table back");
    applied.forget(kKillSwitchTable);
    return TableState::Changed;
  }
  return **state;
}

std::expected<TableState, IntegrityError> inspect_routing(const AppliedTables& applied, const RoutePlan& plan,
                                                          ExitServing exit) {
  auto scan = scan_bridges_for_firewall();
  if (!scan) return check_failed(scan.error().text());
  bool in_place = true;
  // Both families must pass. One family out of place gives Changed even when the mark table
  // matches.
  for (const auto& family : ip_families()) {
    auto rules = run_ip_step(std::vector<std::string>{"-j", family, "rule", "show"}, "listing policy rules");
    if (!rules) return check_failed(rules.error().text());
    auto routes = list_route_table(family);
    if (!routes) return check_failed(routes.error().text());
    in_place = in_place && policy_rules_in_place(parse_json_array(*rules)) &&
               route_table_in_place(plan, family == "-4" ? IpFamily::V4 : IpFamily::V6, parse_json_array(*routes));
  }
  auto state = verify_nft_table(applied, kRouteMarkTable, build_route_mark_table(plan, *scan, exit));
  if (!state) return check_failed("reading the qorv_route table");
  // Otherwise the table's own state is returned, which can be Rerender.
  if (!in_place || !*state) return TableState::Changed;
  return **state;
}

std::expected<TableState, IntegrityError> inspect_bridge_mark(const AppliedTables& applied) {
  auto scan = scan_bridges_for_firewall();
  if (!scan) return check_failed(scan.error().text());
  auto state = verify_nft_table(applied, kBridgeMarkTable, build_bridge_mark_chains());
  if (!state) return check_failed("reading the bridge mark back");
  // Without a bridge to mark, the table should be gone.
  if (!needs_bridge_mark(*scan)) return *state ? TableState::Rerender : TableState::InPlace;
  return state->value_or(TableState::Changed);
}

std::vector<core::IpAddress> snapshot_servers(const DnsSnapshot& snap) {
  std::vector<core::IpAddress> out;
  // Entries that fail to parse are dropped.
  for (const auto& s : snap.servers)
    if (auto a = core::IpAddress::parse(s)) out.push_back(*a);
  return out;
}

std::expected<std::string, IntegrityError> read_resolvectl(const std::string& verb, const std::string& ifname) {
  auto r = core::run_host_tool_checked("resolvectl", {verb, ifname});
  if (!r) return std::unexpected(IntegrityError{"resolvectl " + verb + " (read): " + r.error().text(), true});
  return std::move(r->stdout);
}

std::expected<TableState, IntegrityError> inspect_dns(const std::optional<DnsSnapshot>& snap) {
  // NetworkManager settings are not read back. Resolved settings with no servers count as in
  // place.
  if (!snap || snap->backend == DnsBackend::NetworkManager) return TableState::InPlace;
  if (snap->backend == DnsBackend::Resolved) {
    if (snap->servers.empty()) return TableState::InPlace;
    auto dns = read_resolvectl("dns", snap->ifname);
    if (!dns) return std::unexpected(dns.error());
    auto domain = read_resolvectl("domain", snap->ifname);
    if (!domain) return std::unexpected(domain.error());
    auto route = read_resolvectl("default-route", snap->ifname);
    if (!route) return std::unexpected(route.error());
    bool same = resolvectl_servers_match(resolvectl_link_values(*dns), snap->servers) &&
                resolvectl_link_values(*domain) == std::vector<std::string>{"~."} &&
                resolvectl_link_values(*route) == std::vector<std::string>{"yes"};
    return same ? TableState::InPlace : TableState::Changed;
  }
  if (!snap->resolv_conf) return TableState::InPlace;
  // Read without following links; a missing or unreadable file counts as Changed.
  auto text = core::read_file_nofollow(*snap->resolv_conf);
  bool same = text && *text && **text == render_resolv_conf(snapshot_servers(*snap));
  return same ? TableState::InPlace : TableState::Changed;
}

std::unexpected<RepairError> repair_failed(IntegrityKind kind, std::string detail) {
  return std::unexpected(RepairError{kind, std::move(detail)});
}

// The snapshot file is written again first: a `dns reset` removed it
// together with the saved copy, and a later restore needs both.
std::expected<void, RepairError> repair_dns(const std::optional<DnsSnapshot>& snap, const std::string& state_dir) {
  if (!snap) return {};
  auto servers = snapshot_servers(*snap);
  if (snap->backend == DnsBackend::Resolved) {
    if (auto r = write_dns_snapshot(state_dir, snap->backend, snap->ifname, snap->resolv_conf, servers); !r)
      return repair_failed(IntegrityKind::Dns, r.error().text());
    if (auto r = apply_resolvectl(snap->ifname, servers); !r) return repair_failed(IntegrityKind::Dns, r.error().text());
    return {};
  }
  // NetworkManager snapshots and file snapshots without a path have nothing to repair.
  if (snap->backend != DnsBackend::StaticFile || !snap->resolv_conf) return {};
  // Another program wrote the file: its version is what a restore should
  // bring back later.
  std::string current;
  if (auto text = core::read_file_nofollow(*snap->resolv_conf); text && *text) current = std::move(**text);
  if (auto r = core::write_state_file(state_dir, kResolvConfSaved, current); !r)
    return repair_failed(IntegrityKind::Dns, "adopt external resolv.conf: " + r.error().message());
  if (auto r = write_dns_snapshot(state_dir, snap->backend, snap->ifname, snap->resolv_conf, servers); !r)
    return repair_failed(IntegrityKind::Dns, r.error().text());
  if (auto r = write_resolv_conf(*snap->resolv_conf, render_resolv_conf(servers)); !r)
    return repair_failed(IntegrityKind::Dns, "reassert resolv.conf: " + r.error().message());
  return {};
}

// Turns any error type that has text() into a RepairError for the given kind.
template <typename E>
std::expected<void, RepairError> repaired(IntegrityKind kind, const std::expected<void, E>& r) {
  if (!r) return repair_failed(kind, r.error().text());
  return {};
}

}  // namespace

std::expected<TableState, IntegrityError> inspect_integrity(AppliedTables& applied, IntegrityKind kind,
                                                            const IntegrityExpectation& expected) {
  switch (kind) {
    case IntegrityKind::KillSwitch:
      // With nothing expected, there is nothing to check.
      if (!expected.kill_switch) return TableState::InPlace;
      return inspect_kill_switch(applied, *expected.kill_switch, expected.exit_serving);
    case IntegrityKind::Guard: return inspect_table(applied, kGuardTable, build_guard_chains());
    case IntegrityKind::Routing:
      if (!expected.route_plan) return TableState::InPlace;
      return inspect_routing(applied, *expected.route_plan, expected.exit_serving);
    case IntegrityKind::BridgeMark: return inspect_bridge_mark(applied);
    case IntegrityKind::Dns: return inspect_dns(expected.dns);
  }
  return TableState::InPlace;
}

std::expected<void, RepairError> repair_integrity(AppliedTables& applied, IntegrityKind kind,
                                                  const IntegrityExpectation& expected, TableState state,
                                                  const std::string& state_dir) {
  if (state == TableState::InPlace) return {};
  switch (kind) {
    case IntegrityKind::KillSwitch:
      if (!expected.kill_switch) return {};
      return repaired(kind, arm_kill_switch(applied, *expected.kill_switch, expected.exit_serving));
    case IntegrityKind::Guard: return repaired(kind, apply_guard_table(applied));
    case IntegrityKind::Routing: {
      if (!expected.route_plan) return {};
      // Rerender reapplies only the route marks. Changed reinstalls the whole policy routing.
      if (state == TableState::Rerender) {
        if (auto r = reapply_route_marks(applied, *expected.route_plan, expected.exit_serving); !r)
          return repair_failed(kind, r.error().text());
        return {};
      }
      if (auto r = install_policy_routing(applied, *expected.route_plan, expected.exit_serving); !r)
        return repair_failed(kind, r.error().text());
      return {};
    }
    case IntegrityKind::BridgeMark: {
      auto scan = scan_bridges_for_firewall();
      if (!scan) return repair_failed(kind, scan.error().text());
      // The decision follows a fresh scan, not the state the inspection found.
      if (needs_bridge_mark(*scan))
        return repaired(
            kind, apply_nft_table(applied, "applying the bridge mark", kBridgeMarkTable, build_bridge_mark_chains()));
      return repaired(kind, remove_bridge_mark_table(applied));
    }
    case IntegrityKind::Dns: return repair_dns(expected.dns, state_dir);
  }
  return {};
}

// For each expected row, at least one rule must have its priority, and every rule with that
// priority must match it exactly. That means only allowed keys, src "all", the table, "not" only
// where expected, the fwmark, and suppress_prefixlen 0 only on the main row. Rules at other
// priorities are ignored.
bool policy_rules_in_place(const core::Json& rules) {
  struct Row {
    std::uint32_t priority;
    std::string table;
    bool with_not;
    std::optional<std::string> fwmark;
    bool suppress;
  };
  const Row rows[] = {{kPrefMain, "main", false, std::nullopt, true},
                      {kPrefTunnel, std::to_string(kTunnelTable), true, mark_text(kBypassMark), false}};
  static constexpr std::string_view allowed[] = {"priority", "src",    "table",   "suppress_prefixlen",
                                                 "not",      "fwmark", "protocol"};
  if (!rules.is_array()) return false;
  for (const auto& row : rows) {
    bool seen = false;
    for (const auto& rule : rules) {
      const auto* prio = member(rule, "priority");
      if (!prio || !prio->is_number_unsigned() || prio->get<std::uint64_t>() != row.priority) continue;
      seen = true;
      for (const auto& [key, value] : rule.items())
        if (std::find(std::begin(allowed), std::end(allowed), key) == std::end(allowed)) return false;
      if (!string_is(member(rule, "src"), "all") || !string_is(member(rule, "table"), row.table)) return false;
      if ((member(rule, "not") != nullptr) != row.with_not) return false;
      const auto* mark = member(rule, "fwmark");
      if (row.fwmark ? !string_is(mark, *row.fwmark) : mark != nullptr) return false;
      const auto* suppress = member(rule, "suppress_prefixlen");
      if (row.suppress) {
        if (!suppress || !suppress->is_number_integer() || suppress->get<std::int64_t>() != 0) return false;
      } else if (suppress) {
        return false;
      }
    }
    if (!seen) return false;
  }
  return true;
}

bool route_table_in_place(const RoutePlan& plan, IpFamily family, const core::Json& routes) {
  if (!routes.is_array()) return false;
  // The default route must go to the tunnel for IPv4, and for IPv6 when the tunnel carries IPv6
  // that is not blocked. Otherwise the default route must be unreachable.
  const bool tunnel_default = family == IpFamily::V4 || (plan.tunnel_v6 && !plan.block_ipv6);
  bool default_ok = false;
  std::vector<IpPrefix> throws;
  for (const auto& route : routes) {
    const auto* type = member(route, "type");
    if (string_is(member(route, "dst"), "default")) {
      bool ok = tunnel_default ? string_is(member(route, "dev"), kTunnelInterface) &&
                                     (type == nullptr || string_is(type, "unicast"))
                               : string_is(type, "unreachable");
      default_ok = default_ok || ok;
    }
    if (string_is(type, "throw")) {
      const auto* dst = member(route, "dst");
      if (dst && dst->is_string())
        if (auto p = parse_ip_prefix(dst->get_ref<const std::string&>())) throws.push_back(*p);
    }
  }
  if (!default_ok) return false;
  // Every exclusion of this family must appear as a throw route. Extra throw routes are tolerated.
  for (const auto& exclusion : normalize_exclusions(plan.exclusions)) {
    if (exclusion.address.v6 != (family == IpFamily::V6)) continue;
    if (std::find(throws.begin(), throws.end(), exclusion) == throws.end()) return false;
  }
  return true;
}

std::vector<std::string> resolvectl_link_values(std::string_view output) {
  for (auto line : core::split_lines(output)) {
    if (line.find("Link ") == std::string_view::npos) continue;
    auto paren = line.find(')');
    if (paren == std::string_view::npos) return {};
    auto colon = line.find(':', paren + 1);
    if (colon == std::string_view::npos) return {};
    std::vector<std::string> words;
    for (auto w : core::split_whitespace(line.substr(colon + 1))) words.emplace_back(w);
    return words;
  }
  return {};
}

namespace {

// An address, or an address with a port ("1.2.3.4:53", "[::1]:53").
std::optional<core::IpAddress> address_maybe_with_port(std::string_view text) {
  if (auto a = core::IpAddress::parse(text)) return a;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return core::IpAddress::parse(text.substr(1, close - 1));
  }
  // Without brackets, only IPv4 may carry a port, so an unparsable IPv6 text is not cut at its
  // last colon.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = core::IpAddress::parse(text.substr(0, colon));
  if (!a || a->v6) return std::nullopt;
  return a;
}

bool address_less(const core::IpAddress& a, const core::IpAddress& b) {
  return a < b;
}

// Sorted and deduplicated, so order and repeats do not affect the comparison.
void sort_unique(std::vector<core::IpAddress>& v) {
  std::sort(v.begin(), v.end(), address_less);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

bool resolvectl_servers_match(const std::vector<std::string>& values, const std::vector<std::string>& expected) {
  std::vector<core::IpAddress> got;
  for (std::string_view v : values) {
    v = v.substr(0, v.find('#'));
    auto a = address_maybe_with_port(v);
    if (!a) a = address_maybe_with_port(v.substr(0, v.find('%')));
    if (!a) return false;
    got.push_back(*a);
  }
  std::vector<core::IpAddress> want;
  for (const auto& s : expected)
    if (auto a = core::IpAddress::parse(s)) want.push_back(*a);
  sort_unique(got);
  sort_unique(want);
  return got == want;
}

bool integrity_pass_due(std::optional<core::MonoTime> last, core::MonoTime now) {
  // The first pass is always due; after that, one pass per five seconds.
  return !last || std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= std::chrono::seconds(5);
}

// Only KillSwitch and Guard, and Routing, have reason codes; other kinds return a default Result.
// Within 60 seconds of the last published notice for a code, the notice is held back and counted.
// With put-backs at 0, 10, 20 and 70 seconds, the results are published, held 1, held 2, then
// published with 2 held before it, and the count resets.
NoticeLimiter::Result NoticeLimiter::note_put_back(IntegrityKind kind, core::MonoTime now) {
  proto::ReasonCode code;
  if (kind == IntegrityKind::KillSwitch || kind == IntegrityKind::Guard) code = proto::ReasonCode::NeWfpInitFailed;
  else if (kind == IntegrityKind::Routing) code = proto::ReasonCode::NeConfigStale;
  else return {};
  auto it = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return r.code == code; });
  if (it != records_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->time).count() < 60) {
    // The count stops at its maximum instead of wrapping.
    if (it->held < UINT32_MAX) ++it->held;
    return {Result::Kind::HeldBack, it->held, code};
  }
  std::uint32_t before = 0;
  if (it == records_.end()) {
    records_.push_back({now, code, 0});
  } else {
    before = it->held;
    it->time = now;
    it->held = 0;
  }
  return {Result::Kind::Published, before, code};
}

// The first event of a burst records its start. Each event moves the deadline one quiet time past
// itself.
void EventDebounce::event(core::MonoTime now) {
  if (!armed_) burst_start_ = now;
  armed_ = true;
  deadline_ = now + kIntegrityQuietTime;
}

bool EventDebounce::fire(core::MonoTime now) {
  // Fires once, after a quiet time with no events or once the burst has lasted the burst limit,
  // then disarms until the next event.
  if (!armed_ || (now < deadline_ && now - burst_start_ < kIntegrityBurstLimit)) return false;
  armed_ = false;
  return true;
}

namespace {

// Changes to /etc/resolv.conf, which no netlink event tells of: a file put
// in its place (in /etc, or in the directory of the file a link there
// names) or a write into it in place (as a bind-mounted file is written).
// Nothing of an event is read beyond the name.
class ResolvConfWatch {
 public:
  // If inotify cannot start, fd_ stays negative and nothing is watched. Otherwise the directory of
  // /etc/resolv.conf is watched, then the directory of its link target, then the file itself.
  ResolvConfWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) return;
    const std::string path(kResolvConf);
    watch_dir_of(path);
    if (auto target = link_target(path)) watch_dir_of(*target);
    watch_file();
  }
  ~ResolvConfWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ResolvConfWatch(const ResolvConfWatch&) = delete;
  ResolvConfWatch& operator=(const ResolvConfWatch&) = delete;

  int fd() const { return fd_; }

  // Reads every queued event; true when one concerned the file.
  bool drain() {
    alignas(inotify_event) char buffer[4096];
    bool touched = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // The descriptor is non-blocking, so the loop ends once the queue is empty.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is the fixed header followed by ev->len bytes of name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->wd == file_wd_) {
          touched = true;
          // IN_IGNORED means the kernel dropped this watch, for example after the file was
          // replaced.
          if (ev->mask & IN_IGNORED) file_wd_ = -1;
        } else if (ev->len > 0 && std::find(names_.begin(), names_.end(), std::string_view(ev->name)) != names_.end()) {
          touched = true;
        }
      }
    }
    // A file renamed into place is a new inode: watch that one now.
    if (file_wd_ < 0) watch_file();
    return touched;
  }

 private:
  void watch_dir_of(const std::string& file) {
    const std::filesystem::path p(file);
    // The name is recorded only when the watch was added.
    if (::inotify_add_watch(fd_, p.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE) >= 0)
      names_.push_back(p.filename().string());
  }
  void watch_file() {
    // inotify follows links here, so this watches the file the link names.
    file_wd_ = ::inotify_add_watch(fd_, std::string(kResolvConf).c_str(),
                                   IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  }

  // Owned; closed in the destructor.
  int fd_;
  int file_wd_ = -1;
  std::vector<std::string> names_;
};

}  // namespace

// Both netlink sockets must open or no thread starts; the resolv.conf watch is optional. clock is
// captured by reference, so it must outlive the thread.
std::expected<StoppableThread, WatcherStartError> start_integrity_watch(std::function<void()> wake,
                                                                        const core::Clock& clock) {
  auto nft = netlink_open(NETLINK_NETFILTER, kNftablesWatchGroups);
  if (!nft) return std::unexpected(WatcherStartError{WatcherStartError::Kind::Netlink, nft.error(), {}, {}});
  auto route = netlink_open(NETLINK_ROUTE, kRouteAndRuleWatchGroups);
  if (!route) return std::unexpected(WatcherStartError{WatcherStartError::Kind::Netlink, route.error(), {}, {}});
  struct Sockets {
    NetlinkSocket nft, route;
    ResolvConfWatch resolv;
  };
  auto sockets = std::make_shared<Sockets>(std::move(*nft), std::move(*route));
  return StoppableThread::start(
      "qorv-integritywatch", "integrity watch thread",
      [sockets, wake = std::move(wake), &clock](const std::atomic<bool>& stop) {
        std::array<std::uint8_t, 8192> buffer{};
        EventDebounce debounce;
        while (!stop.load()) {
          (void)qorv::log::run_pass("integrity watch pass", [&] {
            // A negative descriptor (no inotify) is left out by poll.
            pollfd fds[3] = {{sockets->nft.fd(), POLLIN, 0},
                             {sockets->route.fd(), POLLIN, 0},
                             {sockets->resolv.fd(), POLLIN, 0}};
            // The 200 ms timeout means stop is checked at least that often, and the debounce can
            // fire with no new events.
            if (::poll(fds, 3, 200) > 0) {
              NetlinkSocket* owners[2] = {&sockets->nft, &sockets->route};
              for (int i = 0; i < 2; ++i) {
                // POLLERR counts as an event too; message contents are read into the buffer but
                // not examined.
                if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
                owners[i]->receive(buffer);
                debounce.event(clock.monotonic());
              }
              if ((fds[2].revents & POLLIN) && sockets->resolv.drain()) debounce.event(clock.monotonic());
            }
            // wake runs only when the debounce fires, not once per event.
            if (debounce.fire(clock.monotonic()) && wake) wake();
          });
        }
      });
}

}  // namespace qorv::hostnet
