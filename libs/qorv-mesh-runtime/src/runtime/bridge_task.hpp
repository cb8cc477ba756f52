// The bridge task: the coroutine on the mesh I/O thread that carries what
// the engine sends to a bridge socket into the shared inbox (bridge.hpp).
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>

#include "qorv-mesh-runtime/runtime/bridge.hpp"

namespace qorv::mesh {

// What lets the runtime end a bridge task from its own thread: close()
// runs on the I/O thread, where the task registered its socket.
struct BridgeControl {
  boost::asio::ip::udp::socket* socket = nullptr;
  bool closed = false;
  void close();
};

// Reads the bridge socket until an error other than the engine's port
// refusing (not bound yet) ends it, or `control` is closed; the socket
// closes with the task.
boost::asio::awaitable<void> meet_bridge_task(core::UniqueFd socket, std::uint16_t local_port,
                                              std::shared_ptr<BridgeInbox> inbox,
                                              std::shared_ptr<core::WakeSignal> wake,
                                              std::shared_ptr<BridgeControl> control = nullptr);

}  // namespace qorv::mesh
