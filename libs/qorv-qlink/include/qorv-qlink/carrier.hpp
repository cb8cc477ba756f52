// A running carrier shim: its start and handle, the dial that turns one
// slot into a connected WebSocket leg, and the pump that moves datagrams
// between one leg and the tunnel engine.
//
// The engine sends its UDP datagrams to the shim's loopback listen socket;
// the shim carries each as one WebSocket binary message over the active leg
// and sends every binary message that comes back to the engine's address.
// One execute thread ("qorv-carrier-ctl") owns the leg table and follows
// the leg plan of qorv-strategy; each dial and each live leg has a thread
// of its own (a leg's pump: "qorv-carrier-leg").
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv-core/channel.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-qlink/shim.hpp"
#include "qorv-transport/websocket.hpp"

namespace qorv::qlink {

enum class ShimErrorKind : std::uint8_t { invalid_input, not_found, invalid_data, other, transport };

struct ShimError {
  ShimErrorKind kind = ShimErrorKind::other;
  std::string message;
};

std::string_view to_string(ShimErrorKind kind);

// Datagrams longer than this are neither read from the engine nor accepted
// from a leg.
inline constexpr std::size_t kLegMessageMax = 2048;

struct DialedLeg {
  std::unique_ptr<transport::WebSocketClient> ws;
  core::SocketAddress remote;
  std::shared_ptr<LegControl> control;
  core::UniqueFd socket;  // a duplicate of the leg's descriptor, only to shut it down
};

struct DialResult {
  std::uint32_t slot = 0;
  std::expected<DialedLeg, ShimError> leg;
};

// One attempt for `slot`: slot 1 dials the configured candidates, later
// slots the resolver's answer; both are joined by the addresses the URL
// connected to before (a process-wide cache). A remembered address among
// them is tried last. `stop` (may be null), once raised, ends the connect,
// the TLS handshake and the upgrade within 50 ms; the resolver's answer is
// awaited (its own limit bounds it).
DialResult carrier_dial(const ShimConfig& config, std::optional<core::SocketAddress> remembered,
                        std::uint32_t slot, std::shared_ptr<const std::atomic<bool>> stop = nullptr);

// The dial's candidate list for `url` after `fresh` was resolved, updating
// the cache (at most 16 URLs, 4 addresses each, the most recent first).
std::vector<core::SocketAddress> dial_candidates(const std::string& url,
                                                 const std::vector<core::SocketAddress>& fresh,
                                                 const std::optional<core::SocketAddress>& remembered);

using Datagram = std::vector<std::uint8_t>;
inline constexpr std::size_t kLegQueueCapacity = 256;

// What a leg pump works with; the execute thread keeps the queue's sender,
// the stats and the control.
struct LegPump {
  std::unique_ptr<transport::WebSocketClient> ws;
  core::Receiver<Datagram> queue;
  std::shared_ptr<const ShimClock> clock;
  std::shared_ptr<const core::UniqueFd> listen;  // the shim's UDP socket
  std::shared_ptr<ShimShared> shared;            // the device address cell
  std::shared_ptr<LegStats> stats;
  std::shared_ptr<LegControl> control;
  core::UniqueFd socket;  // a duplicate of the leg's descriptor, only to wait on
};

// Runs until the leg ends (a failure, the peer's close, an abort, or a
// closed and empty queue); sets stats->closed except on the last.
void run_leg_pump(LegPump pump);

// A started shim. Closing or dropping it clears `running` and waits for the
// execute thread, which notices within about 100 ms, aborts its legs and
// ends once their pumps have ended; no thread of the shim's legs outlives
// the handle (a dial in progress may: it ends by its own deadline).
class ShimHandle {
 public:
  ShimHandle(std::shared_ptr<ShimShared> shared, core::Thread execute)
      : shared_(std::move(shared)), execute_(std::move(execute)) {}
  ~ShimHandle() { close(); }
  ShimHandle(ShimHandle&&) = default;
  ShimHandle& operator=(ShimHandle&& o) noexcept {
    if (this != &o) {
      close();
      shared_ = std::move(o.shared_);
      execute_ = std::move(o.execute_);
    }
    return *this;
  }

  ShimStatus status() const { return shared_ ? shared_->status() : ShimStatus::idle; }
  core::SocketAddress listen_address() const { return shared_->listen; }
  void redial() const;
  // The engine address the shim sends to, when it was given fixed.
  std::optional<core::SocketAddress> device_address() const;
  // The remote address of the active leg, when one is up.
  std::optional<core::SocketAddress> active_leg() const { return shared_->active_leg(); }
  void close();

 private:
  std::shared_ptr<ShimShared> shared_;
  core::Thread execute_;
};

std::expected<ShimHandle, ShimError> carrier_shim_start(ShimConfig config);

bool is_loopback(const core::SocketAddress& address);

}  // namespace qorv::qlink
