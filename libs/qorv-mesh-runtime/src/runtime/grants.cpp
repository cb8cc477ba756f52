// Exits of shares granted to this account: the grant store kept from the
// map's grants_in, and the selection of a shared exit.
#include <algorithm>

#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {
// At most eight notes wait for their share; beyond that the oldest is dropped.
constexpr std::size_t kMaxPendingGuestNotes = 8;
// Revocations past this count are not remembered, so a map that still lists such a grant can bring
// it back.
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

// A grant is usable while active, before its end time and not revoked here. For example, with
// ends_at 100 it is still usable at server second 99 and not at 100.
bool GrantBook::usable(const GrantIn& g, std::int64_t server_now) const {
  return g.state == GrantState::active && (!g.ends_at || server_now < *g.ends_at) && !revoked_.contains(g.grant_id);
}

// An entry stays only if the map holds a usable grant with the same id, exit key and scope, so a
// changed exit key ends the share instead of updating it.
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

// Existing entries get only their grant replaced, which keeps use_sent and config_pending.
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

// The selection is cleared even when no key comes back; a key comes back only if the exit's peer
// was in the engine.
std::optional<Key> GrantBook::withdraw_selected() {
  if (!selected_) return std::nullopt;
  Entry* e = find(*selected_);
  selected_.reset();
  if (e == nullptr || !e->config_pending) return std::nullopt;
  e->config_pending = false;
  return e->grant.exit.mesh_pk;
}

// Sorted and deduplicated because several grants can share one exit key.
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
  // One note per sender: a newer note replaces the older one before the cap is checked.
  std::erase_if(held_notes_, [&](const auto& p) { return p.first == sender; });
  if (held_notes_.size() >= kMaxPendingGuestNotes) held_notes_.pop_front();
  held_notes_.emplace_back(sender, box);
}

// revoked_ is kept, so a cleared book still ignores revoked grants.
void GrantBook::clear() {
  entries_.clear();
  held_notes_.clear();
  selected_.reset();
}

}  // namespace qorv::mesh
