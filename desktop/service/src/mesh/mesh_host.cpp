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
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-log/log.hpp"
#include "session/connect.hpp"
#include "session/session.hpp"
#include "vouchers/issuance.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kTarget = "qorv_service::session::linux::mesh";
constexpr std::string_view kOsTarget = "qorv_service::mesh::os::linux";
constexpr std::string_view kMeshRulePref = "26180";

using proto::ReasonCode;

std::expected<void, ReasonCode> run_tool_batch(std::string_view tool, const std::vector<std::vector<std::string>>& runs) {
  for (const auto& args : runs)
    if (auto r = core::run_host_tool_checked(tool, args); !r) return std::unexpected(ReasonCode::NeSettingsRejected);
  return {};
}

bool tunnel_ipv6_enabled() {
  auto text = core::read_file_nofollow("/proc/sys/net/ipv6/conf/" + std::string(hostnet::kTunnelInterface) +
                                       "/disable_ipv6");
  if (!text || !*text) return false;
  std::string_view v = **text;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  return v == "0";
}

std::optional<hostnet::IpAddress> host_ip(const qorv::mesh::IpAddr& a) { return hostnet::from_core(a); }

std::vector<hostnet::IpAddress> host_ips(const std::vector<qorv::mesh::IpAddr>& list) {
  std::vector<hostnet::IpAddress> out;
  for (const auto& a : list)
    if (auto h = host_ip(a)) out.push_back(*h);
  return out;
}

// The name of the interface with this index, from /sys/class/net.
std::optional<std::string> interface_name(std::uint32_t index) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::ifstream in(entry.path() / "ifindex");
    std::uint32_t value = 0;
    if (in >> value && value == index) return entry.path().filename().string();
  }
  return std::nullopt;
}

// The host's own networks beside the uplink and the tunnel: what exit
// traffic must never reach.
void add_local_prefixes(exitnat::ExitNatConfig& config) {
  auto push = [&](const hostnet::IpPrefix& p) {
    auto& list = p.address.family == hostnet::IpFamily::V4 ? config.quarantine_v4 : config.quarantine_v6;
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  };
  if (auto out = exitnat::exitnat_run_tool("ip", std::vector<std::string>{"-j", "addr", "show"})) {
    auto doc = core::parse_strict(*out);
    if (doc && doc->is_array()) {
      for (const auto& link : *doc) {
        if (link.value("ifname", "") == "lo" || !link.contains("addr_info")) continue;
        for (const auto& a : link["addr_info"]) {
          if (a.value("scope", "") != "global") continue;
          auto ip = hostnet::parse_ip_address(a.value("local", ""));
          if (!ip) continue;
          const auto len = static_cast<std::uint8_t>(a.value("prefixlen", 0));
          push(ip->family == hostnet::IpFamily::V4 ? exitnat::ipv4_net_truncate(*ip, len) : hostnet::IpPrefix{*ip, len});
        }
      }
    }
  }
  for (const char* family : {"-4", "-6"}) {
    auto out = exitnat::exitnat_run_tool("ip", std::vector<std::string>{"-j", family, "route", "show", "table", "all"});
    if (!out) continue;
    auto doc = core::parse_strict(*out);
    if (!doc || !doc->is_array()) continue;
    for (const auto& route : *doc) {
      const std::string dev = route.value("dev", "");
      const std::string protocol = route.value("protocol", "");
      if (dev == config.uplink_if || dev == config.tunnel_if || protocol == "kernel" || protocol == "ra") continue;
      if (route.value("type", "unicast") != "unicast") continue;
      if (auto p = hostnet::parse_ip_prefix(route.value("dst", ""))) push(*p);
    }
  }
}

bool interface_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

std::expected<void, ReasonCode> apply_exit_nat_uplinks(exitnat::ExitNatConfig& config) {
  if (!interface_name_ok(config.tunnel_if) || !interface_name_ok(config.uplink_if))
    return std::unexpected(ReasonCode::NeSettingsRejected);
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
void restore_mesh_dns(LinuxHost& host) {
  if (host.mesh_os.dns_plan) return;
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  {
    std::lock_guard l(hs.mu);
    hs.dns_applied = false;
  }
  if (auto r = host.net->restore_dns(host.state_dir); !r)
    QORV_ERROR(kTarget, "restoring DNS failed", {"error", r.error().text()});
}

// Takes the exit routing back: the policy routing (unless a session has
// installed its own over it), the bypass, and the kill switch as the
// settings want it without a session.
void restore_mesh_routes(LinuxHost& host, const std::optional<hostnet::RoutePlan>& installed) {
  std::optional<hostnet::RoutePlan> current;
  {
    std::lock_guard l(host.host_state->mu);
    current = host.host_state->route_plan;
  }
  if (current == installed) {
    (void)restore_routes(host);
    hostnet::bypass_state_init();
    host.net->set_bypass_active(false);
    mesh_restore_idle_guards(host);
  }
}

// The host's traffic to the mesh exit while no session runs: the tunnel's
// policy routing with the own mesh address as source (the engine carries
// the default route on to the exit member), control-plane sockets on the
// bypass, the kill switch around qorvd0 and the host's DNS at the mesh
// resolver, which forwards through the exit. Each piece is done once; a
// failed one is tried again on the next apply.
std::expected<void, ReasonCode> arm_mesh_default_route(LinuxHost& host, const mesh::HostSettings& settings,
                                                       bool ipv6) {
  MeshOsState& os = host.mesh_os;
  if (!os.session_routes_taken) {
    // Without its own address the mesh has no source for the host's
    // traffic yet; the settings that bring one apply again.
    if (!settings.addr4) return {};
    hostnet::RoutePlan plan;
    plan.tunnel_v4 = hostnet::IpAddress::v4(settings.addr4->octets());
    if (ipv6 && settings.addr6) plan.tunnel_v6 = host_ip(*settings.addr6);
    plan.block_ipv6 = host.settings.block_ipv6;
    if (auto r = install_route_plan(host, plan); !r) return r;
    os.exit_routes = plan;
    os.session_routes_taken = true;
    hostnet::bypass_state_init();
    host.net->set_bypass_active(true);
    QORV_INFO(kTarget, "mesh: the host's traffic goes through the mesh exit");
  }
  if (!os.idle_guard && !host.settings_error && host.settings.kill_switch) {
    auto index = hostnet::read_tunnel_ifindex();
    if (!index) return std::unexpected(index.error());
    const auto& s = host.settings;
    if (auto r = set_kill_switch(host, KillSwitchTunnel{*index, s.allow_local_network, s.block_ipv6}); !r) return r;
    os.idle_guard = true;
  }
  if (!os.session_dns_taken) {
    HostState& hs = *host.host_state;
    std::lock_guard applying(hs.apply_mu);
    auto applied = host.net->apply_dns({*hostnet::parse_ip_address(kMeshResolver)}, host.state_dir);
    if (!applied) {
      QORV_ERROR(kTarget, "mesh: pointing the host's DNS at the mesh resolver failed", {"error", applied.error().text()});
      return std::unexpected(ReasonCode::NeSettingsRejected);
    }
    auto snapshot = hostnet::read_dns_snapshot(host.state_dir);
    {
      std::lock_guard l(hs.mu);
      hs.dns_applied = true;
      hs.dns_snapshot = std::move(snapshot);
    }
    os.session_dns_taken = true;
  }
  return {};
}

}  // namespace

void disarm_mesh_host(LinuxHost& host) {
  MeshOsState& os = host.mesh_os;
  if (os.session_routes_taken) {
    os.session_routes_taken = false;
    os.idle_guard = false;
    restore_mesh_routes(host, std::exchange(os.exit_routes, std::nullopt));
    QORV_INFO(kTarget, "mesh: the host's traffic no longer goes through the mesh exit");
  } else if (os.idle_guard && !os.dns_plan) {
    mesh_restore_idle_guards(host);
  }
  if (os.session_dns_taken) {
    os.session_dns_taken = false;
    restore_mesh_dns(host);
  }
}

namespace {

class LinuxMeshHost final : public mesh::MeshHost {
 public:
  explicit LinuxMeshHost(LinuxHost& host) : host_(host) {}
  std::shared_ptr<quantum::device::DeviceHandle> mesh_device(bool open) override {
    if (auto engine = host_.tunnel_engine->engine_handle()) return engine;
    if (!open) return nullptr;
    if (auto opened = host_.net->open_mesh_tunnel(kMeshTunnelMtu); !opened) {
      QORV_ERROR(kTarget, "mesh: opening the tunnel device failed", {"code", proto::reason_code_text(opened.error())});
      return nullptr;
    }
    host_.device.held_by_mesh();  // a connect readdresses this device rather than opening one
    host_.mesh_os.device_opened = true;
    QORV_INFO(kTarget, "mesh: tunnel device up for the mesh");
    return host_.tunnel_engine->engine_handle();
  }
  std::expected<void, ReasonCode> os_apply(const mesh::HostSettings& settings) override {
    return mesh_os_apply(host_, settings);
  }
  std::expected<void, ReasonCode> exit_serving(const std::optional<mesh::ExitServePlan>& plan) override {
    return mesh_exit_serving(host_, plan);
  }
  std::vector<qorv::mesh::IpAddr> local_addrs() override {
    std::vector<qorv::mesh::IpAddr> out;
    const auto listed = hostnet::list_uplink_addresses();
    for (const auto* list : {&listed.local_v4, &listed.local_v6})
      for (const auto& a : *list)
        out.push_back(hostnet::to_core(a));
    return out;
  }

 private:
  LinuxHost& host_;
};

}  // namespace

void mesh_effects_update(LinuxHost& host, const std::optional<SessionDnsPlan>& plan) {
  // The session's DNS now replaces the mesh's split DNS on qorvd0.
  if (plan) host.mesh_os.split_dns = false;
  // The plan goes to the mesh slot; without a slot it is dropped.
  if (!host.mesh_slot) return;
  const bool was_running = host.mesh_running;
  host.mesh_os.dns_plan = plan;
  std::optional<mesh::FleetSession> fleet;
  if (plan) {
    fleet.emplace();
    auto mesh_ip = [](const hostnet::IpAddress& a) { return hostnet::to_core(a); };
    if (plan->addr_v4) fleet->inner_v4 = mesh_ip(*plan->addr_v4);
    if (plan->addr_v6) fleet->inner_v6 = mesh_ip(*plan->addr_v6);
    for (const auto& server : plan->servers) fleet->dns.push_back(mesh_ip(server));
  }
  host.mesh_slot->set_fleet(std::move(fleet));
  host.mesh_slot->network_changed();
  settle_mesh_host(host, was_running);
}

void mesh_effects_commit_pending(LinuxHost& host) {
  if (host.mesh_running && host.mesh_slot) host.mesh_slot->host_changed();
}

void mesh_remove_exit_nat(LinuxHost& host) {
  if (auto r = host.net->clear_exit_nat(); !r)
    QORV_ERROR(kTarget, "mesh: removing the exit NAT failed",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)}, {"error", r.error().text()});
}

void mesh_reapply_session_guards(LinuxHost& host) {
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  KillSwitchMode mode;
  bool routed;
  {
    std::lock_guard l(hs.mu);
    mode = hs.firewall.mode;
    routed = hs.route_plan.has_value();
  }
  if (kill_switch_config(mode)) {
    if (auto r = host.net->arm_kill_switch(mode); !r)
      QORV_ERROR(kTarget, "mesh: re-applying the kill switch failed", {"error", r.error().text()});
  }
  if (routed) {
    std::optional<hostnet::RoutePlan> plan;
    {
      std::lock_guard l(hs.mu);
      plan = hs.route_plan;
    }
    if (plan) {
      if (auto r = host.net->reapply_route_marks(*plan); !r)
        QORV_ERROR(kTarget, "mesh: re-applying the route table failed", {"error", r.error().text()});
    }
  }
}

void mesh_restore_idle_guards(LinuxHost& host) {
  host.mesh_os.idle_guard = false;
  if (host.settings_error) return;
  const auto& s = host.settings;
  KillSwitchMode mode = KillSwitchOpen{};
  if (s.kill_switch) mode = KillSwitchIdle{s.allow_local_network, s.block_ipv6};
  if (auto r = set_kill_switch(host, mode); !r)
    QORV_ERROR(kTarget, "mesh: restoring the idle kill switch failed", {"code", proto::reason_code_text(r.error())});
}

void withdraw_mesh_host(LinuxHost& host) {
  MeshOsState taken = std::exchange(host.mesh_os, MeshOsState{});
  if (taken.exit) {
    mesh_remove_exit_nat(host);
    hostnet::set_exit_serving(false);
    // The kill switch no longer lets mesh traffic through.
    mesh_reapply_session_guards(host);
  }
  host.net->set_kernel_exit_writer(false);
  if (taken.split_dns) host.net->revert_tunnel_dns();
  if (taken.session_routes_taken) {
    restore_mesh_routes(host, taken.exit_routes);
  } else if (taken.idle_guard && !taken.dns_plan) {
    mesh_restore_idle_guards(host);
  }
  if (taken.session_dns_taken) {
    // A session that applied its DNS since restores it at its own end.
    host.mesh_os.dns_plan = taken.dns_plan;
    restore_mesh_dns(host);
    host.mesh_os.dns_plan.reset();
  }
  if (taken.mesh_routes) host.net->remove_mesh_routes();
  if (taken.device_opened) {
    host.net->close_tunnel();
    host.device.closed();
  }
  host.mesh_os.dns_plan = std::move(taken.dns_plan);
}

void repoint_mesh_dns(LinuxHost& host, bool mesh_on) {
  if (!host.mesh_os.dns_plan) return;
  const SessionDnsPlan plan = *host.mesh_os.dns_plan;
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  {
    std::lock_guard l(hs.mu);
    if (!hs.dns_applied) return;
  }
  std::vector<hostnet::IpAddress> servers = plan.servers;
  if (mesh_on) servers = {*hostnet::parse_ip_address(kMeshResolver)};
  if (auto r = host.net->repoint_dns(servers, host.state_dir); !r) {
    QORV_ERROR(kTarget, "mesh: repointing the location's DNS failed", {"error", r.error().text()});
    return;
  }
  {
    auto snapshot = hostnet::read_dns_snapshot(host.state_dir);
    std::lock_guard l(hs.mu);
    hs.dns_snapshot = std::move(snapshot);
  }
  QORV_INFO(kTarget, "mesh: the location's DNS follows mesh");
}

std::expected<void, ReasonCode> mesh_os_apply(LinuxHost& host, const mesh::HostSettings& settings) {
  if (!host.tunnel_engine->engine_handle()) return std::unexpected(ReasonCode::NeNoTunFd);
  const std::string dev(hostnet::kTunnelInterface);
  const bool ipv6 = tunnel_ipv6_enabled();
  std::vector<std::vector<std::string>> runs;
  std::optional<std::string> own4;
  if (settings.addr4) {
    own4 = settings.addr4->to_string();
    runs.push_back({"addr", "replace", *own4 + "/32", "dev", dev});
  }
  if (ipv6 && settings.addr6) runs.push_back({"-6", "addr", "replace", settings.addr6->to_string() + "/128", "dev", dev, "nodad"});
  std::vector<std::string> route{"route", "replace", std::string(exitnat::kMeshV4), "dev", dev};
  if (own4) {
    route.push_back("src");
    route.push_back(*own4);
  }
  runs.push_back(std::move(route));
  if (ipv6) runs.push_back({"-6", "route", "replace", std::string(exitnat::kMeshV6), "dev", dev});
  if (auto r = run_tool_batch("ip", runs); !r) return r;
  hostnet::delete_mesh_rules();
  runs = {{"-4", "rule", "add", "pref", std::string(kMeshRulePref), "to", std::string(exitnat::kMeshV4), "lookup", "main"}};
  if (ipv6)
    runs.push_back({"-6", "rule", "add", "pref", std::string(kMeshRulePref), "to", std::string(exitnat::kMeshV6), "lookup", "main"});
  if (auto r = run_tool_batch("ip", runs); !r) return r;
  host.mesh_os.mesh_routes = true;
  if (settings.mode == 1 && !host.device.v4()) {
    if (auto r = arm_mesh_default_route(host, settings, ipv6); !r) return r;
  } else {
    disarm_mesh_host(host);
  }
  // Once per applied settings: the search domain arrives with the mesh
  // label, after the first settings.
  if (!settings.dns_servers.empty()) {
    if (hostnet::detect_resolv_conf_mode(hostnet::probe_dns_environment()) != hostnet::DnsBackend::Resolved) {
      QORV_INFO(kOsTarget, "mesh: split DNS needs systemd-resolved; mesh names stay off the host resolver");
      return {};
    }
    std::vector<std::string> dns{"dns", dev};
    for (const auto& server : settings.dns_servers) dns.push_back(server.to_string());
    std::vector<std::string> domain{"domain", dev};
    if (settings.search) domain.push_back(*settings.search);
    if (settings.routing_domains.empty()) domain.push_back("~.");
    for (const auto& d : settings.routing_domains) domain.push_back("~" + d);
    if (auto r = run_tool_batch("resolvectl", {dns, domain, {"default-route", dev, "no"}, {"llmnr", dev, "no"},
                                               {"mdns", dev, "no"}});
        !r)
      return r;
    host.mesh_os.split_dns = true;
  }
  return {};
}

std::expected<void, ReasonCode> mesh_exit_serving(LinuxHost& host, const std::optional<mesh::ExitServePlan>& plan) {
  if (!plan) {
    if (host.mesh_os.exit) {
      host.mesh_os.exit.reset();
      host.net->set_kernel_exit_writer(false);
      mesh_remove_exit_nat(host);
      QORV_INFO(kTarget, "mesh: no longer serving as an exit");
    }
    if (hostnet::exit_serving()) {
      hostnet::set_exit_serving(false);
      mesh_reapply_session_guards(host);
    }
    return {};
  }
  auto uplink = hostnet::route_get_uplinks(hostnet::IpFamily::V4);
  if (!uplink) return std::unexpected(ReasonCode::NeSettingsRejected);
  auto uplink_name = interface_name(*uplink);
  if (!uplink_name) return std::unexpected(ReasonCode::NeSettingsRejected);
  exitnat::ExitNatConfig config;
  config.tunnel_if = std::string(hostnet::kTunnelInterface);
  config.uplink_if = *uplink_name;
  config.own_v4 = host_ips(plan->own4);
  config.own_v6 = host_ips(plan->own6);
  config.guest_v4 = host_ips(plan->guest4);
  config.guest_v6 = host_ips(plan->guest6);
  config.device_v4 = host_ips(plan->device4);
  config.device_v6 = host_ips(plan->device6);
  if (plan->mesh4) config.mesh_v4 = host_ip(*plan->mesh4);
  if (plan->mesh6) config.mesh_v6 = host_ip(*plan->mesh6);
  if (plan->public4) config.quarantine_addr_v4 = host_ip(*plan->public4);
  if (plan->public6) config.quarantine_addr_v6 = host_ip(*plan->public6);
  config.blocked_tcp_ports = {25, 465, 587, 23, 137, 138, 139, 445};
  config.blocked_udp_ports = {1900, 5353};
  config.guest_conn_limit = 256;
  config.guest_rate_limit = 2000;
  config.route_table = 254;
  host.mesh_os.exit.reset();
  if (auto r = apply_exit_nat_uplinks(config); !r) return r;
  host.mesh_os.exit = std::move(config);
  // What members send through this exit reaches the kernel, and the NAT,
  // only through the writer.
  host.net->set_kernel_exit_writer(true);
  if (!hostnet::exit_serving()) {
    hostnet::set_exit_serving(true);
    mesh_reapply_session_guards(host);
  }
  QORV_INFO(kTarget, "mesh: serving as an exit");
  return {};
}

std::unique_ptr<mesh::MeshHost> linux_mesh_host(LinuxHost& host) { return std::make_unique<LinuxMeshHost>(host); }

void settle_mesh_host(LinuxHost& host, bool was_running) {
  host.mesh_running = host.mesh_slot && host.mesh_slot->running();
  if (!host.mesh_running) withdraw_mesh_host(host);
  if (host.mesh_running != was_running) repoint_mesh_dns(host, host.mesh_running);
}

mesh::MeshSlot& ensure_mesh_slot(const std::shared_ptr<Runner>& runner) {
  LinuxHost& host = runner->host;
  if (host.mesh_slot) return *host.mesh_slot;
  mesh::SlotOptions options = mesh::slot_defaults();
  options.state_dir = host.state_dir;
  options.exit_capable = true;
  if (!options.fronted) options.fronted = mesh::fronted_sync_host();
  EventSink sink = host.event_sink;
  options.publish = [sink](proto::MeshEvent event) {
    if (sink) sink(proto::ServiceEvent(proto::service_event::Mesh{std::move(event)}));
  };
  auto slot = std::make_shared<mesh::MeshSlot>(std::move(options));
  std::weak_ptr<Runner> weak = runner;
  slot->set_handler_factory([weak]() -> mesh::BatchHandler {
    return [weak](std::uint64_t generation, std::vector<mesh::MeshWorkerMsg> batch) -> std::optional<std::int64_t> {
      auto runner = weak.lock();
      if (!runner) return std::nullopt;
      auto lock = lock_runner(*runner);
      LinuxHost& host = runner->host;
      if (host.stopping->load() || !host.mesh_slot) return std::nullopt;
      const bool was_running = host.mesh_running;
      auto mesh_host = linux_mesh_host(host);
      auto next = host.mesh_slot->handle_batch(generation, std::move(batch), *mesh_host);
      settle_mesh_host(host, was_running);
      return next;
    };
  });
  host.mesh_slot = std::move(slot);
  return *host.mesh_slot;
}

void run_mesh_slot(const std::shared_ptr<Runner>& runner) {
  LinuxHost& host = runner->host;
  const bool was_running = host.mesh_running;
  if (!host.mesh_slot && !mesh::load_mesh_state(host.state_dir).enabled) {
    mesh::publish_mesh_status({});
    return;
  }
  ensure_mesh_slot(runner).run();
  host.mesh_running = host.mesh_slot->running();
  if (host.mesh_running != was_running) repoint_mesh_dns(host, host.mesh_running);
}

std::expected<void, ReasonCode> stop_mesh_slot(LinuxHost& host) {
  mesh::publish_mesh_status({});
  if (!host.mesh_slot) return {};
  const bool was_running = host.mesh_running;
  auto mesh_host = linux_mesh_host(host);
  auto stopped = host.mesh_slot->stop(mesh_host.get());
  settle_mesh_host(host, was_running);
  return stopped;
}

std::expected<void, ReasonCode> switch_mesh(const std::shared_ptr<Runner>& runner, bool on) {
  LinuxHost& host = runner->host;
  mesh::MeshState state = mesh::load_mesh_state(host.state_dir);
  state.enabled = on;
  if (!on) state.selection.reset();
  if (auto saved = mesh::save_mesh_state(host.state_dir, state); !saved) return std::unexpected(ReasonCode::NeSettingsRejected);
  if (on)
    run_mesh_slot(runner);
  else
    return stop_mesh_slot(host);
  return {};
}

void mesh_hand_back_to_fleet(LinuxHost& host) {
  mesh::MeshState state = mesh::load_mesh_state(host.state_dir);
  const qorv::mesh::MeshRuntime* rt = host.mesh_slot ? host.mesh_slot->runtime() : nullptr;
  const bool exit_in_use = state.selection || (rt && (rt->active_exit() || rt->selected_grant()));
  if (exit_in_use) {
    if (host.mesh_slot && host.mesh_slot->running()) {
      const auto applied = host.mesh_slot->apply_command(proto::MeshCommand(proto::mesh_command::UseFleet{}));
      if (applied != mesh::kCommandApplied)
        QORV_ERROR(kTarget, "mesh: handing the traffic back to the VPN was refused",
                   {"code", proto::reason_code_text(proto::reason_code_from_index(applied).value_or(ReasonCode::CpBadRequest))});
    }
    if (state.selection) {
      state.selection.reset();
      if (auto saved = mesh::save_mesh_state(host.state_dir, state); !saved)
        QORV_ERROR(kTarget, "mesh: saving the cleared exit choice failed");
    }
  }
  // The session installs its own routing and DNS over a clean host.
  disarm_mesh_host(host);
  if (exit_in_use && host.mesh_slot) host.mesh_slot->network_changed();
}

void mesh_pass(LinuxHost& host) {
  const bool fresh = vouchers::mesh_credential_state().changed.exchange(false);
  if (fresh && host.mesh_running) stop_mesh_slot(host);
  if (host.mesh_running || !mesh::load_mesh_state(host.state_dir).enabled) return;
  auto runner = published_runner();
  if (runner && &runner->host == &host) run_mesh_slot(runner);
}

}  // namespace qorv::service::session
