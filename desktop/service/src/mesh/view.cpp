// The mesh view the control socket shows: members, pending devices, grants,
// invitations and the exit in use, from the running runtime.
#include "mesh/slot.hpp"
#include "qorv-mesh-runtime/runtime/labels.hpp"

namespace qorv::service::mesh {

namespace {

namespace m = qorv::mesh;

// Only the exit scope maps to the exit scope; any other value is shown as a device grant.
proto::GrantScope scope_of(m::GrantScope s) {
  return s == m::GrantScope::exit ? proto::GrantScope::exit : proto::GrantScope::device;
}

// Returns none when the member's credential does not parse, so the view shows no path rather than
// "down"; otherwise the peer table is asked for the path to that credential's mesh key at the
// runtime's current millisecond clock.
std::optional<proto::MeshPath> path_of(const m::MeshRuntime& rt, const m::Member& member) {
  auto cred = m::parse_mesh_credential(member.credential.view());
  if (!cred) return std::nullopt;
  switch (rt.state().peers.path(cred->mesh_pk, rt.clock().ms)) {
    case m::PeerPath::direct: return proto::MeshPath::direct;
    case m::PeerPath::relayed: return proto::MeshPath::relayed;
    case m::PeerPath::down: break;
  }
  return proto::MeshPath::down;
}

// What the view shows for a share: its label as sealed for this device,
// or the default text when it carries none that opens.
std::string share_label(const m::MeshRuntime& rt, const std::optional<m::LabelBox>& box) {
  std::optional<std::string> opened;
  if (box) opened = rt.peer_sync().open_label(*box);
  return opened.value_or(std::string(m::kDefaultGrantLabel));
}

// fleet_session, and any value the switch does not name, is shown as the location mode.
proto::MeshMode mode_of(HostMode mode) {
  switch (mode) {
    case HostMode::mesh_exit: return proto::MeshMode::exit;
    case HostMode::mesh_only: return proto::MeshMode::serving_only;
    case HostMode::fleet_session: break;
  }
  return proto::MeshMode::location;
}

}  // namespace

// With no runtime, or before the first map has arrived, the view carries only its phase and mode
// and every list stays empty.
proto::MeshView write_mesh_view(const m::MeshRuntime* rt, const std::optional<m::out::ViewSnapshot>& snapshot,
                                proto::MeshPhase phase, HostMode mode) {
  proto::MeshView view;
  view.phase = phase;
  view.mode = mode_of(mode);
  if (!rt || !rt->state().sync.map_present) return view;
  const m::MeshMap& map = rt->state().sync.map;
  const auto own = rt->state().sync.own_member;
  for (const auto& member : map.members) {
    proto::MeshMemberView v;
    v.member_id = m::write::id(member.member_id);
    v.kind = std::string(m::to_string(member.kind));
    v.exit_on = member.exit_on;
    v.mesh_addr = member.addr4.to_string();
    // is_self stays false for every member while the own member id is still unknown.
    v.is_self = own && *own == member.member_id;
    // Another device's name is its owner's text: shown only cleaned.
    v.name = v.is_self ? member.name.str() : m::mesh_label_or_default(member.name.str(), m::kDefaultMemberName);
    v.public_name = member.public_name;
    v.joined_at = member.joined_at;
    v.path = v.is_self ? std::nullopt : path_of(*rt, member);
    // Snapshot entries are matched by member id; if several match, the later one's fields win. An
    // exit pause text that names no known reason code is shown as CpInternal.
    if (snapshot) {
      for (const auto& s : snapshot->members) {
        if (s.member_id != member.member_id) continue;
        v.online = s.online;
        if (!s.dns_name.empty()) v.dns_name = s.dns_name;
        if (s.exit_paused) v.exit_paused = proto::reason_code_from_text(*s.exit_paused).value_or(ReasonCode::CpInternal);
        v.using_now = s.using_now;
      }
    }
    // For this device the sync link's state replaces any online flag from the snapshot, and the
    // limits come from its own credential; a credential that does not parse leaves the limits
    // unset.
    if (v.is_self) {
      v.online = rt->state().sync.up;
      if (auto cred = m::parse_mesh_credential(member.credential.view()))
        view.limits = proto::MeshLimits{cred->own_exit_max, cred->share_ok};
    }
    view.members.push_back(std::move(v));
  }
  // Pending devices get their name cleaned, or the default pending name, just as other members'
  // names are.
  for (const auto& p : map.pending)
    view.pending.push_back({m::write::id(p.member_id), m::mesh_label_or_default(p.name.str(), m::kDefaultPendingName),
                            std::string(m::to_string(p.kind))});
  for (const auto& g : map.grants_out) {
    proto::MeshGrantView v;
    v.grant_id = m::write::id(g.grant_id);
    v.exit_member = m::write::id(g.exit_member);
    v.scope = scope_of(g.scope);
    v.state = std::string(m::to_string(g.state));
    v.ends_at = g.ends_at;
    v.created_at = g.created_at;
    v.max_devices = g.max_devices;
    v.devices = g.devices;
    v.label = share_label(*rt, g.label);
    view.grants_out.push_back(std::move(v));
  }
  // Incoming grants show the exit's cleaned name but no devices, counts or label.
  for (const auto& g : map.grants_in) {
    proto::MeshGrantView v;
    v.grant_id = m::write::id(g.grant_id);
    v.exit_member = m::write::id(g.exit.member_id);
    v.name = m::mesh_label_or_default(g.exit.name.str(), m::kDefaultMemberName);
    v.scope = scope_of(g.scope);
    v.state = std::string(m::to_string(g.state));
    v.ends_at = g.ends_at;
    view.grants_in.push_back(std::move(v));
  }
  for (const auto& i : map.invites_out) {
    proto::MeshInviteView v;
    v.grant_id = m::write::id(i.grant_id);
    v.exit_member = m::write::id(i.exit_member);
    v.scope = scope_of(i.scope);
    v.max_devices = i.max_devices;
    v.created_at = i.created_at;
    v.expires_at = i.expires_at;
    // The invitation's label is opened for this device without the default text share_label falls
    // back to, so a label that does not open is shown as whatever open_label gives.
    if (i.label) v.label = rt->peer_sync().open_label(*i.label);
    view.invites_out.push_back(std::move(v));
  }
  for (const auto& id : map.order) view.order.push_back(m::write::id(id));
  // The active exit is set only while the exit table names one.
  if (auto exit = rt->state().exits.active()) view.active_exit = m::write::id(*exit);
  view.relay_refused_until = rt->state().sync.data_cap_until;
  if (snapshot) view.sharing = snapshot->sharing;
  return view;
}

}  // namespace qorv::service::mesh
