// The control socket as the session start sees it: bind it (before the
// watchers start) and start serving it (after them).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "events/event_hub.hpp"
#include "ipc/socket_error.hpp"
#include "qorv-core/run_dir.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

using core::kControlSocketPath;

class ControlSocket {
 public:
  virtual ~ControlSocket() = default;
  // Creates the parent directory (0755), removes a stale socket file, binds,
  // listens and makes the socket file 0666.
  virtual std::expected<void, ipc::SocketError> bind() = 0;
  // Starts the accept thread, which serves until stop() or the socket
  // object's going.
  virtual std::expected<void, ipc::SocketError> start() = 0;
  // Stops accepting, ends the open connections and joins their threads.
  // Idempotent.
  virtual void stop() = 0;
};

struct ControlSocketContext {
  RunnerHandle runner;
  std::shared_ptr<std::atomic<bool>> stop;
  EventSink event_sink;
  std::string path;
  // The hub the sink publishes into; subscribers replay and follow it. Null
  // when the session start was given a sink of its own.
  std::shared_ptr<events::EventHub> event_hub;
  // The directory DumpLog reads the daemon's log from.
  std::string log_dir;
};

using ControlSocketFactory = std::function<std::unique_ptr<ControlSocket>(const ControlSocketContext&)>;

// The daemon's control socket server: the request server with the owner
// gate (polkit as the owner confirmer), the router over the session's
// dispatchers, the event hub's subscriptions and the log dump.
std::unique_ptr<ControlSocket> make_control_socket(const ControlSocketContext& context);

}  // namespace qorv::service::session
