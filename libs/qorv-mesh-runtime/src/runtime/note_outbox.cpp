/*
 * Builds and seals this device's outgoing notes. The regular note carries LAN addresses, a mapped
 * public address and the home meet. The live note carries reflexive and IPv6 addresses. send runs
 * both kinds on each pass. Each kind keeps its own send state (note_ and live_): the state is
 * marked when the content or the recipients change, settled when no recipient is left, and stamped
 * and sent once due. Boxes are sealed per recipient, and a Send output goes out only when at least
 * one box was sealed.
 */
#include "qorv-mesh-runtime/runtime/note_outbox.hpp"

#include "qorv-core/encoding.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {

// Caps per note: at most 8 LAN addresses and 4 IPv6 addresses. Local addresses past a cap are
// skipped in order.
constexpr std::size_t kMaxNoteLan = 8;
constexpr std::size_t kMaxNoteIpv6 = 4;
// A marked live note is resent no sooner than 30 s after the last one, and even an unchanged note
// is resent after 240 s.
constexpr std::int64_t kLiveGapMs = 30000;
constexpr std::int64_t kLiveRefreshMs = 240000;

// One box per recipient; a recipient the seal fails for is left out.
std::vector<client::NoteOut> seal_note_boxes(const MeshConfig& config, const std::vector<NoteRecipient>& recipients,
                                             std::string_view purpose, const std::string& plain) {
  std::vector<client::NoteOut> notes;
  for (const auto& [id, note_pk] : recipients) {
    auto sealed = seal_box(config.note_secret.bytes(), config.note_public, note_pk, purpose, core::as_bytes(plain));
    if (!sealed) continue;
    auto box = SealedBox::make(std::move(*sealed));
    if (box) notes.push_back(client::NoteOut{id, std::move(*box)});
  }
  return notes;
}

}  // namespace

void NoteOutbox::send(bool stopped) {
  own_note(stopped);
  live_note(stopped);
}

// Adds deadlines only after a live note has gone out on a direct map. For example, a note sent at
// 100000 ms gives 130000 when marked and 340000 for the refresh, and keep_min keeps the earlier of
// these.
void NoteOutbox::deadline(std::optional<std::int64_t>& best) const {
  if (from_.sync.map.direct && live_.sent_at()) {
    if (live_.dirty()) keep_min(best, sat_add(*live_.sent_at(), kLiveGapMs));
    keep_min(best, sat_add(*live_.sent_at(), kLiveRefreshMs));
  }
}

void NoteOutbox::own_note(bool stopped) {
  if (!from_.sync.up || stopped || !from_.sync.map_present || !from_.sync.own_member) return;
  // Guests learn the home meet too while this device keeps meets open for
  // them: a guest without a direct path reaches it there.
  const bool reachable = from_.sync.keeps_meets();
  std::vector<NoteRecipient> recipients;
  for (const auto& [key, e] : from_.peers.entries)
    if (!e.guest || reachable) recipients.emplace_back(e.member_id, e.note_pk);
  NotePlain content;
  const std::uint16_t port = mesh_listen_port(from_.config.mesh_public);
  for (const auto& ip : from_.local_addrs) {
    if (content.lan.size() >= kMaxNoteLan) break;
    if (auto lan = LanAddr::make(SocketAddr{ip, port})) content.lan.push_back(*lan);
  }
  if (from_.meets.home_meet()) {
    if (const MeetHost* home = from_.meets.candidate(*from_.meets.home_meet())) content.home_meet = *home;
  }
  if (auto mapped = from_.port_map.slot()->get()) {
    SocketAddr a{IpAddr{mapped->ip.v6, mapped->ip.bytes}, mapped->port};
    if (auto p = PublicAddr::make(a)) content.mapped = *p;
  }
  const auto& last = note_.last();
  const bool same_content =
      last && last->lan == content.lan && last->mapped == content.mapped && last->home_meet == content.home_meet;
  // Marks the note when its content differs, when there is no previous note, or when some
  // recipient has not yet been sent it.
  if (!same_content || !note_.sent_to_all(recipients)) note_.mark();
  // With no recipients the state is settled, so nothing is sent or left waiting.
  if (recipients.empty()) {
    note_.settle();
    return;
  }
  // The regular note passes a gap of 0, unlike the live note's 30 s.
  if (!note_.due(from_.clock.ms, 0)) return;

  note_.stamp(content, from_.clock.ms, from_.clock.server_seconds());
  client::Notes notes{seal_note_boxes(from_.config, recipients, kPurposeNote, write_note_plain(content))};
  // Records the content and the whole recipient list as sent, and then a Send goes out only if any
  // boxes were sealed.
  note_.sent(std::move(content), recipients, from_.clock.ms);
  if (!notes.notes.empty()) queue_.output(out::Send{std::move(notes), std::nullopt});
}

void NoteOutbox::live_note(bool stopped) {
  // Live notes also need a direct map, and they go only to non-guest peers whose presence entry is
  // true.
  if (!from_.sync.map.direct || !from_.sync.up || stopped || !from_.sync.map_present || !from_.sync.own_member) return;
  std::vector<NoteRecipient> recipients;
  for (const auto& [key, e] : from_.peers.entries) {
    if (e.guest) continue;
    auto p = from_.sync.presence.find(e.member_id);
    if (p != from_.sync.presence.end() && p->second) recipients.emplace_back(e.member_id, e.note_pk);
  }
  LiveNotePlain content;
  content.reflexive = from_.echo.reflexive();
  const std::uint16_t port = mesh_listen_port(from_.config.mesh_public);
  for (const auto& ip : from_.local_addrs) {
    if (content.ipv6.size() >= kMaxNoteIpv6) break;
    if (auto v6 = Ipv6Candidate::make(SocketAddr{ip, port})) content.ipv6.push_back(*v6);
  }
  const auto& last = live_.last();
  if (!last || last->reflexive != content.reflexive || last->ipv6 != content.ipv6) live_.mark();
  if (!live_.sent_to_all(recipients)) live_.mark();
  // A note older than 240 s is marked, so an unchanged note is still resent on that cycle.
  if (live_.sent_at() && from_.clock.ms - *live_.sent_at() >= kLiveRefreshMs) live_.mark();
  // A peer in use without a direct path gets the note again (at most every
  // 30 s): each one it receives starts a round of pings to this device's
  // addresses, so a path that opens later is found without new traffic.
  for (const auto& [key, e] : from_.peers.entries)
    if (!e.guest && !e.endpoint && from_.peers.recently_active(key, from_.clock.ms)) live_.mark();
  // The state is trimmed to the current recipients before the empty check and the due check.
  live_.keep_only(recipients);
  if (recipients.empty()) {
    live_.settle();
    return;
  }
  if (!live_.due(from_.clock.ms, kLiveGapMs)) return;

  live_.stamp(content, from_.clock.ms, from_.clock.server_seconds());
  client::NotesLive notes{seal_note_boxes(from_.config, recipients, kPurposeLive, write_live_note_plain(content))};
  live_.sent(std::move(content), recipients, from_.clock.ms);
  if (!notes.notes.empty()) queue_.output(out::Send{std::move(notes), std::nullopt});
}

}  // namespace qorv::mesh
