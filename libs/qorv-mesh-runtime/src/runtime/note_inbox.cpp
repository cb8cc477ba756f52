/*
 * Opens a note that another member sent to this device and turns the addresses in it into a
 * Candidates effect. The sender must be a member of the map with a verified credential. A live
 * note is opened directly and must pass a time window and a per-sender sequence check. A regular
 * note goes through mesh_open_note with its own replay state, can carry a home meet, and ends with
 * a peer reconcile.
 */
#include "qorv-mesh-runtime/runtime/note_inbox.hpp"

#include "saturating.hpp"

namespace qorv::mesh {

namespace {
// How far a live note's issue time may be from the server's clock.
constexpr std::int64_t kLiveNoteWindowSeconds = 300;
}  // namespace

void NoteInbox::open(const server::NotesForYou& n) {
  const Member* m = from_.sync.member(n.from);
  if (!m) return;
  auto cred = peers_.verified(*m);
  if (!cred) return;
  std::vector<SocketAddr> addrs;
  if (n.live) {
    auto plain = open_box(from_.config.note_secret.bytes(), from_.config.note_public, cred->note_pk, kPurposeLive,
                          n.box.bytes());
    if (!plain) return;
    auto note = read_live_note_plain(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!note) return;
    // issued_at is server time: compare it with the server clock, not ours.
    const std::int64_t server_now = from_.clock.server_seconds();
    // With a server time of 10000, issue times from 9700 to 10300 pass. The saturating math keeps
    // both bounds from overflowing.
    if (note->issued_at < sat_sub(server_now, kLiveNoteWindowSeconds) ||
        note->issued_at > sat_add(server_now, kLiveNoteWindowSeconds))
      return;
    auto seen = live_replay_.find(n.from);
    // Sequence numbers must strictly rise for each sender, so an equal or older number is dropped.
    // A sequence is recorded only after the window check has passed.
    if (seen != live_replay_.end() && seen->second >= note->seq) return;
    live_replay_[n.from] = note->seq;
    for (const auto& a : note->reflexive) addrs.push_back(a.addr());
    for (const auto& a : note->ipv6) addrs.push_back(a.addr());
    queue_.effect(fx::Candidates{cred->note_pk, std::move(addrs)});
    return;
  }
  auto note = mesh_open_note(note_replay_, from_.config.note_secret.bytes(), from_.config.note_public, n.from,
                             cred->note_pk, n.box.bytes());
  if (!note) return;
  // LAN addresses are skipped when lan_candidates_off is set, but the mapped address is still
  // used.
  if (!from_.config.lan_candidates_off)
    for (const auto& a : note->lan) addrs.push_back(a.addr());
  if (note->mapped) addrs.push_back(note->mapped->addr());
  queue_.effect(fx::Candidates{cred->note_pk, std::move(addrs)});
  if (note->home_meet) {
    meets_.set_peer_home(cred->mesh_pk, *note->home_meet);
    queue_.effect(fx::HomeMeet{n.from, *note->home_meet});
  }
  peers_.reconcile();
}

}  // namespace qorv::mesh
