/*
 * ExitSide decides which exit carries this device's default route. The exit is either an
 * own-account member or the exit of a share held in the grant book. Choices made before the first
 * map are only held in state_.exits, and replay_held_selections runs them in order later; after
 * the first map, choose and choose_shared act at once. The failover logic in
 * state_.exits.failover() reads state and calls back through a FailoverHost that is built on the
 * stack for each call. Engine changes go out as text lines on to_.queue, and each visible change
 * calls to_.view.changed(). The class also sends this device's own exit report and beats, and adds
 * its wake-up times to the caller's deadline.
 */
#include "qorv-mesh-runtime/runtime/exit_side.hpp"

#include <algorithm>

#include "overloaded.hpp"
#include "quorvane-log/log.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {
// Log target for the debug line written when a shared exit's note is dropped.
constexpr const char* kExitsTarget = "qorv::net::link";
}  // namespace

// The exits' state as the failover reads it.
class ExitSide::FailoverHost final : public ExitHost {
 public:
  // Holds a reference only: every use in this file builds the host as a local for one call, so it
  // ends before the ExitSide does.
  explicit FailoverHost(ExitSide& side) : side_(side) {}
  std::optional<MemberId> active_exit() const override { return side_.state_.exits.active(); }
  std::optional<MemberId> own_member() const override { return side_.from_.sync.own_member; }
  const Member* member(const MemberId& id) const override { return side_.from_.sync.member(id); }
  const std::vector<MemberId>& exit_order() const override { return side_.from_.sync.map.order; }
  std::int64_t server_seconds() const override { return side_.from_.clock.server_seconds(); }
  // Three outcomes: nullopt when presence has no entry for the member, otherwise the stored online
  // flag.
  std::optional<bool> online(const MemberId& id) const override {
    auto it = side_.from_.sync.presence.find(id);
    if (it == side_.from_.sync.presence.end()) return std::nullopt;
    return it->second;
  }
  // Follows member, then verified credential, then the mesh key that receive_ms is keyed on; a gap
  // at any step yields nullopt rather than a time.
  std::optional<std::int64_t> last_receive_ms(const MemberId& id) const override {
    const Member* m = side_.from_.sync.member(id);
    if (m == nullptr) return std::nullopt;
    auto cred = side_.to_.peers.verified(*m);
    if (!cred) return std::nullopt;
    auto it = side_.from_.peers.receive_ms.find(cred->mesh_pk);
    if (it == side_.from_.peers.receive_ms.end()) return std::nullopt;
    return it->second;
  }
  // A selected share counts as an exit in use even while no own member is active.
  bool shared_exit_in_use() const override { return side_.state_.grants.selected_exit().has_value(); }
  void set_active_exit(const std::optional<MemberId>& id) override { side_.set_active_exit(id); }
  void select_own_exit(const MemberId& id) override { side_.select_exit(id); }
  // The backup is set after construction because the Notice initializer list has no slot for it.
  void failed_over(const MemberId& exit, const MemberId& backup) override {
    Notice n{NoticeKind::failed_over, exit, std::nullopt, false};
    n.backup = backup;
    side_.raise_notice(std::move(n));
  }
  void blocked(const MemberId& exit) override {
    side_.raise_notice(Notice{NoticeKind::blocked, exit, std::nullopt, false});
  }
  void view_changed() override { side_.to_.view.changed(); }

 private:
  ExitSide& side_;
};

// Stamps the notice with the clock's seconds before passing it to the shared notice queue.
void ExitSide::raise_notice(Notice n) { mesh::raise_notice(to_.notices, to_.queue, from_.clock.secs(), std::move(n)); }

// A nullopt choice is never held: it goes straight to select_exit, even before the first map.
void ExitSide::choose(const std::optional<MemberId>& member) {
  if (member && !from_.sync.first_map_seen) {
    // The traffic goes to the mesh at once: until the map names the exit it
    // waits there, and leaves by no other way.
    state_.exits.hold(*member);
    set_default_route(true);
    to_.view.changed();
    return;
  }
  select_exit(member);
}

// Unlike choose, a held share sets no default route; that happens only when the replay selects it.
void ExitSide::choose_shared(const GrantId& grant) {
  if (!from_.sync.first_map_seen) {
    state_.exits.hold(grant);
    return;
  }
  select_shared(grant);
}

void ExitSide::drop_selections() {
  state_.exits.drop_held_shares();
  // Queued after any held member choice, so the replay ends by leaving the exit instead of
  // restoring an earlier pick.
  if (!from_.sync.first_map_seen) state_.exits.hold(ExitChoice::NoExit{});
  leave_exit();
}

// No mesh exit: the selected share's exit leaves the engine with the
// default route.
void ExitSide::leave_exit() {
  // The grant's peer leaves first, then the own exit is cleared, and only then does the default
  // route go off.
  withdraw_selected_grant();
  select_exit(std::nullopt);
  set_default_route(false);
}

void ExitSide::after_map() {
  FailoverHost host(*this);
  state_.exits.failover().after_map(host, from_.clock.ms);
}

void ExitSide::tick() {
  FailoverHost host(*this);
  state_.exits.failover().tick(host, from_.clock.ms);
}

void ExitSide::presence(const MemberId& member, bool healthy) {
  FailoverHost host(*this);
  state_.exits.failover().presence(host, member, healthy, from_.clock.ms);
}

// When the verdict carries a code and failover leaves no own exit active, a selected share's exit
// is reported as blocked as well.
void ExitSide::verdict(bool no_code) {
  FailoverHost host(*this);
  state_.exits.failover().exit_verdict(host, no_code, from_.clock.ms);
  if (!no_code && !state_.exits.active()) {
    if (auto shared = state_.grants.selected_exit())
      raise_notice(Notice{NoticeKind::blocked, *shared, std::nullopt, false});
  }
}

void ExitSide::exit_state(const rtjson::ExitState& v) {
  // set_state returns true only on the transition into paused, so one pause raises one notice, and
  // only on this device's own member.
  const bool newly_paused = state_.own_exit.set_state(v.on, v.paused);
  to_.view.changed();
  if (v.on && newly_paused && from_.sync.self())
    raise_notice(Notice{NoticeKind::exit_paused, from_.sync.own_member, std::nullopt, false});
}

void ExitSide::set_default_route(bool on) {
  // set_default_route returns false when nothing changed, so repeated calls write no engine line.
  if (!state_.exits.set_default_route(on)) return;
  to_.queue.engine_text(write_mesh_default_route_line(on));
}

void ExitSide::select_exit(const std::optional<MemberId>& chosen) {
  set_active_exit(chosen);
  // set_active_exit refuses a member that is unknown or has exit_on false, so active stays as it
  // was and nothing further is touched. For example, choosing M with exit_on off leaves the old
  // exit and its share in place.
  if (chosen && state_.exits.active() != chosen) return;  // unknown, or not offering exit
  // An own exit replaces a shared one, so the share's peer leaves the engine.
  if (chosen) withdraw_selected_grant();
  state_.exits.failover().selected(chosen);
  to_.view.changed();
}

void ExitSide::exit_fallback(const MemberId& wanted) {
  FailoverHost host(*this);
  // Only the first backup is tried. The notice is raised only if it really became active, since
  // set_active_exit may refuse it; with no backups, failover holds the wanted exit and a blocked
  // notice follows.
  const auto list = state_.exits.failover().backups(host, wanted);
  if (!list.empty()) {
    select_exit(list.front());
    if (state_.exits.active() == list.front()) host.failed_over(wanted, list.front());
    return;
  }
  state_.exits.failover().hold(wanted);
  host.blocked(wanted);
}

// The selections made before the first map, in order; the exit asked for
// may be gone by now, and then its backup (or a hold) takes over.
void ExitSide::replay_held_selections() {
  // Tracks the exit the last held choice aimed at: the member itself, the exit member of an
  // exit-scope grant, or nothing after a device share or NoExit.
  std::optional<MemberId> wanted;
  for (const auto& held : state_.exits.take_held()) {
    std::visit(Overloaded{
                   [&](const MemberId& m) {
                     select_exit(m);
                     wanted = m;
                   },
                   [&](const GrantId& g) {
                     select_shared(g);
                     wanted.reset();
                     auto in = std::find_if(
                         from_.sync.map.grants_in.begin(), from_.sync.map.grants_in.end(),
                         [&](const GrantIn& x) { return x.grant_id == g && x.scope == GrantScope::exit; });
                     if (in != from_.sync.map.grants_in.end()) wanted = in->exit.member_id;
                   },
                   [&](ExitChoice::NoExit) {
                     leave_exit();
                     wanted.reset();
                   },
               },
               held);
  }
  // The fallback runs only when the replay ended with neither an own exit nor a share in use.
  if (wanted && !state_.exits.active() && !state_.grants.selected_exit()) exit_fallback(*wanted);
}

void ExitSide::set_active_exit(const std::optional<MemberId>& chosen) {
  if (chosen) {
    const Member* m = from_.sync.member(*chosen);
    if (!m || !m->exit_on) return;
  }
  // set_active returns false on no change, so the view, route and peers are touched only when the
  // active exit really moves.
  if (!state_.exits.set_active(chosen)) return;
  to_.view.changed();
  set_default_route(chosen.has_value());
  to_.peers.active_exit_changed();
}

// Takes the selected grant's exit peer out of the engine.
void ExitSide::withdraw_selected_grant() {
  if (auto key = state_.grants.withdraw_selected()) to_.queue.engine_text(write_peer_removal(*key));
}

// A share that leaves the book: the selected one takes the default route
// with it and tells the user; another one's exit just leaves the engine.
void ExitSide::end_share(const GrantId& id) {
  const GrantBook::Entry* e = state_.grants.find(id);
  if (e == nullptr) return;
  // A copy, because the entry is erased at the end and e points into the book.
  const GrantIn kept = e->grant;
  if (state_.grants.selected() == id) {
    withdraw_selected_grant();
    set_default_route(false);
    raise_notice(Notice{NoticeKind::share_ended, kept.exit.member_id, std::nullopt, false});
  } else if (e->config_pending) {
    to_.queue.engine_text(write_peer_removal(kept.exit.mesh_pk));
  }
  state_.grants.erase(id);
}

void ExitSide::select_shared(const GrantId& grant) {
  GrantBook::Entry* g = state_.grants.find(grant);
  if (g == nullptr) return;
  // An exit-scope share replaces the own exit and any other selected share; a device share leaves
  // both in place.
  if (g->grant.scope == GrantScope::exit) {
    select_exit(std::nullopt);
    if (state_.grants.selected() && *state_.grants.selected() != grant) withdraw_selected_grant();
  } else if (std::any_of(from_.sync.map.members.begin(), from_.sync.map.members.end(),
                         [&](const Member& m) { return m.addr4 == g->grant.exit.addr4; })) {
    // A device share whose address is one of this account's own: taking
    // it would shadow the own member.
    return;
  }
  // UseGrant goes out once per entry; use_sent survives later refreshes of the grant.
  if (!g->use_sent) {
    g->use_sent = true;
    to_.queue.effect(out::Send{client::UseGrant{grant}, std::nullopt});
  }
  // Marks that the exit's peer is in the engine; withdraw_selected and end_share read this flag to
  // decide on a peer removal.
  g->config_pending = true;
  to_.queue.effect(fx::PeerMode{g->grant.exit.mesh_pk, MeshScope::CrossAccount});
  // Only exit-scope shares take the default route and become the selected share.
  if (g->grant.scope == GrantScope::exit) {
    set_default_route(true);
    state_.grants.select(grant);
  }
  if (auto exit = to_.peers.exit_peer_text(grant)) to_.queue.engine_text(write_peer_section(*exit));
  to_.view.changed();
}

void ExitSide::merge_grants_in() {
  // Revocations the server has caught up on are dropped first, then stale shares end, then the
  // book is refreshed, and only then are held notes retried, since a new entry may now match them.
  const std::int64_t now = from_.clock.server_seconds();
  state_.grants.forget_caught_up(from_.sync.map);
  for (const auto& id : state_.grants.stale(from_.sync.map.grants_in, now)) end_share(id);
  state_.grants.refresh(from_.sync.map.grants_in, now);
  retry_guest_notes();
}

// A revoked share ends at once, on both sides: the exit of a share this
// device uses leaves the engine together with the route through it, and a
// device this one serves under the share is taken out.
void ExitSide::revoke_grant(const GrantId& grant) {
  // Marking it revoked first keeps refresh from adding it back while the map still lists it.
  state_.grants.revoke(grant);
  to_.view.changed();
  end_share(grant);
  to_.peers.revoke(grant);
}

void ExitSide::open_guest_note(const MemberId& sender, const SealedBox& box) {
  const std::vector<const GrantBook::Entry*> entries = state_.grants.by_exit(sender);
  if (entries.empty()) {
    // The share may reach this device after its exit's first note.
    state_.grants.hold_note(sender, box);
    return;
  }
  // The note is opened with the first matching entry's note key.
  const Key note_pk = entries.front()->grant.exit.note_pk;
  auto note = mesh_open_note(to_.note_replay, from_.config.note_secret.bytes(), from_.config.note_public, sender,
                             note_pk, box.bytes());
  if (!note) {
    // Opening again with an empty replay table only tells a replayed note from an unreadable one
    // for the log; the note is dropped either way.
    NoteReplayTable fresh;
    const bool opened =
        mesh_open_note(fresh, from_.config.note_secret.bytes(), from_.config.note_public, sender, note_pk, box.bytes())
            .has_value();
    QORV_DEBUG(kExitsTarget, "mesh: note of a shared exit dropped", {"replayed", opened});
    return;
  }
  std::vector<SocketAddr> addrs;
  // LAN addresses are skipped when the config turns them off, but the mapped address is still
  // offered.
  if (!from_.config.lan_candidates_off)
    for (const auto& a : note->lan) addrs.push_back(a.addr());
  if (note->mapped) addrs.push_back(note->mapped->addr());
  if (!addrs.empty()) {
    to_.queue.effect(fx::DiscoAdd{note_pk});
    to_.queue.effect(fx::Candidates{note_pk, std::move(addrs)});
  }
  if (note->home_meet) {
    to_.meets.set_peer_home(entries.front()->grant.exit.mesh_pk, *note->home_meet);
    to_.queue.effect(fx::HomeMeet{sender, *note->home_meet});
  }
  // Entries already in the engine get their peer section written again so that the new endpoints
  // take effect.
  for (const auto* g : entries) {
    if (!g->config_pending) continue;
    if (auto exit = to_.peers.exit_peer_text(g->grant.grant_id)) to_.queue.engine_text(write_peer_section(*exit));
  }
}

void ExitSide::retry_guest_notes() {
  // take_notes empties the hold; a note whose share is still missing is held again by
  // open_guest_note.
  for (auto& [sender, box] : state_.grants.take_notes()) open_guest_note(sender, box);
}

void ExitSide::report(bool stopped) {
  const Member* self = from_.sync.own_member ? from_.sync.member(*from_.sync.own_member) : nullptr;
  // When this device is not serving as an exit, the report state is settled and no report or beat
  // is sent.
  if (!self || !self->exit_on) {
    state_.own_exit.settle();
    return;
  }
  const OwnExit::Report report = state_.own_exit.current(from_.peers.exit_users(from_.clock.ms));
  if (!stopped && state_.own_exit.owed(report)) {
    // When a report is owed too soon after the last one, it is only marked, so deadline returns a
    // time when it can go out.
    if (state_.own_exit.report_waits(from_.clock.ms)) {
      state_.own_exit.mark();
    } else {
      ExitStatus status;
      // Sent as off while paused, with the pause reason as a code.
      status.on = report.on && !report.paused;
      if (report.paused) status.paused = *Code::make("ne.no_wired_or_wifi");
      to_.queue.output(out::Send{client::Live{report.users, status}, std::nullopt});
      // The view refreshes only when the user count differs from the last report, or there was no
      // report yet.
      if (!state_.own_exit.last() || state_.own_exit.last()->users != report.users) to_.view.changed();
      state_.own_exit.reported(report, from_.clock.ms);
    }
  }
  if (state_.own_exit.beats(from_.sync.up, stopped) && state_.own_exit.beat_due(from_.clock.ms)) {
    to_.queue.output(out::Send{client::Beat{}, std::nullopt});
    state_.own_exit.beat_sent(from_.clock.ms);
  }
}

void ExitSide::deadline(std::optional<std::int64_t>& best, bool stopped) const {
  const Member* self = from_.sync.self();
  const bool serving = self && self->exit_on;
  if (serving && state_.own_exit.beats(from_.sync.up, stopped)) {
    const auto& beat = state_.own_exit.beat_sent_at();
    // With no beat sent yet, the current time is used, so the first beat is due at once; sat_add
    // keeps the sum from overflowing.
    keep_min(best, beat ? sat_add(*beat, OwnExit::kBeatGapMs) : from_.clock.ms);
  }
  if (state_.exits.failover().recheck_at()) keep_min(best, *state_.exits.failover().recheck_at());
  // A report held back as dirty wakes the caller once the report gap since the last report has
  // passed.
  if (serving && state_.own_exit.dirty() && state_.own_exit.reported_at())
    keep_min(best, sat_add(*state_.own_exit.reported_at(), OwnExit::kReportGapMs));
}

}  // namespace qorv::mesh
