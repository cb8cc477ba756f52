/*
 * Turns runtime state into outputs for the device and the host. tell_device pushes this device's
 * mesh address. host_settings and snapshot build their outputs and queue them only when they
 * differ from the last ones sent. snapshot_changed_ links the two: host_settings raises it, and
 * snapshot clears it only when it emits. A settings change queued in a step therefore also yields
 * a new snapshot when snapshot runs after it.
 */
#include "qorv-mesh-runtime/runtime/view.hpp"

#include "qorv-mesh-runtime/runtime/labels.hpp"
#include "quorvane-meshdns/service.hpp"

namespace qorv::mesh {

namespace {
// Why this device's exit is paused: its uplink is not usable.
constexpr std::string_view kNoUplinkCode = "ne.no_wired_or_wifi";
}  // namespace

void MeshView::tell_device(MeshDevice& device) {
  const std::optional<MeshAddr> addr = from_.sync.own_mesh_addr();
  // The known flag separates "never told" from "told no address", so an absent address is still
  // pushed once.
  if (!device_addr4_known_ || device_addr4_ != addr) {
    device.set_mesh_ipv4(addr);
    device_addr4_ = addr;
    device_addr4_known_ = true;
  }
}

void MeshView::host_settings(bool stopped) {
  if (stopped) return;
  out::HostSettings s;
  // mesh_exit needs the default route plus either an active exit or a selected grant exit. Without
  // a fleet the mode is mesh_only. Otherwise it keeps the HostSettings default.
  if (from_.exits.default_route() && (from_.exits.active() || from_.grants.selected_exit()))
    s.mode = out::HostMode::mesh_exit;
  else if (!from_.fleet)
    s.mode = out::HostMode::mesh_only;
  s.addr4 = from_.sync.own_mesh_addr();
  if (s.addr4) s.addr6 = mesh_ipv6_of(*s.addr4);
  s.dns_servers = {meshdns::service_address_v4(), meshdns::service_address_v6()};
  // Routing domains are set only in mesh_only mode, with mesh DNS on and a zone configured.
  if (s.mode == out::HostMode::mesh_only && from_.config.mesh_dns && !from_.config.dns_zone.empty()) {
    s.routing_domains = meshdns::authoritative_zones(from_.config.dns_zone);
  }
  s.search = from_.sync.dns_search;
  // Unchanged settings are not re-sent and do not mark the snapshot changed.
  if (host_settings_ == s) return;
  host_settings_ = s;
  snapshot_changed_ = true;
  queue_.output(std::move(s));
}

// Paths are recomputed even while stopped, so they stay current. While stopped, a pending change
// stays flagged and the snapshot is emitted after the stop ends.
void MeshView::snapshot(bool stopped) {
  std::map<Key, PeerPath> paths;
  for (const auto& [key, e] : from_.peers.entries) paths.emplace(key, from_.peers.path(key, from_.clock.ms));
  if (paths != paths_) {
    paths_ = std::move(paths);
    snapshot_changed_ = true;
  }
  if (!snapshot_changed_ || stopped) return;
  snapshot_changed_ = false;
  out::ViewSnapshot v;
  for (const auto& m : from_.sync.map.members) {
    out::SnapshotMember s;
    s.member_id = m.member_id;
    s.name = mesh_label_or_default(m.name.str(), kDefaultMemberName);
    const bool self = from_.sync.own_member && *from_.sync.own_member == m.member_id;
    auto p = from_.sync.presence.find(m.member_id);
    // This device always shows online. Others show online only when their last presence said so.
    s.online = self || (p != from_.sync.presence.end() && p->second);
    s.exit_on = m.exit_on;
    if (from_.sync.mesh_name && !from_.config.dns_zone.empty())
      s.dns_name = m.dns.str() + "." + *from_.sync.mesh_name + "." + from_.config.dns_zone;
    if (self) {
      // This device's own exit: paused as the exit state says, its users as
      // last reported.
      if (m.exit_on && from_.own_exit.paused()) s.exit_paused = std::string(kNoUplinkCode);
      if (from_.own_exit.last()) s.using_now = from_.own_exit.last()->users;
    } else if (auto shown = from_.sync.presence_shown.find(m.member_id); shown != from_.sync.presence_shown.end()) {
      if (shown->second.exit && shown->second.exit->paused) s.exit_paused = shown->second.exit->paused->str();
      s.using_now = shown->second.using_now.value_or(0);
    }
    v.members.push_back(std::move(s));
  }
  v.active_exit = from_.exits.active();
  v.data_cap_until = from_.sync.data_cap_until;
  v.sharing = from_.sync.caps.sharing;
  queue_.output(std::move(v));
}

}  // namespace qorv::mesh
