#include <array>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/ladder.hpp"
#include "quorvane-quantum/device/path.hpp"
#include "quorvane-quantum/device/port_flows.hpp"
#include "quorvane-quantum/device/timers.hpp"
#include "quorvane-quantum/noise/timers.hpp"

namespace qorv::quantum::device {

namespace {

constexpr const char* kDataPathTimersTarget = "qorv::net::noise";
constexpr const char* kRoamTarget = "qorv::net::roam";
constexpr Instant kRoamCoalesce = std::chrono::seconds(1);
constexpr int kRoamBinds = 5;

// The engine's own steps of the timer pass: the MTU ladder, the
// post-quantum fragment budget, direct ledgers, the relay path and the
// post-quantum exchange.
class EngineTimerHooks : public TimerHooks {
 public:
  explicit EngineTimerHooks(const TimerSend& send) : send_(send) {}

  void before_tick(const Device& device, Peer& peer) override {
    rotation_tick(device, peer);
    qlink_tick_peer(device, peer);
    ladder_tick(device, peer, send_, device.applied_mtu);
    if (device.tun && peer.pq_mode != PqMode::Off) peer.tunnel->post_quantum().set_fragment_budget(device.tun->mtu);
  }
  bool path_on_handshake_timeout(Peer& peer, Instant now) override {
    return device::path_on_handshake_timeout(peer, now);
  }
  bool own_mapping_keepalive(const Peer& peer) override { return own_mapping_flag(peer, peer.tunnel->now()) == 1; }
  bool ledger_received(const Peer& peer) override { return peer.tunnel->ledgers().latest.has_value(); }
  std::optional<std::span<std::uint8_t>> write_ledger(Peer& peer, std::span<std::uint8_t> out) override {
    auto target = peer_send_target(peer);
    return peer.tunnel->sending().write_ledger(out, target ? target->port : 0);
  }
  std::optional<std::span<std::uint8_t>> pq_step(Peer& peer, std::span<std::uint8_t> out) override {
    if (peer.pq_mode == PqMode::Off) return std::nullopt;
    return peer.tunnel->post_quantum().pq_step(out);
  }
  // A peer that went to its relay because its handshakes got no answer
  // tries its direct endpoint again now and then; an answer from there
  // brings it back.
  void direct_recovery_probe(const Device& device, Peer& peer, const TimerSend&) override {
    if (!direct_probe_due(peer, peer.tunnel->now())) return;
    std::array<std::uint8_t, 4096> buf;
    auto msg = peer.tunnel->handshake().write_initiation(buf, true);
    int err = 0;
    if (!msg) err = -1;
    else if (!msg->empty()) err = send_single_to(device, peer, *peer.endpoint, *msg);
    if (err != 0) QORV_DEBUG(kDataPathTimersTarget, "direct recovery probe error", {"peer", peer.name}, {"errno", err});
  }
  // What was found about the way to the peer no longer holds.
  void connection_expired(const Device&, Peer& peer) override {
    if (peer.ladder.state != MtuLadder::State::NotStarted) reset_ladder(peer);
  }

 private:
  const TimerSend& send_;
};

// Binds the listeners on a fresh port, never the one they have: five tries,
// the old listeners kept when all fail.
bool rebind_listeners(Device& device) {
  const std::uint16_t old_port = device.listeners.listen_port;
  for (int attempt = 1; attempt <= kRoamBinds; ++attempt) {
    auto r = device_bind_listeners(device, 0, old_port);
    if (r) return true;
    if (attempt < kRoamBinds) {
      QORV_WARN(kRoamTarget, "roam: rebind failed, redrawing port", {"error", r.error().debug()}, {"attempt", attempt});
    } else {
      QORV_ERROR(kRoamTarget, "roam: rebind failed; old listeners intact", {"error", r.error().debug()},
                 {"attempts", kRoamBinds});
    }
  }
  return false;
}

}  // namespace

void EngineDataPath::attach(const std::weak_ptr<DeviceLock>& lock) { deferred_roam_.attach(lock); }

void EngineDataPath::update_timers(const Device& device) {
  // The pass runs under the workers' read lock; the roam needs the device
  // exclusively, so it is handed to a thread of its own.
  const TimerSend send = send_single;
  EngineTimerHooks hooks(send);
  if (device::update_timers(device, send, hooks)) deferred_roam_.request();
}

std::uint32_t EngineDataPath::roam(Device& device, std::optional<unsigned> ifindex, bool host_change) {
  if (host_change) {
    if (device.roaming.host_link_changes != UINT64_MAX) ++device.roaming.host_link_changes;
    // Which server ports got through was learnt on the old network.
    for (auto& [id, peer] : device.peers) {
      std::lock_guard lock(peer->mutex);
      forget_own_dial_memory(*peer);
    }
  } else if (device.roaming.other_link_changes != UINT64_MAX) {
    ++device.roaming.other_link_changes;
  }
  const Instant now = boot_now(device.timer_clock());
  if (device.roaming.last && now - *device.roaming.last < kRoamCoalesce) {
    QORV_DEBUG(kRoamTarget, "roam: coalesced");
    return 0;
  }
  device.roaming.last = now;
  QORV_INFO(kRoamTarget, "roam: link_changed", {"ifindex", ifindex ? static_cast<std::int64_t>(*ifindex) : -1},
            {"host", host_change});
  if (!rebind_listeners(device)) {
    device.roaming.last.reset();
    return 98;
  }
  QORV_INFO(kRoamTarget, "roam: rebind_done", {"port", device.listeners.listen_port});

  if (const std::uint16_t pinned = device.listeners.mesh_listen_port; pinned != 0) {
    if (!device_bind_mesh_listeners(device, pinned))
      QORV_WARN("qorv::net::noise", "mesh: pinned socket did not survive roam", {"error", "bind failed"});
  }

  std::uint32_t revived = 0;
  std::array<std::uint8_t, 4096> buf;
  for (auto& [id, peer] : device.peers) {
    std::lock_guard lock(peer->mutex);
    // The link's paths ran over the old sockets; its udp policed hold and
    // 24-hour window describe the server's side and stay.
    if (peer->link) qlink_rebind_peer(device, *peer, QlinkRestart{});
    if (!peer->tunnel || !peer_send_target(*peer)) continue;
    PeerTunnel& t = *peer->tunnel;
    t.timers().dormancy_count = 0;
    t.timers().not_before.reset();
    auto msg = t.handshake().write_initiation(buf, true);
    if (!msg || msg->empty()) continue;
    (void)send_single(device, *peer, *msg, SendKind::Initiation);
    if (revived != UINT32_MAX) ++revived;
  }
  QORV_INFO(kRoamTarget, "roam: peers_revived", {"peers", revived});
  return 0;
}

std::uint32_t EngineDataPath::start_mtu_ladder(Device& device, std::uint16_t size) {
  for (auto& [id, peer] : device.peers) {
    std::lock_guard lock(peer->mutex);
    start_ladder(*peer, size);
  }
  return 0;
}

}  // namespace qorv::quantum::device
