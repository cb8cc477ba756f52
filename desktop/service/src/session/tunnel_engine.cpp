/*
 * Reads the tunnel engine's state as its get reply, fetched either through a TunnelEngine or
 * straight from a device handle, and parses it into an EngineStatus. Both overloads share one
 * parser that logs a reply that fails to parse and yields none. session_peer then picks the
 * session's own peer out of a parsed status.
 */
#include "session/tunnel_engine.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"

namespace qorv::service::session {

namespace {

constexpr std::string_view kGetReplyTarget = "qorv_service::tunnel::device";

std::optional<quantum::device::EngineStatus> parse_reply(std::string_view reply) {
  auto status = quantum::device::engine_parse_status_reply(reply);
  if (status) return std::move(*status);
  // The parse error holds either an errno or a message, and the log line shows whichever is
  // present.
  const auto& e = status.error().error;
  QORV_WARN(kGetReplyTarget, "the engine's get reply did not parse",
            {"error", std::holds_alternative<std::int32_t>(e) ? "errno " + std::to_string(std::get<std::int32_t>(e))
                                                              : std::get<std::string>(e)});
  return std::nullopt;
}

}  // namespace

std::optional<quantum::device::EngineStatus> read_engine_status(TunnelEngine& engine) {
  auto reply = engine.engine_get_reply();
  if (!reply) return std::nullopt;
  return parse_reply(reply->view());
}

std::optional<quantum::device::EngineStatus> read_engine_status(quantum::device::DeviceHandle& engine) {
  return parse_reply(quantum::device::engine_write_status(engine).view());
}

const quantum::device::PeerStatus* session_peer(const quantum::device::EngineStatus& status) {
  // Takes the first peer without the mesh flag, so its order in the reply decides which peer wins
  // when several qualify.
  auto peer = std::find_if(status.peers.begin(), status.peers.end(), [](const auto& p) { return !p.mesh; });
  return peer == status.peers.end() ? nullptr : &*peer;
}

}  // namespace qorv::service::session
