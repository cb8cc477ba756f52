/*
 * Applies the mesh slot's wishes to the Linux host: tunnel addresses and routes through ip, split
 * DNS through resolvectl, an exit NAT when this device serves as an exit, and the host's default
 * route through a mesh exit while no session tunnel runs. MeshOsState in host.os() records each
 * change made, so disarm_mesh_host and withdraw_mesh_host undo only what was done. The slot
 * reaches the host through SlotHost inside a batch handler that takes the host's lock. After each
 * slot change settle_mesh_host recomputes running(), withdraws the host changes once the slot is
 * not running, and repoints a session's DNS when running flips.
 */
#include "mesh/mesh_host.hpp"

#include <filesystem>
#include <fstream>

#include "mesh/fronting.hpp"
#include "mesh/identity.hpp"
#include "mesh/state.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/adapter.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/names.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-log/log.hpp"
#include "session/host_network.hpp"
#include "quorvane-meshdns/service.hpp"
#include "vouchers/issuance.hpp"

namespace qorv::service::mesh {

namespace {
constexpr std::string_view kMeshHostTarget = "qorv_service::session::linux::mesh";
constexpr std::string_view kOsTarget = "qorv_service::mesh::os::linux";
constexpr std::string_view kMeshRulePref = "26180";

using proto::ReasonCode;

// Runs the argument lists in order and stops at the first failure, leaving earlier runs applied;
// every failure maps to NeSettingsRejected.
std::expected<void, ReasonCode> run_tool_batch(std::string_view tool, const std::vector<std::vector<std::string>>& runs) {
  for (const auto& args : runs)
    if (auto r = core::run_host_tool_checked(tool, args); !r) return std::unexpected(ReasonCode::NeSettingsRejected);
  return {};
}

// True only when the tunnel's disable_ipv6 sysctl reads "0" after trimming; an unreadable or
// missing file gives false, so the IPv6 steps are skipped.
bool tunnel_ipv6_enabled() {
  auto text = core::read_file_nofollow("/proc/sys/net/ipv6/conf/" + std::string(hostnet::kTunnelInterface) +
                                       "/disable_ipv6");
  if (!text || !*text) return false;
  std::string_view v = **text;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  return v == "0";
}

// The name of the interface with this index, from /sys/class/net.
std::optional<std::string> interface_name(std::uint32_t index) {
  std::error_code ec;
  // The error_code form makes an unreadable directory yield no entries, and so none, instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::ifstream in(entry.path() / "ifindex");
    std::uint32_t value = 0;
    if (in >> value && value == index) return entry.path().filename().string();
  }
  return std::nullopt;
}

// The text member `key` of an object: `absent` when it is not there, none
// when it is there but no text.
std::optional<std::string> text_member(const core::Json& object, const std::string& key, std::string_view absent = "") {
  // A missing member yields `absent` rather than none, so callers can give defaults, such as
  // "unicast" for a route's type.
  const auto it = object.find(key);
  if (it == object.end()) return std::string(absent);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The host's own networks beside the uplink and the tunnel: what exit
// traffic must never reach.
void add_local_prefixes(exitnat::ExitNatConfig& config) {
  auto push = [&](const hostnet::IpPrefix& p) {
    // Prefixes are sorted by address family and added once each, however many times the tool
    // output repeats them.
    auto& list = !p.address.v6 ? config.quarantine_v4 : config.quarantine_v6;
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  };
  // A failed tool run or unparsable output adds nothing; link addresses come first, then routes
  // from every table, skipping those on the uplink and the tunnel.
  if (auto out = exitnat::exitnat_run_tool("ip", std::vector<std::string>{"-j", "addr", "show"}))
    if (auto doc = core::parse_strict(*out))
      for (const auto& p : read_link_prefixes(*doc)) push(p);
  for (const char* family : {"-4", "-6"}) {
    auto out = exitnat::exitnat_run_tool("ip", std::vector<std::string>{"-j", family, "route", "show", "table", "all"});
    if (!out) continue;
    if (auto doc = core::parse_strict(*out))
      for (const auto& p : read_route_prefixes(*doc, {config.uplink_if, config.tunnel_if})) push(p);
  }
}

std::expected<void, ReasonCode> apply_exit_nat_uplinks(exitnat::ExitNatConfig& config) {
  // Both names are quoted into the NAT's rules.
  if (!hostnet::is_plain_interface_name(config.tunnel_if) || !hostnet::is_plain_interface_name(config.uplink_if))
    return std::unexpected(ReasonCode::NeSettingsRejected);
  // The local prefixes join the quarantine lists before the ruleset is built from the config.
  add_local_prefixes(config);
  if (auto r = exitnat::exitnat_apply_ruleset(config); !r) {
    QORV_ERROR(kOsTarget, "mesh: applying the exit NAT failed",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)}, {"error", r.error().text()});
    return std::unexpected(ReasonCode::NeSettingsRejected);
  }
  if (auto r = exitnat::exitnat_enable_forwarding(); !r) {
    // Without forwarding the NAT carries nothing: exit serving is not on,
    // and the rules just applied go again.
    QORV_ERROR(kOsTarget, "mesh: turning IPv4 forwarding on failed",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)}, {"error", r.error().text()});
    if (auto cleared = exitnat::exitnat_clear(); !cleared)
      QORV_ERROR(kOsTarget, "mesh: removing the exit NAT failed", {"error", cleared.error().text()});
    return std::unexpected(ReasonCode::NeSettingsRejected);
  }
  return {};
}

// Gives the host's DNS back after the mesh pointed it at its resolver,
// unless a session has applied its own since (the session's end restores
// it then, from the same snapshot).
void restore_mesh_dns(HostAccess& host) {
  // While a session's DNS plan is recorded, the host's DNS belongs to the session and is left as
  // it is.
  if (host.os().dns_plan) return;
  if (auto r = host.restore_dns(); !r) QORV_ERROR(kMeshHostTarget, "restoring DNS failed", {"error", r.error().text()});
}

void mesh_remove_exit_nat(HostAccess& host) {
  if (auto r = host.clear_exit_nat(); !r)
    QORV_ERROR(kMeshHostTarget, "mesh: removing the exit NAT failed",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)}, {"error", r.error().text()});
}

// Puts the kill switch back as the settings want it while no session runs.
void mesh_restore_idle_guards(HostAccess& host) {
  // The flag drops even when the restore fails, so arm_mesh_default_route can arm the kill switch
  // again later.
  host.os().idle_guard = false;
  if (auto r = host.restore_idle_kill_switch(); !r)
    QORV_ERROR(kMeshHostTarget, "mesh: restoring the idle kill switch failed", {"code", proto::reason_code_text(r.error())});
}

// Takes the exit routing back: the policy routing (unless a session has
// installed its own over it), the bypass, and the kill switch as the
// settings want it without a session.
void restore_mesh_routes(HostAccess& host, const std::optional<hostnet::RoutePlan>& installed) {
  // A route plan that differs from the one the mesh installed is taken to be a session's, and then
  // routes, bypass and kill switch are all left alone.
  if (host.route_plan() == installed) {
    host.restore_routes();
    host.set_bypass_active(false);
    mesh_restore_idle_guards(host);
  }
}

// The host's traffic to the mesh exit while no session runs: the tunnel's
// policy routing with the own mesh address as source (the engine carries
// the default route on to the exit member), control-plane sockets on the
// bypass, the kill switch around qorvd0 and the host's DNS at the mesh
// resolver, which forwards through the exit. Each piece is done once; a
// failed one is tried again on the next apply.
std::expected<void, ReasonCode> arm_mesh_default_route(HostAccess& host, const HostSettings& settings, bool ipv6) {
  // Each of the three steps has its own flag, so a retry after a failure skips the steps already
  // done.
  MeshOsState& os = host.os();
  if (!os.session_routes_taken) {
    // Without its own address the mesh has no source for the host's
    // traffic yet; the settings that bring one apply again.
    if (!settings.addr4) return {};
    hostnet::RoutePlan plan;
    plan.tunnel_v4 = core::IpAddress::v4_of(settings.addr4->octets());
    // IPv6 joins the plan only when the tunnel has IPv6 on and the settings carry an address.
    if (ipv6 && settings.addr6) plan.tunnel_v6 = *settings.addr6;
    plan.block_ipv6 = host.block_ipv6();
    if (auto r = host.install_routes(plan); !r) return r;
    // The plan and flag are recorded only after install_routes succeeds, so a failed install is
    // tried again on the next apply.
    os.exit_routes = plan;
    os.session_routes_taken = true;
    host.set_bypass_active(true);
    QORV_INFO(kMeshHostTarget, "mesh: the host's traffic goes through the mesh exit");
  }
  // The kill switch is armed only when the settings want it, and at most once until idle_guard
  // drops.
  if (!os.idle_guard && host.kill_switch_wanted()) {
    if (auto r = host.arm_tunnel_kill_switch(); !r) return r;
    os.idle_guard = true;
  }
  if (!os.session_dns_taken) {
    // The host resolver is pointed at the mesh resolver's IPv4 address alone.
    if (auto applied = host.apply_dns({meshdns::service_address_v4()}); !applied) {
      QORV_ERROR(kMeshHostTarget, "mesh: pointing the host's DNS at the mesh resolver failed", {"error", applied.error().text()});
      return std::unexpected(ReasonCode::NeSettingsRejected);
    }
    os.session_dns_taken = true;
  }
  return {};
}

// The host as the mesh slot drives it.
class SlotHost final : public MeshHost {
 public:
  explicit SlotHost(HostAccess& host) : host_(host) {}
  // An existing engine, a session's included, is reused; a device is opened only when `open` asks
  // for it, and device_opened marks it so withdraw_mesh_host closes only a device the mesh opened.
  std::shared_ptr<quantum::device::DeviceHandle> mesh_device(bool open) override {
    if (auto engine = host_.engine()) return engine;
    if (!open) return nullptr;
    if (auto opened = host_.open_device(kMeshTunnelMtu); !opened) {
      QORV_ERROR(kMeshHostTarget, "mesh: opening the tunnel device failed", {"code", proto::reason_code_text(opened.error())});
      return nullptr;
    }
    host_.os().device_opened = true;
    QORV_INFO(kMeshHostTarget, "mesh: tunnel device up for the mesh");
    return host_.engine();
  }
  std::expected<void, ReasonCode> os_apply(const HostSettings& settings) override {
    return mesh_os_apply(host_, settings);
  }
  std::expected<void, ReasonCode> exit_serving(const std::optional<ExitServePlan>& plan) override {
    return mesh_exit_serving(host_, plan);
  }
  // Uplink IPv4 addresses first, then IPv6 ones, in the order listed.
  std::vector<qorv::mesh::IpAddr> local_addrs() override {
    std::vector<qorv::mesh::IpAddr> out;
    const auto listed = hostnet::list_uplink_addresses();
    for (const auto* list : {&listed.local_v4, &listed.local_v6})
      for (const auto& a : *list)
        out.push_back(a);
    return out;
  }

 private:
  HostAccess& host_;
};

// The state of the host after a slot change: running() and, once the
// slot is empty, the mesh's host changes withdrawn.
void settle_mesh_host(HostAccess& host, bool was_running) {
  // Running only when a slot exists and reports running.
  host.running() = host.slot() && host.slot()->running();
  if (!host.running()) withdraw_mesh_host(host);
  // DNS is repointed only on a change of running, not on every batch.
  if (host.running() != was_running) repoint_mesh_dns(host, host.running());
}

// The host's mesh slot, made on first use with the batch handler that
// takes the host's lock.
MeshSlot& ensure_mesh_slot(HostAccess& host) {
  // Made once; later calls return the same slot.
  if (host.slot()) return *host.slot();
  SlotOptions options = slot_defaults();
  options.state_dir = host.state_dir();
  options.exit_capable = true;
  if (auto access = host.control_plane()) {
    // The fronted host source and the off-direct check are filled in only when the defaults left
    // them empty and a control plane exists.
    if (!options.fronted) options.fronted = fronted_sync_host(access);
    if (!options.dial.access_off_direct) options.dial.access_off_direct = control_plane_off_direct(access);
  }
  options.publish = host.event_publisher();
  options.status = host.status();
  options.credential = host.credential();
  auto slot = std::make_shared<MeshSlot>(std::move(options));
  // The factory captures the locked-host function, not the HostAccess; every batch takes the lock
  // and checks for the slot again, since it may be gone by then.
  slot->set_handler_factory([locked = host.locked_host()]() -> BatchHandler {
    return [locked](std::uint64_t generation, std::vector<MeshWorkerMsg> batch) -> std::optional<std::int64_t> {
      std::optional<std::int64_t> next;
      if (!locked) return next;
      locked([&](HostAccess& host) {
        if (!host.slot()) return;
        const bool was_running = host.running();
        SlotHost slot_host(host);
        // The slot's value is passed back as the handler's result; it stays empty without a lock
        // function or a slot.
        next = host.slot()->handle_batch(generation, std::move(batch), slot_host);
        // Settled inside the lock, so running() and any withdrawal match the batch just handled.
        settle_mesh_host(host, was_running);
      });
      return next;
    };
  });
  host.slot() = std::move(slot);
  return *host.slot();
}

}  // namespace

// Reads `ip -j addr show` output: loopback, non-global scopes, unparsable addresses and prefix
// lengths outside 0..32 or 0..128 are skipped. IPv4 prefixes go through ipv4_net_truncate; IPv6
// ones keep the address as given.
std::vector<hostnet::IpPrefix> read_link_prefixes(const core::Json& links) {
  std::vector<hostnet::IpPrefix> out;
  if (!links.is_array()) return out;
  for (const auto& link : links) {
    // A non-text ifname compares unequal to "lo", so that link is not skipped here.
    if (!link.is_object() || text_member(link, "ifname") == "lo") continue;
    const auto infos = link.find("addr_info");
    if (infos == link.end() || !infos->is_array()) continue;
    for (const auto& a : *infos) {
      if (!a.is_object() || text_member(a, "scope") != "global") continue;
      const auto local = text_member(a, "local");
      const auto ip = local ? core::IpAddress::parse(*local) : std::nullopt;
      const auto len = a.find("prefixlen");
      if (!ip || len == a.end() || !len->is_number_integer()) continue;
      const std::int64_t bits = len->get<std::int64_t>();
      // The range check comes before the narrowing cast, so a length such as 300 cannot wrap into
      // a small one.
      if (bits < 0 || bits > (ip->v6 ? 128 : 32)) continue;
      const auto length = static_cast<std::uint8_t>(bits);
      out.push_back(!ip->v6 ? exitnat::ipv4_net_truncate(*ip, length) : hostnet::IpPrefix{*ip, length});
    }
  }
  return out;
}

// Reads `ip -j route show` output: drops routes on skip_devs, routes of protocol kernel or ra, and
// every type but unicast, with a missing type counting as unicast.
std::vector<hostnet::IpPrefix> read_route_prefixes(const core::Json& routes, const std::vector<std::string>& skip_devs) {
  std::vector<hostnet::IpPrefix> out;
  if (!routes.is_array()) return out;
  for (const auto& route : routes) {
    if (!route.is_object()) continue;
    const auto dev = text_member(route, "dev");
    const auto protocol = text_member(route, "protocol");
    const auto type = text_member(route, "type", "unicast");
    const auto dst = text_member(route, "dst");
    // Missing members read as empty text and pass here; only a member present with a non-text
    // value drops the route.
    if (!dev || !protocol || !type || !dst) continue;
    if (std::find(skip_devs.begin(), skip_devs.end(), *dev) != skip_devs.end()) continue;
    if (*protocol == "kernel" || *protocol == "ra" || *type != "unicast") continue;
    if (auto p = hostnet::parse_ip_prefix(*dst)) out.push_back(*p);
  }
  return out;
}

// Undoes the exit default route, kill switch and DNS the mesh applied while no session ran,
// keeping the tunnel's addresses, routes and split DNS.
void disarm_mesh_host(HostAccess& host) {
  MeshOsState& os = host.os();
  if (os.session_routes_taken) {
    os.session_routes_taken = false;
    os.idle_guard = false;
    // exit_routes is cleared before the restore, so a second call finds nothing to restore.
    restore_mesh_routes(host, std::exchange(os.exit_routes, std::nullopt));
    QORV_INFO(kMeshHostTarget, "mesh: the host's traffic no longer goes through the mesh exit");
  } else if (os.idle_guard && !os.dns_plan) {
    mesh_restore_idle_guards(host);
  }
  if (os.session_dns_taken) {
    os.session_dns_taken = false;
    restore_mesh_dns(host);
  }
}

void mesh_effects_update(HostAccess& host, const std::optional<SessionDnsPlan>& plan) {
  // The session's DNS now replaces the mesh's split DNS on qorvd0.
  if (plan) host.os().split_dns = false;
  // The plan goes to the mesh slot; without a slot it is dropped.
  if (!host.slot()) return;
  // The plan is recorded and passed to the slot as the fleet session's inner addresses and DNS
  // servers; the slot is then told the network changed.
  const bool was_running = host.running();
  host.os().dns_plan = plan;
  std::optional<FleetSession> fleet;
  if (plan) {
    fleet.emplace();
    if (plan->addr_v4) fleet->inner_v4 = *plan->addr_v4;
    if (plan->addr_v6) fleet->inner_v6 = *plan->addr_v6;
    for (const auto& server : plan->servers) fleet->dns.push_back(server);
  }
  host.slot()->set_fleet(std::move(fleet));
  host.slot()->network_changed();
  settle_mesh_host(host, was_running);
}

void mesh_effects_commit_pending(HostAccess& host) {
  // Only a running slot is told the host changed.
  if (host.running() && host.slot()) host.slot()->host_changed();
}

void withdraw_mesh_host(HostAccess& host) {
  // The whole state is reset first; the undo steps below read their flags from `taken`, in order:
  // NAT, exit serving, writer, split DNS, routes or kill switch, host DNS, mesh routes, device.
  MeshOsState taken = std::exchange(host.os(), MeshOsState{});
  if (taken.exit) mesh_remove_exit_nat(host);
  // The kill switch no longer lets mesh traffic through.
  host.set_exit_serving(hostnet::ExitServing::Off);
  host.set_kernel_exit_writer(false);
  if (taken.split_dns) host.revert_tunnel_dns();
  if (taken.session_routes_taken) {
    restore_mesh_routes(host, taken.exit_routes);
  } else if (taken.idle_guard && !taken.dns_plan) {
    mesh_restore_idle_guards(host);
  }
  if (taken.session_dns_taken) {
    // A session that applied its DNS since restores it at its own end.
    host.os().dns_plan = taken.dns_plan;
    restore_mesh_dns(host);
    host.os().dns_plan.reset();
  }
  if (taken.mesh_routes) host.remove_mesh_routes();
  if (taken.device_opened) host.close_device();
  // The session's DNS plan outlives the withdrawal, since it belongs to the session.
  host.os().dns_plan = std::move(taken.dns_plan);
}

// Acts only while a session DNS plan exists: mesh on points the session's DNS at the mesh
// resolver, mesh off gives back the plan's own servers; repoint_dns returning true is logged.
void repoint_mesh_dns(HostAccess& host, bool mesh_on) {
  if (!host.os().dns_plan) return;
  std::vector<core::IpAddress> servers = host.os().dns_plan->servers;
  if (mesh_on) servers = {meshdns::service_address_v4()};
  auto repointed = host.repoint_dns(servers);
  if (!repointed) {
    QORV_ERROR(kMeshHostTarget, "mesh: repointing the location's DNS failed", {"error", repointed.error().text()});
    return;
  }
  if (*repointed) QORV_INFO(kMeshHostTarget, "mesh: the location's DNS follows mesh");
}

std::expected<void, ReasonCode> mesh_os_apply(HostAccess& host, const HostSettings& settings) {
  // Without an engine there is no tunnel to configure, and nothing is run.
  if (!host.engine()) return std::unexpected(ReasonCode::NeNoTunFd);
  const std::string dev(hostnet::kTunnelInterface);
  const bool ipv6 = tunnel_ipv6_enabled();
  std::vector<std::vector<std::string>> runs;
  std::optional<std::string> own4;
  if (settings.addr4) {
    own4 = settings.addr4->to_string();
    // The own address goes on as /32, and the IPv6 one as /128 with nodad.
    runs.push_back({"addr", "replace", *own4 + "/32", "dev", dev});
  }
  if (ipv6 && settings.addr6) runs.push_back({"-6", "addr", "replace", settings.addr6->to_string() + "/128", "dev", dev, "nodad"});
  std::vector<std::string> route{"route", "replace", std::string(exitnat::kMeshV4), "dev", dev};
  // The mesh-range route takes the own IPv4 address as source when there is one.
  if (own4) {
    route.push_back("src");
    route.push_back(*own4);
  }
  runs.push_back(std::move(route));
  if (ipv6) runs.push_back({"-6", "route", "replace", std::string(exitnat::kMeshV6), "dev", dev});
  if (auto r = run_tool_batch("ip", runs); !r) return r;
  hostnet::delete_mesh_rules();
  // The rule sends mesh-range destinations to the main table, where the routes replaced above
  // live.
  runs = {{"-4", "rule", "add", "pref", std::string(kMeshRulePref), "to", std::string(exitnat::kMeshV4), "lookup", "main"}};
  if (ipv6)
    runs.push_back({"-6", "rule", "add", "pref", std::string(kMeshRulePref), "to", std::string(exitnat::kMeshV6), "lookup", "main"});
  if (auto r = run_tool_batch("ip", runs); !r) return r;
  // Set only after both batches succeed, so withdraw_mesh_host removes mesh routes only when they
  // were put in place.
  host.os().mesh_routes = true;
  // The exit default route is used only in mesh_exit mode with no session tunnel; in any other
  // case what was armed earlier is undone.
  if (settings.mode == HostMode::mesh_exit && !host.session_tunnel()) {
    if (auto r = arm_mesh_default_route(host, settings, ipv6); !r) return r;
  } else {
    disarm_mesh_host(host);
  }
  // Once per applied settings: the search domain arrives with the mesh
  // label, after the first settings.
  if (!settings.dns_servers.empty()) {
    // Without systemd-resolved the apply still succeeds, with split DNS left off.
    if (hostnet::detect_resolv_conf_mode(hostnet::probe_dns_environment()) != hostnet::DnsBackend::Resolved) {
      QORV_INFO(kOsTarget, "mesh: split DNS needs systemd-resolved; mesh names stay off the host resolver");
      return {};
    }
    std::vector<std::string> dns{"dns", dev};
    for (const auto& server : settings.dns_servers) dns.push_back(server.to_string());
    std::vector<std::string> domain{"domain", dev};
    if (settings.search) domain.push_back(*settings.search);
    // With no routing domains, "~." sends every query to the tunnel's servers.
    if (settings.routing_domains.empty()) domain.push_back("~.");
    for (const auto& d : settings.routing_domains) domain.push_back("~" + d);
    if (auto r = run_tool_batch("resolvectl", {dns, domain, {"default-route", dev, "no"}, {"llmnr", dev, "no"},
                                               {"mdns", dev, "no"}});
        !r)
      return r;
    host.os().split_dns = true;
  }
  return {};
}

// With no plan the NAT and writer are removed only when an exit was recorded, but exit serving is
// set off on every call.
std::expected<void, ReasonCode> mesh_exit_serving(HostAccess& host, const std::optional<ExitServePlan>& plan) {
  if (!plan) {
    if (host.os().exit) {
      host.os().exit.reset();
      host.set_kernel_exit_writer(false);
      mesh_remove_exit_nat(host);
      QORV_INFO(kMeshHostTarget, "mesh: no longer serving as an exit");
    }
    host.set_exit_serving(hostnet::ExitServing::Off);
    return {};
  }
  // The IPv4 uplink's interface index is turned into a name, since the NAT rules use names.
  auto uplink = hostnet::route_get_uplinks(hostnet::IpFamily::V4);
  if (!uplink) return std::unexpected(ReasonCode::NeSettingsRejected);
  auto uplink_name = interface_name(*uplink);
  if (!uplink_name) return std::unexpected(ReasonCode::NeSettingsRejected);
  exitnat::ExitNatConfig config;
  config.tunnel_if = std::string(hostnet::kTunnelInterface);
  config.uplink_if = *uplink_name;
  config.own_v4 = plan->own4;
  config.own_v6 = plan->own6;
  config.guest_v4 = plan->guest4;
  config.guest_v6 = plan->guest6;
  config.device_v4 = plan->device4;
  config.device_v6 = plan->device6;
  if (plan->mesh4) config.mesh_v4 = *plan->mesh4;
  if (plan->mesh6) config.mesh_v6 = *plan->mesh6;
  if (plan->public4) config.quarantine_addr_v4 = *plan->public4;
  if (plan->public6) config.quarantine_addr_v6 = *plan->public6;
  config.blocked_tcp_ports = {25, 465, 587, 23, 137, 138, 139, 445};
  config.blocked_udp_ports = {1900, 5353};
  config.guest_conn_limit = 256;
  config.guest_rate_limit = 2000;
  config.route_table = 254;
  // The old record goes first, so a failed apply leaves no recorded exit.
  host.os().exit.reset();
  if (auto r = apply_exit_nat_uplinks(config); !r) return r;
  // Recorded only after the NAT and forwarding are both in place.
  host.os().exit = std::move(config);
  // What members send through this exit reaches the kernel, and the NAT,
  // only through the writer.
  host.set_kernel_exit_writer(true);
  host.set_exit_serving(hostnet::ExitServing::On);
  QORV_INFO(kMeshHostTarget, "mesh: serving as an exit");
  return {};
}

void run_mesh_slot(HostAccess& host) {
  const bool was_running = host.running();
  // With no slot and the mesh saved as off, only an off status is published; no slot is made.
  if (!host.slot() && !load_mesh_state(host.state_dir()).enabled) {
    host.status()->publish({});
    return;
  }
  ensure_mesh_slot(host).run();
  // running() is set without withdrawal here, unlike settle_mesh_host.
  host.running() = host.slot()->running();
  if (host.running() != was_running) repoint_mesh_dns(host, host.running());
}

std::expected<void, ReasonCode> stop_mesh_slot(HostAccess& host) {
  // The off status goes out before stopping, so the session stops seeing the keys even if the stop
  // fails.
  host.status()->publish({});
  if (!host.slot()) return {};
  const bool was_running = host.running();
  SlotHost slot_host(host);
  // The slot object stays; stop gets the host so it can undo what it applied, and settling
  // withdraws the rest.
  auto stopped = host.slot()->stop(&slot_host);
  settle_mesh_host(host, was_running);
  return stopped;
}

std::expected<void, ReasonCode> switch_mesh(HostAccess& host, bool on) {
  MeshState state = load_mesh_state(host.state_dir());
  state.enabled = on;
  if (!on) state.selection.reset();
  // The choice is saved first; if the save fails, the slot is left untouched.
  if (auto saved = save_mesh_state(host.state_dir(), state); !saved) return std::unexpected(ReasonCode::NeSettingsRejected);
  if (on)
    run_mesh_slot(host);
  else
    return stop_mesh_slot(host);
  return {};
}

void mesh_hand_back_to_fleet(HostAccess& host) {
  MeshState state = load_mesh_state(host.state_dir());
  const qorv::mesh::MeshRuntime* rt = host.slot() ? host.slot()->runtime() : nullptr;
  // An exit counts as in use with a saved choice, an active exit or a selected grant.
  const bool exit_in_use = state.selection || (rt && (rt->state().exits.active() || rt->state().grants.selected()));
  if (exit_in_use) {
    if (host.slot() && host.slot()->running()) {
      // Only a running slot is told to send traffic back to the fleet; a refusal is logged and the
      // steps below still run.
      const auto applied = host.slot()->apply_command(proto::MeshCommand(proto::mesh_command::UseFleet{}));
      if (!applied)
        QORV_ERROR(kMeshHostTarget, "mesh: handing the traffic back to the VPN was refused",
                   {"code", proto::reason_code_text(applied.error())});
    }
    if (state.selection) {
      state.selection.reset();
      if (auto saved = save_mesh_state(host.state_dir(), state); !saved)
        QORV_ERROR(kMeshHostTarget, "mesh: saving the cleared exit choice failed");
    }
  }
  // The session installs its own routing and DNS over a clean host.
  disarm_mesh_host(host);
  // The slot is told the network changed only when an exit was in use.
  if (exit_in_use && host.slot()) host.slot()->network_changed();
}

void mesh_pass(HostAccess& host) {
  // The flag is read and cleared in one step, so each credential change is handled once.
  const bool fresh = host.credential()->changed.exchange(false);
  // A running slot is stopped on a new credential and, with the mesh still enabled, started again
  // just below.
  if (fresh && host.running()) stop_mesh_slot(host);
  if (host.running() || !load_mesh_state(host.state_dir()).enabled) return;
  // Without a locked-host function there is no batch handler, so the slot is not run.
  if (host.locked_host()) run_mesh_slot(host);
}

}  // namespace qorv::service::mesh
