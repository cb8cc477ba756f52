#include "qorv-mesh-runtime/runtime/runtime.hpp"

#include <algorithm>
#include <limits>

#include "qorv-core/build_config.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/random.hpp"
#include "qorv-mesh-runtime/runtime/discovery.hpp"
#include "qorv-mesh-runtime/runtime/labels.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-meshdns/service.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kTarget = "qorv::net::link";
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kGuestLease = 900;
constexpr std::int64_t kLiveNoteWindow = 300;
constexpr std::int64_t kResyncDelayMs = 2000;
constexpr std::size_t kMaxNoteLan = 8;
constexpr std::size_t kMaxNoteIpv6 = 4;
// What one endpoints message of discovery carries.
constexpr std::size_t kMaxOwnEndpoints = 8;
constexpr std::int64_t kLiveGapMs = 30000;
constexpr std::int64_t kLiveRefreshMs = 240000;
// Why this device's exit is paused: its uplink is not usable.
constexpr std::string_view kNoUplinkCode = "ne.no_wired_or_wifi";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A set_self message that switches this device's exit is the user's word.
void note_own_exit_choice(OwnExit& own_exit, const ClientMsg& msg) {
  if (auto* s = std::get_if<client::SetSelf>(&msg); s && s->exit_on) own_exit.set_user_off(!*s->exit_on);
}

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

// Labels of shares open with this device's note key, as the runtime opens them.
NoticeBoard::LabelOpener labels_of(const MeshRuntime& rt) {
  return [&rt](const LabelBox& box) { return rt.open_label(box); };
}

}  // namespace

std::optional<Bytes32> built_in_issuer_key() {
  return core::base64_decode_exact<32>(build_config::mesh_credential_issuer_key);
}

std::optional<MeshInput> mesh_input_of(const RuntimeJson& value) {
  return std::visit(
      Overloaded{
          [](const rtjson::SelectOwn& v) -> std::optional<MeshInput> { return MeshInput(select_own_as_input(v)); },
          [](const rtjson::ExitVerdict& v) -> std::optional<MeshInput> {
            return MeshInput(in::ExitVerdict{exit_verdict_flag(v)});
          },
          [](const rtjson::DnsHostAnswer& v) -> std::optional<MeshInput> {
            auto bytes = dns_host_answer_bytes(v);
            if (!bytes) return std::nullopt;
            return MeshInput(in::DnsHostAnswer{v.id, std::move(*bytes)});
          },
          [](const auto& v) -> std::optional<MeshInput> { return MeshInput(v); },
      },
      value);
}

// ---------------------------------------------------------------------------
// Creation and queues

std::expected<std::unique_ptr<MeshRuntime>, MeshError> MeshRuntime::create(MeshConfig config,
                                                                           std::unique_ptr<MeshDiscovery> discovery) {
  auto own = parse_mesh_credential(config.credential.view());
  if (!own) return std::unexpected(MeshError::bad_credential);
  return std::unique_ptr<MeshRuntime>(new MeshRuntime(std::move(config), *own, std::move(discovery)));
}

MeshRuntime::MeshRuntime(MeshConfig config, MeshCredential own, std::unique_ptr<MeshDiscovery> discovery)
    : config_(std::move(config)),
      own_cred_(own),
      discovery_(std::move(discovery)),
      meets_([] {
        std::array<std::uint8_t, 4> r{};
        core::Random::system().fill(r);
        return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
      }) {
  dns_.service = std::make_unique<meshdns::MeshDns>(dns_.shared, core::Random::system());
  if (!discovery_) {
    // Discovery runs on the engine's wall clock; the hook wakes the
    // controller when a datagram brought work.
    disco_hook_ =
        std::make_shared<disco::DiscoHook>(core::Clock::system(), [wake = wake_] { wake->wake(); });
    discovery_ = std::make_unique<EngineDiscovery>(config_.note_secret.bytes(), config_.note_public, disco_hook_);
  }
}

MeshRuntime::~MeshRuntime() {
  // The I/O thread ends first; the runtime's share of the task's command
  // queue (timers of that executor) goes before the executor itself, which
  // destroys the tasks where they stand.
  if (io_) io_->stop();
  port_map_.drop_queue();
  meets_.bridges().clear();
  io_.reset();
}



// The runtime's state as the exit failover reads it.
class RuntimeExitHost final : public ExitHost {
 public:
  explicit RuntimeExitHost(MeshRuntime& rt) : rt_(rt) {}
  std::optional<MemberId> active_exit() const override { return rt_.exits_.active(); }
  std::optional<MemberId> own_member() const override { return rt_.sync_.own_member; }
  const Member* member(const MemberId& id) const override { return rt_.sync_.member(id); }
  const std::vector<MemberId>& exit_order() const override { return rt_.sync_.map.order; }
  std::int64_t server_seconds() const override { return rt_.server_seconds(); }
  std::optional<bool> online(const MemberId& id) const override {
    auto it = rt_.sync_.presence.find(id);
    if (it == rt_.sync_.presence.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::int64_t> last_receive_ms(const MemberId& id) const override {
    const Member* m = rt_.sync_.member(id);
    if (m == nullptr) return std::nullopt;
    auto cred = rt_.verified_member(*m);
    if (!cred) return std::nullopt;
    auto it = rt_.peers_.receive_ms.find(cred->mesh_pk);
    if (it == rt_.peers_.receive_ms.end()) return std::nullopt;
    return it->second;
  }
  bool shared_exit_in_use() const override { return rt_.grants_.selected_exit().has_value(); }
  void set_active_exit(const std::optional<MemberId>& id) override { rt_.apply_set_active_exit(id); }
  void select_own_exit(const MemberId& id) override { rt_.select_exit(id); }
  void failed_over(const MemberId& exit, const MemberId& backup) override {
    Notice n{NoticeKind::failed_over, exit, std::nullopt, false};
    n.backup = backup;
    rt_.raise_notice(std::move(n));
  }
  void blocked(const MemberId& exit) override {
    rt_.raise_notice(Notice{NoticeKind::blocked, exit, std::nullopt, false});
  }
  void view_changed() override { rt_.told_.snapshot_changed = true; }

 private:
  MeshRuntime& rt_;
};

std::int64_t MeshRuntime::server_seconds() const { return clock_.server_seconds(); }

// ---------------------------------------------------------------------------
// Stepping

void MeshRuntime::handle_input(MeshInput input, std::int64_t now_ms, MeshDevice* device) {
  clock_.advance(now_ms);
  const auto* as_input = std::get_if<Input>(&input);
  const bool tick = as_input && std::holds_alternative<input::Tick>(*as_input);
  std::visit(
      Overloaded{
          [&](Input&& v) { apply_input(std::move(v)); },
          [](rtjson::SocketOpened&&) {},
          [&](in::Send&& v) {
            if (stopped_) return;
            note_own_exit_choice(own_exit_, v.msg);
            queue_.output(out::Send{std::move(v.msg), std::nullopt});
          },
          [&](in::SendLabeled&& v) { send_labeled(std::move(v)); },
          [&](rtjson::MeetOpened&& v) { meet_opened(v.conn); },
          [&](rtjson::MeetClosed&& v) {
            if (auto again = meets_.closed(v.conn, sync_.keeps_meets(), clock_.ms, server_seconds()))
              queue_.output(out::MeetOpen{v.conn, again->host_id, again->direct_url, again->meet_cdn_url});
          },
          [&](rtjson::Resolved&& v) { echo_.resolved(v, meets_, *discovery_); },
          [&](rtjson::LocalAddrs&& v) {
            local_addrs_ = std::move(v.addrs);
            note_.mark();
            live_.mark();
            told_.snapshot_changed = true;
          },
          [&](rtjson::SelectShared&& v) {
            if (!sync_.first_map_seen) {
              exits_.hold(v.grant_id);
              return;
            }
            select_shared(v.grant_id);
          },
          [&](rtjson::UseFleet&&) {
            exits_.drop_held_shares();
            withdraw_selected_grant();
            select_exit(std::nullopt);
            set_default_route(false);
          },
          [&](rtjson::MeshOff&&) {
            exits_.drop_held_shares();
            withdraw_selected_grant();
            select_exit(std::nullopt);
            set_default_route(false);
            // Switched off, the runtime stops as it does when removed:
            // shares, guests' notes and the selection are forgotten.
            queue_.effect(fx::Stop{});
          },
          [&](in::ExitVerdict&& v) {
            RuntimeExitHost host(*this);
            exits_.failover().exit_verdict(host, v.no_code, clock_.ms);
            if (!v.no_code && !exits_.active()) {
              if (auto shared = grants_.selected_exit())
                raise_notice(Notice{NoticeKind::blocked, *shared, std::nullopt, false});
            }
          },
          [&](rtjson::ExitState&& v) {
            const bool newly_paused = own_exit_.set_state(v.on, v.paused);
            told_.snapshot_changed = true;
            if (v.on && newly_paused && sync_.own_member && sync_.member(*sync_.own_member))
              raise_notice(Notice{NoticeKind::exit_paused, sync_.own_member, std::nullopt, false});
          },
          [&](rtjson::FleetSession&& v) { fleet_ = std::move(v); },
          [&](rtjson::FleetSessionNone&&) { fleet_.reset(); },
          [&](in::DnsHostAnswer&& a) { dns_.host_answers.push_back(std::move(a)); },
      },
      std::move(input));
  if (tick && device) read_engine_peers(*device);
  drive(device);
}

void MeshRuntime::send_labeled(in::SendLabeled s) {
  if (stopped_) return;
  note_own_exit_choice(own_exit_, s.msg);
  if (closed_) return;
  if (s.label && sync_.own_member) {
    auto name = Name::make(*s.label);
    std::vector<LabelBox>* boxes = nullptr;
    if (auto* m = std::get_if<client::InviteCreate>(&s.msg)) boxes = &m->label_boxes;
    if (auto* m = std::get_if<client::SetLabels>(&s.msg)) boxes = &m->label_boxes;
    if (name && boxes) {
      LabelBoxSealer::Context ctx{*sync_.own_member, config_.note_secret, config_.note_public, own_cred_.mesh_id,
                                  config_.issuer_key, server_seconds()};
      *boxes = seal_label_boxes(sync_.map.members, ctx, *name);
    }
  }
  queue_.effect(out::Send{std::move(s.msg), s.re});
}

void MeshRuntime::apply_input(Input input) {
  std::visit(
      Overloaded{
          [&](input::SocketFrame&& f) {
            const bool is_map = std::holds_alternative<MeshMap>(f.frame.msg);
            const bool is_patch = std::holds_alternative<MapPatch>(f.frame.msg);
            apply_server(f.frame);
            if (!sync_.first_map_seen && is_map && sync_.map_present) {
              sync_.first_map_seen = true;
              replay_held_selections();
            } else if ((is_map || is_patch) && sync_.map_present && sync_.first_map_seen) {
              RuntimeExitHost host(*this);
              exits_.failover().after_map(host, clock_.ms);
            }
          },
          [&](input::SocketClosed&&) {
            if (sync_.up) QORV_INFO(kTarget, "mesh: sync down");
            sync_.up = false;
            sync_.resync_at.reset();
            sync_.presence.clear();
            sync_.presence_shown.clear();
            sync_.map_present = false;
          },
          [&](input::Tick&&) {
            {
              RuntimeExitHost host(*this);
              exits_.failover().tick(host, clock_.ms);
            }
            if (sync_.resync_at && clock_.ms >= *sync_.resync_at) {
              sync_.resync_at.reset();
              queue_.output(out::Resync{});
            }
            reconcile_peers();
            for (auto& n : notices_.joins_due(sync_.map, clock_.secs())) raise_notice(std::move(n));
          },
          [&](input::NetworkChange&&) {
            meets_.rebuild_soon();
            echo_.want_resolve();
            note_.mark();
            live_.mark();
            reconcile_peers();
            for (auto& n : notices_.joins_due(sync_.map, clock_.secs())) raise_notice(std::move(n));
          },
          [&](input::SetActiveExit&& v) {
            if (v.member && !sync_.first_map_seen) {
              // The traffic goes to the mesh at once: until the map names
              // the exit it waits there, and leaves by no other way.
              exits_.hold(*v.member);
              set_default_route(true);
              told_.snapshot_changed = true;
              return;
            }
            select_exit(v.member);
          },
          [&](input::DiscoEndpoint&& v) {
            if (v.addr)
              peers_.endpoints[v.note_pk] = *v.addr;
            else
              peers_.endpoints.erase(v.note_pk);
            reconcile_peers();
          },
          [&](input::MeetBound&& v) {
            const Member* m = sync_.member(v.member);
            if (!m) return;
            auto cred = verified_member(*m);
            if (!cred) return;
            peers_.meet_ports[cred->mesh_pk] = v.port;
            reconcile_peers();
          },
          [&](input::ApproveMember&& v) { queue_.effect(out::Send{client::ApproveMember{v.member}, std::nullopt}); },
          [&](input::RefuseMember&& v) { queue_.effect(out::Send{client::RefuseMember{v.member}, std::nullopt}); },
          [&](input::RemoveMember&& v) { queue_.effect(out::Send{client::RemoveMember{v.member}, std::nullopt}); },
      },
      std::move(input));
}

// ---------------------------------------------------------------------------
// Server messages

void MeshRuntime::apply_server(const ServerFrame& frame) {
  std::visit(
      Overloaded{
          [&](const server::Challenge& c) {
            auto proof = mesh_proof(config_.note_secret.bytes(), c.worker_pk, c.nonce, config_.credential);
            if (!proof) return;
            client::Hello hello;
            hello.credential = config_.credential;
            std::copy(proof->begin(), proof->end(), hello.proof.bytes.begin());
            if (meets_.day_key().day()) hello.meet_eph = client::MeetEph{*meets_.day_key().day(), meets_.day_key().public_key()};
            queue_.effect(out::Send{std::move(hello), std::nullopt});
          },
          [&](const server::Welcome& w) {
            before_welcome(w);
            sync_.own_member = w.you.member_id;
            if (w.meet_ticket) queue_.effect(fx::TicketFx{*w.meet_ticket});
          },
          [&](const MeshMap& m) {
            const bool first = !sync_.first_map_seen && !notices_.knows_members();
            sync_.map = m;
            sync_.map_present = true;
            after_map_change(first);
          },
          [&](const MapPatch& p) { apply_patch(p); },
          [&](const Presence& p) {
            auto it = sync_.presence.find(p.member);
            const bool was_offline = it != sync_.presence.end() && !it->second;
            if (it == sync_.presence.end() || it->second != p.online) told_.snapshot_changed = true;
            sync_.presence[p.member] = p.online;
            auto& shown = sync_.presence_shown[p.member];
            if (!(shown.exit == p.exit) || shown.using_now != p.using_now) told_.snapshot_changed = true;
            shown = p;
            if (p.online && was_offline) note_.mark();
            // A paused exit counts as unhealthy, like one that went offline.
            const bool healthy = p.online && !(p.exit && p.exit->paused);
            RuntimeExitHost host(*this);
            exits_.failover().presence(host, p.member, healthy, clock_.ms);
          },
          [&](const server::NotesForYou& n) { apply_note(n); },
          [&](const server::Wake& w) {
            const Member* m = sync_.member(w.from);
            if (!m) return;
            auto cred = verified_member(*m);
            const MeetHost* host = meets_.candidate(w.meet_host.str());
            if (cred && host != nullptr) {
              meets_.want_home(w.meet_host, clock_.ms);
              queue_.effect(fx::WakeRequest{cred->mesh_pk, *host});
            }
          },
          [&](const server::Admit& a) { apply_admit(a); },
          [&](const server::Lease& l) {
            reconcile_peers();
            for (auto& [key, a] : peers_.admitted)
              if (a.role == MemberRole::guest) a.ends = std::min(sat_add(server_seconds(), kGuestLease), l.lease_until);
          },
          [&](const server::Revoked& r) { revoke_grant(r.grant_id); },
          [&](const server::Joined& j) {
            if (auto n = notices_.joined(j, sync_.map, labels_of(*this))) raise_notice(std::move(*n));
          },
          [&](const server::Ticket& t) {
            if (sync_.data_cap_until) told_.snapshot_changed = true;
            sync_.data_cap_until.reset();
            queue_.effect(fx::TicketFx{t.ticket});
          },
          [&](const server::Invite&) { queue_.effect(out::Reply{frame}); },
          [&](const server::Ok&) { queue_.effect(out::Reply{frame}); },
          [&](const server::Error& e) {
            if (e.code.str() == "cp.data_cap_reached" && sync_.data_cap_reached(server_seconds())) told_.snapshot_changed = true;
            queue_.effect(out::Reply{frame});
          },
          [](const server::Unknown&) {},
      },
      frame.msg);
}

void MeshRuntime::before_welcome(const server::Welcome& w) {
  meets_.welcome(w.meet_candidates);
  echo_.want_resolve();
  clock_.server_offset = sat_sub(w.server_time, clock_.secs());
  sync_.mesh_name = w.you.meshid ? std::optional(w.you.meshid->str()) : std::nullopt;
  sync_.dns_search = w.you.dns ? std::optional(w.you.dns->str()) : std::nullopt;
  sync_.own_addr4 = w.you.addr4;
  const bool up = w.you.state == AdmitState::admitted;
  if (up && !sync_.up) QORV_INFO(kTarget, "mesh: sync up");
  sync_.up = up;
  if (sync_.up && !(w.caps == sync_.caps)) {
    sync_.caps = w.caps;
    told_.snapshot_changed = true;
  }
  sync_.resync_at.reset();
  note_.mark();
  own_exit_.mark();
  if (w.meet_ticket) {
    if (sync_.data_cap_until) told_.snapshot_changed = true;
    sync_.data_cap_until.reset();
  } else if (sync_.capped(server_seconds())) {
    return;
  }
  check_day_rollover();
  if (meets_.day_key().day())
    queue_.effect(out::Send{client::MeetTicketRequest{client::MeetEph{*meets_.day_key().day(), meets_.day_key().public_key()}}, std::nullopt});
}

std::optional<client::MeetEph> MeshRuntime::check_day_rollover() {
  if (!meets_.day_key().roll(meet::day_of_seconds(server_seconds()))) return std::nullopt;
  return client::MeetEph{*meets_.day_key().day(), meets_.day_key().public_key()};
}


void MeshRuntime::apply_patch(const MapPatch& p) {
  if (sync_.own_member && std::find(p.members_removed.begin(), p.members_removed.end(), *sync_.own_member) !=
                         p.members_removed.end()) {
    remove_self();
    return;
  }
  if (!sync_.map_present || p.base != sync_.map.generation) {
    queue_.effect(out::Resync{});
    return;
  }
  std::erase_if(sync_.map.members, [&](const Member& m) {
    return std::find(p.members_removed.begin(), p.members_removed.end(), m.member_id) != p.members_removed.end();
  });
  for (const auto& m : p.members) {
    auto it = std::find_if(sync_.map.members.begin(), sync_.map.members.end(),
                           [&](const Member& x) { return x.member_id == m.member_id; });
    if (it != sync_.map.members.end())
      *it = m;
    else
      sync_.map.members.push_back(m);
  }
  if (p.pending) sync_.map.pending = *p.pending;
  if (p.grants_out) sync_.map.grants_out = *p.grants_out;
  if (p.grants_in) sync_.map.grants_in = *p.grants_in;
  if (p.order) sync_.map.order = *p.order;
  if (p.direct) sync_.map.direct = *p.direct;
  sync_.map.generation = p.generation;
  after_map_change(false);
}

void MeshRuntime::after_map_change(bool first_map) {
  if (peers_.direct != sync_.map.direct) {
    peers_.direct = sync_.map.direct;
    discovery_->set_enabled(sync_.map.direct);
  }
  merge_grants_in();
  for (auto& n : notices_.pending(sync_.map)) raise_notice(std::move(n));
  for (const auto& j : notices_.take_joins_waiting_grant())
    if (auto n = notices_.joined(j, sync_.map, labels_of(*this))) raise_notice(std::move(*n));
  for (auto& n : notices_.members_seen(sync_.map, sync_.own_member, first_map, clock_.secs())) raise_notice(std::move(n));
  reconcile_peers();
  if (sync_.own_member && !sync_.member(*sync_.own_member) && !sync_.up && !sync_.resync_at)
    sync_.resync_at = sat_add(clock_.ms, kResyncDelayMs);
  told_.snapshot_changed = true;
  note_.mark();
}

void MeshRuntime::remove_self() {
  closed_ = true;
  queue_.effects().clear();
  for (const auto& [key, a] : peers_.admitted) queue_.effect(fx::PeerRemoved{key});
  peers_.admitted.clear();
  peers_.entries.clear();
  note_replay_.clear();
  live_replay_.clear();
  peers_.endpoints.clear();
  peers_.meet_ports.clear();
  exits_.set_active(std::nullopt);
  queue_.engine_text(write_mesh_private_key_clear_line());
  queue_.effect(fx::Stop{});
}

void MeshRuntime::apply_note(const server::NotesForYou& n) {
  const Member* m = sync_.member(n.from);
  if (!m) {
    if (!n.live) open_guest_note(n.from, n.box);
    return;
  }
  auto cred = verified_member(*m);
  if (!cred) return;
  std::vector<SocketAddr> addrs;
  if (n.live) {
    auto plain = open_box(config_.note_secret.bytes(), config_.note_public, cred->note_pk, kPurposeLive, n.box.bytes());
    if (!plain) return;
    auto note = read_live_note_plain(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!note) return;
    // issued_at is server time: compare it with the server clock, not ours.
    const std::int64_t server_now = server_seconds();
    if (note->issued_at < sat_sub(server_now, kLiveNoteWindow) || note->issued_at > sat_add(server_now, kLiveNoteWindow))
      return;
    auto seen = live_replay_.find(n.from);
    if (seen != live_replay_.end() && seen->second >= note->seq) return;
    live_replay_[n.from] = note->seq;
    for (const auto& a : note->reflexive) addrs.push_back(a.addr());
    for (const auto& a : note->ipv6) addrs.push_back(a.addr());
    queue_.effect(fx::Candidates{cred->note_pk, std::move(addrs)});
    return;
  }
  auto note = mesh_open_note(note_replay_, config_.note_secret.bytes(), config_.note_public, n.from, cred->note_pk,
                             n.box.bytes());
  if (!note) return;
  if (!config_.lan_candidates_off)
    for (const auto& a : note->lan) addrs.push_back(a.addr());
  if (note->mapped) addrs.push_back(note->mapped->addr());
  queue_.effect(fx::Candidates{cred->note_pk, std::move(addrs)});
  if (note->home_meet) {
    meets_.set_peer_home(cred->mesh_pk, *note->home_meet);
    queue_.effect(fx::HomeMeet{n.from, *note->home_meet});
  }
  reconcile_peers();
}

void MeshRuntime::apply_admit(const server::Admit& a) {
  for (const auto& key : a.remove)
    if (peers_.admitted.erase(key)) queue_.effect(fx::PeerRemoved{key});
  const std::int64_t server_now = server_seconds();
  for (const auto& e : a.add) {
    auto refuse = [&] {
      if (peers_.admitted.erase(e.key)) queue_.effect(fx::PeerRemoved{e.key});
    };
    if (e.role == MemberRole::guest) {
      const bool member_addr = std::any_of(sync_.map.members.begin(), sync_.map.members.end(),
                                           [&](const Member& m) { return m.addr4 == e.addr4; });
      const bool other_addr = std::any_of(peers_.admitted.begin(), peers_.admitted.end(),
                                          [&](const auto& kv) { return kv.first != e.key && kv.second.addr4 == e.addr4; });
      if (member_addr || other_addr) {
        refuse();
        continue;
      }
    }
    if (e.grant_id && grants_.revoked(*e.grant_id)) {
      refuse();
      continue;
    }
    std::optional<MeshCredential> cred;
    if (e.role == MemberRole::own) {
      cred = verify_mesh_credential_at(e.credential.view(), own_cred_.mesh_id, config_.issuer_key, server_now);
    } else {
      // A guest comes from another mesh; its credential must still be in date.
      cred = verify_mesh_credential(e.credential.view(), config_.issuer_key);
      if (cred && (cred->expiry_signed() < 0 || cred->expiry_signed() <= server_now)) cred.reset();
    }
    // The admitted key is the one its credential was issued for, never
    // another one the server names beside it.
    if (!cred || cred->mesh_pk != e.key) {
      refuse();
      continue;
    }
    std::int64_t ends = e.lease_until;
    if (e.ends_at) ends = std::min(ends, *e.ends_at);
    if (e.role == MemberRole::guest) ends = std::min(ends, sat_add(server_now, kGuestLease));
    if (ends <= server_now) {
      refuse();
      continue;
    }
    peers_.admitted.insert_or_assign(e.key, AdmittedPeer{e.role, e.scope, e.grant_id, e.member_id, e.addr4, cred->note_pk, ends});
    // A device share keeps the peer to this host, own device or guest. An
    // own device served as an exit stays a member to the engine: exit
    // serving (its peer section) sends its traffic out, and it still reaches
    // this host and its mesh DNS, which the cross-account mode would refuse.
    MeshScope mode = e.scope == GrantScope::device ? MeshScope::Device : MeshScope::Member;
    if (e.role == MemberRole::guest && e.scope == GrantScope::exit) mode = MeshScope::CrossAccount;
    queue_.effect(fx::PeerMode{e.key, mode});
    // The proof a selected share waited for: its exit's section goes in.
    if (e.grant_id)
      if (const auto* g = grants_.find(*e.grant_id); g && g->config_pending && g->grant.exit.mesh_pk == e.key)
        if (auto exit = exit_peer_text(*e.grant_id)) queue_.engine_text(write_peer_section(*exit));
  }
  reconcile_peers();
}

// ---------------------------------------------------------------------------
// Peers



std::optional<MeshCredential> MeshRuntime::verified_member(const Member& m) const {
  return verify_mesh_credential_at(m.credential.view(), own_cred_.mesh_id, config_.issuer_key, server_seconds());
}

bool MeshRuntime::is_active_exit(const Key& key, bool guest) const {
  if (!exits_.active() || guest) return false;
  const Member* m = sync_.member(*exits_.active());
  if (!m) return false;
  auto cred = verified_member(*m);
  return cred && cred->mesh_pk == key;
}

void MeshRuntime::reconcile_peers() {
  const std::int64_t server_now = server_seconds();
  for (auto it = peers_.admitted.begin(); it != peers_.admitted.end();) {
    if (it->second.ends <= server_now) {
      queue_.effect(fx::PeerRemoved{it->first});
      it = peers_.admitted.erase(it);
    } else {
      ++it;
    }
  }
  if (!sync_.own_member) return;

  std::map<Key, PeerEntry> wanted;
  peers_.credential_deadline.reset();
  for (const auto& m : sync_.map.members) {
    if (m.member_id == *sync_.own_member) continue;
    auto cred = verified_member(m);
    if (!cred) continue;
    keep_min(peers_.credential_deadline, cred->expiry_signed());
    wanted.emplace(cred->mesh_pk, PeerEntry{m.member_id, m.addr4, cred->note_pk});
  }
  // The exit of a share in use has its own peer section (the share's
  // routes); its admission, which proves its key, must not write a second
  // one over it.
  const std::vector<Key> share_exits = grants_.engine_exit_keys();
  auto share_exit = [&](const Key& key) {
    return std::binary_search(share_exits.begin(), share_exits.end(), key);
  };
  for (const auto& [key, a] : peers_.admitted) {
    if (share_exit(key) && !wanted.contains(key)) continue;
    auto it = wanted.find(key);
    if (it == wanted.end()) {
      PeerEntry fresh{a.member_id, a.addr4, a.note_pk};
      fresh.guest = a.role == MemberRole::guest;
      it = wanted.emplace(key, fresh).first;
    }
    PeerEntry& e = it->second;
    // An own device admitted with scope exit uses this device as its exit
    // as much as a guest does: the exit NAT takes it in, and this side
    // answers its post-quantum exchanges.
    e.exit_serve = a.scope == GrantScope::exit;
  }
  for (auto& [key, e] : wanted) {
    auto ep = peers_.endpoints.find(e.note_pk);
    if (ep != peers_.endpoints.end()) e.endpoint = ep->second;
    auto port = peers_.meet_ports.find(key);
    if (port != peers_.meet_ports.end()) e.relay_port = port->second;
    e.active_exit = is_active_exit(key, e.guest);
    e.pq = pq_psk_tie_break(config_.mesh_public, key, e.exit_serve.value_or(false), e.active_exit, config_.pq_default);
  }

  // Both maps iterate in ascending key order.
  for (const auto& [key, e] : wanted) {
    auto cur = peers_.entries.find(key);
    if (cur == peers_.entries.end()) {
      queue_.effect(fx::DiscoAdd{e.note_pk});
      queue_.engine_text(write_peer_section(peer_text(key, e)));
      continue;
    }
    if (cur->second.note_pk != e.note_pk) {
      queue_.effect(fx::DiscoAdd{e.note_pk});
      queue_.effect(fx::DiscoRemove{cur->second.note_pk});
    }
    const bool serve_on = e.exit_serve.value_or(false) && !cur->second.exit_serve.value_or(false);
    if (serve_on) queue_.engine_text(write_peer_removal(key));
    if (serve_on || !(cur->second == e)) queue_.engine_text(write_peer_section(peer_text(key, e)));
  }
  for (const auto& [key, e] : peers_.entries) {
    if (wanted.contains(key)) continue;
    queue_.effect(fx::DiscoRemove{e.note_pk});
    if (!share_exit(key)) queue_.engine_text(write_peer_removal(key));
  }
  if (wanted.size() != peers_.entries.size()) note_.mark();
  peers_.entries = std::move(wanted);
}

void MeshRuntime::set_default_route(bool on) {
  if (!exits_.set_default_route(on)) return;
  queue_.engine_text(write_mesh_default_route_line(on));
}

void MeshRuntime::read_engine_peers(MeshDevice& device) {
  for (const auto& seen : device.list_mesh_peers()) {
    if (seen.received_ms_ago) note_peer_receive(seen.key, sat_sub(clock_.ms, *seen.received_ms_ago));
    if (seen.direct_ms_ago) {
      auto& last = peers_.direct_receive_ms[seen.key];
      last = std::max(last, sat_sub(clock_.ms, *seen.direct_ms_ago));
    }
  }
}

void MeshRuntime::note_peer_receive(const Key& mesh_pk, std::int64_t at_ms) {
  auto& last = peers_.receive_ms[mesh_pk];
  last = std::max(last, at_ms);
  if (auto it = peers_.entries.find(mesh_pk); it != peers_.entries.end()) discovery_->traffic(it->second.note_pk, last);
}

void MeshRuntime::select_exit(const std::optional<MemberId>& chosen) {
  apply_set_active_exit(chosen);
  if (chosen && exits_.active() != chosen) return;  // unknown, or not offering exit
  if (chosen) withdraw_selected_grant();
  exits_.failover().selected(chosen);
  told_.snapshot_changed = true;
}

void MeshRuntime::exit_fallback(const MemberId& wanted) {
  RuntimeExitHost host(*this);
  const auto list = exits_.failover().backups(host, wanted);
  if (!list.empty()) {
    select_exit(list.front());
    if (exits_.active() == list.front()) host.failed_over(wanted, list.front());
    return;
  }
  exits_.failover().hold(wanted);
  host.blocked(wanted);
}

// The selections made before the first map, in order; the exit asked for
// may be gone by now, and then its backup (or a hold) takes over.
void MeshRuntime::replay_held_selections() {
  std::optional<MemberId> wanted;
  for (const auto& held : exits_.take_held()) {
    if (const auto* m = std::get_if<MemberId>(&held)) {
      select_exit(*m);
      wanted = *m;
      continue;
    }
    const GrantId& g = std::get<GrantId>(held);
    select_shared(g);
    wanted.reset();
    auto in = std::find_if(sync_.map.grants_in.begin(), sync_.map.grants_in.end(),
                           [&](const GrantIn& x) { return x.grant_id == g && x.scope == GrantScope::exit; });
    if (in != sync_.map.grants_in.end()) wanted = in->exit.member_id;
  }
  if (wanted && !exits_.active() && !grants_.selected_exit()) exit_fallback(*wanted);
}

void MeshRuntime::apply_set_active_exit(const std::optional<MemberId>& chosen) {
  if (chosen) {
    const Member* m = sync_.member(*chosen);
    if (!m || !m->exit_on) return;
  }
  if (!exits_.set_active(chosen)) return;
  told_.snapshot_changed = true;
  set_default_route(chosen.has_value());
  for (auto& [key, e] : peers_.entries) {
    PeerEntry next = e;
    next.active_exit = is_active_exit(key, e.guest);
    next.pq = pq_psk_tie_break(config_.mesh_public, key, e.exit_serve.value_or(false), next.active_exit,
                               config_.pq_default);
    if (next.pq != e.pq) queue_.engine_text(write_peer_removal(key));
    e = next;
    queue_.engine_text(write_peer_section(peer_text(key, e)));
  }
}

std::optional<PeerText> MeshRuntime::exit_peer_text(const GrantId& grant) const {
  auto g = std::find_if(sync_.map.grants_in.begin(), sync_.map.grants_in.end(),
                        [&](const GrantIn& x) { return x.grant_id == grant; });
  if (g == sync_.map.grants_in.end()) return std::nullopt;
  // The server names the exit's key; only an admission whose credential was
  // issued for that very key lets it carry this device's traffic.
  auto proof = peers_.admitted.find(g->exit.mesh_pk);
  if (proof == peers_.admitted.end() || proof->second.grant_id != grant) return std::nullopt;
  PeerText t;
  t.public_key = g->exit.mesh_pk;
  auto ep = peers_.endpoints.find(g->exit.note_pk);
  if (ep != peers_.endpoints.end()) t.endpoint = ep->second;
  auto port = peers_.meet_ports.find(g->exit.mesh_pk);
  if (port != peers_.meet_ports.end()) t.relay_port = port->second;
  if (g->scope == GrantScope::device) {
    t.allowed_ips = member_allowed_ips(g->exit.addr4, false);
    t.pq_psk = pq_psk_tie_break(config_.mesh_public, g->exit.mesh_pk, false, false, config_.pq_default);
  } else {
    t.allowed_ips = {"0.0.0.0/0", "::/0"};
    t.keepalive = 25;
    t.pq_psk = config_.pq_default;
  }
  return t;
}

std::optional<std::string> MeshRuntime::exit_peer_config(const GrantId& grant) const {
  auto exit = exit_peer_text(grant);
  if (!exit) return std::nullopt;
  return write_peer_section(*exit);
}


// ---------------------------------------------------------------------------
// Notices

void MeshRuntime::raise_notice(Notice n) {
  if (notices_.admit(n, clock_.secs())) queue_.effect(out::NoticeOut{std::move(n)});
}

std::optional<std::string> MeshRuntime::open_label(const LabelBox& box) const {
  const Member* sealer = sync_.member(box.from);
  if (!sealer) return std::nullopt;
  auto cred = verified_member(*sealer);
  if (!cred) return std::nullopt;
  auto name = mesh_open_label(config_.note_secret.bytes(), config_.note_public, cred->note_pk, box.box.bytes());
  if (!name) return std::nullopt;
  return clean_mesh_label(name->str());
}

// ---------------------------------------------------------------------------
// The drive step

void MeshRuntime::drive(MeshDevice* device) {
  // Cleared before the inboxes are read: a producer that queues work while
  // this step runs raises it again, and its wake is not lost.
  wake_->clear();
  roll_meet_day();
  for (auto& [name, host] : echo_.resolve(meets_, sync_.map_present && sync_.map.direct, *discovery_))
    queue_.output(out::Resolve{std::move(name), host});
  if (echo_.replies(*discovery_, device, clock_.ms)) live_.mark();
  // Ahead of the effect passes, so that a reminder leaves in this step.
  for (auto& n : notices_.reminders(sync_.map, server_seconds(), labels_of(*this))) raise_notice(std::move(n));
  discovery_events(device);
  own_endpoints();
  effect_pass(device);
  effect_pass(device);
  // Pings for candidates that the passes handed to discovery leave now.
  discovery_events(device);

  if (device) {
    std::optional<MeshAddr> addr;
    if (sync_.own_member) {
      const Member* self = sync_.member(*sync_.own_member);
      addr = self ? std::optional(self->addr4) : sync_.own_addr4;
    }
    if (!told_.device_addr4_known || told_.device_addr4 != addr) {
      device->set_mesh_ipv4(addr);
      told_.device_addr4 = addr;
      told_.device_addr4_known = true;
    }
  }

  std::optional<MeetTicket> ticket;
  for (auto it = queue_.effects().begin(); it != queue_.effects().end();) {
    if (auto* t = std::get_if<fx::TicketFx>(&*it)) {
      ticket = t->ticket;
      it = queue_.effects().erase(it);
    } else if (std::holds_alternative<fx::Unused>(*it)) {
      it = queue_.effects().erase(it);
    } else {
      ++it;
    }
  }
  if (ticket) meets_.tickets().set(*ticket, meet::day_of_seconds(server_seconds()));

  close_stale_bridges();
  drain_bridges();
  if (meets_.choose(sync_.up, stopped_, sync_.keeps_meets(), clock_.ms)) note_.mark();
  meet_accept_list();
  meet_actions();

  for (const auto& text : take_engine_config_lines()) {
    if (!device) continue;
    if (auto err = device->set_config(text); err != 0)
      QORV_WARN(kTarget, "mesh: the engine refused a configuration text; the peer stays as it was",
                {"errno", static_cast<std::uint64_t>(err)}, {"code", to_string(MeshError::engine_refused)});
  }
  tunnel_pokes(device);
  waiting_pokes(device);

  port_map_.step(io_.get(), device && !peer_modes_.empty(), mesh_listen_port(config_.mesh_public));
  own_note();
  live_note();
  exit_report();
  host_settings();
  answer_dns(device);
  // A path that went quiet, or came up, is news for the view.
  std::map<Key, PeerPath> paths;
  for (const auto& [key, e] : peers_.entries) paths.emplace(key, peers_.path(key, clock_.ms));
  if (paths != told_.paths) {
    told_.paths = std::move(paths);
    told_.snapshot_changed = true;
  }
  snapshot();
  // What this step left for the controller: its worker runs a pass for it,
  // whoever stepped the runtime.
  if (queue_.has_outputs() || meets_.has_sends()) wake_->wake();
}

void MeshRuntime::own_endpoints() {
  std::vector<OwnEndpoint> own;
  const std::uint16_t port = mesh_listen_port(config_.mesh_public);
  for (const auto& ip : local_addrs_)
    if (LanAddr::make(SocketAddr{ip, port})) own.push_back({CandidateKind::lan, SocketAddr{ip, port}});
  if (auto mapped = port_map_.slot()->get()) {
    SocketAddr a{IpAddr{mapped->ip.v6, mapped->ip.bytes}, mapped->port};
    if (PublicAddr::make(a)) own.push_back({CandidateKind::mapped, a});
  }
  for (const auto& r : echo_.reflexive()) own.push_back({CandidateKind::reflexive, r.addr()});
  for (const auto& ip : local_addrs_)
    if (Ipv6Candidate::make(SocketAddr{ip, port})) own.push_back({CandidateKind::ipv6, SocketAddr{ip, port}});
  if (own.size() > kMaxOwnEndpoints) own.resize(kMaxOwnEndpoints);
  if (own == own_endpoints_) return;
  own_endpoints_ = own;
  discovery_->set_own_endpoints(own);
}

void MeshRuntime::discovery_events(MeshDevice* device) {
  std::vector<SocketAddr> seen_as;
  for (auto& e : discovery_->take_events()) {
    if (auto* seen = std::get_if<disco_event::SeenAs>(&e)) {
      seen_as.push_back(seen->addr);
      continue;
    }
    if (auto* send = std::get_if<disco_event::Send>(&e)) {
      if (device) (void)device->send_udp(send->to, send->datagram);
      continue;
    }
    if (auto* relayed = std::get_if<disco_event::SendRelayed>(&e)) {
      auto peer = std::find_if(peers_.entries.begin(), peers_.entries.end(),
                               [&](const auto& p) { return p.second.note_pk == relayed->note_pk; });
      if (peer != peers_.entries.end()) {
        meet_send_to_peer(peer->first, std::move(relayed->datagram));
        continue;
      }
      if (const auto* g = grants_.engine_exit_by_note(relayed->note_pk))
        meet_send_to_peer(g->grant.exit.mesh_pk, std::move(relayed->datagram));
      continue;
    }
    const auto& endpoint = std::get<disco_event::Endpoint>(e);
    if (endpoint.addr && peers_.direct == false) continue;
    if (endpoint.addr)
      peers_.endpoints[endpoint.note_pk] = *endpoint.addr;
    else if (peers_.endpoints.erase(endpoint.note_pk))
      removed_paths_.push_back(endpoint.note_pk);
    told_.snapshot_changed = true;
    reconcile_peers();
  }
  // Where peers saw this device counts like an echo server's answer; a
  // private address seen across a LAN is of no use to the others.
  for (const auto& a : seen_as)
    if (PublicAddr::make(a) && echo_.note_reflexive(a)) live_.mark();
}

void MeshRuntime::effect_pass(MeshDevice* device) {
  std::deque<MeshEffect> queued = std::move(queue_.effects());
  queue_.effects().clear();
  std::deque<MeshEffect> kept;
  for (auto& e : queued) {
    if (auto* a = std::get_if<fx::DiscoAdd>(&e)) {
      (void)discovery_->add_peer(a->note_pk);
    } else if (auto* r = std::get_if<fx::DiscoRemove>(&e)) {
      (void)discovery_->remove_peer(r->note_pk);
    } else if (auto* c = std::get_if<fx::Candidates>(&e)) {
      (void)discovery_->candidates(c->note_pk, c->addrs);
    }
  }
  for (auto& e : queued) {
    if (auto* m = std::get_if<fx::PeerMode>(&e)) {
      peer_modes_[m->key] = m->mode;
      poke_queue_[m->key] = m->mode;
      if (device) device->set_peer_mesh_mode(m->key, m->mode);
      note_.mark();
    } else if (auto* r = std::get_if<fx::PeerRemoved>(&e)) {
      poke_queue_.erase(r->key);
      auto it = peer_modes_.find(r->key);
      if (it == peer_modes_.end()) continue;
      // A key that stays a member (an own device whose admission ended)
      // must not keep a narrower mode in the engine.
      if (device) device->set_peer_mesh_mode(r->key, MeshScope::Member);
      if (it->second != MeshScope::Member) port_map_.remap_soon();
      peer_modes_.erase(it);
      note_.mark();
    }
  }
  for (auto& e : queued) {
    std::visit(Overloaded{
                   [&](out::Send& s) { queue_.output(std::move(s)); },
                   [&](out::Reply& r) { queue_.output(std::move(r)); },
                   [&](out::Resync&) { queue_.output(out::Resync{}); },
                   [&](fx::HomeMeet& h) { bridge_member(h.member, device); },
                   [&](out::NoticeOut& n) { queue_.output(std::move(n)); },
                   [](fx::WakeRequest&) {},
                   [&](fx::Stop&) {
                     stopped_ = true;
                     peers_.entries.clear();
                     peers_.admitted.clear();
                     grants_.clear();
                     queue_.output(out::Stopped{});
                   },
                   [&](fx::EngineText& t) { kept.push_back(std::move(t)); },
                   [&](fx::TicketFx& t) { kept.push_back(std::move(t)); },
                   [&](fx::Unused& u) { kept.push_back(u); },
                   [](auto&) {},
               },
               e);
  }
  for (auto& e : queue_.effects()) kept.push_back(std::move(e));
  queue_.effects() = std::move(kept);
}

void MeshRuntime::own_note() {
  if (!sync_.up || stopped_ || !sync_.map_present || !sync_.own_member) return;
  // Guests learn the home meet too while this device keeps meets open for
  // them: a guest without a direct path reaches it there.
  const bool reachable = sync_.keeps_meets();
  std::vector<NoteRecipient> recipients;
  for (const auto& [key, e] : peers_.entries)
    if (!e.guest || reachable) recipients.emplace_back(e.member_id, e.note_pk);
  NotePlain content;
  const std::uint16_t port = mesh_listen_port(config_.mesh_public);
  for (const auto& ip : local_addrs_) {
    if (content.lan.size() >= kMaxNoteLan) break;
    if (auto lan = LanAddr::make(SocketAddr{ip, port})) content.lan.push_back(*lan);
  }
  if (meets_.home_meet()) {
    if (const MeetHost* home = meets_.candidate(*meets_.home_meet())) content.home_meet = *home;
  }
  if (auto mapped = port_map_.slot()->get()) {
    SocketAddr a{IpAddr{mapped->ip.v6, mapped->ip.bytes}, mapped->port};
    if (auto p = PublicAddr::make(a)) content.mapped = *p;
  }
  const auto& last = note_.last();
  const bool same_content =
      last && last->lan == content.lan && last->mapped == content.mapped && last->home_meet == content.home_meet;
  if (!same_content || !note_.sent_to_all(recipients)) note_.mark();
  if (recipients.empty()) {
    note_.settle();
    return;
  }
  if (!note_.due(clock_.ms, 0)) return;

  note_.stamp(content, clock_.ms, server_seconds());
  client::Notes notes{seal_note_boxes(config_, recipients, kPurposeNote, write_note_plain(content))};
  note_.sent(std::move(content), recipients, clock_.ms);
  if (!notes.notes.empty()) queue_.output(out::Send{std::move(notes), std::nullopt});
}

void MeshRuntime::live_note() {
  if (!sync_.map.direct || !sync_.up || stopped_ || !sync_.map_present || !sync_.own_member) return;
  std::vector<NoteRecipient> recipients;
  for (const auto& [key, e] : peers_.entries) {
    if (e.guest) continue;
    auto p = sync_.presence.find(e.member_id);
    if (p != sync_.presence.end() && p->second) recipients.emplace_back(e.member_id, e.note_pk);
  }
  LiveNotePlain content;
  content.reflexive = echo_.reflexive();
  const std::uint16_t port = mesh_listen_port(config_.mesh_public);
  for (const auto& ip : local_addrs_) {
    if (content.ipv6.size() >= kMaxNoteIpv6) break;
    if (auto v6 = Ipv6Candidate::make(SocketAddr{ip, port})) content.ipv6.push_back(*v6);
  }
  const auto& last = live_.last();
  if (!last || last->reflexive != content.reflexive || last->ipv6 != content.ipv6) live_.mark();
  if (!live_.sent_to_all(recipients)) live_.mark();
  if (live_.sent_at() && clock_.ms - *live_.sent_at() >= kLiveRefreshMs) live_.mark();
  // A peer in use without a direct path gets the note again (at most every
  // 30 s): each one it receives starts a round of pings to this device's
  // addresses, so a path that opens later is found without new traffic.
  for (const auto& [key, e] : peers_.entries)
    if (!e.guest && !e.endpoint && peers_.recently_active(key, clock_.ms)) live_.mark();
  live_.keep_only(recipients);
  if (recipients.empty()) {
    live_.settle();
    return;
  }
  if (!live_.due(clock_.ms, kLiveGapMs)) return;

  live_.stamp(content, clock_.ms, server_seconds());
  client::NotesLive notes{seal_note_boxes(config_, recipients, kPurposeLive, write_live_note_plain(content))};
  live_.sent(std::move(content), recipients, clock_.ms);
  if (!notes.notes.empty()) queue_.output(out::Send{std::move(notes), std::nullopt});
}

void MeshRuntime::exit_report() {
  const Member* self = sync_.own_member ? sync_.member(*sync_.own_member) : nullptr;
  if (!self || !self->exit_on) {
    own_exit_.settle();
    return;
  }
  const OwnExit::Report report = own_exit_.current(exit_users());
  if (!stopped_ && own_exit_.owed(report)) {
    if (own_exit_.report_waits(clock_.ms)) {
      own_exit_.mark();
    } else {
      ExitStatus status;
      status.on = report.on && !report.paused;
      if (report.paused) status.paused = *Code::make("ne.no_wired_or_wifi");
      queue_.output(out::Send{client::Live{report.users, status}, std::nullopt});
      if (!own_exit_.last() || own_exit_.last()->users != report.users) told_.snapshot_changed = true;
      own_exit_.reported(report, clock_.ms);
    }
  }
  if (own_exit_.beats(sync_.up, stopped_) && own_exit_.beat_due(clock_.ms)) {
    queue_.output(out::Send{client::Beat{}, std::nullopt});
    own_exit_.beat_sent(clock_.ms);
  }
}

void MeshRuntime::host_settings() {
  if (stopped_) return;
  out::HostSettings s;
  if (exits_.default_route() && (exits_.active() || grants_.selected_exit()))
    s.mode = out::HostMode::mesh_exit;
  else if (!fleet_)
    s.mode = out::HostMode::mesh_only;
  if (sync_.own_member) {
    const Member* self = sync_.member(*sync_.own_member);
    s.addr4 = self ? std::optional(self->addr4) : sync_.own_addr4;
    if (s.addr4) s.addr6 = mesh_ipv6_of(*s.addr4);
  }
  s.dns_servers = {meshdns::service_address_v4(), meshdns::service_address_v6()};
  if (s.mode == out::HostMode::mesh_only && config_.mesh_dns && !config_.dns_zone.empty()) {
    s.routing_domains = meshdns::authoritative_zones(config_.dns_zone);
  }
  s.search = sync_.dns_search;
  if (told_.host_settings == s) return;
  told_.host_settings = s;
  told_.snapshot_changed = true;
  queue_.output(std::move(s));
}

void MeshRuntime::snapshot() {
  if (!told_.snapshot_changed || stopped_) return;
  told_.snapshot_changed = false;
  out::ViewSnapshot v;
  for (const auto& m : sync_.map.members) {
    out::SnapshotMember s;
    s.member_id = m.member_id;
    s.name = mesh_label_or_default(m.name.str(), kDefaultMemberName);
    const bool self = sync_.own_member && *sync_.own_member == m.member_id;
    auto p = sync_.presence.find(m.member_id);
    s.online = self || (p != sync_.presence.end() && p->second);
    s.exit_on = m.exit_on;
    if (sync_.mesh_name && !config_.dns_zone.empty()) s.dns_name = m.dns.str() + "." + *sync_.mesh_name + "." + config_.dns_zone;
    if (self) {
      // This device's own exit: paused as the exit state says, its users as
      // last reported.
      if (m.exit_on && own_exit_.paused()) s.exit_paused = std::string(kNoUplinkCode);
      if (own_exit_.last()) s.using_now = own_exit_.last()->users;
    } else if (auto shown = sync_.presence_shown.find(m.member_id); shown != sync_.presence_shown.end()) {
      if (shown->second.exit && shown->second.exit->paused) s.exit_paused = shown->second.exit->paused->str();
      s.using_now = shown->second.using_now.value_or(0);
    }
    v.members.push_back(std::move(s));
  }
  v.active_exit = exits_.active();
  v.data_cap_until = sync_.data_cap_until;
  v.sharing = sync_.caps.sharing;
  queue_.output(std::move(v));
}

// ---------------------------------------------------------------------------
// Next deadline

std::optional<std::int64_t> MeshRuntime::next_deadline() const {
  std::optional<std::int64_t> best;
  // Server seconds to the runtime clock in ms.
  auto local_ms = [&](std::int64_t server_secs) { return sat_mul_1000(sat_sub(server_secs, clock_.server_offset)); };

  keep_min(best, local_ms(sat_add(floor_div(server_seconds(), kDay) * kDay, kDay)));
  const Member* self = sync_.own_member ? sync_.member(*sync_.own_member) : nullptr;
  const bool beats = self && self->exit_on && own_exit_.beats(sync_.up, stopped_);
  if (beats) {
    const auto& beat = own_exit_.beat_sent_at();
    keep_min(best, beat ? sat_add(*beat, OwnExit::kBeatGapMs) : clock_.ms);
  }
  if (sync_.resync_at) keep_min(best, *sync_.resync_at);
  if (auto disco = discovery_->next_deadline(clock_.ms)) keep_min(best, *disco);
  if (auto echo = echo_.deadline()) keep_min(best, *echo);
  // An open meet connection has no timer here: its keep-alive pings and its
  // idle limit run on the transport thread that carries it.
  if (auto meets = meets_.next_deadline(sync_.up && !stopped_ && sync_.keeps_meets(), clock_.ms)) keep_min(best, *meets);
  // Who counts as using this exit, or as recently active, changes 30 s
  // after the peer was last heard.
  for (const auto* times : {&peers_.receive_ms, &peers_.direct_receive_ms})
    for (const auto& [key, at] : *times)
      if (at > sat_sub(clock_.ms, PeerTable::kActiveMs)) keep_min(best, sat_add(at, PeerTable::kActiveMs));
  if (exits_.failover().recheck_at()) keep_min(best, *exits_.failover().recheck_at());
  if (sync_.map.direct && live_.sent_at()) {
    if (live_.dirty()) keep_min(best, sat_add(*live_.sent_at(), kLiveGapMs));
    keep_min(best, sat_add(*live_.sent_at(), kLiveRefreshMs));
  }
  if (own_exit_.dirty() && own_exit_.reported_at() && self && self->exit_on)
    keep_min(best, sat_add(*own_exit_.reported_at(), OwnExit::kReportGapMs));
  // Credentials and admissions end on the server's clock; the tick at that
  // moment takes the peer out.
  if (peers_.credential_deadline) keep_min(best, local_ms(*peers_.credential_deadline));
  for (const auto& [key, a] : peers_.admitted) keep_min(best, local_ms(a.ends));
  if (auto joins = notices_.join_deadline_ms()) keep_min(best, *joins);
  if (auto remind = NoticeBoard::reminder_due(sync_.map, server_seconds())) keep_min(best, local_ms(*remind));
  return best;
}

}  // namespace qorv::mesh
