// The peer timer pass, run every 250 ms on the device's main queue.
#pragma once

#include <functional>
#include <span>

#include "quorvane-quantum/device/send.hpp"

namespace qorv::quantum::device {

class Device;
class Peer;

// How the pass sends what it produced (the data path passes send_single).
using TimerSend = std::function<int(const Device&, Peer&, std::span<const std::uint8_t>, SendKind)>;

// One pass over every peer. The pass runs under the device's read lock, so it
// never roams itself: it answers true when a send failed with
// EADDRNOTAVAIL, ENETDOWN, ENETUNREACH or EHOSTUNREACH, and the caller runs
// the roam once the read lock is released.
bool update_timers(const Device& device, const TimerSend& send);

}  // namespace qorv::quantum::device
