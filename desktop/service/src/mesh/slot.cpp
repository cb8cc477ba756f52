#include "mesh/slot.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "mesh/identity.hpp"
#include "mesh/state.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-mesh-runtime/runtime/engine_device.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/operations.hpp"
#include "session/tunnel_engine.hpp"
#include "vouchers/issuance.hpp"

namespace qorv::service::mesh {

namespace {

namespace m = qorv::mesh;
namespace qd = quantum::device;

constexpr std::string_view kSlotTarget = "qorv_service::mesh::slot";
constexpr std::string_view kRootTarget = "qorv_service::mesh::root";
constexpr std::string_view kStrikesTarget = "qorv_service::mesh::strikes";
constexpr std::int64_t kStrikeWindow = 1800;
constexpr std::int64_t kExitStallMs = 10000;

// What the byte counters say of the exit peer.
enum class ExitLiveness : std::uint8_t {
  dead,   // sending without receiving for the stall time
  alive,  // receiving again
  none,   // no verdict since the key was set
};

// The exit liveness probe: the exit peer's byte counters between passes.
struct ExitProbe {
  std::optional<qd::Key32> key;
  bool valid = false;
  std::uint64_t tx = 0, rx = 0;
  bool stall_armed = false;
  std::int64_t stall_since = 0;
  ExitLiveness last_verdict = ExitLiveness::none;
};

// What the "qorv-mesh-pubip" thread found, for the worker. Only the newest
// probe (its generation) writes; `probing` holds while it runs.
struct PublicAddrCell {
  std::mutex mu;
  std::optional<IpAddr> v4, v6;
  std::uint64_t generation = 0;
  bool probing = false;
  std::atomic<bool> recompute{false};
};

// The engine's peers as its get reply states them; none when the reply
// does not parse.
std::vector<qd::PeerStatus> engine_peers(qd::DeviceHandle& device) {
  auto status = session::read_engine_status(device);
  if (!status) return {};
  return std::move(status->peers);
}

bool is_mesh(const qd::PeerStatus& p) { return p.mesh; }

bool routes_everything_v4(const qd::PeerStatus& p) {
  return std::any_of(p.allowed_ips.begin(), p.allowed_ips.end(), [](const auto& a) {
    return !a.first.v6 && a.second == 0 && a.first == qd::IpAddress{};
  });
}

// "mesh-strikes.json": strike key -> the Unix second the notice last passed.
std::map<std::string, std::int64_t> read_strikes(const std::string& state_dir) {
  std::map<std::string, std::int64_t> out;
  auto read = core::read_file_in_dir_nofollow(state_dir, kMeshStrikesFile);
  if (!read || !*read) return out;
  auto doc = core::parse_strict(**read);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_number_integer()) return {};
    out[k] = v.get<std::int64_t>();
  }
  return out;
}

void write_strikes(const std::string& state_dir, const std::map<std::string, std::int64_t>& strikes) {
  core::OrderedJson doc = core::OrderedJson::object();
  for (const auto& [k, v] : strikes) doc[k] = v;
  if (auto w = core::write_state_file(state_dir, kMeshStrikesFile, core::dump_compact(doc)); !w)
    QORV_DEBUG(kStrikesTarget, "mesh: persisting the notice strikes failed", {"error", w.error().message()});
}

std::optional<std::string> id_text_of(const std::optional<m::MemberId>& id) {
  if (!id) return std::nullopt;
  return m::write::id(*id);
}

// "e" and the kind's number plus one, then what the notice is about: the
// share when it names one, else the member, so that notices about two
// shares of one exit are struck apart.
std::string notice_strike_key(const m::Notice& n) {
  std::string key = "e" + std::to_string(static_cast<int>(n.kind) + 1) + ":";
  if (n.grant) return key + m::write::id(*n.grant);
  return key + id_text_of(n.member).value_or("");
}

proto::MeshEvent event_of_reply(const m::ServerFrame& frame, bool& forward) {
  forward = true;
  if (const auto* inv = std::get_if<m::server::Invite>(&frame.msg)) {
    proto::mesh_event::Invite e;
    e.grant_id = m::write::id(inv->grant_id);
    e.secret = m::write::id(inv->secret);
    e.code = inv->code.str();
    e.secret_exp = inv->secret_exp;
    e.code_exp = inv->code_exp;
    e.re = frame.re;
    return proto::MeshEvent(e);
  }
  if (const auto* ok = std::get_if<m::server::Ok>(&frame.msg); ok && ok->grant_id) {
    return proto::MeshEvent(proto::mesh_event::Accepted{m::write::id(*ok->grant_id), frame.re});
  }
  if (const auto* err = std::get_if<m::server::Error>(&frame.msg)) {
    proto::mesh_event::Refused e;
    e.code = proto::reason_code_from_text(err->code.str()).value_or(ReasonCode::CpInternal);
    if (err->reason) e.reason = std::string(m::to_string(*err->reason));
    e.re = frame.re;
    return proto::MeshEvent(e);
  }
  forward = false;
  return proto::MeshEvent(proto::mesh_event::Accepted{});
}

std::uint32_t engine_write(const SlotOptions& options, qd::DeviceHandle& device, std::string_view text) {
  return options.engine_config ? options.engine_config(device, text) : qd::engine_set_config(device, text);
}


}  // namespace

proto::mesh_event::Notice mesh_notice_event(const m::Notice& n) {
  using Kind = proto::MeshNoticeKind;
  proto::mesh_event::Notice e;
  e.kind = n.kind;
  e.member = id_text_of(n.member);
  e.needs_approve = n.needs_approval;
  switch (n.kind) {
    case Kind::failed_over:
      e.exit = e.member;
      e.backup = id_text_of(n.backup);
      break;
    case Kind::blocked:
    case Kind::share_ended:
      e.exit = e.member;
      break;
    case Kind::share_ends_soon:
    case Kind::guest_accepted:
    case Kind::guest_added_device:
      // The share's exit, and the share's label: whom it was made for.
      e.exit_member = e.member;
      e.person = n.label;
      break;
    case Kind::exit_paused:
      break;
    case Kind::new_device:
    case Kind::device_joined:
      e.device = n.label;
      break;
  }
  return e;
}

namespace {

void sort_unique(std::vector<IpAddr>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

struct MeshSlot::Running {
  std::uint64_t generation = 0;
  std::unique_ptr<m::MeshRuntime> rt;
  WorkerSender inbox;
  std::unique_ptr<MeshTransport> transport;
  // The engine the mesh is attached to, while it is.
  std::shared_ptr<qd::DeviceHandle> device;
  std::unique_ptr<m::MeshDevice> mesh_device;
  bool attached = false;
  std::string sync_url;

  // Root state.
  ExitProbe probe;
  std::map<std::string, std::int64_t> strikes;
  std::optional<m::out::ViewSnapshot> snapshot;
  std::optional<HostSettings> applied, pending;
  std::optional<ExitServePlan> plan;
  // The public addresses the meet servers' echo ports saw, as the exit
  // NAT's quarantine last took them.
  std::vector<m::PublicAddr> reflexive;
  bool exit_on = false, exit_paused = false;
  bool dirty = true;
  bool exit_serve_failed = false;
  bool caps_announced = false;
  bool removed = false;
  bool local_addrs_fed = false;
  // The public-address probes: their cell, the eventfd a stop cancels them
  // with, and the threads, joined when they are done or at the stop.
  std::shared_ptr<PublicAddrCell> pubip = std::make_shared<PublicAddrCell>();
  core::UniqueFd pubip_cancel{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  core::ThreadGroup pubip_threads;

  m::MeshDevice* device_ctx() { return attached ? mesh_device.get() : nullptr; }
  void end_probes() {
    if (pubip_threads.size() == 0) return;
    const std::uint64_t one = 1;
    if (pubip_cancel) (void)!::write(pubip_cancel.get(), &one, sizeof(one));
    pubip_threads.join_all();
  }
};

// Weak, so that a test program's defaults, when the program links them, are
// the ones that count.
[[gnu::weak]] SlotOptions slot_defaults() { return {}; }

MeshSlot::MeshSlot(SlotOptions options) : options_(std::move(options)) {
  if (options_.sync_host.empty()) options_.sync_host = std::string(build_config::backend_host_sync);
}

MeshSlot::~MeshSlot() { stop(nullptr); }

std::uint64_t MeshSlot::generation() const { return running_ ? running_->generation : 0; }

const m::MeshRuntime* MeshSlot::runtime() const { return running_ ? running_->rt.get() : nullptr; }

void MeshSlot::feed(m::MeshInput input) {
  Running& r = *running_;
  r.rt->handle_input(std::move(input), mesh_now_ms(), r.device_ctx());
}

void MeshSlot::run() {
  if (running_) return;
  const std::string& dir = options_.state_dir;
  if (!load_mesh_state(dir).enabled) {
    options_.status->publish({});
    return;
  }
  auto secrets = load_mesh_keys(dir);
  std::optional<CredentialBytes> credential;
  if (secrets) credential = read_matching_credential(dir, *secrets);
  if (!credential) {
    // The session asks the backend for a credential for these keys.
    auto again = load_mesh_keys(dir);
    if (!again) return;
    options_.credential->expiry.exchange(0);
    options_.status->publish({MeshStatusFlag::on, again->mesh_public(), again->note_public()});
    return;
  }
  const auto parsed = *m::parse_mesh_credential(credential->view());
  const Key mesh_public = secrets->mesh_public();
  const Key note_public = secrets->note_public();
  options_.credential->expiry.exchange(parsed.expiry_signed() < 0 ? 0 : parsed.expiry_signed());
  options_.status->publish({MeshStatusFlag::on, mesh_public, note_public});

  // The signature is checked before any thread exists: a refused start
  // has nothing to stop or wait for.
  const auto issuer = options_.issuer_key ? options_.issuer_key : m::built_in_issuer_key();
  if (!issuer || !m::verify_mesh_credential(credential->view(), *issuer)) {
    QORV_ERROR(kSlotTarget, "mesh: the runtime refused its config",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)});
    return;
  }

  auto running = std::make_unique<Running>();
  running->generation = next_generation_++;
  running->sync_url = mesh_sync_url(options_.sync_host, parsed.mesh_id);
  auto [tx, rx] = core::bounded_channel<MeshWorkerMsg>(kWorkerInboxCapacity);
  running->inbox = tx;
  auto waker = [tx]() mutable { (void)tx.try_send(worker_msg::Wake{}); };

  m::MeshConfig config;
  config.mesh_secret = core::Secret32(secrets->mesh_secret);
  config.mesh_public = mesh_public;
  config.note_secret = core::Secret32(secrets->note_secret);
  config.note_public = note_public;
  config.credential = *credential;
  config.issuer_key = *issuer;
  config.sync_url = running->sync_url;
  config.dns_zone = options_.dns_zone;
  // Of two members the one with the greater key answers post-quantum
  // exchanges and the other runs them; a member that only answered would
  // leave both waiting for the other's first data and nothing would cross.
  config.pq_default = m::PqPskMode::require;
  // The runtime runs its own discovery; its hook goes into the engine's
  // data path on attach and wakes this worker through the wake signal.
  auto rt = m::MeshRuntime::create(config);
  if (!rt) {
    QORV_ERROR(kSlotTarget, "mesh: the runtime refused its config",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)});
    return;
  }
  running->rt = std::move(*rt);
  (void)running->rt->meet_side().check_day_rollover();
  running->transport = std::make_unique<MeshTransport>(tx, running->sync_url, options_.dial, options_.fronted);
  running->strikes = read_strikes(dir);
  if (auto io = m::MeshIoThread::start()) running->rt->set_io(std::move(io));

  BatchHandler handler = handler_factory_ ? handler_factory_() : BatchHandler{};
  auto receiver = std::make_shared<core::Receiver<MeshWorkerMsg>>(std::move(rx));
  auto worker = workers_.spawn("qorv-mesh", [receiver, handler = std::move(handler), generation = running->generation] {
    mesh_worker_loop(*receiver, handler, generation);
  });
  if (!worker) {
    QORV_ERROR(kSlotTarget, "mesh: could not start its thread",
               {"code", proto::reason_code_text(ReasonCode::NeServiceUnavailable)});
    return;
  }

  running->rt->wake_signal()->set_waker(waker);
  running->transport->start_sync();
  running_ = std::move(running);
  removed_ = false;
  if (fleet_) feed(*fleet_);
  if (options_.reselect) {
    const MeshState saved = load_mesh_state(dir);
    if (saved.selection) {
      proto::MeshCommand select =
          saved.selection->kind == MeshSelection::Kind::own
              ? proto::MeshCommand(proto::mesh_command::SelectOwn{saved.selection->id})
              : proto::MeshCommand(proto::mesh_command::SelectShared{saved.selection->id});
      (void)apply_command(select);
    }
  }
  QORV_INFO(kSlotTarget, "mesh: on");
  (void)running_->inbox.try_send(worker_msg::Wake{});
}

std::expected<void, ReasonCode> MeshSlot::stop(MeshHost* host) {
  options_.status->publish({});
  if (!running_) return {};
  std::expected<void, ReasonCode> result;
  std::unique_ptr<Running> r = std::move(running_);
  // What the runtime answers to "mesh off" is dropped unexecuted; its
  // engine texts (the identity cleared) still reach an attached engine.
  r->rt->handle_input(m::rtjson::MeshOff{}, mesh_now_ms(), r->device_ctx());
  while (r->rt->pop_output()) {
  }
  r->transport->shut_down();
  if (r->plan && host) {
    r->plan.reset();
    if (auto off = host->exit_serving(std::nullopt); !off) {
      QORV_ERROR(kRootTarget, "mesh: stopping exit serving failed", {"code", proto::reason_code_text(off.error())});
      result = off;
    }
  }
  if (r->attached && r->device) {
    qd::device_set_datagram_hook(*r->device, nullptr);
    qd::device_set_local_service_hook(*r->device, nullptr);
    // The mesh's key and every mesh peer leave the engine with it.
    const auto clear = m::write_mesh_private_key_clear_line();
    if (const auto code = clear ? engine_write(options_, *r->device, *clear) : std::uint32_t{EINVAL}; code != 0) {
      QORV_ERROR(kRootTarget, "mesh: clearing the mesh key from the tunnel engine failed",
                 {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)}, {"engine_errno", code});
      result = std::unexpected(ReasonCode::NeSettingsRejected);
    }
    r->attached = false;
  }
  r->rt->wake_signal()->set_waker({});
  r->end_probes();
  (void)r->inbox.try_send(worker_msg::Stop{});
  QORV_INFO(kSlotTarget, "mesh: off");
  return result;
}

std::expected<void, ReasonCode> MeshSlot::apply_command(const proto::MeshCommand& command) {
  if (!running_) return std::unexpected(ReasonCode::NeServiceUnavailable);
  auto input = mesh_command_input(command, options_.exit_capable);
  if (!input) return std::unexpected(input.error());
  // A message for the sync server while the socket is down would be
  // dropped by the transport: the command is refused instead.
  if (is_sync_input(*input) && !running_->rt->state().sync.up) return std::unexpected(ReasonCode::NeServiceUnavailable);
  feed(std::move(*input));
  (void)running_->inbox.try_send(worker_msg::Wake{});
  return {};
}

namespace {
proto::MeshPhase phase_of(const MeshSlot::Running* r);
}

proto::MeshView MeshSlot::view() const {
  const MeshState state = load_mesh_state(options_.state_dir);
  proto::MeshView view;
  if (running_) {
    const Running& r = *running_;
    const auto& settings = r.applied ? r.applied : r.pending;
    view = write_mesh_view(r.rt.get(), r.snapshot, phase_of(&r), settings ? settings->mode : HostMode::fleet_session);
    view.exit_serve_failed = r.exit_serve_failed;
  } else {
    view.phase = proto::MeshPhase::off;
  }
  view.enabled = state.enabled;
  view.offered = state.offered;
  return view;
}

namespace {
proto::MeshPhase phase_of(const MeshSlot::Running* r) {
  if (!r) return proto::MeshPhase::off;
  if (r->removed) return proto::MeshPhase::removed;
  if (!r->rt->state().sync.up || !r->rt->state().sync.map_present) return proto::MeshPhase::syncing;
  const auto own = r->rt->state().sync.own_member;
  for (const auto& member : r->rt->state().sync.map.members)
    if (own && member.member_id == *own) return proto::MeshPhase::admitted;
  return proto::MeshPhase::pending;
}
}  // namespace

void MeshSlot::set_fleet(std::optional<FleetSession> fleet) {
  fleet_ = std::move(fleet);
  if (!running_) return;
  if (fleet_)
    feed(*fleet_);
  else
    feed(m::rtjson::FleetSessionNone{});
}

void MeshSlot::network_changed() {
  if (running_) (void)running_->inbox.try_send(worker_msg::NetworkChange{});
}

void MeshSlot::host_changed() {
  if (!running_) return;
  Running& r = *running_;
  if (!r.pending && r.applied) r.pending = std::move(r.applied);
  r.applied.reset();
  r.dirty = true;
  (void)r.inbox.try_send(worker_msg::Wake{});
}

void MeshSlot::attach(Running& r, MeshHost& host) {
  auto device = host.mesh_device(true);
  // The session may have closed the device the mesh was attached to and
  // opened another since: the new engine gets the whole mesh afresh.
  if (r.attached && device == r.device) return;
  r.attached = false;
  r.device.reset();
  r.mesh_device.reset();
  if (!device) return;
  for (const auto& [key, mode] : r.rt->engine_modes().modes()) qd::device_set_peer_mesh_mode(*device, key.bytes, mode);
  std::optional<std::array<std::uint8_t, 4>> own4;
  if (auto own = r.rt->state().sync.own_member) {
    for (const auto& member : r.rt->state().sync.map.members)
      if (member.member_id == *own) own4 = member.addr4.octets();
  }
  qd::device_set_mesh_ipv4(*device, own4);
  qd::device_set_datagram_hook(*device, r.rt->datagram_hook());
  qd::device_set_local_service_hook(*device, r.rt->dns().engine_hook());
  auto text = r.rt->engine_attach_text();
  if (text)
    for (auto& queued : r.rt->take_engine_config_lines()) text->append(queued);
  if (!text || engine_write(options_, *device, text->view()) != 0) {
    QORV_ERROR(kRootTarget, "mesh: attaching to the tunnel failed",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)});
    return;
  }
  r.device = device;
  r.mesh_device = m::engine_mesh_device(device);
  r.attached = true;
  // What the mesh put on the device it was attached to before (its address,
  // routes and split DNS) goes on this one again.
  if (r.applied) {
    if (!r.pending) r.pending = std::move(r.applied);
    r.applied.reset();
  }
  r.dirty = true;
}

std::optional<std::int64_t> MeshSlot::handle_batch(std::uint64_t generation, std::vector<MeshWorkerMsg> batch,
                                                   MeshHost& host) {
  if (!running_ || running_->generation != generation) return std::nullopt;
  Running& r = *running_;
  attach(r, host);
  bool network_change = false;
  for (auto& msg : batch) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, worker_msg::SocketFrame>) {
            auto frame = m::decode_server_frame(v.text);
            if (!frame) {
              QORV_DEBUG(kRootTarget, "mesh: a sync socket frame did not decode", {"error", frame.error().describe()});
              return;
            }
            feed(m::Input(m::input::SocketFrame{std::move(*frame)}));
          } else if constexpr (std::is_same_v<T, worker_msg::MeetBytes>) {
            r.rt->handle_meet_bytes(v.conn, v.bytes, mesh_now_ms(), r.device_ctx());
          } else if constexpr (std::is_same_v<T, worker_msg::SocketOpened>) {
            feed(m::rtjson::SocketOpened{});
          } else if constexpr (std::is_same_v<T, worker_msg::SocketClosed>) {
            feed(m::Input(m::input::SocketClosed{}));
          } else if constexpr (std::is_same_v<T, worker_msg::MeetOpened>) {
            feed(m::rtjson::MeetOpened{v.conn});
          } else if constexpr (std::is_same_v<T, worker_msg::MeetClosed>) {
            feed(m::rtjson::MeetClosed{v.conn});
          } else if constexpr (std::is_same_v<T, worker_msg::Resolved>) {
            feed(m::rtjson::Resolved{v.host, v.addrs});
          } else if constexpr (std::is_same_v<T, worker_msg::NetworkChange>) {
            network_change = true;
          }
        },
        msg);
    if (!running_) return std::nullopt;
  }
  if (!r.local_addrs_fed) {
    // The first batch tells the runtime where this host is; later ones
    // follow the network changes.
    r.local_addrs_fed = true;
    network_change = true;
  }
  if (network_change) {
    feed(m::rtjson::LocalAddrs{host.local_addrs()});
    feed(m::Input(m::input::NetworkChange{}));
    r.dirty = true;
  }
  auto next = root_pass(r, host);
  if (r.removed) {
    remove_mesh_key_files(options_.state_dir);
    removed_ = true;
    stop(&host);
    return std::nullopt;
  }
  return next;
}

// Starts the "qorv-mesh-pubip" thread when serving as an exit begins and no
// probe runs yet. It reports to the cell and wakes the worker.
void MeshSlot::spawn_public_addr_probe(Running& r) {
  const auto& hosts = r.rt->meets().candidates();
  if (hosts.empty()) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(r.pubip->mu);
    if (r.pubip->probing) return;
    r.pubip->probing = true;
    generation = ++r.pubip->generation;
  }
  auto prober = options_.public_addr_prober;
  if (!prober) {
    prober = [dial = options_.dial](const std::vector<m::MeetHost>& h, int cancel_fd) {
      return probe_public_addrs(h, dial, cancel_fd);
    };
  }
  auto started = r.pubip_threads.spawn("qorv-mesh-pubip", [cell = r.pubip, hosts, prober = std::move(prober),
                                                         cancel_fd = r.pubip_cancel.get(), inbox = r.inbox,
                                                         generation]() mutable {
    // A probe that throws found nothing: the cell is released all the same,
    // so the next start of exit serving probes again.
    PublicAddrs found;
    try {
      found = prober(hosts, cancel_fd);
    } catch (const std::exception& e) {
      QORV_WARN(kRootTarget, "mesh: the public address probe failed", {"error", std::string_view(e.what())});
    } catch (...) {
      QORV_WARN(kRootTarget, "mesh: the public address probe failed", {"error", "not a standard exception"});
    }
    if (!found.v4 && !found.v6)
      QORV_WARN(kRootTarget, "mesh: no public address found; the exit's guests are kept off private ranges only");
    {
      std::lock_guard lock(cell->mu);
      if (cell->generation == generation) {
        if (found.v4) cell->v4 = found.v4;
        if (found.v6) cell->v6 = found.v6;
        cell->probing = false;
        // Recomputed also without an address: guests held for it go on.
        cell->recompute.store(true);
      }
    }
    (void)inbox.try_send(worker_msg::Wake{});
  });
  if (!started) {
    std::lock_guard lock(r.pubip->mu);
    r.pubip->probing = false;
  }
}

namespace {

// When the engine last heard from each mesh peer: the exit's silence check
// and discovery's "in use" read it.
void note_peer_receives(MeshSlot::Running& r, std::int64_t now) {
  if (!r.device) return;
  for (const auto& p : engine_peers(*r.device)) {
    if (!is_mesh(p) || !p.mesh_last_rx_ms) continue;
    Key key;
    key.bytes = p.public_key;
    const auto age = std::min<std::uint64_t>(*p.mesh_last_rx_ms, std::numeric_limits<std::int64_t>::max());
    r.rt->peer_sync().note_receive(key, now - static_cast<std::int64_t>(age));
  }
}

void send_meet_bytes(MeshSlot::Running& r) {
  while (auto send = r.rt->pop_meet_send()) r.transport->send_meet(send->first, std::move(send->second));
}

// Settings the host refused stay pending and are tried on every pass.
void apply_network_settings(MeshSlot::Running& r, MeshHost& host) {
  if (!r.pending) return;
  HostSettings settings = std::move(*r.pending);
  r.pending.reset();
  if (auto applied = host.os_apply(settings)) {
    r.applied = std::move(settings);
  } else {
    QORV_ERROR(kRootTarget, "mesh: applying the mesh network settings failed",
               {"code", proto::reason_code_text(applied.error())});
    r.pending = std::move(settings);
  }
}

// What this device admits as an exit, from the engine's mesh peers: own
// members it serves, guests it serves, devices that only reach this host.
ExitServePlan exit_serve_plan(MeshSlot::Running& r) {
  ExitServePlan plan;
  std::vector<IpAddr> members;
  const auto own = r.rt->state().sync.own_member;
  for (const auto& member : r.rt->state().sync.map.members) {
    const IpAddr a = IpAddr::v4_of(member.addr4.octets());
    if (own && member.member_id == *own) {
      plan.mesh4 = a;
      plan.mesh6 = m::mesh_ipv6_of(member.addr4);
    } else {
      members.push_back(a);
    }
  }
  for (const auto& p : engine_peers(*r.device)) {
    if (!is_mesh(p)) continue;
    const bool serve = p.exit_serve;
    std::vector<IpAddr> v4, v6;
    for (const auto& [ip, len] : p.allowed_ips) {
      if (!ip.v6 && len == 32) v4.push_back(ip);
      if (ip.v6 && len == 128) v6.push_back(ip);
    }
    const bool is_member = std::any_of(v4.begin(), v4.end(), [&](const IpAddr& a) {
      return std::find(members.begin(), members.end(), a) != members.end();
    });
    auto add = [](std::vector<IpAddr>& to, const std::vector<IpAddr>& from) { to.insert(to.end(), from.begin(), from.end()); };
    if (is_member) {
      if (!serve) continue;
      add(plan.own4, v4);
      add(plan.own6, v6);
    } else if (serve) {
      add(plan.guest4, v4);
      add(plan.guest6, v6);
    } else {
      add(plan.device4, v4);
      add(plan.device6, v6);
    }
  }
  for (const auto& a : r.reflexive) {
    auto& slot = a.addr().ip.v6 ? plan.public6 : plan.public4;
    if (!slot) slot = a.addr().ip;
  }
  {
    std::lock_guard lock(r.pubip->mu);
    if (!plan.public4) plan.public4 = r.pubip->v4;
    if (!plan.public6) plan.public6 = r.pubip->v6;
    // Guests wait while the probe looks for the address their
    // quarantine needs.
    if (!plan.public4 && !plan.public6 && r.pubip->probing) {
      plan.guest4.clear();
      plan.guest6.clear();
    }
  }
  for (auto* l : {&plan.own4, &plan.own6, &plan.guest4, &plan.guest6, &plan.device4, &plan.device6}) sort_unique(*l);
  return plan;
}

// The runtime's next deadline, on the wall clock; in exit mode at most a
// second away, for the exit's liveness.
std::optional<std::int64_t> next_wake(const MeshSlot::Running& r, bool exit_mode) {
  std::optional<std::int64_t> next;
  if (auto d = r.rt->next_deadline()) next = *d - r.rt->clock().ms + mesh_now_ms();
  if (exit_mode) {
    const std::int64_t second = mesh_now_ms() + 1000;
    next = next ? std::min(*next, second) : second;
  }
  return next;
}

}  // namespace

// The daemon's half of every mesh step, after the batch was fed: the due
// tick, the exit's liveness, the runtime's outputs and meet sends carried
// out, then the host's network settings and exit serving. Returns when the
// next pass is due.
std::optional<std::int64_t> MeshSlot::root_pass(Running& r, MeshHost& host) {
  const std::int64_t now = mesh_now_ms();
  tick_when_due(r, now);
  note_peer_receives(r, now);
  const auto& effective = r.applied ? r.applied : r.pending;
  const bool exit_mode = effective && effective->mode == HostMode::mesh_exit;
  if (exit_mode) probe_exit_liveness(r, now);
  bool view_changed = carry_outputs(r, now);
  send_meet_bytes(r);
  apply_network_settings(r, host);
  if (serve_as_exit(r, host)) view_changed = true;
  if (view_changed && options_.publish) options_.publish(proto::MeshEvent(proto::mesh_event::View{view()}));
  return next_wake(r, exit_mode);
}

// A deadline that passed, or work that another thread queued for the
// runtime (the engine's hooks, the I/O thread): a tick runs the drive step.
void MeshSlot::tick_when_due(Running& r, std::int64_t now) {
  m::MeshRuntime& rt = *r.rt;
  const bool woken = rt.wake_signal()->pending();
  rt.wake_signal()->clear();
  if (auto d = rt.next_deadline(); woken || (d && *d <= std::max(now, rt.clock().ms))) feed(m::Input(m::input::Tick{}));
}

// The exit peer's byte counters since the last pass: sending without
// receiving for 10 s is a dead exit, receiving again an alive one. Each
// verdict reaches the runtime once.
void MeshSlot::probe_exit_liveness(Running& r, std::int64_t now) {
  if (!r.device) return;
  const qd::PeerStatus* exit = nullptr;
  auto peers = engine_peers(*r.device);
  for (const auto& p : peers)
    if (is_mesh(p) && routes_everything_v4(p)) {
      exit = &p;
      break;
    }
  ExitProbe& probe = r.probe;
  std::optional<ExitLiveness> verdict;
  if (!exit) {
    probe = ExitProbe{};
  } else if (probe.key != exit->public_key) {
    probe = ExitProbe{exit->public_key, true, exit->tx_bytes.value_or(0), exit->rx_bytes.value_or(0), false, 0,
                      ExitLiveness::none};
  } else {
    const std::uint64_t tx = exit->tx_bytes.value_or(0), rx = exit->rx_bytes.value_or(0);
    const bool was_valid = probe.valid;
    const std::uint64_t old_tx = probe.tx, old_rx = probe.rx;
    probe.tx = tx;
    probe.rx = rx;
    probe.valid = true;
    if (was_valid && rx > old_rx) {
      verdict = ExitLiveness::alive;
      probe.stall_armed = false;
    } else if (was_valid && tx > old_tx) {
      if (!probe.stall_armed) {
        probe.stall_armed = true;
        probe.stall_since = now;
      } else if (now - probe.stall_since >= kExitStallMs) {
        verdict = ExitLiveness::dead;
      }
    }
  }
  if (verdict && *verdict != probe.last_verdict) {
    probe.last_verdict = *verdict;
    feed(m::in::ExitVerdict{*verdict == ExitLiveness::alive});
  }
}

// Every queued output carried out; true when the view changed.
bool MeshSlot::carry_outputs(Running& r, std::int64_t now) {
  bool view_changed = false;
  while (auto out = r.rt->pop_output()) {
    std::visit(
        [&](auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, m::out::Send>) {
            r.transport->send_sync(m::write_client_frame(o.re, o.msg));
          } else if constexpr (std::is_same_v<T, m::out::Reply>) {
            bool forward = false;
            auto event = event_of_reply(o.frame, forward);
            if (forward && options_.publish) options_.publish(std::move(event));
          } else if constexpr (std::is_same_v<T, m::out::Resync>) {
            r.transport->redial_sync();
          } else if constexpr (std::is_same_v<T, m::out::MeetOpen>) {
            r.transport->open_meet(o.conn, o.direct_url.str(), o.meet_cdn_url.str());
          } else if constexpr (std::is_same_v<T, m::out::MeetClose>) {
            r.transport->close_meet(o.conn);
          } else if constexpr (std::is_same_v<T, m::out::Resolve>) {
            r.transport->resolve_meet_host(o.host_id, o.host_name);
          } else if constexpr (std::is_same_v<T, m::out::HostSettings>) {
            if (r.applied && *r.applied == o) return;
            r.pending = o;
          } else if constexpr (std::is_same_v<T, m::out::NoticeOut>) {
            pass_notice(r, o.notice, now);
          } else if constexpr (std::is_same_v<T, m::out::ViewSnapshot>) {
            take_snapshot(r, o);
            view_changed = true;
          } else if constexpr (std::is_same_v<T, m::out::Stopped>) {
            r.removed = true;
            r.transport->shut_down();
            view_changed = true;
          } else if constexpr (std::is_same_v<T, m::out::DnsQuery>) {
            // The runtime answers mesh names itself and, with split DNS on,
            // refuses the host's other names; a query it hands out here
            // expires unanswered and the host's resolver moves on.
          }
        },
        *out);
  }
  return view_changed;
}

// A notice passes unless the same one passed in the last 30 minutes; the
// strikes outlive the daemon in "mesh-strikes.json".
void MeshSlot::pass_notice(Running& r, const m::Notice& n, std::int64_t now) {
  const std::string key = notice_strike_key(n);
  const std::int64_t secs = now / 1000;
  if (auto it = r.strikes.find(key); it != r.strikes.end() && secs - it->second >= 0 && secs - it->second < kStrikeWindow)
    return;
  std::erase_if(r.strikes, [&](const auto& e) { return secs - e.second < 0 || secs - e.second > kStrikeWindow - 1; });
  r.strikes[key] = secs;
  write_strikes(options_.state_dir, r.strikes);
  if (options_.publish) options_.publish(proto::MeshEvent(mesh_notice_event(n)));
}

// A new view: the runtime learns when this device's exit was switched, exit
// serving is looked at again, and the first view as an admitted member
// announces what this device can do.
void MeshSlot::take_snapshot(Running& r, const m::out::ViewSnapshot& snapshot) {
  r.snapshot = snapshot;
  bool exit_on = false;
  if (auto own = r.rt->state().sync.own_member)
    for (const auto& member : r.rt->state().sync.map.members)
      if (member.member_id == *own) exit_on = member.exit_on;
  if (exit_on != r.exit_on) {
    r.exit_on = exit_on;
    r.exit_paused = false;
    feed(m::rtjson::ExitState{exit_on, false});
  }
  r.dirty = true;
  if (!r.caps_announced && phase_of(&r) == proto::MeshPhase::admitted) {
    r.caps_announced = true;
    m::client::SetSelf self;
    self.caps = m::client::Caps{m::MeshDeviceKind::computer, options_.exit_capable};
    r.transport->send_sync(m::write_client_frame(std::nullopt, m::ClientMsg(self)));
  }
}

// Exit serving brought in line with what this device admits, when anything
// it depends on changed; a failed change is tried again on the next pass.
// True when the view's exit-serve-failed flag changed.
bool MeshSlot::serve_as_exit(Running& r, MeshHost& host) {
  // The public addresses the runtime's echo probes found, else those of the
  // public-address probe, are what the exit NAT keeps guests away from.
  if (r.pubip->recompute.exchange(false)) r.dirty = true;
  if (r.rt->echo().reflexive() != r.reflexive) {
    r.reflexive = r.rt->echo().reflexive();
    r.dirty = true;
  }
  if (!r.dirty) return false;
  r.dirty = false;
  std::optional<ExitServePlan> desired;
  if (r.exit_on && !r.exit_paused && r.device && options_.exit_capable) {
    if (!r.plan) spawn_public_addr_probe(r);
    desired = exit_serve_plan(r);
  }
  const bool before = r.exit_serve_failed;
  if (desired == r.plan) {
    r.exit_serve_failed = false;
  } else if (auto changed = host.exit_serving(desired)) {
    r.plan = std::move(desired);
    r.exit_serve_failed = false;
  } else {
    QORV_ERROR(kRootTarget, "mesh: changing exit serving failed", {"code", proto::reason_code_text(changed.error())});
    r.dirty = true;
    r.exit_serve_failed = true;
  }
  return before != r.exit_serve_failed;
}

namespace {
// One batch on the "qorv-mesh" thread. An exception that escapes it fails
// that batch alone: it is logged, and the worker tries again a second later.
std::optional<std::int64_t> run_batch(const BatchHandler& handler, std::uint64_t generation,
                                      std::vector<MeshWorkerMsg> batch) {
  std::optional<std::int64_t> wake;
  if (!qorv::log::run_pass("mesh batch", [&] { wake = handler(generation, std::move(batch)); }))
    return mesh_now_ms() + 1000;
  return wake;
}
}  // namespace

void mesh_worker_loop(core::Receiver<MeshWorkerMsg>& inbox, const BatchHandler& handler, std::uint64_t generation) {
  if (!handler) return;
  std::optional<std::int64_t> wake = run_batch(handler, generation, {});
  for (;;) {
    std::chrono::milliseconds wait(60000);
    if (wake) wait = std::chrono::milliseconds(std::max<std::int64_t>(0, *wake - mesh_now_ms()));
    std::vector<MeshWorkerMsg> batch;
    auto got = inbox.recv_for(wait);
    if (!got && got.error() == core::RecvError::closed) return;
    if (got) {
      if (std::holds_alternative<worker_msg::Stop>(*got)) return;
      batch.push_back(std::move(*got));
    }
    while (auto more = inbox.try_recv()) {
      if (std::holds_alternative<worker_msg::Stop>(*more)) return;
      batch.push_back(std::move(*more));
    }
    wake = run_batch(handler, generation, std::move(batch));
  }
}

}  // namespace qorv::service::mesh
