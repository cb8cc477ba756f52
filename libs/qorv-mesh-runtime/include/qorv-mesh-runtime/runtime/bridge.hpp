// The meet bridge: per bridged peer a loopback UDP socket connected to the
// engine's mesh listen port, whose local port the engine knows as that
// peer's relay endpoint. The bridge task on the I/O thread carries what the
// engine sends there into the shared inbox, which the runtime drains in its
// drive step to send it over a meet relay.
#pragma once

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

// Ends a bridge task (the runtime's private bridge_task.hpp).
struct BridgeControl;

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
