// The meet bridge: per bridged peer a loopback UDP socket connected to the
// engine's mesh listen port, whose local port the engine knows as that
// peer's relay endpoint. The bridge task on the I/O thread carries what the
// engine sends there into the shared inbox, which the runtime drains in its
// drive step to send it over a meet relay.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "qorv-core/encoding.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/wake.hpp"

namespace qorv::mesh {

inline constexpr std::size_t kBridgeInboxLimit = 1024;
inline constexpr std::size_t kBridgeDatagramMax = 2048;

// Datagrams of every bridge of a runtime, by the bridge's local port; the
// oldest is dropped beyond the limit.
class BridgeInbox {
 public:
  void push(std::uint16_t local_port, core::Bytes datagram);
  std::deque<std::pair<std::uint16_t, core::Bytes>> take_all();

 private:
  std::mutex mu_;
  std::deque<std::pair<std::uint16_t, core::Bytes>> queue_;
};

// Reads the bridge socket until an error other than the engine's port
// refusing (not bound yet) ends it; the socket closes with the task.
boost::asio::awaitable<void> meet_bridge_task(core::UniqueFd socket, std::uint16_t local_port,
                                              std::shared_ptr<BridgeInbox> inbox,
                                              std::shared_ptr<core::WakeSignal> wake);

}  // namespace qorv::mesh
