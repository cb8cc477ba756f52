/*
 * Opens per-peer connected UDP sockets ("flows") to other server ports and drives port rotation
 * over them. A FlowSet holds a current flow, a candidate under test, retiring flows kept until a
 * deadline, and a history of local/remote port pairs, so a closed pair is not reused for 180 s.
 * Rotation events (ticks, initiations, probe answers, handshake responses) go through run_step:
 * gather snapshots peer and tunnel state, a decision function returns actions, execute applies
 * them to flows and dial memory, and refresh_flags republishes rotation bits. The current flow's
 * socket is published in send_flow for senders.
 */
#include "quorvane-quantum/device/port_flows.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/ladder.hpp"
#include "quorvane-quantum/noise/extensions.hpp"

namespace qorv::quantum::device {

using namespace std::chrono_literals;

namespace {

constexpr const char* kPortFlowsTarget = "qorv::net::disco";
// A replaced flow lives this long, so late answers still reach it and a Demote can restore it.
constexpr Instant kRetire = 10s;
// A Closed history entry blocks its port pair this long.
constexpr Instant kHistoryReuse = 180s;

// One shared random source for every rotation call, drawing from crypto::random_u32.
const RotationRandom& system_random() {
  static const RotationRandom r = [] { return crypto::random_u32(); };
  return r;
}

// Closed entries stay busy for 180 s, and also when closed_at lies after now; e.g. closed at 100
// s, busy at 279 s, free at 280 s.
bool history_busy(const PortHistoryEntry& e, Instant now) {
  switch (e.state) {
    case PortHistoryEntry::State::Empty: return false;
    case PortHistoryEntry::State::Active: return true;
    case PortHistoryEntry::State::Closed: return e.closed_at > now || now - e.closed_at < kHistoryReuse;
  }
  return false;
}

// Only the first Active entry for the pair is closed.
void close_history(FlowSet& flows, const Flow& flow, Instant now) {
  for (auto& e : flows.history)
    if (e.state == PortHistoryEntry::State::Active && e.local_port == flow.local_port &&
        e.remote_port == flow.remote_port) {
      e.state = PortHistoryEntry::State::Closed;
      e.closed_at = now;
      return;
    }
}

void drop_flow(FlowSet& flows, std::optional<Flow>& slot, Instant now) {
  if (!slot) return;
  close_history(flows, *slot, now);
  slot.reset();
}

// Stores the current flow's socket, or null, in send_flow; it must follow each change of the
// current flow.
void publish(Peer& peer) {
  std::shared_ptr<FlowSocket> s;
  if (peer.flows && peer.flows->current) s = peer.flows->current->socket;
  peer.send_flow.store(std::move(s));
}

// Prefers the tunnel's clock so flow times match the tunnel's timers.
Instant now_of(const Device& device, const Peer& peer) {
  if (peer.tunnel) return peer.tunnel->now();
  return boot_now(device.timer_clock());
}

// Bound to the unspecified address of the server's family, marked only for a nonzero fwmark, then
// connected and made nonblocking. The first failing call's errno is returned.
std::expected<UniqueFd, DeviceError> connected_socket(const SocketAddress& server, std::uint32_t fwmark) {
  UniqueFd fd(::socket(server.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(DeviceError::os(DeviceErrorKind::IoError, errno));
  sockaddr_storage any{};
  SocketAddress unspecified;
  unspecified.ip.v6 = server.ip.v6;
  socklen_t len = unspecified.to_sockaddr(any);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), len) < 0)
    return std::unexpected(DeviceError::os(DeviceErrorKind::IoError, errno));
  if (fwmark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &fwmark, sizeof fwmark) < 0)
    return std::unexpected(DeviceError::os(DeviceErrorKind::IoError, errno));
  sockaddr_storage to{};
  len = server.to_sockaddr(to);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), len) < 0)
    return std::unexpected(DeviceError::os(DeviceErrorKind::IoError, errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(DeviceError::os(DeviceErrorKind::IoError, errno));
  return fd;
}

}  // namespace

// The queue is held weakly, so a socket never keeps it alive; unregistering happens only if it
// still exists and a descriptor was registered.
FlowSocket::~FlowSocket() {
  if (auto p = poll.lock(); p && polled >= 0) p->unregister(polled);
}

// Creates the set on first use.
FlowSet& flow_set_of(Peer& peer) {
  if (!peer.flows) peer.flows = std::make_unique<FlowSet>();
  return *peer.flows;
}

// Fails for a peer no longer in the device map, and when every history entry is busy. Up to 5
// sockets are tried for a local port that does not clash with history.
std::expected<Flow, FlowOpenError> open_flow(const Device& device, Peer& peer, const SocketAddress& server) {
  if (device.peer_map_get(peer.id()).get() != &peer) return std::unexpected(FlowOpenError{FlowError::PeerNotFound, {}});
  FlowSet& flows = flow_set_of(peer);
  const Instant now = now_of(device, peer);
  bool free = std::ranges::any_of(flows.history, [&](const auto& e) { return !history_busy(e, now); });
  if (!free) return std::unexpected(FlowOpenError{FlowError::NoFreeFlow, {}});

  std::vector<UniqueFd> set_aside;
  UniqueFd fd;
  std::uint16_t local_port = 0;
  for (int attempt = 0; attempt < 5 && !fd; ++attempt) {
    auto s = connected_socket(server, device.options.fwmark);
    if (!s) return std::unexpected(FlowOpenError{FlowError::Socket, s.error()});
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(s->get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0)
      return std::unexpected(FlowOpenError{FlowError::Socket, DeviceError::os(DeviceErrorKind::IoError, errno)});
    auto local = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    if (!local)
      return std::unexpected(FlowOpenError{
          FlowError::Socket, DeviceError::message(DeviceErrorKind::GetSockName, "flow socket has no socket address")});
    // A clash is a busy entry with this local port but another remote port; the same pair is not a
    // clash and reuses its entry below.
    bool clash = std::ranges::any_of(flows.history, [&](const auto& e) {
      return history_busy(e, now) && e.local_port == local->port && e.remote_port != server.port;
    });
    if (clash) {
      // Kept open until return, so the next socket gets a different local port.
      set_aside.push_back(std::move(*s));
      continue;
    }
    fd = std::move(*s);
    local_port = local->port;
  }
  if (!fd) return std::unexpected(FlowOpenError{FlowError::NoFreeFlow, {}});

  // The number is taken before the steps that can still fail, so a failed open also uses one.
  const std::uint32_t number = ++flows.counter;
  auto socket = std::make_shared<FlowSocket>();
  // The queue reads on a duplicate owned by the listener, while the flow sends on the original;
  // polled records the duplicate for the destructor.
  int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(FlowOpenError{FlowError::Socket, DeviceError::os(DeviceErrorKind::IoError, errno)});
  SocketAddress local_addr;
  local_addr.ip.v6 = server.ip.v6;
  local_addr.port = local_port;
  auto listener = std::make_shared<UdpListener>(UdpListener{local_addr, UniqueFd(dup), false, number});
  auto dp = device.data_path;
  auto r = device.main_queue->add_reader(dup, device.has_worker_queues(),
                                         [dp, listener](const Device& d, WorkerScratch& s) {
                                           return dp->on_udp_readable(d, *listener, s);
                                         });
  if (!r) return std::unexpected(FlowOpenError{FlowError::Socket, r.error()});
  socket->fd = std::move(fd);
  socket->polled = dup;
  socket->poll = device.main_queue;
  socket->remote = server;

  // Reuses the Active entry for the same pair, else the first free one.
  PortHistoryEntry* slot = nullptr;
  for (auto& e : flows.history)
    if (e.state == PortHistoryEntry::State::Active && e.local_port == local_port && e.remote_port == server.port) {
      slot = &e;
      break;
    }
  if (!slot)
    for (auto& e : flows.history)
      if (!history_busy(e, now)) {
        slot = &e;
        break;
      }
  if (slot) *slot = {PortHistoryEntry::State::Active, {}, local_port, server.port};
  // A new flow starts unanswered and stamped with now.
  return Flow{std::move(socket), std::nullopt, now, number, server.port, local_port};
}

// Takes the first empty retiring slot; if none, evicts whichever of the first two has the earlier
// deadline (the first on a tie) and closes its history. E.g. deadlines 110 s and 105 s: the second
// goes.
void retire_flow(FlowSet& flows, Flow flow, Instant deadline, Instant now) {
  for (auto& r : flows.retiring)
    if (!r) {
      r.emplace(std::move(flow), deadline);
      return;
    }
  auto& evict = flows.retiring[0]->second <= flows.retiring[1]->second ? flows.retiring[0] : flows.retiring[1];
  close_history(flows, evict->first, now);
  evict.emplace(std::move(flow), deadline);
}

// Closes history for every flow, clears home_dial, publishes a null socket and tells the rotation
// core.
void drop_all_flows(Peer& peer) {
  if (!peer.flows) return;
  FlowSet& f = *peer.flows;
  const Instant now = peer.tunnel ? peer.tunnel->now() : Instant{};
  drop_flow(f, f.current, now);
  drop_flow(f, f.candidate, now);
  for (auto& r : f.retiring)
    if (r) {
      close_history(f, r->first, now);
      r.reset();
    }
  f.home_dial = false;
  publish(peer);
  if (peer.rotation && peer.rotation->core) rotation_flows_dropped(*peer.rotation->core);
}

// Clears only the peer's own dial memory and failed ports; the device's shared memory is
// untouched.
void forget_own_dial_memory(Peer& peer) {
  if (!peer.rotation || !peer.rotation->own_memory) return;
  DialMemory& m = *peer.rotation->own_memory;
  m.good.clear();
  m.bad.clear();
  m.failures.clear();
  m.hold_day = 0;
  peer.rotation->failed_ports.clear();
}

// Only with a core: flows go, the ladder resets and the endpoint port returns to home_port.
void rotation_back_home(Peer& peer) {
  if (!peer.rotation || !peer.rotation->core) return;
  drop_all_flows(peer);
  reset_ladder(peer);
  if (peer.endpoint) peer.endpoint->port = peer.rotation->core->home_port;
}

// Returns the socket only when its remote equals the target; otherwise nullptr.
std::shared_ptr<FlowSocket> peer_send_flow(const Peer& peer, const SocketAddress& target) {
  auto s = peer.send_flow.load();
  if (s && s->remote == target) return s;
  return nullptr;
}

// --- Rotation on the device ----------------------------------------------------

namespace {

// What a rotation step reads of the peer, and where its port choices come from.
struct Facts {
  RotationInputs in;
  PortSet bands;
  // A copy of the dial memory, changed by execute and written back by store_memory.
  DialMemory memory;
  // True when the peer published its own ports; memory then belongs to the peer rather than the
  // device.
  bool own_memory = false;
};

PortRotation* core_of(Peer& peer) { return peer.rotation && peer.rotation->core ? &*peer.rotation->core : nullptr; }

bool rotation_allowed(const Device& device, const Peer& peer) {
  return device.options.rotation_ladder && !peer.rotation_veto;
}

// Requires peer.tunnel. Ages are set only when their timestamp exists; data_sent_age only when
// data went out after the last receive.
Facts gather(const Device& device, Peer& peer) {
  Facts f;
  RotationInputs& in = f.in;
  const PeerTunnel& t = *peer.tunnel;
  const Instant now = t.now();
  const Clock& clock = device.timer_clock();
  in.now = now;
  in.mono_now = clock.monotonic().time_since_epoch();
  in.interval_ms = device.options.rotation_interval_ms;
  if (peer.flows && peer.flows->current) {
    const Flow& c = *peer.flows->current;
    in.has_current_flow = true;
    in.port_in_use = c.remote_port;
    if (c.answered_at) in.current_answer_age = now - *c.answered_at;
  }
  const PeerTimers& timers = t.timers();
  if (timers.attempt_started) in.initiation_age = now - *timers.attempt_started;
  if (timers.last_packet_received != Instant{}) in.receive_age = now - timers.last_packet_received;
  if (timers.last_data_sent != Instant{} && timers.last_data_sent > timers.last_packet_received)
    in.data_sent_age = now - timers.last_data_sent;
  if (auto rtt = t.handshake().last_rtt()) in.rtt = std::chrono::duration_cast<Instant>(*rtt);
  in.initiations_since_handshake = t.counters().initiations_sent;
  in.allowed = rotation_allowed(device, peer);
  in.vetoed = peer.rotation_veto;
  in.relay_in_use = peer.path.has_value();
  in.session_valid = t.sessions().can_send();
  in.peer_signals = t.extensions().peer_capability_bits & capability::kRotationSignal;
  in.inner_frames_both = t.extensions().frames_agreed();
  in.obfuscation_required = peer.obfuscation == ObfuscationMode::Required;
  // Port bands: the peer's published ports first, then configured candidate ports, then defaults.
  if (const auto& published = t.extensions().peer_ports(); published && !published->empty()) {
    for (auto r : *published) f.bands.intervals.push_back(r);
    f.own_memory = true;
  } else if (peer.candidate_ports) {
    f.bands = *peer.candidate_ports;
  } else {
    f.bands = default_port_bands();
  }
  const std::uint32_t today = unix_day_today();
  if (f.own_memory) {
    if (!peer.rotation->own_memory) peer.rotation->own_memory.emplace();
    f.memory = *peer.rotation->own_memory;
  } else {
    // Copied under the lock, so the lock is not held during the decision.
    std::lock_guard lock(device.dial.mutex);
    f.memory = device.dial.memory;
  }
  // With own memory, a hold means 2 or more failed ports; otherwise the shared memory decides.
  in.hold_active = f.own_memory ? peer.rotation->failed_ports.size() >= 2 : dial_hold_active(f.memory, today);
  if (peer.flows)
    for (const auto* slot : {&peer.flows->current, &peer.flows->candidate})
      if (*slot && (*slot)->answered_at) in.answered_ports.push_back((*slot)->remote_port);
  if (peer.flows)
    for (const auto& r : peer.flows->retiring)
      if (r && r->first.answered_at) in.answered_ports.push_back(r->first.remote_port);
  return f;
}

// Stores pointers into f.bands and f.memory, so the Facts must not be copied or moved afterwards.
void bind_ports(Facts& f, const PortRotation& r) {
  f.in.ports = {&f.bands, &f.memory, unix_day_today(), r.home_port,
                f.in.has_current_flow ? std::optional(f.in.port_in_use) : std::nullopt};
}

// Own memory goes back to the peer; shared memory is written under the dial lock.
void store_memory(const Device& device, Peer& peer, const Facts& f) {
  if (f.own_memory) {
    peer.rotation->own_memory = f.memory;
    return;
  }
  std::lock_guard lock(device.dial.mutex);
  const_cast<Device&>(device).dial.memory = f.memory;
}

// The endpoint's IP with the given port; nothing without an endpoint.
std::optional<SocketAddress> server_at(const Peer& peer, std::uint16_t port) {
  if (!peer.endpoint) return std::nullopt;
  SocketAddress a = *peer.endpoint;
  a.port = port;
  return a;
}

// The send result is ignored; with MSG_DONTWAIT a full buffer just drops the datagram.
void send_on(const FlowSocket& s, std::span<const std::uint8_t> msg) { (void)::send(s.fd.get(), msg.data(), msg.size(), MSG_DONTWAIT); }

void probe(Peer& peer, const Flow& flow, std::uint32_t id) {
  std::array<std::uint8_t, 256> buf;
  if (auto msg = peer.tunnel->sending().send_probe(FrameType::Probe, id, 0, 0, buf)) send_on(*flow.socket, *msg);
}

void initiation_through(Peer& peer, const Flow& flow) {
  std::array<std::uint8_t, 4096> buf;
  // Nothing is sent when the tunnel produces no message or an empty one.
  auto msg = peer.tunnel->handshake().write_initiation(buf, true, true);  // on a port of our choice: no retry
  if (msg && !msg->empty()) send_on(*flow.socket, *msg);
}

// An empty encapsulated packet on the current flow, sent only with a usable session.
void keepalive(Peer& peer) {
  if (!peer.tunnel->sessions().can_send() || !peer.flows || !peer.flows->current) return;
  std::array<std::uint8_t, 256> buf;
  if (auto msg = peer.tunnel->sending().encapsulate({}, buf)) send_on(*peer.flows->current->socket, *msg);
}

// During a home dial the candidate's port counts as in use; otherwise the current flow's. Rotation
// is allowed only with an endpoint.
void refresh_flags(const Device& device, Peer& peer) {
  PortRotation* r = core_of(peer);
  RotationFlagInputs f;
  f.allowed = rotation_allowed(device, peer) && peer.endpoint.has_value();
  f.ready = device.options.rotation_ready;
  f.has_flows = peer.flows && (peer.flows->current || peer.flows->candidate);
  if (peer.flows) {
    if (peer.flows->home_dial && peer.flows->candidate) f.port_in_use = peer.flows->candidate->remote_port;
    else if (peer.flows->current) f.port_in_use = peer.flows->current->remote_port;
  }
  f.endpoint_port = peer.endpoint ? peer.endpoint->port : 0;
  if (peer.tunnel) peer.tunnel->extensions().set_rotation_bits(rotation_flags(r, f));
}

void log_move(const Peer& peer, const char* reason, bool on_home, std::uint8_t rung) {
  QORV_INFO(kPortFlowsTarget, peer.name + " - rotation move", {"reason", reason}, {"on_home", on_home}, {"rung", rung});
}

// The old current flow retires for 10 s and the endpoint port follows the new flow; e.g. moving
// from 443 to 8443 sets the endpoint port to 8443.
void make_current(const Device& device, Peer& peer, Flow flow) {
  FlowSet& f = flow_set_of(peer);
  const Instant now = now_of(device, peer);
  if (f.current) retire_flow(f, std::move(*f.current), now + kRetire, now);
  f.current = std::move(flow);
  if (peer.endpoint) peer.endpoint->port = f.current->remote_port;
  publish(peer);
}

// Actions run in order against the flows, then the memory is stored once at the end.
void execute(const Device& device, Peer& peer, Facts& facts, const std::vector<RotationAction>& actions) {
  PortRotation& r = *core_of(peer);
  FlowSet& flows = flow_set_of(peer);
  const Instant now = facts.in.now;
  const std::uint32_t today = unix_day_today();
  for (const RotationAction& a : actions) {
    switch (a.kind) {
      case RotationActionKind::OpenCandidate:
      case RotationActionKind::DialHome: {
        auto server = server_at(peer, a.port);
        // A missing endpoint is handled like a failed open, and the core is told through
        // rotation_open_failed.
        auto flow = server ? open_flow(device, peer, *server) : std::unexpected(FlowOpenError{FlowError::PeerNotFound, {}});
        if (!flow) {
          rotation_open_failed(r, facts.in, system_random());
          break;
        }
        // A previous candidate is dropped, closing its history.
        if (flows.candidate) drop_flow(flows, flows.candidate, now);
        flows.candidate = std::move(*flow);
        if (a.kind == RotationActionKind::OpenCandidate) {
          // OpenCandidate probes the current flow with id a and the candidate with id b.
          if (flows.current) probe(peer, *flows.current, a.a);
          probe(peer, *flows.candidate, a.b);
        } else {
          flows.home_dial = true;
          initiation_through(peer, *flows.candidate);
        }
        break;
      }
      case RotationActionKind::ProbeAgain:
        if (flows.candidate) probe(peer, *flows.candidate, a.b);
        if (a.also_current && flows.current) probe(peer, *flows.current, a.a);
        break;
      case RotationActionKind::DropCandidate: drop_flow(flows, flows.candidate, now); break;
      case RotationActionKind::Promote: {
        flows.home_dial = false;
        if (!flows.candidate) break;
        Flow c = std::move(*flows.candidate);
        flows.candidate.reset();
        make_current(device, peer, std::move(c));
        keepalive(peer);
        log_move(peer, "promote", a.port == r.home_port, r.rung);
        break;
      }
      case RotationActionKind::Demote: {
        // Demote brings back the retiring flow on that port; the current flow is dropped, not
        // retired.
        for (auto& slot : flows.retiring)
          if (slot && slot->first.remote_port == a.port) {
            Flow back = std::move(slot->first);
            slot.reset();
            drop_flow(flows, flows.current, now);
            flows.current = std::move(back);
            if (peer.endpoint) peer.endpoint->port = a.port;
            publish(peer);
            keepalive(peer);
            log_move(peer, "demote", a.port == r.home_port, r.rung);
            break;
          }
        break;
      }
      case RotationActionKind::PortFailed:
        note_port_failed(facts.memory, a.port, r.home_port, today);
        // The per-peer failed list skips the home port and duplicates; gather treats two entries
        // as a hold.
        if (facts.own_memory && a.port != r.home_port &&
            std::ranges::find(peer.rotation->failed_ports, a.port) == peer.rotation->failed_ports.end())
          peer.rotation->failed_ports.push_back(a.port);
        break;
      case RotationActionKind::PortWorked: note_port_used(facts.memory, a.port, today); break;
      case RotationActionKind::Rung: {
        // Rung switches directly to a new current flow and sends an initiation through it.
        auto server = server_at(peer, a.port);
        if (!server) break;
        auto flow = open_flow(device, peer, *server);
        if (!flow) break;
        make_current(device, peer, std::move(*flow));
        initiation_through(peer, *flows.current);
        log_move(peer, "rung", a.port == r.home_port, r.rung);
        break;
      }
      case RotationActionKind::DropHomeDial:
        flows.home_dial = false;
        if (flows.candidate) {
          retire_flow(flows, std::move(*flows.candidate), now + kRetire, now);
          flows.candidate.reset();
        }
        break;
      case RotationActionKind::BackHome: rotation_back_home(peer); break;
      case RotationActionKind::ProbeCurrent:
        if (flows.current) probe(peer, *flows.current, a.a);
        break;
    }
  }
  store_memory(device, peer, facts);
}

// Runs one decision and everything after it: actions, flags, logs.
template <typename Decide>
void run_step(const Device& device, Peer& peer, Decide&& decide) {
  // The state name and rescue count from before the decision drive the logs after it; on_home_port
  // is true when there is no current flow.
  PortRotation& r = *core_of(peer);
  Facts facts = gather(device, peer);
  bind_ports(facts, r);
  const std::string_view before = rotation_state_name(r.state);
  const std::uint64_t rescues = r.rotation_rescues;
  const bool was_dialing = std::holds_alternative<RotationDialing>(r.state);
  auto actions = decide(r, facts.in);
  execute(device, peer, facts, actions);
  refresh_flags(device, peer);
  const std::string_view after = rotation_state_name(r.state);
  peer.rotation->state_name = std::string(after);
  peer.on_home_port = !peer.flows || !peer.flows->current || peer.flows->current->remote_port == r.home_port;
  peer.dial_rung = r.rung;
  if (before != after)
    QORV_DEBUG(kPortFlowsTarget, peer.name + " - rotation", {"from", before}, {"to", after}, {"ok", r.rotations_ok},
               {"failed", r.rotations_failed}, {"inconclusive", r.rotations_inconclusive},
               {"rescues", r.rotation_rescues});
  if (r.rotation_rescues > rescues)
    QORV_INFO(kPortFlowsTarget, peer.name + " - rotation rescue", {"rescues", r.rotation_rescues}, {"rung", r.rung});
  (void)was_dialing;
}

}  // namespace

// Rotation runs with a nonzero interval, or when the device option's mode is Required.
bool rotation_runs(const Device& device) {
  return device.options.rotation_interval_ms || device.options.obfuscation == ObfuscationMode::Required;
}

void rotation_endpoint_gained(const Device& device, Peer& peer) {
  if (peer.identity != PeerIdentity::Session || !peer.endpoint) return;
  // The record exists only where rotation is allowed for the peer.
  if (peer.rotation && !peer.rotation->core && rotation_runs(device) && rotation_allowed(device, peer)) {
    PortRotation& r = peer.rotation->core.emplace(make_rotation(peer.endpoint->port, true));
    if (peer.rotation->settled) restore_settled(r, *peer.rotation->settled);
  }
  refresh_flags(device, peer);
}

void rotation_tick(const Device& device, Peer& peer) {
  // Retiring flows past their deadline are closed first, except the one holding the old port while
  // provisional.
  if (peer.identity != PeerIdentity::Session || !peer.endpoint || !peer.tunnel || peer.link) return;
  const Instant now = peer.tunnel->now();
  if (peer.flows) {
    for (auto& slot : peer.flows->retiring) {
      if (!slot || now < slot->second) continue;
      const PortRotation* r = core_of(peer);
      auto* p = r ? std::get_if<RotationProvisional>(&r->state) : nullptr;
      if (p && slot->first.remote_port == p->v.old_port) continue;
      close_history(*peer.flows, slot->first, now);
      slot.reset();
    }
  }
  if (!peer.rotation) return;
  if (!peer.rotation->core) {
    // Here a core is created only with a nonzero interval and no veto.
    if (!device.options.rotation_interval_ms || peer.rotation_veto) return;
    peer.rotation->core = make_rotation(peer.endpoint->port, false);
  }
  run_step(device, peer, [](PortRotation& r, const RotationInputs& in) { return rotation_step(r, in, system_random()); });
}

// Returns the socket to send an initiation on: the candidate during a home dial, else the current
// flow, else null.
std::shared_ptr<FlowSocket> rotation_before_initiation(const Device& device, Peer& peer) {
  PortRotation* r = core_of(peer);
  if (!r || !peer.endpoint || !peer.tunnel || peer.link) return nullptr;
  FlowSet& flows = flow_set_of(peer);
  if (r->pending_home) {
    // A pending home dial is abandoned on its third call: the candidate retires.
    if (++r->pending_home_attempts >= 3) {
      r->pending_home.reset();
      flows.home_dial = false;
      if (flows.candidate) {
        const Instant now = peer.tunnel->now();
        retire_flow(flows, std::move(*flows.candidate), now + kRetire, now);
        flows.candidate.reset();
      }
      refresh_flags(device, peer);
    }
  }
  Facts facts = gather(device, peer);
  bind_ports(facts, *r);
  // A due dial resets the ladder and opens a flow on the chosen port; a failed open is reported to
  // the core.
  if (rotation_dial_due(*r, facts.in)) {
    DialChoice dial = rotation_start_dial(*r, facts.in, system_random());
    reset_ladder(peer);
    auto server = server_at(peer, dial.port);
    auto flow = server ? open_flow(device, peer, *server) : std::unexpected(FlowOpenError{FlowError::PeerNotFound, {}});
    if (!flow) {
      rotation_dial_failed(*r);
    } else {
      make_current(device, peer, std::move(*flow));
      log_move(peer, "dial", dial.port == r->home_port, dial.rung);
      refresh_flags(device, peer);
    }
    peer.rotation->state_name = std::string(rotation_state_name(r->state));
    peer.dial_rung = r->rung;
  }
  if (flows.home_dial && flows.candidate) return flows.candidate->socket;
  if (flows.current) return flows.current->socket;
  return nullptr;
}

// Matched by number and polled descriptor; every slot that matches is marked answered.
void rotation_flow_answered(Peer& peer, std::uint32_t number, int fd) {
  if (!peer.flows || !peer.tunnel) return;
  const Instant now = peer.tunnel->now();
  FlowSet& f = *peer.flows;
  // The socket too: flow numbers count per peer.
  auto ours = [&](const Flow& flow) { return flow.number == number && flow.socket && flow.socket->polled == fd; };
  for (auto* slot : {&f.current, &f.candidate})
    if (*slot && ours(**slot)) (*slot)->answered_at = now;
  for (auto& r : f.retiring)
    if (r && ours(r->first)) r->first.answered_at = now;
}

namespace {

// Looks in current, candidate, then retiring; the first match wins.
std::pair<FlowSlot, std::uint16_t> slot_of(const Peer& peer, std::uint32_t number) {
  if (!peer.flows) return {FlowSlot::None, 0};
  const FlowSet& f = *peer.flows;
  if (f.current && f.current->number == number) return {FlowSlot::Current, f.current->remote_port};
  if (f.candidate && f.candidate->number == number) return {FlowSlot::Candidate, f.candidate->remote_port};
  for (const auto& r : f.retiring)
    if (r && r->first.number == number) return {FlowSlot::Retiring, r->first.remote_port};
  return {FlowSlot::None, 0};
}

}  // namespace

// Any datagram on a known flow runs a step, but the id is passed only when it matches pending
// probe ids; returns whether it matched.
bool rotation_probe_answer(const Device& device, Peer& peer, std::uint32_t number, std::uint32_t id) {
  PortRotation* r = core_of(peer);
  if (!r || !peer.tunnel) return false;
  auto [slot, port] = slot_of(peer, number);
  if (slot == FlowSlot::None) return false;
  bool ours = false;
  if (auto* v = std::get_if<RotationValidating>(&r->state)) ours = id == v->v.candidate_id || id == v->v.current_id;
  if (auto* p = std::get_if<RotationProvisional>(&r->state)) ours = id == p->v.current_id || id == p->v.candidate_id;
  run_step(device, peer, [&, slot = slot, port = port](PortRotation& rec, const RotationInputs& in) {
    return rotation_on_flow_datagram(rec, in, slot, port, ours ? std::optional(id) : std::nullopt, system_random());
  });
  return ours;
}

void rotation_handshake_answered(const Device& device, Peer& peer, std::uint32_t number) {
  PortRotation* r = core_of(peer);
  if (!r || !peer.tunnel) return;
  auto [slot, port] = slot_of(peer, number);
  // Only answers on the current or candidate flow count.
  if (slot != FlowSlot::Current && slot != FlowSlot::Candidate) return;
  const bool via_candidate = slot == FlowSlot::Candidate;
  run_step(device, peer, [&](PortRotation& rec, const RotationInputs& in) {
    return rotation_on_handshake_response(rec, in, via_candidate, system_random());
  });
}

bool rotation_busy(const Peer& peer) {
  return peer.rotation && peer.rotation->core && rotation_busy(*peer.rotation->core);
}

}  // namespace qorv::quantum::device
