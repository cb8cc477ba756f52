// The shares granted to this account: those usable now (from the map's
// grants_in), the one whose exit carries this device's traffic, the grants
// the server revoked, and notes from a share's exit that came before its
// share. The book holds that state and answers questions about it; the
// runtime turns what changed into engine texts, notices and messages.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"

namespace qorv::mesh {

class GrantBook {
 public:
  struct Entry {
    GrantIn grant;
    bool use_sent = false;        // the server was told use_grant
    bool config_pending = false;  // the engine holds the exit's peer
  };

  Entry* find(const GrantId& id);
  const Entry* find(const GrantId& id) const;
  const std::map<GrantId, Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  void erase(const GrantId& id) { entries_.erase(id); }

  // The shares of the map that are no longer usable as the book holds
  // them (gone, ended, revoked, or another exit or scope).
  std::vector<GrantId> stale(const std::vector<GrantIn>& grants_in, std::int64_t server_now) const;
  // Takes in the usable shares of the map, keeping what was done for the
  // ones already held.
  void refresh(const std::vector<GrantIn>& grants_in, std::int64_t server_now);

  const std::optional<GrantId>& selected() const { return selected_; }
  void select(const GrantId& id) { selected_ = id; }
  // The selected share's exit, while the book holds its grant.
  std::optional<MemberId> selected_exit() const;
  // Ends the selection; the key of the share's exit when its peer section
  // is to leave the engine.
  std::optional<Key> withdraw_selected();

  // The exits of shares whose peer the engine holds: their keys, sorted and
  // once each, and the share of one by its mesh or note key.
  std::vector<Key> engine_exit_keys() const;
  const Entry* engine_exit(const Key& mesh_pk) const;
  const Entry* engine_exit_by_note(const Key& note_pk) const;
  // The shares whose exit is this member.
  std::vector<const Entry*> by_exit(const MemberId& exit) const;

  // A revoked share is not brought back by a late map or admission, until
  // the server lists it no more.
  bool revoked(const GrantId& id) const { return revoked_.contains(id); }
  void revoke(const GrantId& id);
  void forget_caught_up(const MeshMap& map);

  // A note from a sender not yet known as a share's exit, kept for when its
  // share arrives (the newest few).
  void hold_note(const MemberId& sender, const SealedBox& box);
  std::deque<std::pair<MemberId, SealedBox>> take_notes() { return std::exchange(held_notes_, {}); }
  std::size_t held_notes() const { return held_notes_.size(); }

  // The runtime stopped: shares, held notes and the selection go; the
  // revocations stay.
  void clear();

 private:
  bool usable(const GrantIn& g, std::int64_t server_now) const;

  std::map<GrantId, Entry> entries_;
  std::set<GrantId> revoked_;
  std::optional<GrantId> selected_;
  std::deque<std::pair<MemberId, SealedBox>> held_notes_;
};

}  // namespace qorv::mesh
