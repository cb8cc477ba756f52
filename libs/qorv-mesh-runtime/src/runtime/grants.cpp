// Exits of shares granted to this account: the grant store kept from the
// map's grants_in, and the selection of a shared exit.
#include <algorithm>

#include "qorv-mesh-runtime/runtime/peer_config.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {
constexpr const char* kGrantsTarget = "qorv::net::link";
constexpr std::size_t kMaxPendingGuestNotes = 8;
constexpr std::size_t kMaxRevoked = 256;
}  // namespace

std::optional<MemberId> MeshRuntime::selected_grant_exit() const {
  if (!selected_grant_) return std::nullopt;
  auto it = grant_store_.find(*selected_grant_);
  if (it == grant_store_.end()) return std::nullopt;
  return it->second.grant.exit.member_id;
}

// Takes the selected grant's exit peer out of the engine.
void MeshRuntime::withdraw_selected_grant() {
  if (!selected_grant_) return;
  auto it = grant_store_.find(*selected_grant_);
  selected_grant_.reset();
  if (it == grant_store_.end() || !it->second.config_pending) return;
  it->second.config_pending = false;
  effect(fx::EngineText{write_peer_removal(it->second.grant.exit.mesh_pk)});
}

void MeshRuntime::select_shared(const GrantId& grant) {
  auto it = grant_store_.find(grant);
  if (it == grant_store_.end()) return;
  GrantEntry& g = it->second;
  if (g.grant.scope == GrantScope::exit) {
    select_exit(std::nullopt);
    if (selected_grant_ && *selected_grant_ != grant) withdraw_selected_grant();
  } else if (std::any_of(map_.members.begin(), map_.members.end(),
                         [&](const Member& m) { return m.addr4 == g.grant.exit.addr4; })) {
    // A device share whose address is one of this account's own: taking
    // it would shadow the own member.
    return;
  }
  if (!g.use_sent) {
    g.use_sent = true;
    effect(out::Send{client::UseGrant{grant}, std::nullopt});
  }
  g.config_pending = true;
  effect(fx::PeerMode{g.grant.exit.mesh_pk, MeshScope::CrossAccount});
  if (g.grant.scope == GrantScope::exit) {
    set_default_route(true);
    selected_grant_ = grant;
  }
  if (auto text = exit_peer_config(grant)) effect(fx::EngineText{*text});
  snapshot_changed_ = true;
}

void MeshRuntime::merge_grants_in() {
  const std::int64_t now = server_seconds();
  // Once the map lists a revoked grant no more, the server has caught up.
  std::erase_if(revoked_grants_, [&](const GrantId& id) {
    return std::none_of(map_.grants_in.begin(), map_.grants_in.end(),
                        [&](const GrantIn& g) { return g.grant_id == id; }) &&
           std::none_of(map_.grants_out.begin(), map_.grants_out.end(),
                        [&](const GrantOut& g) { return g.grant_id == id; });
  });
  auto usable = [&](const GrantIn& g) {
    return g.state == GrantState::active && (!g.ends_at || now < *g.ends_at) && !revoked_grants_.contains(g.grant_id);
  };
  for (auto it = grant_store_.begin(); it != grant_store_.end();) {
    const GrantIn& kept = it->second.grant;
    const bool still = std::any_of(map_.grants_in.begin(), map_.grants_in.end(), [&](const GrantIn& g) {
      return usable(g) && g.grant_id == kept.grant_id && g.exit.mesh_pk == kept.exit.mesh_pk && g.scope == kept.scope;
    });
    if (still) {
      ++it;
      continue;
    }
    if (selected_grant_ == it->first) {
      withdraw_selected_grant();
      set_default_route(false);
      raise_notice(Notice{NoticeKind::share_ended, kept.exit.member_id, std::nullopt, false});
    } else if (it->second.config_pending) {
      effect(fx::EngineText{write_peer_removal(kept.exit.mesh_pk)});
    }
    it = grant_store_.erase(it);
  }
  for (const auto& g : map_.grants_in) {
    if (!usable(g)) continue;
    auto [it, fresh] = grant_store_.try_emplace(g.grant_id, GrantEntry{g});
    if (!fresh) it->second.grant = g;
  }
  retry_guest_notes();
}

// A revoked share ends at once, on both sides: the exit of a share this
// device uses leaves the engine together with the route through it, and a
// device this one serves under the share is taken out.
void MeshRuntime::revoke_grant(const GrantId& grant) {
  if (revoked_grants_.size() < kMaxRevoked) revoked_grants_.insert(grant);
  snapshot_changed_ = true;
  if (auto it = grant_store_.find(grant); it != grant_store_.end()) {
    const GrantIn kept = it->second.grant;
    if (selected_grant_ == grant) {
      withdraw_selected_grant();
      set_default_route(false);
      raise_notice(Notice{NoticeKind::share_ended, kept.exit.member_id, std::nullopt, false});
    } else if (it->second.config_pending) {
      effect(fx::EngineText{write_peer_removal(kept.exit.mesh_pk)});
    }
    grant_store_.erase(it);
  }
  for (auto it = admitted_.begin(); it != admitted_.end();) {
    if (it->second.grant_id != grant) {
      ++it;
      continue;
    }
    effect(fx::PeerRemoved{it->first});
    it = admitted_.erase(it);
  }
  reconcile_peers();
}

void MeshRuntime::bridge_grant_exit(const MemberId& exit, MeshDevice* device) {
  for (auto& [id, g] : grant_store_) {
    if (!g.config_pending || g.grant.exit.member_id != exit) continue;
    const Key& key = g.grant.exit.mesh_pk;
    auto port = open_bridge(key, device);
    if (!port || meet_ports_[key] == *port) continue;
    meet_ports_[key] = *port;
    if (auto text = exit_peer_config(id)) effect(fx::EngineText{*text});
  }
}

void MeshRuntime::open_guest_note(const MemberId& sender, const SealedBox& box) {
  std::vector<GrantEntry*> entries;
  for (auto& [id, g] : grant_store_) {
    if (g.grant.exit.member_id == sender) entries.push_back(&g);
  }
  if (entries.empty()) {
    // The share may reach this device after its exit's first note.
    std::erase_if(pending_guest_notes_, [&](const auto& p) { return p.first == sender; });
    if (pending_guest_notes_.size() >= kMaxPendingGuestNotes) pending_guest_notes_.pop_front();
    pending_guest_notes_.emplace_back(sender, box);
    return;
  }
  const Key note_pk = entries.front()->grant.exit.note_pk;
  auto note = mesh_open_note(note_replay_, config_.note_secret, config_.note_public, sender, note_pk, box.bytes());
  if (!note) {
    NoteReplayTable fresh;
    const bool opened = mesh_open_note(fresh, config_.note_secret, config_.note_public, sender, note_pk, box.bytes())
                            .has_value();
    QORV_DEBUG(kGrantsTarget, "mesh: note of a shared exit dropped", {"replayed", opened});
    return;
  }
  std::vector<SocketAddr> addrs;
  if (!config_.lan_candidates_off)
    for (const auto& a : note->lan) addrs.push_back(a.addr());
  if (note->mapped) addrs.push_back(note->mapped->addr());
  if (!addrs.empty()) {
    effect(fx::DiscoAdd{note_pk});
    effect(fx::Candidates{note_pk, std::move(addrs)});
  }
  if (note->home_meet) {
    peer_home_meets_.insert_or_assign(entries.front()->grant.exit.mesh_pk, *note->home_meet);
    effect(fx::HomeMeet{sender, *note->home_meet});
  }
  for (auto* g : entries) {
    if (!g->config_pending) continue;
    if (auto text = exit_peer_config(g->grant.grant_id)) effect(fx::EngineText{*text});
  }
}

void MeshRuntime::retry_guest_notes() {
  auto waiting = std::move(pending_guest_notes_);
  pending_guest_notes_.clear();
  for (auto& [sender, box] : waiting) open_guest_note(sender, box);
}

}  // namespace qorv::mesh
