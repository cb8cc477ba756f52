// The peer timer pass, run every 250 ms on the device's main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "quorvane-quantum/device/send.hpp"
#include "quorvane-quantum/noise/clock.hpp"

namespace qorv::quantum::device {

class Device;
class DeviceLock;
class Peer;

// How the pass sends what it produced (the data path passes send_single).
using TimerSend = std::function<int(const Device&, Peer&, std::span<const std::uint8_t>, SendKind)>;

// The steps of the pass that belong to other parts of the engine (multipath
// link, port rotation, MTU ladder, post-quantum exchange, relay path,
// ledgers). Every hook runs with the peer's mutex held; the defaults do
// nothing, so the pass works without those parts.
class TimerHooks {
 public:
  virtual ~TimerHooks() = default;
  // The multipath link, port rotation, MTU ladder and post-quantum fragment
  // budget steps, in that order.
  virtual void before_tick(const Device&, Peer&) {}
  // Called while an initiation has been outstanding for 0.7 s or more; true
  // when the peer was moved to another path (a forced initiation follows).
  virtual bool path_on_handshake_timeout(Peer&, Instant) { return false; }
  // Whether the peer has sent this device a ledger.
  virtual bool ledger_received(const Peer&) { return false; }
  // A direct ledger on the current session, written into `out`; nothing
  // when that session cannot carry one.
  virtual std::optional<std::span<std::uint8_t>> write_ledger(Peer&, std::span<std::uint8_t>) { return std::nullopt; }
  // The peer's current endpoint wants this side's own NAT mapping kept.
  virtual bool own_mapping_keepalive(const Peer&) { return false; }
  // The post-quantum step, run when the noise step had nothing to send.
  virtual std::optional<std::span<std::uint8_t>> pq_step(Peer&, std::span<std::uint8_t>) { return std::nullopt; }
  // The direct recovery probe of a relayed peer, last in the peer's pass.
  virtual void direct_recovery_probe(const Device&, Peer&, const TimerSend&) {}
  // The peer's connection expired (or stays expired).
  virtual void connection_expired(const Device&, Peer&) {}
};

// Whether a send that failed with this errno asks for a roam.
bool send_error_wants_roam(int err);

// One pass over every peer. The pass runs under the device's read lock, so it
// never roams itself: it answers true when a send failed with
// EADDRNOTAVAIL, ENETDOWN, ENETUNREACH or EHOSTUNREACH, and the caller runs
// the roam once the read lock is released.
bool update_timers(const Device& device, const TimerSend& send);
bool update_timers(const Device& device, const TimerSend& send, TimerHooks& hooks);

// Runs the roam a timer pass asked for. The pass runs under the workers'
// read lock, and the roam needs the device held exclusively, so the roam
// runs later on a helper thread of the device (DeviceLock::start_helper),
// which the device's close joins: a device closing meanwhile is not roamed,
// and a closed one starts no roam. Requests made while a roam is waiting or
// running are absorbed by it.
class DeferredRoam {
 public:
  DeferredRoam() = default;
  DeferredRoam(const DeferredRoam&) = delete;
  DeferredRoam& operator=(const DeferredRoam&) = delete;

  void attach(const std::weak_ptr<DeviceLock>& lock);
  // Starts a roam unless one is pending; false when none could be started
  // (not attached, the device closed or gone, or one is already pending).
  bool request();
  bool pending() const { return state_->pending.load(std::memory_order_acquire); }
  // Roams run so far.
  std::uint64_t runs() const { return state_->runs.load(std::memory_order_acquire); }

 private:
  struct State {
    std::atomic<bool> pending{false};
    std::atomic<std::uint64_t> runs{0};
  };
  std::weak_ptr<DeviceLock> lock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qorv::quantum::device
