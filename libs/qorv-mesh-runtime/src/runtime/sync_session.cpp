/*
 * SyncSession turns server frames into sync-state updates and queued effects, and it seals label
 * boxes into outgoing labeled sends. A welcome runs before_welcome, then records the own member.
 * Full maps and applied patches both pass through after_map_change. Removal of this device closes
 * the session, drops pending effects and queues a stop. Work reaches the server only through the
 * runtime's queue, which the effect passes drain.
 */
#include "qorv-mesh-runtime/runtime/sync_session.hpp"

#include <algorithm>

#include "qorv-mesh-runtime/runtime/labels.hpp"
#include "overloaded.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {

// After a map change, the wait before a resync is requested.
constexpr std::int64_t kResyncDelayMs = 2000;

}  // namespace

NoticeBoard::LabelOpener labels_of(const PeerSync& peers) {
  // The opener holds a reference to peers and must not outlive that PeerSync.
  return [&peers](const LabelBox& box) { return peers.open_label(box); };
}

void note_own_exit_choice(OwnExit& own_exit, const ClientMsg& msg) {
  // Acts only on SetSelf with exit_on present. For example, exit_on false sets user_off to true.
  if (auto* s = std::get_if<client::SetSelf>(&msg); s && s->exit_on) own_exit.set_user_off(!*s->exit_on);
}

void SyncSession::send_labeled(in::SendLabeled s) {
  // The exit choice is recorded even after the session has closed, though the send itself is
  // dropped.
  note_own_exit_choice(state_.own_exit, s.msg);
  if (closed_) return;
  // Only InviteCreate and SetLabels carry label boxes. An invalid name leaves the boxes as the
  // caller sent them, and a valid one replaces them whole, sealed for every map member.
  if (s.label && state_.sync.own_member) {
    auto name = Name::make(*s.label);
    std::vector<LabelBox>* boxes = nullptr;
    if (auto* m = std::get_if<client::InviteCreate>(&s.msg)) boxes = &m->label_boxes;
    if (auto* m = std::get_if<client::SetLabels>(&s.msg)) boxes = &m->label_boxes;
    if (name && boxes) {
      LabelBoxSealer::Context ctx{*state_.sync.own_member, from_.config.note_secret, from_.config.note_public, from_.own_cred.mesh_id,
                                  from_.config.issuer_key, from_.clock.server_seconds()};
      *boxes = seal_label_boxes(state_.sync.map.members, ctx, *name);
    }
  }
  // Queued with the request's reply tag, so the answer can be matched to it.
  queue_.effect(out::Send{std::move(s.msg), s.re});
}

// ---------------------------------------------------------------------------
// Server messages

void SyncSession::server(const ServerFrame& frame) {
  std::visit(
      Overloaded{
          [&](const server::Challenge& c) {
            // If no proof can be made, no Hello is sent. The meet key is included only when the
            // day key has a day.
            auto proof = mesh_proof(from_.config.note_secret.bytes(), c.worker_pk, c.nonce, from_.config.credential);
            if (!proof) return;
            client::Hello hello;
            hello.credential = from_.config.credential;
            std::copy(proof->begin(), proof->end(), hello.proof.bytes.begin());
            if (parts_.meets.day_key().day()) hello.meet_eph = client::MeetEph{*parts_.meets.day_key().day(), parts_.meets.day_key().public_key()};
            queue_.effect(out::Send{std::move(hello), std::nullopt});
          },
          [&](const server::Welcome& w) {
            // Runs while own_member still holds its value from before this welcome.
            before_welcome(w);
            state_.sync.own_member = w.you.member_id;
            if (w.meet_ticket) queue_.effect(fx::TicketFx{*w.meet_ticket});
          },
          [&](const MeshMap& m) {
            // Computed before the map is overwritten, because after_map_change needs to know
            // whether this is the first map.
            const bool first = !state_.sync.first_map_seen && !parts_.notices.knows_members();
            state_.sync.map = m;
            state_.sync.map_present = true;
            after_map_change(first);
          },
          [&](const MapPatch& p) {
            switch (state_.sync.patch(p)) {
              case SyncState::Patched::removed_self: return remove_self();
              case SyncState::Patched::resync: return queue_.effect(out::Resync{});
              case SyncState::Patched::applied: return after_map_change(false);
            }
          },
          [&](const Presence& p) {
            const SyncState::PresenceNews news = state_.sync.seen(p);
            if (news.shown_changed) parts_.view.changed();
            if (news.came_online) parts_.notes.mark_note();
            parts_.exit_side.presence(p.member, news.healthy);
          },
          [&](const server::NotesForYou& n) {
            // Notes from map members go to the inbox. From anyone else, only notes that are not
            // live are opened as guest notes; live ones are dropped.
            if (state_.sync.member(n.from))
              parts_.note_inbox.open(n);
            else if (!n.live)
              parts_.exit_side.open_guest_note(n.from, n.box);
          },
          [&](const server::Wake& w) {
            // A wake needs a known member, a verified credential and a meet host that is already a
            // candidate.
            const Member* m = state_.sync.member(w.from);
            if (!m) return;
            auto cred = parts_.peer_sync.verified(*m);
            const MeetHost* host = parts_.meets.candidate(w.meet_host.str());
            if (cred && host != nullptr) {
              parts_.meets.want_home(w.meet_host, from_.clock.ms);
              queue_.effect(fx::WakeRequest{cred->mesh_pk, *host});
            }
          },
          [&](const server::Admit& a) { parts_.peer_sync.admit(a); },
          [&](const server::Lease& l) { parts_.peer_sync.lease(l); },
          [&](const server::Revoked& r) { parts_.exit_side.revoke_grant(r.grant_id); },
          [&](const server::Joined& j) {
            if (auto n = parts_.notices.joined(j, state_.sync.map, labels_of(parts_.peer_sync))) raise_notice(std::move(*n));
          },
          [&](const server::Ticket& t) {
            if (state_.sync.cap_lifted()) parts_.view.changed();
            queue_.effect(fx::TicketFx{t.ticket});
          },
          [&](const server::Invite&) { queue_.effect(out::Reply{frame}); },
          [&](const server::Ok&) { queue_.effect(out::Reply{frame}); },
          [&](const server::Error& e) {
            // Every error is passed back as a reply. The view changes only when the cap error
            // newly marks the data cap.
            if (e.code.str() == "cp.data_cap_reached" && state_.sync.data_cap_reached(from_.clock.server_seconds())) parts_.view.changed();
            queue_.effect(out::Reply{frame});
          },
          [](const server::Unknown&) {},
      },
      frame.msg);
}

// If a welcome carries no ticket while the session is capped, the method returns before rolling
// the day or asking for a ticket. Otherwise a ticket is requested for the current day key when it
// has a day.
void SyncSession::before_welcome(const server::Welcome& w) {
  parts_.meets.welcome(w.meet_candidates);
  parts_.echo.want_resolve();
  if (state_.sync.welcome(w, from_.clock)) parts_.view.changed();
  parts_.notes.mark_note();
  state_.own_exit.mark();
  if (w.meet_ticket) {
    if (state_.sync.cap_lifted()) parts_.view.changed();
  } else if (state_.sync.capped(from_.clock.server_seconds())) {
    return;
  }
  parts_.meet_side.check_day_rollover();
  if (parts_.meets.day_key().day())
    queue_.effect(out::Send{client::MeetTicketRequest{client::MeetEph{*parts_.meets.day_key().day(), parts_.meets.day_key().public_key()}}, std::nullopt});
}

// Peers, grants and notices are refreshed in order. When the own member is missing from the map
// while sync is not up, a resync is scheduled once, for example at 12000 ms when the clock reads
// 10000.
void SyncSession::after_map_change(bool first_map) {
  parts_.peer_sync.map_changed();
  parts_.exit_side.merge_grants_in();
  for (auto& n : parts_.notices.pending(state_.sync.map)) raise_notice(std::move(n));
  for (const auto& j : parts_.notices.take_joins_waiting_grant())
    if (auto n = parts_.notices.joined(j, state_.sync.map, labels_of(parts_.peer_sync))) raise_notice(std::move(*n));
  for (auto& n : parts_.notices.members_seen(state_.sync.map, state_.sync.own_member, first_map, from_.clock.secs())) raise_notice(std::move(n));
  parts_.peer_sync.reconcile();
  if (state_.sync.own_member && !state_.sync.member(*state_.sync.own_member) && !state_.sync.up && !state_.sync.resync_at)
    state_.sync.resync_at = sat_add(from_.clock.ms, kResyncDelayMs);
  parts_.view.changed();
  parts_.notes.mark_note();
}

void SyncSession::remove_self() {
  closed_ = true;
  // Pending effects are dropped first. The Stop queued afterwards survives, so the runtime stops
  // in the next pass.
  queue_.effects().clear();
  parts_.peer_sync.forget_all();
  parts_.note_inbox.forget();
  state_.exits.set_active(std::nullopt);
  queue_.engine_text(write_mesh_private_key_clear_line());
  queue_.effect(fx::Stop{});
}

void SyncSession::raise_notice(Notice n) { mesh::raise_notice(parts_.notices, queue_, from_.clock.secs(), std::move(n)); }

}  // namespace qorv::mesh
