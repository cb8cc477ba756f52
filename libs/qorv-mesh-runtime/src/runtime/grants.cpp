// Exits of shares granted to this account: the grant store kept from the
// map's grants_in, and the selection of a shared exit.
#include <algorithm>

#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {
constexpr const char* kGrantsTarget = "qorv::net::link";
constexpr std::size_t kMaxPendingGuestNotes = 8;
constexpr std::size_t kMaxRevoked = 256;
}  // namespace

// ---------------------------------------------------------------------------
// The book

GrantBook::Entry* GrantBook::find(const GrantId& id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

const GrantBook::Entry* GrantBook::find(const GrantId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

bool GrantBook::usable(const GrantIn& g, std::int64_t server_now) const {
  return g.state == GrantState::active && (!g.ends_at || server_now < *g.ends_at) && !revoked_.contains(g.grant_id);
}

std::vector<GrantId> GrantBook::stale(const std::vector<GrantIn>& grants_in, std::int64_t server_now) const {
  std::vector<GrantId> out;
  for (const auto& [id, e] : entries_) {
    const GrantIn& kept = e.grant;
    const bool still = std::any_of(grants_in.begin(), grants_in.end(), [&](const GrantIn& g) {
      return usable(g, server_now) && g.grant_id == kept.grant_id && g.exit.mesh_pk == kept.exit.mesh_pk &&
             g.scope == kept.scope;
    });
    if (!still) out.push_back(id);
  }
  return out;
}

void GrantBook::refresh(const std::vector<GrantIn>& grants_in, std::int64_t server_now) {
  for (const auto& g : grants_in) {
    if (!usable(g, server_now)) continue;
    auto [it, fresh] = entries_.try_emplace(g.grant_id, Entry{g});
    if (!fresh) it->second.grant = g;
  }
}

std::optional<MemberId> GrantBook::selected_exit() const {
  if (!selected_) return std::nullopt;
  const Entry* e = find(*selected_);
  if (e == nullptr) return std::nullopt;
  return e->grant.exit.member_id;
}

std::optional<Key> GrantBook::withdraw_selected() {
  if (!selected_) return std::nullopt;
  Entry* e = find(*selected_);
  selected_.reset();
  if (e == nullptr || !e->config_pending) return std::nullopt;
  e->config_pending = false;
  return e->grant.exit.mesh_pk;
}

std::vector<Key> GrantBook::engine_exit_keys() const {
  std::vector<Key> keys;
  for (const auto& [id, e] : entries_)
    if (e.config_pending) keys.push_back(e.grant.exit.mesh_pk);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

const GrantBook::Entry* GrantBook::engine_exit(const Key& mesh_pk) const {
  for (const auto& [id, e] : entries_)
    if (e.config_pending && e.grant.exit.mesh_pk == mesh_pk) return &e;
  return nullptr;
}

const GrantBook::Entry* GrantBook::engine_exit_by_note(const Key& note_pk) const {
  for (const auto& [id, e] : entries_)
    if (e.config_pending && e.grant.exit.note_pk == note_pk) return &e;
  return nullptr;
}

std::vector<const GrantBook::Entry*> GrantBook::by_exit(const MemberId& exit) const {
  std::vector<const Entry*> out;
  for (const auto& [id, e] : entries_)
    if (e.grant.exit.member_id == exit) out.push_back(&e);
  return out;
}

void GrantBook::revoke(const GrantId& id) {
  if (revoked_.size() < kMaxRevoked) revoked_.insert(id);
}

// Once the map lists a revoked grant no more, the server has caught up.
void GrantBook::forget_caught_up(const MeshMap& map) {
  std::erase_if(revoked_, [&](const GrantId& id) {
    return std::none_of(map.grants_in.begin(), map.grants_in.end(), [&](const GrantIn& g) { return g.grant_id == id; }) &&
           std::none_of(map.grants_out.begin(), map.grants_out.end(), [&](const GrantOut& g) { return g.grant_id == id; });
  });
}

void GrantBook::hold_note(const MemberId& sender, const SealedBox& box) {
  std::erase_if(held_notes_, [&](const auto& p) { return p.first == sender; });
  if (held_notes_.size() >= kMaxPendingGuestNotes) held_notes_.pop_front();
  held_notes_.emplace_back(sender, box);
}

void GrantBook::clear() {
  entries_.clear();
  held_notes_.clear();
  selected_.reset();
}

// ---------------------------------------------------------------------------
// The runtime's side

// Takes the selected grant's exit peer out of the engine.
void MeshRuntime::withdraw_selected_grant() {
  if (auto key = grants_.withdraw_selected()) queue_.engine_text(write_peer_removal(*key));
}

// A share that leaves the book: the selected one takes the default route
// with it and tells the user; another one's exit just leaves the engine.
void MeshRuntime::end_share(const GrantId& id) {
  const GrantBook::Entry* e = grants_.find(id);
  if (e == nullptr) return;
  const GrantIn kept = e->grant;
  if (grants_.selected() == id) {
    withdraw_selected_grant();
    set_default_route(false);
    raise_notice(Notice{NoticeKind::share_ended, kept.exit.member_id, std::nullopt, false});
  } else if (e->config_pending) {
    queue_.engine_text(write_peer_removal(kept.exit.mesh_pk));
  }
  grants_.erase(id);
}

void MeshRuntime::select_shared(const GrantId& grant) {
  GrantBook::Entry* g = grants_.find(grant);
  if (g == nullptr) return;
  if (g->grant.scope == GrantScope::exit) {
    select_exit(std::nullopt);
    if (grants_.selected() && *grants_.selected() != grant) withdraw_selected_grant();
  } else if (std::any_of(sync_.map.members.begin(), sync_.map.members.end(),
                         [&](const Member& m) { return m.addr4 == g->grant.exit.addr4; })) {
    // A device share whose address is one of this account's own: taking
    // it would shadow the own member.
    return;
  }
  if (!g->use_sent) {
    g->use_sent = true;
    queue_.effect(out::Send{client::UseGrant{grant}, std::nullopt});
  }
  g->config_pending = true;
  queue_.effect(fx::PeerMode{g->grant.exit.mesh_pk, MeshScope::CrossAccount});
  if (g->grant.scope == GrantScope::exit) {
    set_default_route(true);
    grants_.select(grant);
  }
  if (auto exit = peer_sync_.exit_peer_text(grant)) queue_.engine_text(write_peer_section(*exit));
  view_.changed();
}

void MeshRuntime::merge_grants_in() {
  const std::int64_t now = server_seconds();
  grants_.forget_caught_up(sync_.map);
  for (const auto& id : grants_.stale(sync_.map.grants_in, now)) end_share(id);
  grants_.refresh(sync_.map.grants_in, now);
  retry_guest_notes();
}

// A revoked share ends at once, on both sides: the exit of a share this
// device uses leaves the engine together with the route through it, and a
// device this one serves under the share is taken out.
void MeshRuntime::revoke_grant(const GrantId& grant) {
  grants_.revoke(grant);
  view_.changed();
  end_share(grant);
  peer_sync_.revoke(grant);
}

void MeshRuntime::bridge_grant_exit(const MemberId& exit, MeshDevice* device) {
  for (const auto* g : grants_.by_exit(exit)) {
    if (!g->config_pending) continue;
    const Key& key = g->grant.exit.mesh_pk;
    auto port = open_bridge(key, device);
    if (!port || peers_.meet_ports[key] == *port) continue;
    peers_.meet_ports[key] = *port;
    if (auto exit = peer_sync_.exit_peer_text(g->grant.grant_id)) queue_.engine_text(write_peer_section(*exit));
  }
}

void MeshRuntime::open_guest_note(const MemberId& sender, const SealedBox& box) {
  const std::vector<const GrantBook::Entry*> entries = grants_.by_exit(sender);
  if (entries.empty()) {
    // The share may reach this device after its exit's first note.
    grants_.hold_note(sender, box);
    return;
  }
  const Key note_pk = entries.front()->grant.exit.note_pk;
  auto note = mesh_open_note(note_replay_, config_.note_secret.bytes(), config_.note_public, sender, note_pk, box.bytes());
  if (!note) {
    NoteReplayTable fresh;
    const bool opened = mesh_open_note(fresh, config_.note_secret.bytes(), config_.note_public, sender, note_pk, box.bytes())
                            .has_value();
    QORV_DEBUG(kGrantsTarget, "mesh: note of a shared exit dropped", {"replayed", opened});
    return;
  }
  std::vector<SocketAddr> addrs;
  if (!config_.lan_candidates_off)
    for (const auto& a : note->lan) addrs.push_back(a.addr());
  if (note->mapped) addrs.push_back(note->mapped->addr());
  if (!addrs.empty()) {
    queue_.effect(fx::DiscoAdd{note_pk});
    queue_.effect(fx::Candidates{note_pk, std::move(addrs)});
  }
  if (note->home_meet) {
    meets_.set_peer_home(entries.front()->grant.exit.mesh_pk, *note->home_meet);
    queue_.effect(fx::HomeMeet{sender, *note->home_meet});
  }
  for (const auto* g : entries) {
    if (!g->config_pending) continue;
    if (auto exit = peer_sync_.exit_peer_text(g->grant.grant_id)) queue_.engine_text(write_peer_section(*exit));
  }
}

void MeshRuntime::retry_guest_notes() {
  for (auto& [sender, box] : grants_.take_notes()) open_guest_note(sender, box);
}

}  // namespace qorv::mesh
