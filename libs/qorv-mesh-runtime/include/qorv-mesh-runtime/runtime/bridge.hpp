// The meet bridge: per bridged peer a loopback UDP socket connected to the
// engine's mesh listen port, whose local port the engine knows as that
// peer's relay endpoint. The bridge task on the I/O thread carries what the
// engine sends there into the shared inbox, which the runtime drains in its
// drive step to send it over a meet relay.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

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

// A bridge socket: bound to 127.0.0.1 on an ephemeral port and connected to
// the engine's mesh listen port there. The runtime keeps this descriptor to
// send towards the engine; the task reads a duplicate.
struct BridgeSocket {
  core::UniqueFd fd;
  core::UniqueFd task_fd;
  std::uint16_t local_port = 0;
};
std::optional<BridgeSocket> open_bridge_socket(std::uint16_t mesh_listen_port);
// One non-blocking send towards the engine; false when it did not leave.
bool bridge_send_to_engine(int fd, std::span<const std::uint8_t> packet);

}  // namespace qorv::mesh
