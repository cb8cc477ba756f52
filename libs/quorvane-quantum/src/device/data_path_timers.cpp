#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/timers.hpp"

namespace qorv::quantum::device {

namespace {

// The engine's own steps of the timer pass: the post-quantum fragment
// budget, direct ledgers and the post-quantum exchange.
class EngineTimerHooks : public TimerHooks {
 public:
  void before_tick(const Device& device, Peer& peer) override {
    if (device.tun && peer.pq_mode != PqMode::Off) peer.tunnel->set_fragment_budget(device.tun->mtu);
  }
  bool ledger_received(const Peer& peer) override { return peer.tunnel->ledgers().latest.has_value(); }
  std::optional<std::span<std::uint8_t>> write_ledger(Peer& peer, std::span<std::uint8_t> out) override {
    auto target = peer_send_target(peer);
    return peer.tunnel->write_ledger(out, target ? target->port : 0);
  }
  std::optional<std::span<std::uint8_t>> pq_step(Peer& peer, std::span<std::uint8_t> out) override {
    if (peer.pq_mode == PqMode::Off) return std::nullopt;
    return peer.tunnel->pq_step(out);
  }
};

}  // namespace

void EngineDataPath::attach(const std::weak_ptr<DeviceLock>& lock) { deferred_roam_.attach(lock); }

void EngineDataPath::update_timers(const Device& device) {
  // The pass runs under the workers' read lock; the roam needs the device
  // exclusively, so it is handed to a thread of its own.
  EngineTimerHooks hooks;
  if (device::update_timers(device, send_single, hooks)) deferred_roam_.request();
}

}  // namespace qorv::quantum::device
