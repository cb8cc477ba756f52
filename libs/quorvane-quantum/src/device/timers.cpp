/*
 * Runs one timer pass over the peers of a device and reports whether any send failure suggests
 * that the device should roam. update_timers locks each peer in turn and hands it to pass_peer.
 * pass_peer calls the hooks around the tunnel's tick: a relay-switch initiation after an
 * unanswered handshake, a ledger message when one is due, the tick itself or else a post-quantum
 * fragment, and finally a direct recovery probe. The sends made through PassState::deliver set
 * roam_wanted on address or route errors. DeferredRoam lets the caller act on that flag on a
 * device helper thread, keeping at most one roam pending.
 */
#include "quorvane-quantum/device/timers.hpp"

#include <array>
#include <cerrno>
#include <mutex>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/noise/timers.hpp"

namespace qorv::quantum::device {

namespace {

constexpr const char* kTimersTarget = "qorv::net::noise";

// State shared by every peer of one pass. device and send are references, so a PassState must not
// outlive the update_timers call that builds it. roam_wanted only ever goes from false to true
// across peers.
struct PassState {
  const Device& device;
  const TimerSend& send;
  bool roam_wanted = false;

  // A nonzero errno is reduced to the roam flag plus an optional debug line. A null failure text
  // keeps that send silent. For example, ENETUNREACH on any one peer makes the whole pass return
  // true.
  void deliver(Peer& peer, std::span<const std::uint8_t> msg, SendKind kind, const char* failure) {
    int err = send(device, peer, msg, kind);
    if (err == 0) return;
    if (send_error_wants_roam(err)) roam_wanted = true;
    if (failure) QORV_DEBUG(kTimersTarget, failure, {"peer", peer.name}, {"errno", err});
  }
};

// The caller holds peer.mutex and has checked that peer.tunnel is set. buf is one scratch buffer
// reused by every step below, so each message is sent before the next step writes into buf again.
void pass_peer(PassState& pass, TimerHooks& hooks, Peer& peer, std::span<std::uint8_t> buf) {
  PeerTunnel& t = *peer.tunnel;
  hooks.before_tick(pass.device, peer);

  // A handshake that gets no answer may move the peer to its relay.
  if (handshake_in_flight(t) && t.now() - t.handshake().current_initiation().sent >= timer::kRelaySwitchAfter &&
      hooks.path_on_handshake_timeout(peer, t.now())) {
    // An error here is only logged, and an empty message sends nothing.
    auto msg = t.handshake().write_initiation(buf, true);
    if (!msg) {
      QORV_WARN(kTimersTarget, "relay switch initiation error", {"peer", peer.name}, {"error", tunnel_error_name(msg.error())});
    } else if (!msg->empty()) {
      pass.deliver(peer, *msg, SendKind::Initiation, "relay switch initiation error");
    }
  }

  if (ledger_due(t, {peer.identity == PeerIdentity::Mesh, hooks.ledger_received(peer)})) {
    if (auto ledger = hooks.write_ledger(peer, buf)) pass.deliver(peer, *ledger, SendKind::Data, nullptr);
  }

  TickOptions options;
  options.persistent_keepalive = peer.keepalive;
  options.own_mapping_keepalive = hooks.own_mapping_keepalive(peer);
  bool initiation = false;
  // tick_peer reports through `initiation` whether its output is a handshake initiation, so that
  // deliver can tag the send kind.
  TunnResult r = tick_peer(t, buf, options, &initiation);
  if (r.kind == TunnResult::Kind::Done) {
    // The post-quantum step gets a turn only when the tick had nothing to send, so at most one of
    // the two goes out per pass. Its fragment is wrapped as a plain network write that is not
    // flagged as an initiation.
    if (auto fragment = hooks.pq_step(peer, buf)) r = TunnResult::write(*fragment, false);
  }
  switch (r.kind) {
    case TunnResult::Kind::WriteToNetwork:
      pass.deliver(peer, r.data, initiation ? SendKind::Initiation : SendKind::Data, nullptr);
      break;
    case TunnResult::Kind::Err:
      // An expired connection goes to the hook instead of the error log.
      if (r.error == TunnelError::ConnectionExpired) {
        hooks.connection_expired(pass.device, peer);
      } else {
        QORV_ERROR(kTimersTarget, "timer error", {"peer", peer.name}, {"error", tunnel_error_name(r.error)});
      }
      break;
    default:
      break;
  }

  // Runs on every pass whatever the tick returned. It gets the raw send instead of deliver, so its
  // failures never set roam_wanted.
  hooks.direct_recovery_probe(pass.device, peer, pass.send);
}

}  // namespace

// Only these four errnos count: each one says that the local address or the route is gone. Errors
// such as EAGAIN or ECONNREFUSED never ask for a roam.
bool send_error_wants_roam(int err) {
  return err == EADDRNOTAVAIL || err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH;
}

void DeferredRoam::attach(const std::weak_ptr<DeviceLock>& lock) { lock_ = lock; }

// Returns false when the device is gone, when a roam is already pending, or when the helper thread
// could not start. pending is cleared either by the thread's Done guard or by the failed-start
// branch below.
bool DeferredRoam::request() {
  auto lock = lock_.lock();
  if (!lock) return false;
  // Only the caller that flips pending from false to true goes on, so concurrent requests start at
  // most one thread.
  if (state_->pending.exchange(true, std::memory_order_acq_rel)) return false;
  // The device owns the thread and joins it at its close; until it roams
  // the thread holds only a weak reference to the device.
  auto run = [weak = lock_, state = state_] {
    // Also when the roam throws (the thread ends alone): the next timer
    // pass may ask again.
    struct Done {
      State& state;
      ~Done() { state.pending.store(false, std::memory_order_release); }
    } done{*state};
    if (auto lock = weak.lock()) {
      lock->write([&lock](Device& d) {
        // A device that is closing has nothing left to roam.
        bool open = d.listeners.listener4 >= 0 || d.listeners.listener6 >= 0;
        if (lock->closing() || !open || !d.data_path) return 0u;
        QORV_INFO("qorv::net::roam", "roam: requested by the timer pass");
        return d.data_path->roam(d, std::nullopt, false);
      });
      // Counts each run that still found the device, including runs that returned early because it
      // was closing.
      state->runs.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  if (!lock->start_helper("qorv-roam", std::move(run))) {
    // Undoes the claim when no thread started; otherwise pending would stay set and block every
    // later request.
    state_->pending.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

bool update_timers(const Device& device, const TimerSend& send) {
  TimerHooks none;
  return update_timers(device, send, none);
}

bool update_timers(const Device& device, const TimerSend& send, TimerHooks& hooks) {
  PassState pass{device, send};
  // A 4096-byte stack buffer shared by all peers of the pass.
  std::array<std::uint8_t, 4096> buf;
  for (const auto& [id, peer] : device.peers) {
    // Each peer's mutex is held only while its own step runs.
    std::lock_guard lock(peer->mutex);
    if (!peer->tunnel) continue;
    pass_peer(pass, hooks, *peer, buf);
  }
  return pass.roam_wanted;
}

}  // namespace qorv::quantum::device
