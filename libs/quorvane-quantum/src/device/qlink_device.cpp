/*
 * Connects a device's peers to their Qlink. It attaches roads, feeds inbound packets, ledgers and
 * road reports into the link, and carries out the actions the link queues. Entry points that take
 * a DeviceHandle lock the device for reading and then the peer's mutex; functions that take a
 * Peer& do no locking of their own. Most entries refresh the session flags, convert the monotonic
 * clock to link time, call the matching Qlink method, and then run qlink_drive_paths. That
 * function turns queued actions into road requests through the peer's sink, probe, handshake and
 * kick sends, and endpoint changes.
 */
#include "quorvane-quantum/device/qlink_device.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/ladder.hpp"
#include "quorvane-quantum/device/path.hpp"
#include "quorvane-quantum/noise/extensions.hpp"

namespace qorv::quantum::device {

using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "qorv::net::disco";
// Caps the actions carried out per qlink_drive_paths call; any leftovers wait for the next call.
constexpr std::size_t kActionsPerRun = 64;
// The largest probe without a TUN device to read the MTU from.
constexpr std::size_t kDefaultProbeMax = 1420;

Instant mono_now(const Device& device) {
  const Clock& clock = device.timer_clock();
  return clock.monotonic().time_since_epoch();
}

// Link time counts from the epoch stamped at attach, so a fresh link starts near zero.
LinkTime link_now(const Device& device, const PeerLink& l) { return mono_now(device) - l.epoch; }

// Passes into the link whether the tunnel can send and whether a handshake attempt is running. It
// runs before most link calls so the link's session view is current.
void refresh_flags(Peer& peer) {
  if (!peer.link || !peer.tunnel) return;
  peer.link->link.update_link_flags(peer.tunnel->sessions().can_send(),
                                    peer.tunnel->timers().attempt_started.has_value());
}

// Only UDP and TCP roads with an address carry it into the spec; the rest keep the default family
// and an empty address.
QlinkRoadSpec spec_of(const QlinkRoad& road) {
  QlinkRoadSpec s{road.kind, 2, {}};
  if (road.address && (road.kind == RoadKind::Udp || road.kind == RoadKind::Tcp)) {
    s.family = road.address->ip.v6 ? 1 : 0;
    s.address = road.address->ip.bytes;
  }
  return s;
}

// IPv4 counts any 127.x.x.x address; IPv6 counts only ::1.
bool is_loopback(const SocketAddress& a) {
  if (!a.ip.v6) return a.ip.bytes[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return a.ip.bytes == one;
}

void send_to_path(const Device& device, const Peer& peer, const PeerLink& l, std::uint8_t path,
                  std::span<const std::uint8_t> msg) {
  // Paths without a known endpoint send nothing.
  if (path >= l.endpoints.size() || !l.endpoints[path]) return;
  (void)send_single_to(device, peer, *l.endpoints[path], msg);
}

template <typename F>
void with_peer(DeviceHandle& handle, const PeerId& id, F&& work) {
  // Takes the device read lock first, then the peer's mutex; for an unknown peer, work never runs.
  auto guard = handle.lock()->read();
  const Device& device = *guard;
  auto peer = device.peer_map_get(id);
  if (!peer) return;
  std::lock_guard lock(peer->mutex);
  work(device, *peer);
}

void emit(PeerLink& l, RoadRequest r) {
  // Without a sink, requests go nowhere.
  if (l.sink) l.sink(r);
}

}  // namespace

// Probe size starts at base. For data challenges it is raised to the 90th-percentile size of
// recently sent packets, then capped at max.
std::size_t qlink_probe_size(bool data, std::span<const std::uint16_t> sent, std::size_t base, std::size_t max) {
  std::size_t size = base;
  if (data && !sent.empty()) {
    std::vector<std::uint16_t> sorted(sent.begin(), sent.end());
    std::ranges::sort(sorted);
    // The smallest size that at least 90 % of the packets do not exceed.
    const std::size_t at = (sorted.size() * 9 + 9) / 10 - 1;
    // Example: ten sizes give at = (90 + 9) / 10 - 1 = 8, the ninth smallest; a single size gives
    // index 0.
    size = std::max<std::size_t>(size, sorted[at]);
  }
  // With no sent sizes, or for confirm challenges, the result is just base clamped to max.
  return std::min(size, max);
}

void qlink_drive_paths(const Device& device, Peer& peer) {
  // peer.link is checked again on every round, so draining stops once the link is gone.
  for (std::size_t n = 0; n < kActionsPerRun && peer.link; ++n) {
    PeerLink& l = *peer.link;
    auto action = l.link.next_action();
    if (!action) return;
    const std::uint8_t i = action->path;
    const QlinkPath& path = l.link.paths()[i];
    const std::string_view road = road_kind_name(path.kind);
    QlinkCounters& counters = l.link.counters();
    // Scratch space for whatever message this action builds.
    std::array<std::uint8_t, 4096> buf;
    switch (action->kind) {
      case QlinkActionKind::Open:
        ++counters.opens;
        QORV_INFO(kTarget, peer.name + " - qlink: open", {"kind", road});
        // Stream roads need the outside to open them; the other kinds count as confirmed at once.
        if (stream_road(path.kind)) emit(l, {RoadRequest::Kind::Open, path.id});
        else l.link.on_path_confirm(link_now(device, l), i);
        break;
      case QlinkActionKind::Close:
        QORV_INFO(kTarget, peer.name + " - qlink: close", {"kind", road});
        if (stream_road(path.kind)) {
          // A closing stream road loses its endpoint immediately, so nothing more is sent to it.
          l.endpoints[i].reset();
          emit(l, {RoadRequest::Kind::Close, path.id});
        }
        break;
      case QlinkActionKind::Challenge: {
        const bool data = action->arg0 == static_cast<std::uint8_t>(ChallengeKind::Data);
        // The random id ties the answer back to this path through take_challenge.
        const std::uint32_t id = crypto::random_u32();
        l.link.note_challenge(id, i);
        ++(data ? counters.data_challenges : counters.confirms);
        // The probe counts as one packet sent on this path alone for loss accounting.
        l.link.record_sent(link_now(device, l), QlinkSendChoice{i, std::nullopt}, 1);
        // A data challenge travels at traffic size, so a road that only
        // carries small packets does not pass for a working one.
        std::size_t base = 4;
        // Padding adds a uniform random amount in [min, max]: with min 10 and max 20, base lands
        // between 14 and 24.
        if (const auto& pad = device.options.padding; pad && pad->max >= pad->min)
          base += pad->min + crypto::random_u32() % (pad->max - pad->min + 1u);
        std::span<const std::uint16_t> sent;
        // Only the first sent_count entries of the tunnel's size ledger are used as samples.
        if (peer.tunnel) sent = std::span(peer.tunnel->ledgers().sent_sizes).first(peer.tunnel->ledgers().sent_count);
        const std::size_t mtu = device.tun ? device.tun->mtu : kDefaultProbeMax;
        // The cap leaves room for kDataOverhead inside buf.
        const std::size_t size = qlink_probe_size(data, sent, base, std::min(mtu, buf.size() - kDataOverhead));
        QORV_INFO(kTarget, peer.name + " - qlink: challenge", {"kind", data ? "data" : "confirm"}, {"size", size});
        if (peer.tunnel)
          if (auto msg = peer.tunnel->sending().send_probe(FrameType::Probe, id, 0, size, buf))
            send_to_path(device, peer, l, i, *msg);
        break;
      }
      case QlinkActionKind::Current: {
        ++counters.promotions;
        QORV_INFO(kTarget, peer.name + " - qlink: current", {"kind", road});
        emit(l, {RoadRequest::Kind::Current, path.id, path.kind});
        const auto& to = l.endpoints[i];
        // When a promoted UDP path's endpoint differs from the peer's, the peer moves to it and
        // its flows are dropped. reset_ladder runs on every promotion.
        if (to && path.kind == RoadKind::Udp && peer.endpoint && *peer.endpoint != *to) {
          peer.endpoint = *to;
          drop_all_flows(peer);
        }
        reset_ladder(peer);
        break;
      }
      case QlinkActionKind::Duplicate: ++counters.duplicates; break;
      case QlinkActionKind::Resend: {
        if (!peer.tunnel) break;
        // Skipped while the session can send and no handshake attempt is running.
        if (peer.tunnel->sessions().can_send() && !peer.tunnel->timers().attempt_started) break;
        ++counters.resends;
        QORV_INFO(kTarget, peer.name + " - qlink: resend", {"kind", road});
        // Sent on a path of the link's choice: not a retry, so it keeps the
        // extended form while the peer's is unknown (a plain one answered
        // after the first would take the peer's extensions away).
        auto msg = peer.tunnel->handshake().write_initiation(buf, true, true);
        if (msg && !msg->empty()) send_to_path(device, peer, l, i, *msg);
        break;
      }
      case QlinkActionKind::Kick: {
        const bool sendable = peer.tunnel && peer.tunnel->sessions().can_send();
        QORV_INFO(kTarget, peer.name + " - qlink: kick", {"kind", road}, {"sendable", sendable});
        if (!sendable) break;
        l.link.record_sent(link_now(device, l), QlinkSendChoice{i, std::nullopt}, 1);
        if (auto msg = peer.tunnel->sending().encapsulate({}, buf)) send_to_path(device, peer, l, i, *msg);
        break;
      }
      case QlinkActionKind::Exhausted:
        ++counters.exhaustions;
        QORV_WARN(kTarget, peer.name + " - qlink: exhausted", {"reason", action->arg0 ? "budget" : "all_failed"},
                  {"tried", action->arg1}, {"failed", action->arg2});
        emit(l, {RoadRequest::Kind::Exhausted});
        break;
      case QlinkActionKind::UdpPoliced: {
        // Converted to whole seconds, truncating any fraction.
        const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(action->time).count());
        QORV_INFO(kTarget, peer.name + " - qlink: udp policed", {"for_s", secs});
        emit(l, {RoadRequest::Kind::UdpPoliced, 0, RoadKind::None, secs});
        break;
      }
      case QlinkActionKind::UdpFamily:
        QORV_INFO(kTarget, peer.name + " - qlink: udp family", {"v6", action->arg0 != 0}, {"carried", action->arg1 != 0});
        emit(l, {RoadRequest::Kind::UdpFamily, 0, RoadKind::None, 0, action->arg0 != 0, action->arg1 != 0});
        break;
    }
  }
}

// Returns the wait until the link's next deadline, or nothing when the peer has no link or the
// link has no pending timer.
std::optional<std::chrono::nanoseconds> qlink_tick_peer(const Device& device, Peer& peer) {
  if (!peer.link) return std::nullopt;
  refresh_flags(peer);
  const LinkTime now = link_now(device, *peer.link);
  peer.link->link.tick(now);
  qlink_drive_paths(device, peer);
  if (!peer.link) return std::nullopt;
  auto next = peer.link->link.next_deadline(now);
  if (!next) return std::nullopt;
  return *next - now;
}

// Read-only: peeks at the link's choice with a zero time and maps the primary path to its
// endpoint, giving nothing if that path has none.
std::optional<SocketAddress> qlink_send_target(const Peer& peer) {
  if (!peer.link) return std::nullopt;
  const PeerLink& l = *peer.link;
  auto choice = l.link.peek_send_paths(LinkTime{});
  if (!choice.primary || *choice.primary >= l.endpoints.size()) return std::nullopt;
  return l.endpoints[*choice.primary];
}

std::optional<SocketAddress> qlink_duplicate_target(const Peer& peer) {
  return peer.link ? peer.link->duplicate : std::nullopt;
}

void multipath_upkeep(const Device& device, Peer& peer) {
  if (!peer.link || !peer.tunnel) return;
  refresh_flags(peer);
  PeerLink& l = *peer.link;
  const LinkTime now = link_now(device, l);
  // Traffic that waits for a session still counts as the session's own.
  const bool data = peer.tunnel->sessions().can_send();
  QlinkSendChoice c = l.link.choose_send_paths(now, data ? 3 : 2, true);
  l.link.record_sent(now, c, 1);
  // Cleared first, so the duplicate target is empty whenever the choice has no duplicate or that
  // path has no endpoint.
  l.duplicate.reset();
  if (c.duplicate && *c.duplicate < l.endpoints.size()) l.duplicate = l.endpoints[*c.duplicate];
  qlink_drive_paths(device, peer);
}

void qlink_on_inbound(const Device& device, Peer& peer, const SocketAddress& source, QlinkReceive kind) {
  if (!peer.link || !peer.tunnel) return;
  PeerLink& l = *peer.link;
  std::optional<std::uint8_t> path;
  // Tries an exact address match first. Failing that, a UDP or Transit path with the same IP
  // matches, which tolerates a changed port.
  for (std::size_t i = 0; i < l.endpoints.size() && !path; ++i)
    if (l.endpoints[i] && *l.endpoints[i] == source) path = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < l.endpoints.size() && !path; ++i) {
    const QlinkPath& p = l.link.paths()[i];
    if ((p.kind == RoadKind::Udp || p.kind == RoadKind::Transit) && l.endpoints[i] &&
        l.endpoints[i]->ip == source.ip)
      path = static_cast<std::uint8_t>(i);
  }
  // The tunnel keeps only the latest ledger: a new arrival time is a new one.
  const auto& latest = peer.tunnel->ledgers().latest;
  // ledger_at differs from latest->at only once per new ledger, so each ledger is read once.
  const bool new_ledger = latest && latest->at != l.ledger_at;
  // Plain transport arriving with a new ledger is reported as a ledger receive.
  if (new_ledger && kind == QlinkReceive::Transport) kind = QlinkReceive::Ledger;
  refresh_flags(peer);
  const LinkTime now = link_now(device, l);
  if (path) {
    std::optional<LinkTime> rtt;
    // A handshake response brings the handshake's own RTT. It also turns challenges on or off
    // according to the peer's rotation-signal capability bit.
    if (kind == QlinkReceive::HandshakeResponse) {
      if (auto r = peer.tunnel->handshake().last_rtt()) rtt = std::chrono::duration_cast<LinkTime>(*r);
      l.link.set_challenges_enabled(
          now, (peer.tunnel->extensions().peer_capability_bits & capability::kRotationSignal) != 0);
    }
    l.link.on_receive(now, *path, kind, rtt);
  }
  // The ledger is read even when the source matched no path.
  if (new_ledger) {
    l.ledger_at = latest->at;
    l.link.on_ledger(now, {latest->own_packets_sent, latest->own_data_packets_sent, latest->record.packets_received,
                           latest->record.packets_sent});
  }
  qlink_drive_paths(device, peer);
}

bool qlink_probe_answer(const Device& device, Peer& peer, const SocketAddress& source, std::uint32_t id) {
  if (!peer.link) return false;
  PeerLink& l = *peer.link;
  auto path = l.link.take_challenge(id);
  // An unknown or already answered id returns false.
  if (!path) return false;
  (void)source;
  refresh_flags(peer);
  l.link.on_receive(link_now(device, l), *path, QlinkReceive::ChallengeAnswer);
  qlink_drive_paths(device, peer);
  return true;
}

std::pair<QlinkAttachResult, QlinkAttachCounts> qlink_attach(DeviceHandle& handle, const PeerId& id,
                                                             const std::vector<QlinkRoad>& roads,
                                                             const QlinkOptions& options, RoadRequestSink sink) {
  QlinkAttachCounts counts;
  auto guard = handle.lock()->read();
  const Device& device = *guard;
  auto peer = device.peer_map_get(id);
  if (!peer) return {QlinkAttachResult::NoPeer, counts};
  std::lock_guard lock(peer->mutex);
  std::vector<QlinkRoadSpec> specs;
  std::vector<std::optional<SocketAddress>> endpoints;
  std::vector<std::uint64_t> ids;
  // Roads past kMaxPaths count as over_cap whatever their kind. UDP needs attach and an address,
  // stream roads must be usable, Transit is always taken, and unknown kinds are skipped.
  for (std::size_t i = 0; i < roads.size(); ++i) {
    if (i >= Qlink::kMaxPaths) {
      ++counts.over_cap;
      continue;
    }
    const QlinkRoad& r = roads[i];
    bool ok = true;
    switch (r.kind) {
      case RoadKind::Udp:
        if (!r.attach || !r.address) {
          ++counts.skipped;
          ok = false;
        }
        break;
      case RoadKind::Tcp:
      case RoadKind::Cdn:
      case RoadKind::Meet:
        if (!r.usable) {
          ++counts.unusable;
          ok = false;
        }
        break;
      case RoadKind::Transit: break;
      default:
        ++counts.unknown;
        ok = false;
    }
    if (!ok) continue;
    specs.push_back(spec_of(r));
    // A path's id is its index in roads, so later reports and events by road id find it through
    // path_of_id.
    ids.push_back(i);
    // Only UDP and Transit paths get an endpoint up front; stream roads gain one when a report
    // confirms them.
    endpoints.push_back(r.kind == RoadKind::Udp || r.kind == RoadKind::Transit ? r.address : std::nullopt);
  }
  counts.attached = static_cast<std::uint32_t>(specs.size());
  if (specs.empty()) return {QlinkAttachResult::NoRoad, counts};
  auto l = std::make_unique<PeerLink>(specs, options);
  // Relies on path k of the new table being built from spec k.
  for (std::size_t k = 0; k < ids.size(); ++k) l->link.paths()[k].id = ids[k];
  l->epoch = mono_now(device);
  l->endpoints = std::move(endpoints);
  l->sink = std::move(sink);
  // The first UDP path with an endpoint becomes the peer's endpoint unless it already is;
  // rotation_endpoint_gained fires only if the peer had no endpoint before.
  for (std::size_t k = 0; k < l->endpoints.size(); ++k)
    if (l->link.paths()[k].kind == RoadKind::Udp && l->endpoints[k]) {
      if (peer->endpoint && *peer->endpoint == *l->endpoints[k]) break;
      const bool first = !peer->endpoint;
      set_endpoint(*peer, *l->endpoints[k]);
      if (first) rotation_endpoint_gained(device, *peer);
      break;
    }
  // Flows are dropped and the link installed before any actions run, so the ladder's opening
  // actions are carried out at once.
  drop_all_flows(*peer);
  peer->link = std::move(l);
  refresh_flags(*peer);
  QORV_INFO(kTarget, peer->name + " - qlink: attached", {"roads", counts.attached}, {"unknown", counts.unknown},
            {"over_cap", counts.over_cap});
  qlink_drive_paths(device, *peer);
  return {QlinkAttachResult::Attached, counts};
}

void qlink_report_roads(DeviceHandle& handle, const PeerId& id, const std::vector<RoadReport>& reports) {
  with_peer(handle, id, [&](const Device& device, Peer& peer) {
    // A report with a loopback address confirms the road and stores that address as its endpoint.
    // Any other report, including one with no address, clears the endpoint and records a failure.
    // The loop stops if the link disappears.
    for (const RoadReport& r : reports) {
      if (!peer.link) return;
      refresh_flags(peer);
      PeerLink& l = *peer.link;
      auto path = l.link.path_of_id(r.road_id);
      if (!path) continue;
      const LinkTime now = link_now(device, l);
      if (r.address && is_loopback(*r.address)) {
        l.endpoints[*path] = r.address;
        l.link.on_path_confirm(now, *path);
      } else {
        l.endpoints[*path].reset();
        l.link.record_path_event(now, *path);
      }
      qlink_drive_paths(device, peer);
    }
  });
}

void qlink_road_event(DeviceHandle& handle, const PeerId& id, std::uint64_t road_id, bool failed) {
  with_peer(handle, id, [&](const Device& device, Peer& peer) {
    if (!peer.link) return;
    refresh_flags(peer);
    PeerLink& l = *peer.link;
    auto path = l.link.path_of_id(road_id);
    if (!path) return;
    if (failed) l.link.record_path_event(link_now(device, l), *path);
    else l.link.road_up(link_now(device, l), *path);
    qlink_drive_paths(device, peer);
  });
}

std::optional<std::chrono::nanoseconds> qlink_timer_tick(DeviceHandle& handle, const PeerId& id) {
  std::optional<std::chrono::nanoseconds> next;
  // Gives nothing when the peer is unknown, has no link, or has no pending timer.
  with_peer(handle, id, [&](const Device& device, Peer& peer) { next = qlink_tick_peer(device, peer); });
  return next;
}

std::optional<QlinkSnapshot> qlink_snapshot(DeviceHandle& handle, const PeerId& id) {
  std::optional<QlinkSnapshot> s;
  with_peer(handle, id, [&](const Device& device, Peer& peer) {
    if (peer.link) s = peer.link->link.snapshot(link_now(device, *peer.link));
  });
  return s;
}

void qlink_rebind(DeviceHandle& handle, const PeerId& id, const QlinkRestart& options) {
  with_peer(handle, id, [&](const Device& device, Peer& peer) { qlink_rebind_peer(device, peer, options); });
}

void qlink_rebind_peer(const Device& device, Peer& peer, const QlinkRestart& options) {
  if (!peer.link) return;
  refresh_flags(peer);
  peer.link->link.restart(link_now(device, *peer.link), options);
  qlink_drive_paths(device, peer);
}

void qlink_set_network_down(DeviceHandle& handle, const PeerId& id, bool down) {
  with_peer(handle, id, [&](const Device& device, Peer& peer) {
    // Asking for the state the link is already in does nothing, so a repeated up triggers no extra
    // restart.
    if (!peer.link || peer.link->link.down() == down) return;
    refresh_flags(peer);
    const LinkTime now = link_now(device, *peer.link);
    if (down) {
      peer.link->link.link_down(now);
      QORV_INFO(kTarget, peer.name + " - qlink: network down, holding");
    } else {
      peer.link->link.link_up(now);
      QORV_INFO(kTarget, peer.name + " - qlink: network back, starting over");
    }
    qlink_drive_paths(device, peer);
  });
}

void qlink_detach(DeviceHandle& handle, const PeerId& id) {
  with_peer(handle, id, [&](const Device&, Peer& peer) {
    if (!peer.link) return;
    // The link is moved out first, so the peer is already unlinked while Close requests go out;
    // the link is destroyed when the lambda ends.
    std::unique_ptr<PeerLink> l = std::move(peer.link);
    // Only stream roads that are neither Idle nor Failed are asked to close.
    for (const auto& p : l->link.paths())
      if (stream_road(p.kind) && p.state != QlinkPathState::Idle && p.state != QlinkPathState::Failed)
        emit(*l, {RoadRequest::Kind::Close, p.id});
  });
}

}  // namespace qorv::quantum::device
