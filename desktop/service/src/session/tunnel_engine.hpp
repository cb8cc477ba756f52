// What the session asks of the tunnel engine that runs inside the open
// tunnel device: its configuration (set requests and the get reply) and
// its handle. Opening and
// closing the device itself is host plumbing (session::HostNetwork); every
// call here answers "no device" while none is open.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "qorv-core/secret_text.hpp"
#include "quorvane-quantum/device/error.hpp"
#include "quorvane-quantum/device/status.hpp"

namespace qorv::quantum::device {
class DeviceHandle;
}

namespace qorv::service::session {

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;

  // Hands configuration text to the engine. NoDevice without an open
  // device; SetRequest, its errno in `os_error`, when the engine refuses it.
  virtual std::expected<void, quantum::device::DeviceError> set_engine_config(std::string_view text) = 0;
  // The age of the session peer's last handshake; none without a device, a
  // session peer or a handshake, or when the handshake lies in the future.
  // Diagnostics read it without the Runner lock: it takes its own locks.
  virtual std::optional<std::chrono::nanoseconds> session_handshake_age() = 0;
  // The engine's get reply, its state as configuration text; none without
  // a device.
  virtual std::optional<core::SecretText> engine_get_reply() = 0;
  // The open device's engine, for the mesh's hooks and peers; null without
  // one.
  virtual std::shared_ptr<quantum::device::DeviceHandle> engine_handle() = 0;
};

// The engine's status: its get reply, parsed. None without a device or
// when the reply does not parse. The session and the mesh read the engine
// only this way, never its structures.
std::optional<quantum::device::EngineStatus> read_engine_status(TunnelEngine& engine);
std::optional<quantum::device::EngineStatus> read_engine_status(quantum::device::DeviceHandle& engine);
// The session's own peer in a status: the first that is not a mesh peer.
const quantum::device::PeerStatus* session_peer(const quantum::device::EngineStatus& status);

// Drops every peer the engine holds; answers as set_engine_config.
inline std::expected<void, quantum::device::DeviceError> clear_engine_peers(TunnelEngine& engine) {
  return engine.set_engine_config("replace_peers=true\n\n");
}

}  // namespace qorv::service::session
