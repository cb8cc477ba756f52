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
#include "overloaded.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kTarget = "qorv::net::link";
constexpr std::int64_t kDay = 86400;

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
      // Discovery runs on the engine's wall clock; the hook wakes the
      // controller when a datagram brought work.
      disco_hook_(discovery ? nullptr
                            : std::make_shared<disco::DiscoHook>(core::Clock::system(), [wake = wake_] { wake->wake(); })),
      discovery_(discovery ? std::move(discovery)
                           : std::make_unique<EngineDiscovery>(config_.note_secret.bytes(), config_.note_public,
                                                               disco_hook_)),
      meets_([] {
        std::array<std::uint8_t, 4> r{};
        core::Random::system().fill(r);
        return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
      }) {}

MeshRuntime::~MeshRuntime() {
  // The I/O thread ends first; the runtime's share of the task's command
  // queue (timers of that executor) goes before the executor itself, which
  // destroys the tasks where they stand.
  if (io_) io_->stop();
  port_map_.drop_queue();
  meets_.bridges().clear();
  io_.reset();
}

void MeshRuntime::handle_meet_bytes(std::uint32_t conn, std::span<const std::uint8_t> message, std::int64_t now_ms,
                                    MeshDevice* device) {
  clock_.advance(now_ms);
  meet_side_.receive(conn, message, device);
  drive(device);
}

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
            note_own_exit_choice(state_.own_exit, v.msg);
            queue_.output(out::Send{std::move(v.msg), std::nullopt});
          },
          [&](in::SendLabeled&& v) {
            if (stopped_) return;
            session_.send_labeled(std::move(v));
          },
          [&](rtjson::MeetOpened&& v) { meet_side_.opened(v.conn); },
          [&](rtjson::MeetClosed&& v) { meet_side_.closed(v.conn); },
          [&](rtjson::Resolved&& v) { echo_.resolved(v, meets_, *discovery_); },
          [&](rtjson::LocalAddrs&& v) {
            state_.local_addrs = std::move(v.addrs);
            notes_.mark_note();
            notes_.mark_live();
            view_.changed();
          },
          [&](rtjson::SelectShared&& v) { exit_side_.choose_shared(v.grant_id); },
          [&](rtjson::UseFleet&&) { exit_side_.drop_selections(); },
          [&](rtjson::MeshOff&&) {
            exit_side_.drop_selections();
            // Switched off, the runtime stops as it does when removed:
            // shares, guests' notes and the selection are forgotten.
            queue_.effect(fx::Stop{});
          },
          [&](in::ExitVerdict&& v) { exit_side_.verdict(v.no_code); },
          [&](rtjson::ExitState&& v) { exit_side_.exit_state(v); },
          [&](rtjson::FleetSession&& v) { state_.fleet = std::move(v); },
          [&](rtjson::FleetSessionNone&&) { state_.fleet.reset(); },
          [&](in::DnsHostAnswer&& a) { dns_.host_answer(std::move(a)); },
      },
      std::move(input));
  if (tick && device) peer_sync_.read_engine(*device);
  drive(device);
}

void MeshRuntime::apply_input(Input input) {
  std::visit(
      Overloaded{
          [&](input::SocketFrame&& f) {
            const bool is_map = std::holds_alternative<MeshMap>(f.frame.msg);
            const bool is_patch = std::holds_alternative<MapPatch>(f.frame.msg);
            session_.server(f.frame);
            if (!state_.sync.first_map_seen && is_map && state_.sync.map_present) {
              state_.sync.first_map_seen = true;
              exit_side_.replay_held_selections();
            } else if ((is_map || is_patch) && state_.sync.map_present && state_.sync.first_map_seen) {
              exit_side_.after_map();
            }
          },
          [&](input::SocketClosed&&) { state_.sync.down(); },
          [&](input::Tick&&) {
            exit_side_.tick();
            if (state_.sync.resync_at && clock_.ms >= *state_.sync.resync_at) {
              state_.sync.resync_at.reset();
              queue_.output(out::Resync{});
            }
            peer_sync_.reconcile();
            for (auto& n : notices_.joins_due(state_.sync.map, clock_.secs())) raise_notice(std::move(n));
          },
          [&](input::NetworkChange&&) {
            meets_.rebuild_soon();
            echo_.want_resolve();
            notes_.mark_note();
            notes_.mark_live();
            peer_sync_.reconcile();
            for (auto& n : notices_.joins_due(state_.sync.map, clock_.secs())) raise_notice(std::move(n));
          },
          [&](input::SetActiveExit&& v) { exit_side_.choose(v.member); },
          [&](input::DiscoEndpoint&& v) { peer_sync_.set_endpoint(v.note_pk, v.addr); },
          [&](input::MeetBound&& v) { peer_sync_.meet_bound(v.member, v.port); },
          [&](input::ApproveMember&& v) { queue_.effect(out::Send{client::ApproveMember{v.member}, std::nullopt}); },
          [&](input::RefuseMember&& v) { queue_.effect(out::Send{client::RefuseMember{v.member}, std::nullopt}); },
          [&](input::RemoveMember&& v) { queue_.effect(out::Send{client::RemoveMember{v.member}, std::nullopt}); },
      },
      std::move(input));
}

// ---------------------------------------------------------------------------
// Peers

std::optional<std::string> MeshRuntime::exit_peer_config(const GrantId& grant) const {
  auto exit = peer_sync_.exit_peer_text(grant);
  if (!exit) return std::nullopt;
  return write_peer_section(*exit);
}

// ---------------------------------------------------------------------------
// Notices

void MeshRuntime::raise_notice(Notice n) { mesh::raise_notice(notices_, queue_, clock_.secs(), std::move(n)); }

// ---------------------------------------------------------------------------
// The drive step

void MeshRuntime::drive(MeshDevice* device) {
  // Cleared before the inboxes are read: a producer that queues work while
  // this step runs raises it again, and its wake is not lost.
  wake_->clear();
  meet_side_.roll_day(stopped_, closed_);
  for (auto& [name, host] : echo_.resolve(meets_, state_.sync.map_present && state_.sync.map.direct, *discovery_))
    queue_.output(out::Resolve{std::move(name), host});
  if (echo_.replies(*discovery_, device, clock_.ms)) notes_.mark_live();
  // Ahead of the effect passes, so that a reminder leaves in this step.
  for (auto& n : notices_.reminders(state_.sync.map, clock_.server_seconds(), labels_of(peer_sync_))) raise_notice(std::move(n));
  discovery_side_.events(device);
  discovery_side_.own_endpoints();
  effect_pass(device);
  effect_pass(device);
  // Pings for candidates that the passes handed to discovery leave now.
  discovery_side_.events(device);

  if (device) view_.tell_device(*device);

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
  if (ticket) meets_.tickets().set(*ticket, meet::day_of_seconds(clock_.server_seconds()));

  meet_side_.step(stopped_);

  for (const auto& text : take_engine_config_lines()) {
    if (!device) continue;
    if (auto err = device->set_config(text); err != 0)
      QORV_WARN(kTarget, "mesh: the engine refused a configuration text; the peer stays as it was",
                {"errno", static_cast<std::uint64_t>(err)}, {"code", to_string(MeshError::engine_refused)});
  }
  pokes_.step(device);

  port_map_.step(io_.get(), device && !engine_modes_.modes().empty(), mesh_listen_port(config_.mesh_public));
  notes_.send(stopped_);
  exit_side_.report(stopped_);
  view_.host_settings(stopped_);
  dns_.step(device);
  view_.snapshot(stopped_);
  // What this step left for the controller: its worker runs a pass for it,
  // whoever stepped the runtime.
  if (queue_.has_outputs() || meets_.has_sends()) wake_->wake();
}

void MeshRuntime::effect_pass(MeshDevice* device) {
  std::deque<MeshEffect> queued = std::move(queue_.effects());
  queue_.effects().clear();
  std::deque<MeshEffect> kept;
  discovery_side_.apply(queued);
  engine_modes_.apply(queued, device);
  for (auto& e : queued) {
    std::visit(Overloaded{
                   [&](out::Send& s) { queue_.output(std::move(s)); },
                   [&](out::Reply& r) { queue_.output(std::move(r)); },
                   [&](out::Resync&) { queue_.output(out::Resync{}); },
                   [&](fx::HomeMeet& h) { meet_side_.bridge_member(h.member, device); },
                   [&](out::NoticeOut& n) { queue_.output(std::move(n)); },
                   [](fx::WakeRequest&) {},
                   [&](fx::Stop&) {
                     stopped_ = true;
                     state_.peers.entries.clear();
                     state_.peers.admitted.clear();
                     state_.grants.clear();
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

// ---------------------------------------------------------------------------
// Next deadline

std::optional<std::int64_t> MeshRuntime::next_deadline() const {
  std::optional<std::int64_t> best;
  keep_min(best, clock_.local_ms(sat_add(floor_div(clock_.server_seconds(), kDay) * kDay, kDay)));
  exit_side_.deadline(best, stopped_);
  if (state_.sync.resync_at) keep_min(best, *state_.sync.resync_at);
  if (auto disco = discovery_->next_deadline(clock_.ms)) keep_min(best, *disco);
  if (auto echo = echo_.deadline()) keep_min(best, *echo);
  // An open meet connection has no timer here: its keep-alive pings and its
  // idle limit run on the transport thread that carries it.
  if (auto meets = meets_.next_deadline(state_.sync.up && !stopped_ && state_.sync.keeps_meets(), clock_.ms)) keep_min(best, *meets);
  peer_sync_.deadline(best);
  notes_.deadline(best);
  if (auto joins = notices_.join_deadline_ms()) keep_min(best, *joins);
  if (auto remind = NoticeBoard::reminder_due(state_.sync.map, clock_.server_seconds())) keep_min(best, clock_.local_ms(*remind));
  return best;
}

}  // namespace qorv::mesh
