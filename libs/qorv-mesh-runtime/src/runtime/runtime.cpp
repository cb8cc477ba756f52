/*
 * MeshRuntime ties the mesh parts together. create() checks the credential, the constructor picks
 * a discovery engine, and Parts wires every component to the shared state, clock, effect queue and
 * wake. handle_input and handle_meet_bytes first move the clock forward, then dispatch the input,
 * then call drive. drive runs a fixed sequence: day roll, resolves, discovery, two effect passes,
 * tickets, engine text, pokes, port mapping and reports. It wakes the controller when outputs are
 * left. next_deadline folds every part's timer into the earliest time the runtime next needs a
 * step.
 */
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
// Seconds in one server day. next_deadline uses it to find the next day boundary.
constexpr std::int64_t kDay = 86400;

}  // namespace

// Returns an empty optional when the built-in text does not decode to exactly 32 bytes.
std::optional<Bytes32> built_in_issuer_key() {
  return core::base64_decode_exact<32>(build_config::mesh_credential_issuer_key);
}

// Three JSON kinds need converting; every other alternative is wrapped unchanged. The only empty
// result comes from a DnsHostAnswer whose bytes cannot be decoded.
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
  // The credential is parsed before construction, so a runtime is never built around a bad
  // credential.
  auto own = parse_mesh_credential(config.credential.view());
  if (!own) return std::unexpected(MeshError::bad_credential);
  return std::unique_ptr<MeshRuntime>(new MeshRuntime(std::move(config), *own, std::move(discovery)));
}

MeshRuntime::MeshRuntime(MeshConfig config, MeshCredential own, std::unique_ptr<MeshDiscovery> discovery)
    : basis_{std::move(config), own, {}}, disco_([&]() -> Discovery {
        // A caller-supplied discovery engine is used as it is, with no hook attached. The hook
        // only exists for the built-in engine.
        if (discovery) return {nullptr, std::move(discovery)};
        // Discovery runs on the engine's wall clock; the hook wakes the
        // controller when a datagram brought work.
        auto hook = std::make_shared<disco::DiscoHook>(core::Clock::system(), [wake = wake_] { wake->wake(); });
        auto engine = std::make_unique<EngineDiscovery>(basis_.config.note_secret.bytes(), basis_.config.note_public, hook);
        return {std::move(hook), std::move(engine)};
      }()) {}

// Each part is handed references to parts named earlier in this list. Members are built in
// declaration order, so Parts must declare them in this order too.
MeshRuntime::Parts::Parts(MeshRuntime& rt)
    : meets([] {
        std::array<std::uint8_t, 4> r{};
        core::Random::system().fill(r);
        // Big-endian assembly of four random bytes into a 32-bit seed. For example, bytes 01 02 03
        // 04 give 0x01020304.
        return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
      }),
      dns{{rt.basis_.config, rt.state_.sync, rt.state_.exits, rt.state_.grants, rt.state_.fleet, rt.basis_.clock}, rt.queue_, rt.wake_},
      view{{rt.basis_.config, rt.state_.sync, rt.state_.exits, rt.state_.grants, rt.state_.own_exit, rt.state_.peers, rt.state_.fleet,
            rt.basis_.clock},
           rt.queue_},
      notes{{rt.basis_.config, rt.state_.sync, rt.state_.peers, meets, rt.port_map_, echo, rt.state_.local_addrs, rt.basis_.clock}, rt.queue_},
      peer_sync{{rt.basis_.config, rt.basis_.own_cred, rt.state_.sync, rt.state_.exits, rt.state_.grants, rt.basis_.clock},
                rt.state_.peers,
                *rt.disco_.engine,
                notes,
                rt.queue_},
      pokes{rt.state_.sync, rt.state_.peers, rt.state_.grants, rt.basis_.clock},
      engine_modes{pokes, rt.port_map_, notes},
      note_inbox{{rt.basis_.config, rt.state_.sync, rt.basis_.clock}, peer_sync, meets, rt.queue_},
      exit_side{{rt.basis_.config, rt.state_.sync, rt.state_.peers, rt.basis_.clock},
                {rt.state_.exits, rt.state_.own_exit, rt.state_.grants},
                {peer_sync, meets, note_inbox.replay(), notices, view, rt.queue_}},
      meet_side{{rt.basis_.config, rt.state_.sync, rt.state_.grants, rt.basis_.clock, rt.io_, rt.wake_},
                meets,
                {rt.state_.peers, peer_sync},
                *rt.disco_.engine,
                notes,
                rt.queue_},
      discovery_side{{rt.basis_.config, rt.state_.grants, rt.port_map_, rt.state_.local_addrs},
                     *rt.disco_.engine,
                     {rt.state_.peers, peer_sync, meet_side, pokes, echo, notes, view}},
      session{{rt.basis_.config, rt.basis_.own_cred, rt.basis_.clock},
              rt.state_,
              rt.life_.closed,
              {meets, echo, notes, view, meet_side, peer_sync, exit_side, note_inbox, notices},
              rt.queue_} {}

MeshRuntime::~MeshRuntime() {
  // The I/O thread ends first; the runtime's share of the task's command
  // queue (timers of that executor) goes before the executor itself, which
  // destroys the tasks where they stand.
  if (io_) io_->stop();
  port_map_.drop_queue();
  parts_.meets.bridges().clear();
  io_.reset();
}

// The clock advances before the meet side reads it. drive then acts on whatever the message
// queued.
void MeshRuntime::handle_meet_bytes(std::uint32_t conn, std::span<const std::uint8_t> message, std::int64_t now_ms,
                                    MeshDevice* device) {
  basis_.clock.advance(now_ms);
  parts_.meet_side.receive(conn, message, device);
  drive(device);
}

// ---------------------------------------------------------------------------
// Stepping

void MeshRuntime::handle_input(MeshInput input, std::int64_t now_ms, MeshDevice* device) {
  // Advanced first, so every handler below sees the caller's time.
  basis_.clock.advance(now_ms);
  const auto* as_input = std::get_if<Input>(&input);
  // Tested before the visit, because the visit moves the input away.
  const bool tick = as_input && std::holds_alternative<input::Tick>(*as_input);
  std::visit(
      Overloaded{
          [&](Input&& v) { apply_input(std::move(v)); },
          [](rtjson::SocketOpened&&) {},
          [&](in::Send&& v) {
            // After a stop, outbound sends are dropped.
            if (life_.stopped) return;
            // These go straight to outputs and skip the effect passes. Only the own-exit choice is
            // recorded on the way.
            note_own_exit_choice(state_.own_exit, v.msg);
            queue_.output(out::Send{std::move(v.msg), std::nullopt});
          },
          [&](in::SendLabeled&& v) {
            if (life_.stopped) return;
            parts_.session.send_labeled(std::move(v));
          },
          [&](rtjson::MeetOpened&& v) { parts_.meet_side.opened(v.conn); },
          [&](rtjson::MeetClosed&& v) { parts_.meet_side.closed(v.conn); },
          [&](rtjson::Resolved&& v) { parts_.echo.resolved(v, parts_.meets, *disco_.engine); },
          [&](rtjson::LocalAddrs&& v) {
            // New local addresses change both the announced note and the live note, and the view
            // is refreshed.
            state_.local_addrs = std::move(v.addrs);
            parts_.notes.mark_note();
            parts_.notes.mark_live();
            parts_.view.changed();
          },
          [&](rtjson::SelectShared&& v) { parts_.exit_side.choose_shared(v.grant_id); },
          [&](rtjson::UseFleet&&) { parts_.exit_side.drop_selections(); },
          [&](rtjson::MeshOff&&) {
            parts_.exit_side.drop_selections();
            // Switched off, the runtime stops as it does when removed:
            // shares, guests' notes and the selection are forgotten.
            queue_.effect(fx::Stop{});
          },
          [&](in::ExitVerdict&& v) { parts_.exit_side.verdict(v.no_code); },
          [&](rtjson::ExitState&& v) { parts_.exit_side.exit_state(v); },
          [&](rtjson::FleetSession&& v) { state_.fleet = std::move(v); },
          [&](rtjson::FleetSessionNone&&) { state_.fleet.reset(); },
          [&](in::DnsHostAnswer&& a) { parts_.dns.host_answer(std::move(a)); },
      },
      std::move(input));
  // The engine's peer list is read only on ticks and only with a device. This happens after the
  // tick's work and before drive.
  if (tick && device) parts_.peer_sync.read_engine(*device);
  drive(device);
}

void MeshRuntime::apply_input(Input input) {
  std::visit(
      Overloaded{
          [&](input::SocketFrame&& f) {
            // The message kind is captured up front. The branch below depends on state that
            // session.server has just updated.
            const bool is_map = std::holds_alternative<MeshMap>(f.frame.msg);
            const bool is_patch = std::holds_alternative<MapPatch>(f.frame.msg);
            parts_.session.server(f.frame);
            // The first full map arriving while present replays held exit selections once and sets
            // the flag. Later maps or patches take after_map instead.
            if (!state_.sync.first_map_seen && is_map && state_.sync.map_present) {
              state_.sync.first_map_seen = true;
              parts_.exit_side.replay_held_selections();
            } else if ((is_map || is_patch) && state_.sync.map_present && state_.sync.first_map_seen) {
              parts_.exit_side.after_map();
            }
          },
          [&](input::SocketClosed&&) { state_.sync.down(); },
          [&](input::Tick&&) {
            parts_.exit_side.tick();
            // Reset before the output, so each scheduled resync fires only once.
            if (state_.sync.resync_at && basis_.clock.ms >= *state_.sync.resync_at) {
              state_.sync.resync_at.reset();
              queue_.output(out::Resync{});
            }
            parts_.peer_sync.reconcile();
            // Join notices that have come due are raised on ticks and on network changes.
            for (auto& n : parts_.notices.joins_due(state_.sync.map, basis_.clock.secs())) raise_notice(std::move(n));
          },
          [&](input::NetworkChange&&) {
            // A network change rebuilds meet connections, resolves again, marks both notes and
            // reconciles peers.
            parts_.meets.rebuild_soon();
            parts_.echo.want_resolve();
            parts_.notes.mark_note();
            parts_.notes.mark_live();
            parts_.peer_sync.reconcile();
            for (auto& n : parts_.notices.joins_due(state_.sync.map, basis_.clock.secs())) raise_notice(std::move(n));
          },
          [&](input::SetActiveExit&& v) { parts_.exit_side.choose(v.member); },
          [&](input::DiscoEndpoint&& v) { parts_.peer_sync.set_endpoint(v.note_pk, v.addr); },
          [&](input::MeetBound&& v) { parts_.peer_sync.meet_bound(v.member, v.port); },
          [&](input::ApproveMember&& v) { queue_.effect(out::Send{client::ApproveMember{v.member}, std::nullopt}); },
          [&](input::RefuseMember&& v) { queue_.effect(out::Send{client::RefuseMember{v.member}, std::nullopt}); },
          [&](input::RemoveMember&& v) { queue_.effect(out::Send{client::RemoveMember{v.member}, std::nullopt}); },
      },
      std::move(input));
}

// ---------------------------------------------------------------------------
// Notices

void MeshRuntime::raise_notice(Notice n) { mesh::raise_notice(parts_.notices, queue_, basis_.clock.secs(), std::move(n)); }

// ---------------------------------------------------------------------------
// The drive step

void MeshRuntime::drive(MeshDevice* device) {
  // Cleared before the inboxes are read: a producer that queues work while
  // this step runs raises it again, and its wake is not lost.
  wake_->clear();
  // Rolled first, so a new day key exists before the resolves, passes and meet step that follow.
  parts_.meet_side.roll_day(life_.stopped, life_.closed);
  // Host resolves are asked for only while a map is present and it allows direct connections.
  for (auto& [name, host] : parts_.echo.resolve(parts_.meets, state_.sync.map_present && state_.sync.map.direct, *disco_.engine))
    queue_.output(out::Resolve{std::move(name), host});
  // New echo replies can change the live note.
  if (parts_.echo.replies(*disco_.engine, device, basis_.clock.ms)) parts_.notes.mark_live();
  // Ahead of the effect passes, so that a reminder leaves in this step.
  for (auto& n : parts_.notices.reminders(state_.sync.map, basis_.clock.server_seconds(), labels_of(parts_.peer_sync))) raise_notice(std::move(n));
  // Discovery events and own endpoints are handled before the passes, so the effects they queue
  // are handled in this step.
  parts_.discovery_side.events(device);
  parts_.discovery_side.own_endpoints();
  // A second pass handles effects queued while the first was dispatched. Anything queued later
  // waits for the next drive.
  effect_pass(device);
  effect_pass(device);
  // Pings for candidates that the passes handed to discovery leave now.
  parts_.discovery_side.events(device);

  // The device hears the view only after both passes have changed state.
  if (device) parts_.view.tell_device(*device);

  // Every TicketFx and Unused entry is removed from the queue, and other effects are left in
  // place. When several tickets are queued, the last one wins.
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
  // The ticket is stored under the server day of the current server time.
  if (ticket) parts_.meets.tickets().set(*ticket, meet::day_of_seconds(basis_.clock.server_seconds()));

  parts_.meet_side.step(life_.stopped);

  // The lines are taken even with no device, and in that case none of them is applied.
  for (const auto& text : take_engine_config_lines()) {
    if (!device) continue;
    // A nonzero error is logged and the loop goes on to the next line.
    if (auto err = device->set_config(text); err != 0)
      QORV_WARN(kTarget, "mesh: the engine refused a configuration text; the peer stays as it was",
                {"errno", static_cast<std::uint64_t>(err)}, {"code", to_string(MeshError::engine_refused)});
  }
  parts_.pokes.step(device);

  // Mapping is wanted only with a device and at least one engine mode. Otherwise step stops any
  // running task.
  port_map_.step(io_.get(), device && !parts_.engine_modes.modes().empty(), mesh_listen_port(basis_.config.mesh_public));
  // The reports run last, after every state change of this step, and each one is told whether the
  // runtime has stopped.
  parts_.notes.send(life_.stopped);
  parts_.exit_side.report(life_.stopped);
  parts_.view.host_settings(life_.stopped);
  parts_.dns.step(device);
  parts_.view.snapshot(life_.stopped);
  // What this step left for the controller: its worker runs a pass for it,
  // whoever stepped the runtime.
  if (queue_.has_outputs() || parts_.meets.has_sends()) wake_->wake();
}

// Takes the whole queue as one batch. Discovery and engine modes see all of it first, then each
// effect is dispatched. EngineText, TicketFx and Unused are kept for later; kinds with no handler
// are dropped. Effects queued by the handlers during this pass are put after the kept ones.
void MeshRuntime::effect_pass(MeshDevice* device) {
  std::deque<MeshEffect> queued = std::move(queue_.effects());
  // Cleared explicitly, because the state of a moved-from deque is unspecified.
  queue_.effects().clear();
  std::deque<MeshEffect> kept;
  parts_.discovery_side.apply(queued);
  parts_.engine_modes.apply(queued, device);
  for (auto& e : queued) {
    std::visit(Overloaded{
                   [&](out::Send& s) { queue_.output(std::move(s)); },
                   [&](out::Reply& r) { queue_.output(std::move(r)); },
                   [&](out::Resync&) { queue_.output(out::Resync{}); },
                   [&](fx::HomeMeet& h) { parts_.meet_side.bridge_member(h.member, device); },
                   [&](out::NoticeOut& n) { queue_.output(std::move(n)); },
                   [](fx::WakeRequest&) {},
                   [&](fx::Stop&) {
                     // Stopping forgets peers, admissions and grants, then tells the controller
                     // through the Stopped output.
                     life_.stopped = true;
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
  // Effects raised during this pass keep their order, after the survivors of the batch.
  for (auto& e : queue_.effects()) kept.push_back(std::move(e));
  queue_.effects() = std::move(kept);
}

// ---------------------------------------------------------------------------
// Next deadline

std::optional<std::int64_t> MeshRuntime::next_deadline() const {
  // Returns the earliest of all pending timers, or an empty result when none applies.
  std::optional<std::int64_t> best;
  // The next server day boundary is always a candidate. For example, server time 90000 s gives
  // floor_div 1, then 86400 + 86400 = 172800 s, which is converted to local ms.
  keep_min(best, basis_.clock.local_ms(sat_add(floor_div(basis_.clock.server_seconds(), kDay) * kDay, kDay)));
  // The exit side folds in its own deadline, taking the stopped state into account.
  parts_.exit_side.deadline(best, life_.stopped);
  if (state_.sync.resync_at) keep_min(best, *state_.sync.resync_at);
  // The discovery engine's next timer is measured against the runtime clock's milliseconds.
  if (auto disco = disco_.engine->next_deadline(basis_.clock.ms)) keep_min(best, *disco);
  if (auto echo = parts_.echo.deadline()) keep_min(best, *echo);
  // An open meet connection has no timer here: its keep-alive pings and its
  // idle limit run on the transport thread that carries it.
  if (auto meets = parts_.meets.next_deadline(state_.sync.up && !life_.stopped && state_.sync.keeps_meets(), basis_.clock.ms)) keep_min(best, *meets);
  parts_.peer_sync.deadline(best);
  parts_.notes.deadline(best);
  if (auto joins = parts_.notices.join_deadline_ms()) keep_min(best, *joins);
  // The reminder time is in server seconds and is converted to local ms before it is compared.
  if (auto remind = NoticeBoard::reminder_due(state_.sync.map, basis_.clock.server_seconds())) keep_min(best, basis_.clock.local_ms(*remind));
  return best;
}

}  // namespace qorv::mesh
